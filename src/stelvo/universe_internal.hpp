// Inner parts of the universe, for its own file and its tests.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stelvo/common/json.hpp"

namespace stelvo::universe {

inline constexpr const char* _REF_FILENAME = "indices_sectors_constituents.json";
inline constexpr const char* kLoggerName = "stelvo.universe";

// The candidate paths in the order they are tried (see universe.hpp), built afresh.
std::vector<std::filesystem::path> _candidate_paths();
// The same for a module file at `module_file` (absolute, links resolved).
std::vector<std::filesystem::path> candidate_paths_for(const std::filesystem::path& module_file);

// The reference document: the cached one while its file's modification time is unchanged
// (unless `force`), else the first accepted candidate, else the empty document. Never
// throws for a missing, unreadable or rejected file.
std::shared_ptr<const common::json::Json> _load_reference(bool force = false);

// The comparison form of a name.
std::string _normalize(std::string_view name);

// Tests: pretend the module lives at `module_file` (nullopt: its real place), and forget
// the cache.
void set_module_file_for_tests(std::optional<std::filesystem::path> module_file);
void reset_cache_for_tests();
// Tests: the cached path, none while the cache holds the empty document or nothing.
std::optional<std::filesystem::path> cached_path_for_tests();

}  // namespace stelvo::universe
