// Removal of generated files (logs, temporary and cache files, data exports) that
// match wildcard patterns.
#pragma once

#include <array>
#include <string>
#include <vector>

namespace stelvo::utils::cleanup {

// The patterns run_default_cleanup removes, in order, relative to the working
// directory: CSV files anywhere under "logs", temporary and cache files anywhere,
// every file beneath any "__pycache__" folder, CSV and JSON files directly in "data".
inline constexpr std::array<const char*, 6> kDefaultPatterns = {
    "logs/**/*.csv", "**/*.tmp", "**/*.cache", "**/__pycache__/**", "data/*.csv", "data/*.json",
};

// Deletes the regular files matching `patterns`, pattern by pattern, and returns
// the deleted paths in the order deleted, each as the match was spelt (a relative
// pattern is taken from the working directory and gives relative paths).
//
// Matching, per path component: "*" any run of characters, "?" one character,
// "[...]" / "[!...]" one character of / not of a set; a component that is exactly
// "**" matches zero or more folder levels. Names starting with "." are matched only
// by a component that itself starts with "."; "**" never enters them. Matches come
// in directory-listing order. A pattern ending in "/" names folders only.
//
// Symbolic links: the pattern's leading part before its first wildcard is used as
// written, but below it a link to a folder is never entered, so a link planted in
// the tree cannot lead the clean-up outside it. A link to a regular file counts as
// a file; the link itself is deleted, never its target.
//
// Folders and anything else that is not a regular file stay. A path that cannot be
// listed, tested or deleted (no permission, vanished meanwhile) is skipped and left
// out of the result; the other matches go on. A file matched twice is deleted and
// listed once. Never throws for file-system errors. Safe on any thread, though two
// clean-ups of one tree race as any two deleters would.
std::vector<std::string> remove_globs(const std::vector<std::string>& patterns);

// remove_globs(kDefaultPatterns) in the working directory.
std::vector<std::string> run_default_cleanup();

}  // namespace stelvo::utils::cleanup
