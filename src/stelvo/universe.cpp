/*
 * Answers questions about tickers, sectors and indices from one JSON document held in a
 * process-wide cache. Lookups fetch it through _load_reference, which locks the cache and returns
 * the cached document or searches the candidate paths. They then work on a shared pointer to a
 * constant document, so a reload in another thread cannot change it under them. Names are compared
 * through _normalize on both sides, and constituents turns an entry into tickers. A file that
 * cannot be used is logged and passed over.
 */
#include "stelvo/universe.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <unordered_set>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "stelvo/common/logging.hpp"
#include "stelvo/common/numbers.hpp"
#include "stelvo/common/text.hpp"
#include "stelvo/platform/errors.hpp"
#include "stelvo/universe_internal.hpp"

namespace stelvo::universe {
namespace {

namespace fs = std::filesystem;
using common::json::Json;
using DocPtr = std::shared_ptr<const Json>;

constexpr const char* kMembers[] = {"symbols", "sectors", "indices"};

std::shared_ptr<spdlog::logger> logger() { return common::logging::module_logger(kLoggerName); }

// The process-wide cache. Either all three describe one accepted file, or `doc` is the
// empty document (or nothing yet) and the other two are empty.
struct Cache {
  std::mutex mutex;
  // Replaced as a whole and not edited in place, so callers that still hold the old pointer keep a
  // consistent document.
  DocPtr doc;
  std::optional<fs::path> path;
  std::optional<fs::file_time_type> mtime;
  std::optional<fs::path> module_file_override;
};

Cache& cache() {
  static Cache c;
  return c;
}

DocPtr empty_document() {
  Json doc = Json::object();
  for (const char* m : kMembers) doc[m] = Json::object();
  return std::make_shared<const Json>(std::move(doc));
}

// The file that holds this code: the program, or the shared library it was linked into.
fs::path module_file() {
  Dl_info info{};
  // dladdr finds the loaded object that contains this function's own address; zero means none was
  // found.
  if (dladdr(reinterpret_cast<void*>(&module_file), &info) != 0 && info.dli_fname &&
      *info.dli_fname) {
    std::error_code ec;
    fs::path p = fs::weakly_canonical(fs::absolute(info.dli_fname, ec), ec);
    if (!ec) return p;
  }
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  // Last resort: parent_path drops the final component again, so the working directory becomes D0.
  return ec ? fs::current_path() / "stelvo" : self;
}

std::size_t member_size(const Json& doc, const char* name) {
  auto it = doc.find(name);
  return it == doc.end() ? 0 : it->size();
}

// Reads and checks one candidate; throws std::runtime_error with the reason.
Json read_candidate(const fs::path& path) {
  if (fs::is_directory(path)) throw std::runtime_error("Is a directory");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open the file for reading");
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) throw std::runtime_error("reading the file failed");
  const std::string text = buffer.str();
  if (text.starts_with("\xEF\xBB\xBF"))
    throw std::runtime_error("the file starts with a UTF-8 byte-order mark");
  // constituents later splits texts by their lead bytes, which gives whole characters only in
  // valid UTF-8.
  if (!common::text::is_valid_utf8(text)) throw std::runtime_error("the file is not valid UTF-8");
  Json doc = common::json::loads(text);
  if (!doc.is_object())
    throw std::runtime_error(fmt::format("the document is {}, not an object", doc.type_name()));
  // Each list must be an object: an array or a text would be accepted here only to fail
  // every later lookup.
  for (const char* m : kMembers) {
    auto it = doc.find(m);
    if (it != doc.end() && !it->is_object())
      throw std::runtime_error(
          fmt::format("the member '{}' is {}, not an object", m, it->type_name()));
  }
  return doc;
}

// The caller must hold c.mutex, as the cache fields are used here without locking.
DocPtr load_locked(Cache& c, bool force) {
  // Testing the path keeps the empty document from being served from the cache: without a file
  // each call searches again, so one that appears later is found. A time that differs or cannot be
  // read also leads to a full search.
  if (!force && c.doc && c.path) {
    std::error_code ec;
    auto mtime = fs::last_write_time(*c.path, ec);
    if (!ec && c.mtime && mtime == *c.mtime) return c.doc;
  }
  for (const fs::path& candidate : _candidate_paths()) {
    try {
      std::error_code ec;
      bool present = fs::exists(candidate, ec);
      if (ec) throw fs::filesystem_error("cannot test the path", candidate, ec);
      if (!present) continue;
      Json doc = read_candidate(candidate);
      auto mtime = fs::last_write_time(candidate);  // throws: this candidate fails
      // The cache is touched only once reading, checking and the time query have succeeded, so a
      // rejected candidate changes nothing.
      c.doc = std::make_shared<const Json>(std::move(doc));
      c.mtime = mtime;
      c.path = candidate;
      logger()->info("universe: loaded {} ({} symbols, {} sectors, {} indices)",
                     candidate.string(), member_size(*c.doc, "symbols"),
                     member_size(*c.doc, "sectors"), member_size(*c.doc, "indices"));
      return c.doc;
    } catch (const std::exception& e) {
      logger()->debug("universe: failed reading {}: {}", candidate.string(), e.what());
    }
  }
  logger()->warn("universe: reference JSON not found in any candidate path; returning empty universe");
  // The earlier document is dropped too: when its file vanishes and no other candidate serves,
  // lookups find nothing rather than old data.
  c.doc = empty_document();
  c.path.reset();
  c.mtime.reset();
  return c.doc;
}

// The result refers into doc or to a static empty object, so the caller must keep its DocPtr while
// using it.
const Json& member(const Json& doc, const char* name) {
  static const Json kEmpty = Json::object();
  auto it = doc.find(name);
  return it == doc.end() ? kEmpty : *it;
}

// The text form of an entry that is not text.
std::string text_form(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_number_integer() || v.is_number_unsigned()) return v.dump();
  if (v.is_number_float()) return common::numbers::repr(v.get<double>());
  if (v.is_null()) return "None";
  return common::json::dump_lenient(v);
}

