/*
 * Keeps a bot's run history as JSON files in that bot's folder. Starting a session builds one
 * record and writes it outward in a fixed order: session folder, info file, registry line, active
 * pointer, and finally the copy in memory. Ending it stamps that copy, rewrites the info file and
 * appends a second registry line for the same id. Reading goes two ways: the pointer leads to a
 * single info file after a restart, while the registry is replayed line by line to rebuild the
 * history. Both ways pass through the same strict record parser, and they differ in how they treat
 * its errors.
 */
#include "stelvo/trader_core/execution/session_keeper.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "stelvo/common/files.hpp"
#include "stelvo/platform/console.hpp"
#include "stelvo/platform/errors.hpp"

namespace stelvo::trader_core::execution::session_keeper {

namespace fs = std::filesystem;
namespace json = common::json;
using common::datetime::Zone;
using platform::errors::FileNotFoundError;
using platform::errors::TypeError;

namespace {

// The exact key set of a record. from_dict rejects a record that lacks one of these or holds
// another, so a key added to to_dict must be added here too, and registry lines written before
// that change would then be skipped as unreadable.
constexpr std::array<std::string_view, 8> kKeys = {
    "session_id", "bot_id", "start_time", "end_time", "mode", "initial_cash", "symbols", "config"};

// The layout of session_info.json and active_session.json: two blanks per level.
json::DumpOptions indented() {
  json::DumpOptions o;
  o.indent = 2;
  return o;
}
const json::DumpOptions kIndented = indented();

std::string kind_of(const Json& v) { return v.type_name(); }

// The keeper always writes "+00:00"; a time someone wrote without an offset is
// read as UTC so that every start time can be ordered against every other.
DateTime parse_time(const Json& v, std::string_view key) {
  // The kind is tested before the text is taken, so a wrong value surfaces as the platform
  // TypeError that callers expect.
  if (!v.is_string())
    throw TypeError(
        fmt::format("The session record's '{}' must be ISO-8601 text, got a {}", key, kind_of(v)));
  DateTime t = DateTime::fromisoformat(v.get_ref<const std::string&>());
  // The clock reading is kept and only the zone is attached: "2024-03-04T09:30:00" becomes 09:30
  // UTC, whatever the machine's local zone.
  return t.is_aware() ? t : t.replace_zone(Zone::utc());
}

// The returned reference points into `data`, so it must not outlive that object. from_dict calls
// this after its key check, which means the lookup finds the key.
const std::string& text_field(const Json& data, std::string_view key) {
  const Json& v = data.at(std::string(key));
  if (!v.is_string())
    throw TypeError(
        fmt::format("The session record's '{}' must be text, got a {}", key, kind_of(v)));
  return v.get_ref<const std::string&>();
}

// First 8 hex digits of a random version-4 UUID: all 32 bits are random there.
std::string random_id_suffix() {
  std::random_device rd;
  return fmt::format("{:08x}", static_cast<std::uint32_t>(rd()));
}

// A start at 2024-03-04 09:30:00.25 UTC gives "20240304_093000_" plus the suffix. The fraction is
// dropped, so two starts within one second are told apart by the random suffix alone.
std::string make_session_id(const DateTime& start) {
  return fmt::format("{:04}{:02}{:02}_{:02}{:02}{:02}_{}", start.year(), start.month(), start.day(),
                     start.hour(), start.minute(), start.second(), random_id_suffix());
}

// Returns a view into the caller's text, or an empty view when the text is all blanks. For "  ab "
// the kept range runs from index 2 to index 3, hence the length e - b + 1 = 2.
std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace

Json TradingSession::to_dict() const {
  Json d = Json::object();
  d["session_id"] = session_id;
  d["bot_id"] = bot_id;
  d["start_time"] = start_time.isoformat();
  // The key is written even while the session runs, as null, because from_dict insists on finding
  // it.
  d["end_time"] = end_time ? Json(end_time->isoformat()) : Json(nullptr);
  d["mode"] = mode;
  d["initial_cash"] = initial_cash;
  d["symbols"] = symbols;
  // A config that was set to some other JSON kind is written as {}, since from_dict would refuse
  // the record otherwise.
  d["config"] = config.is_object() ? config : Json::object();
  return d;
}

// The checks run in a deliberate order. A missing start_time is looked for first because it has
// its own exception type, which restore_from_pointer turns into "no session"; a record that lacks
// start_time and other keys as well must report it that way.
TradingSession TradingSession::from_dict(const Json& data) {
  if (!data.is_object())
    throw TypeError(fmt::format("A session record must be a JSON object, got a {}", kind_of(data)));
  auto start = data.find("start_time");
  if (start == data.end()) throw MissingKeyError("The session record has no 'start_time' key");
  TradingSession s;
  s.start_time = parse_time(*start, "start_time");
  // Null and empty text both mean a session that has not ended. An absent key passes this test
  // too, but the key check that follows rejects it.
  if (auto end = data.find("end_time");
      end != data.end() && !end->is_null() &&
      !(end->is_string() && end->get_ref<const std::string&>().empty()))
    s.end_time = parse_time(*end, "end_time");

  for (auto key : kKeys)
    if (!data.contains(std::string(key)))
      throw TypeError(fmt::format("The session record has no '{}' key", key));
  // All eight keys are known to be present here, so a different size means at least one extra key;
  // with nine entries the loop finds the one that is not in kKeys and names it.
  if (data.size() != kKeys.size()) {
    for (auto it = data.begin(); it != data.end(); ++it)
      if (std::find(kKeys.begin(), kKeys.end(), it.key()) == kKeys.end())
        throw TypeError(fmt::format("The session record has an unexpected key '{}'", it.key()));
  }

  s.session_id = text_field(data, "session_id");
  s.bot_id = text_field(data, "bot_id");
  s.mode = text_field(data, "mode");
  const Json& cash = data.at("initial_cash");
  if (!cash.is_number())
    throw TypeError(fmt::format("The session record's 'initial_cash' must be a number, got a {}",
                                kind_of(cash)));
  // JSON integers are accepted as well, so 100000 is read as 100000.0.
  s.initial_cash = cash.get<double>();
  const Json& symbols = data.at("symbols");
  if (!symbols.is_array())
    throw TypeError(
        fmt::format("The session record's 'symbols' must be a list, got a {}", kind_of(symbols)));
  // One entry that is not text rejects the whole record; no shortened symbol list is ever
  // returned.
  for (const auto& sym : symbols) {
    if (!sym.is_string())
      throw TypeError(fmt::format("The session record's 'symbols' must hold text only, got a {}",
                                  kind_of(sym)));
    s.symbols.push_back(sym.get<std::string>());
  }
  const Json& config = data.at("config");
  if (!config.is_object())
    throw TypeError(
        fmt::format("The session record's 'config' must be an object, got a {}", kind_of(config)));
  s.config = config;
  return s;
}

// The initialisers build on one another: the checked bot id forms the folder, and the folder forms
// both file paths. Members are initialised in the order the class declares them, so that order
// must be kept. An unusable bot id throws before anything is created on disk.
SessionKeeper::SessionKeeper(std::string bot_id, const fs::path& log_dir,
                             std::shared_ptr<common::datetime::Clock> clock)
    : bot_id_(common::files::safe_path_component(bot_id, "bot_id")),
      log_dir_(log_dir / bot_id_),
      sessions_file_(log_dir_ / "sessions.jsonl"),
      active_pointer_(log_dir_ / "active_session.json"),
      clock_(clock ? std::move(clock) : common::datetime::system_clock()) {
  fs::create_directories(log_dir_);
}

TradingSession SessionKeeper::start_session(std::string mode, double initial_cash,
                                            std::vector<std::string> symbols,
                                            std::optional<Json> config) {
  // Checked before the clock is read or the disk touched, so a refused config leaves no trace. A
  // JSON null passes and is stored as {}.
  if (config && !config->is_null() && !config->is_object())
    throw std::invalid_argument(
        fmt::format("config must be a JSON object of settings, got a {}: {}", kind_of(*config),
                    json::dumps(*config)));

  // One reading of the clock gives the start time, the id and the pointer's time.
  const DateTime start = DateTime::from_instant(clock_->now(), Zone::utc());
  TradingSession session{
      .session_id = make_session_id(start),
      .bot_id = bot_id_,
      .start_time = start,
      .end_time = std::nullopt,
      .mode = std::move(mode),
      .initial_cash = initial_cash,
      .symbols = std::move(symbols),
      .config = (config && config->is_object()) ? std::move(*config) : Json::object(),
  };
  // Serialised once, so the info file and the registry line hold the same values.
  const Json record = session.to_dict();

  const fs::path dir = get_session_dir(session.session_id);
  fs::create_directories(dir);
  platform::console::log_line(
      fmt::format("[SessionKeeper] Created session directory: {}", dir.string()));

  // Rewritten atomically so that a crash mid-write never leaves the dashboard a
  // half-written record.
  const fs::path info = dir / "session_info.json";
  common::files::atomic_write(info, json::dumps(record, kIndented));
  platform::console::log_line(fmt::format("[SessionKeeper] Wrote session info: {}", info.string()));

  // False means the registry is not a regular file, and the session still starts. Other append
  // errors propagate from here, before the pointer is moved to the new session.
  if (append_to_registry(record)) {
    platform::console::log_line(
        fmt::format("[SessionKeeper] Appended to sessions registry: {}", sessions_file_.string()));
  }

  // The pointer is written after the info file, so a reader that follows it finds a record already
  // in place.
  Json pointer = Json::object();
  pointer["session_id"] = session.session_id;
  pointer["updated_at"] = record["start_time"];
  common::files::atomic_write(active_pointer_, json::dumps(pointer, kIndented));
  platform::console::log_line(
      fmt::format("[SessionKeeper] Updated active session pointer: {}", active_pointer_.string()));

  // Set last, so a failure in an earlier step leaves the previous current session in force.
  current_session_ = session;
  return session;
}

void SessionKeeper::end_session() {
  if (!current_session_) return;
  current_session_->end_time = DateTime::from_instant(clock_->now(), Zone::utc());
  const Json record = current_session_->to_dict();

  const fs::path dir = get_session_dir(current_session_->session_id);
  // The session folder is not re-created: a removed folder means the run's files
  // are gone, which the caller must hear about.
  std::error_code ec;
  // The error_code overload returns false instead of throwing, so a folder that cannot be examined
  // takes the same path as a missing one.
  if (!fs::is_directory(dir, ec))
    throw FileNotFoundError(fmt::format("Cannot end session '{}': its folder '{}' does not exist",
                                        current_session_->session_id, dir.string()));
  common::files::atomic_write(dir / "session_info.json", json::dumps(record, kIndented));
  // The result can be ignored because append_to_registry has already printed its notice. This line
  // repeats the id written at the start, and get_all_sessions lets the later line win.
  append_to_registry(record);
}

bool SessionKeeper::append_to_registry(const Json& record) const {
  try {
    // Dumped without the indent options, because the registry reader takes one line as one record.
    common::files::append_line(sessions_file_, json::dumps(record));
    return true;
  } catch (const common::files::NotRegularFile& e) {
    // The session itself goes on; only the dashboard's history misses this line.
    platform::console::log_line(fmt::format(
        "[SessionKeeper] Not appending to the sessions registry {}: it is {}, not a regular file",
        sessions_file_.string(), e.what_is_there()));
    return false;
  }
}

// A restored session may already have an end time, as end_session leaves the pointer alone and
// nothing here filters on it. A failed restore is not remembered, so the next call reads the files
// again.
std::optional<TradingSession> SessionKeeper::get_active_session() {
  if (current_session_) return current_session_;
  auto restored = restore_from_pointer();
  if (restored) current_session_ = restored;
  return restored;
}

std::optional<TradingSession> SessionKeeper::restore_from_pointer() const {
  auto pointer_text = common::files::read_regular(active_pointer_);
  if (!pointer_text) return std::nullopt;
  auto pointer = json::try_loads(*pointer_text);
  if (!pointer) return std::nullopt;
  if (!pointer->is_object())
    throw TypeError(fmt::format("The active session pointer '{}' must hold a JSON object, got a {}",
                                active_pointer_.string(), kind_of(*pointer)));
  auto id = pointer->find("session_id");
  if (id == pointer->end() || id->is_null()) return std::nullopt;
  if (!id->is_string())
    throw TypeError(
        fmt::format("The active session pointer '{}' holds a session_id that is not text: {}",
                    active_pointer_.string(), json::dumps(*id)));
  const std::string& session_id = id->get_ref<const std::string&>();
  if (session_id.empty()) return std::nullopt;

  // The id comes from a file, so get_session_dir checks it again before it becomes part of a path.
  auto info_text = common::files::read_regular(get_session_dir(session_id) / "session_info.json");
  if (!info_text) return std::nullopt;
  auto info = json::try_loads(*info_text);
  if (!info) return std::nullopt;
  try {
    return TradingSession::from_dict(*info);
  } catch (const MissingKeyError&) {
    return std::nullopt;
  }
}

std::vector<TradingSession> SessionKeeper::get_all_sessions() const {
  auto text = common::files::read_regular(sessions_file_);
  if (!text) return {};

  std::vector<TradingSession> parsed;
  // Maps each session id to the index in `parsed` of its last readable line. With lines A, B, A
  // the map ends as A=2 and B=1, and entry 0 is dropped below.
  std::unordered_map<std::string, size_t> last_line_of;
  std::string_view rest = *text;
  while (!rest.empty()) {
    // JSON text never holds a raw CR or LF, so either one ends a line.
    auto cut = rest.find_first_of("\r\n");
    std::string_view line = trim(rest.substr(0, cut));
    // A CR LF pair is cut twice and leaves an empty line between, which the next test skips.
    // Without a further line end the rest becomes empty and the loop stops.
    rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
    if (line.empty()) continue;
    // Every kind of bad line is skipped, an unreadable time included: one damaged
    // line must not hide the bot's whole history.
    try {
      TradingSession s = TradingSession::from_dict(json::loads(line));
      // Reached only if the line parsed, so a damaged last line leaves the id's earlier record
      // standing.
      last_line_of[s.session_id] = parsed.size();
      parsed.push_back(std::move(s));
    } catch (const std::invalid_argument&) {
      continue;
    }
  }

  std::vector<TradingSession> sessions;
  sessions.reserve(last_line_of.size());
  // The id is compared before the entry is moved from, and each index is visited once, so no
  // moved-from id is looked up.
  for (size_t i = 0; i < parsed.size(); ++i)
    if (last_line_of[parsed[i].session_id] == i) sessions.push_back(std::move(parsed[i]));
  std::stable_sort(sessions.begin(), sessions.end(),
                   [](const TradingSession& a, const TradingSession& b) {
                     // Compares points in time rather than clock readings, so times written with
                     // different offsets still sort correctly.
                     return a.start_time.instant() > b.start_time.instant();
                   });
  return sessions;
}

std::optional<TradingSession> SessionKeeper::get_latest_session() const {
  auto all = get_all_sessions();
  if (all.empty()) return std::nullopt;
  return std::move(all.front());
}

fs::path SessionKeeper::get_session_dir(const std::string& session_id) const {
  // The check limits the id to a single path component, which keeps the result directly below the
  // bot's folder.
  return log_dir_ / common::files::safe_path_component(session_id, "session_id");
}

}  // namespace stelvo::trader_core::execution::session_keeper
