#include "stelvo/utils/cleanup.hpp"

#include <filesystem>
#include <string_view>
#include <system_error>

namespace stelvo::utils::cleanup {

namespace {

namespace fs = std::filesystem;

bool has_wildcard(std::string_view part) { return part.find_first_of("*?[") != part.npos; }

bool hidden(std::string_view name) { return !name.empty() && name.front() == '.'; }

// Reads the set that opens at p[open] ('['). Returns false when it has no closing
// ']' (the '[' is then an ordinary character); otherwise sets `next` past the ']'
// and `hit` to whether `c` belongs to the set. "[!...]" negates; a ']' right after
// "[" or "[!" belongs to the set; "a-z" is a range (empty when reversed).
bool match_set(std::string_view p, size_t open, char c, size_t& next, bool& hit) {
  size_t j = open + 1;
  bool negate = j < p.size() && p[j] == '!';
  if (negate) ++j;
  const size_t first = j;
  if (j < p.size() && p[j] == ']') ++j;
  while (j < p.size() && p[j] != ']') ++j;
  if (j >= p.size()) return false;
  const std::string_view items = p.substr(first, j - first);
  bool in = false;
  for (size_t k = 0; k < items.size(); ++k) {
    if (k + 2 < items.size() && items[k + 1] == '-') {
      in = in || (items[k] <= c && c <= items[k + 2]);
      k += 2;
    } else {
      in = in || items[k] == c;
    }
  }
  hit = in != negate;
  next = j + 1;
  return true;
}

// Whole-name wildcard match, backtracking to the last '*' on a mismatch.
bool match_name(std::string_view p, std::string_view n) {
  size_t pi = 0, ni = 0;
  size_t star = std::string_view::npos, star_n = 0;
  while (ni < n.size()) {
    if (pi < p.size()) {
      const char c = p[pi];
      if (c == '*') {
        star = pi++;
        star_n = ni;
        continue;
      }
      if (c == '?') {
        ++pi;
        ++ni;
        continue;
      }
      size_t next = 0;
      bool hit = false;
      if (c == '[' && match_set(p, pi, n[ni], next, hit)) {
        if (hit) {
          pi = next;
          ++ni;
          continue;
        }
      } else if (c == n[ni]) {
        ++pi;
        ++ni;
        continue;
      }
    }
    if (star == std::string_view::npos) return false;
    pi = star + 1;
    ni = ++star_n;
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

struct Entry {
  std::string name;
  bool real_dir;  // a folder, not a link to one
};

// The folder's entries in listing order; nothing when it cannot be listed (a
// vanished or unreadable folder simply has no matches).
std::vector<Entry> list(const std::string& shown) {
  std::vector<Entry> out;
  std::error_code ec;
  fs::directory_iterator it(shown.empty() ? fs::path(".") : fs::path(shown), ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code sec;
    const bool dir = fs::is_directory(it->symlink_status(sec));
    out.push_back({it->path().filename().string(), dir && !sec});
  }
  return out;
}

std::string join(const std::string& shown, std::string_view name) {
  if (shown.empty()) return std::string(name);
  if (shown.back() == '/') return shown + std::string(name);
  return shown + "/" + std::string(name);
}

class Expander {
 public:
  Expander(std::vector<std::string> parts, std::vector<std::string>& out)
      : parts_(std::move(parts)), out_(out) {}

  // `walked`: a wildcard component has been consumed, so `shown` was found by
  // listing and links to folders below it are not followed.
  void walk(const std::string& shown, size_t idx, bool walked) {
    const std::string& part = parts_[idx];
    const bool last = idx + 1 == parts_.size();
    if (part == "**") {
      // Zero levels first, then each visible sub-folder in turn: listing order,
      // parents before children. As the last component "**" names every entry.
      if (!last) walk(shown, idx + 1, true);
      for (const Entry& e : list(shown)) {
        if (hidden(e.name)) continue;
        const std::string path = join(shown, e.name);
        if (last) out_.push_back(path);
        if (e.real_dir) walk(path, idx, true);
      }
    } else if (has_wildcard(part)) {
      for (const Entry& e : list(shown)) {
        if (hidden(e.name) && !hidden(part)) continue;
        if (!match_name(part, e.name)) continue;
        const std::string path = join(shown, e.name);
        if (last)
          out_.push_back(path);
        else if (e.real_dir)
          walk(path, idx + 1, true);
      }
    } else {
      const std::string path = join(shown, part);
      std::error_code ec;
      if (last) {
        if (fs::exists(fs::symlink_status(path, ec))) out_.push_back(path);
      } else if (walked ? fs::is_directory(fs::symlink_status(path, ec))
                        : fs::is_directory(fs::status(path, ec))) {
        walk(path, idx + 1, walked);
      }
    }
  }

 private:
  const std::vector<std::string> parts_;
  std::vector<std::string>& out_;
};

std::vector<std::string> expand(const std::string& pattern) {
  std::vector<std::string> matches;
  // Empty, or ending in "/": names folders only, so nothing to delete.
  if (pattern.empty() || pattern.back() == '/') return matches;
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= pattern.size()) {
    size_t end = pattern.find('/', start);
    if (end == std::string::npos) end = pattern.size();
    if (end > start) parts.push_back(pattern.substr(start, end - start));
    start = end + 1;
  }
  if (parts.empty()) return matches;
  Expander(std::move(parts), matches).walk(pattern.front() == '/' ? "/" : "", 0, false);
  return matches;
}

}  // namespace

std::vector<std::string> remove_globs(const std::vector<std::string>& patterns) {
  std::vector<std::string> removed;
  for (const std::string& pattern : patterns) {
    for (const std::string& match : expand(pattern)) {
      // Any error on one path (permission, vanished meanwhile, read-only file system)
      // only drops that path: a clean-up is best effort and must finish the rest.
      std::error_code ec;
      // Follows a link: a link to a regular file counts, and remove() then deletes
      // the link itself.
      if (!fs::is_regular_file(fs::status(match, ec)) || ec) continue;
      if (fs::remove(match, ec) && !ec) removed.push_back(match);
    }
  }
  return removed;
}

std::vector<std::string> run_default_cleanup() {
  return remove_globs(std::vector<std::string>(kDefaultPatterns.begin(), kDefaultPatterns.end()));
}

}  // namespace stelvo::utils::cleanup