bool is_empty_entry(const Json& v) {
  if (v.is_null()) return true;
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return v.empty();
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number_float()) return v.get<double>() == 0.0;
  if (v.is_number()) return v.get<std::int64_t>() == 0;
  return false;
}

// The constituent list of one entry of `sectors` or `indices`.
std::vector<std::string> constituents(const Json& value, std::string_view kind,
                                      std::string_view name) {
  std::vector<std::string> out;
  // Filters before converting, as text_form would turn null into the ticker NONE.
  auto take = [&out](const Json& entry) {
    if (!is_empty_entry(entry)) out.push_back(common::text::upper(text_form(entry)));
  };
  if (value.is_array()) {
    for (const auto& entry : value) take(entry);
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) take(Json(it.key()));
  } else if (value.is_string()) {
    // A text stands for the list of its characters.
    const std::string s = value.get<std::string>();
    for (std::size_t i = 0; i < s.size();) {
      // The lead byte gives the character's length in bytes. The text AB yields A and B, while a
      // character starting with 0xC3 is taken together with its second byte.
      std::size_t len = 1;
      auto lead = static_cast<unsigned char>(s[i]);
      if (lead >= 0xF0) len = 4;
      else if (lead >= 0xE0) len = 3;
      else if (lead >= 0xC0) len = 2;
      take(Json(s.substr(i, len)));
      i += len;
    }
  } else {
    // Numbers, booleans and null end here. read_candidate does not check single entries, so a bad
    // one fails only when it is looked up.
    throw platform::errors::TypeError(
        fmt::format("The constituents of the {} {} are {}, not a list of tickers", kind,
                    common::text::quoted(name), value.type_name()));
  }
  return out;
}

// The constituent list of the first entry of `group` matching `key`: exactly, then (when
// `partial`) by containment either way. Names whose normal form is empty match nothing.
std::vector<std::string> lookup(const char* group, std::string_view kind, std::string_view name,
                                bool partial) {
  DocPtr doc = _load_reference();
  const Json& entries = member(*doc, group);
  const std::string key = _normalize(name);
  // An empty key is contained in every name, so the partial pass would otherwise return the first
  // named entry.
  if (key.empty()) return {};
  // The exact pass covers all entries first, so an exact match further down wins over an earlier
  // partial one.
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (_normalize(it.key()) == key) return constituents(it.value(), kind, it.key());
  }
  if (!partial) return {};
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    const std::string k = _normalize(it.key());
    // An entry name such as -- normalises to nothing and would be found inside every key.
    if (k.empty()) continue;
    // Both directions count: CEM is found in CEMENT, and CEMENTSECTOR contains CEMENT.
    if (k.find(key) != std::string::npos || key.find(k) != std::string::npos)
      return constituents(it.value(), kind, it.key());
  }
  return {};
}

bool has_normalized_key(const Json& entries, const std::string& key) {
  for (auto it = entries.begin(); it != entries.end(); ++it)
    if (_normalize(it.key()) == key) return true;
  return false;
}

std::vector<std::string> sorted_names(const char* group) {
  DocPtr doc = _load_reference();
  const Json& entries = member(*doc, group);
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (auto it = entries.begin(); it != entries.end(); ++it) out.push_back(it.key());
  // Byte order of UTF-8 is code-point order.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

std::vector<fs::path> candidate_paths_for(const fs::path& module_file) {
  std::vector<fs::path> out;
  if (const char* env = std::getenv("KORVANE_UNIVERSE_JSON_PATH"); env && *env)
    out.emplace_back(env);
  // D0 holds the module; each further ancestor exists only below the root.
  std::optional<fs::path> d0 = module_file.parent_path(), d1, d2, d3;
  auto parent = [](const std::optional<fs::path>& p) -> std::optional<fs::path> {
    // The parent of the root is the root itself, so without this stop it would repeat. For
    // /srv/a/b/bin/stelvo, D0 is /srv/a/b/bin, D2 is /srv/a and D3 is /srv. For /bin/stelvo, D1 is
    // the root and D2 and D3 stay empty, which leaves the environment path and /app/data.
    if (!p || *p == p->root_path() || p->empty()) return std::nullopt;
    return p->parent_path();
  };
  d1 = parent(d0);
  d2 = parent(d1);
  d3 = parent(d2);
  if (d2) out.push_back(*d2 / "korvane-backend" / "data" / _REF_FILENAME);
  if (d3) out.push_back(*d3 / "korvane-backend" / "data" / _REF_FILENAME);
  if (d2) out.push_back(*d2 / "app" / "data" / _REF_FILENAME);
  out.push_back(fs::path("/app/data") / _REF_FILENAME);
  return out;
}

std::vector<fs::path> _candidate_paths() {
  std::optional<fs::path> override_path;
  {
    Cache& c = cache();
    // Taking the mutex here would deadlock, because load_locked calls this function while
    // _load_reference holds it.
    override_path = c.module_file_override;  // read under the loader's lock or at rest
  }
  return candidate_paths_for(override_path ? *override_path : module_file());
}

std::shared_ptr<const Json> _load_reference(bool force) {
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  return load_locked(c, force);
}

// Inside the name only blanks go; a tab between two letters stays. A name made up of separators
// becomes empty, which lookup and classify test for.
std::string _normalize(std::string_view name) {
  std::string s = common::text::upper(common::text::strip(name));
  std::erase(s, '-');
  std::erase(s, '_');
  std::erase(s, ' ');
  return s;
}

// Leaves the cache alone, so a loaded file that has not changed is still served until
// reset_cache_for_tests or a forced load.
void set_module_file_for_tests(std::optional<fs::path> module_file) {
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  c.module_file_override = std::move(module_file);
}

void reset_cache_for_tests() {
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  c.doc.reset();
  c.path.reset();
  c.mtime.reset();
}

std::optional<fs::path> cached_path_for_tests() {
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  return c.path;
}

std::vector<std::string> list_symbols() { return sorted_names("symbols"); }
std::vector<std::string> list_sectors() { return sorted_names("sectors"); }
std::vector<std::string> list_indices() { return sorted_names("indices"); }

std::vector<std::string> get_sector_symbols(std::string_view name) {
  return lookup("sectors", "sector", name, true);
}

std::vector<std::string> get_index_symbols(std::string_view name) {
  return lookup("indices", "index", name, false);
}

bool is_known_symbol(std::string_view name) {
  DocPtr doc = _load_reference();
  return has_normalized_key(member(*doc, "symbols"), _normalize(name));
}

std::optional<std::string> classify(std::string_view name) {
  DocPtr doc = _load_reference();
  const std::string key = _normalize(name);
  if (key.empty()) return std::nullopt;
  // All three tests use one document and exact normal forms. Part of a sector name, which
  // get_sector_symbols would accept, gets no kind here.
  if (has_normalized_key(member(*doc, "symbols"), key)) return "symbol";
  if (has_normalized_key(member(*doc, "sectors"), key)) return "sector";
  if (has_normalized_key(member(*doc, "indices"), key)) return "index";
  return std::nullopt;
}

std::vector<std::string> resolve_universe(const std::vector<std::string>& symbols) {
  std::unordered_set<std::string> seen;
  std::vector<std::string> result;
  // Duplicates are judged by the trimmed upper-case text, not by the normal form: abc and ABC
  // merge, while AB-C stays separate.
  auto add = [&](std::string_view sym) {
    std::string t(common::text::strip(common::text::upper(sym)));
    if (!t.empty() && seen.insert(t).second) result.push_back(std::move(t));
  };
  for (const auto& raw : symbols) {
    std::string_view entry = common::text::strip(raw);
    if (entry.empty()) continue;
    auto kind = classify(entry);
    if (kind == "sector") {
      for (const auto& s : get_sector_symbols(entry)) add(s);
    } else if (kind == "index") {
      for (const auto& s : get_index_symbols(entry)) add(s);
    } else {
      // Tickers and unknown names keep the caller's spelling apart from case: ab-c gives AB-C even
      // when the file writes ABC.
      add(entry);
    }
  }
  return result;
}

}  // namespace stelvo::universe
