/*
 * Turns a bot's JSON and CSV files into the JSON states a dashboard shows. The free helpers work
 * in layers: a file becomes checked UTF-8 text, the text becomes lines or CSV records, and those
 * are gathered into arrays and objects. The loading methods choose the source (the pointer file,
 * the registry or the flat files) and all end in state_of and snapshot_of, which gives every state
 * the same shape whichever path built it. Nothing is cached, so two files read in one call may
 * show slightly different moments while the bot is writing.
 */
#include "stelvo/dashboard/history_loader.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <tuple>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "stelvo/common/csv.hpp"
#include "stelvo/common/datetime.hpp"
#include "stelvo/common/files.hpp"
#include "stelvo/common/redact.hpp"

namespace stelvo::dashboard::history_loader {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPointerFile = "active_session.json";
constexpr std::string_view kRegistryFile = "sessions.jsonl";
constexpr std::string_view kSessionInfoFile = "session_info.json";
constexpr std::string_view kEquityHistoryFile = "equity_history.jsonl";
// The same name serves two places: inside a session folder, and flat in the bot folder for the
// fallback.
constexpr std::string_view kTradesFile = "trades.csv";
constexpr std::string_view kPositionsFile = "positions_snapshot.jsonl";
constexpr std::string_view kMetricsFile = "metrics.jsonl";
// Reported as the session id of the flat-file state; no folder is looked up under it.
constexpr std::string_view kFallbackSessionId = "file_telemetry";
// U+FEFF in its three-byte UTF-8 form.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The error_code overload does not throw: a path that cannot be examined, say below a folder
// without search permission, counts as absent.
bool is_there(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// Offset of the first byte that breaks UTF-8 (overlong forms, surrogates and code points
// above U+10FFFF included), or nullopt when the whole text is valid.
std::optional<std::size_t> invalid_utf8_at(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    // Sequence length, and the bounds of the second byte alone; later bytes always use 80 to BF.
    // Four lead bytes narrow these bounds below.
    std::size_t len = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    // C0 and C1 are left out because they could only begin overlong forms of ASCII.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      // A smaller second byte would encode a value below U+0800, which fits in two bytes.
      if (c == 0xE0) lo = 0xA0;
      // ED A0 and above would be the surrogates, U+D800 to U+DFFF.
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      // A smaller second byte would stay below U+10000, which fits in three bytes.
      if (c == 0xF0) lo = 0x90;
      // F4 90 would already be U+110000, past the last code point.
      if (c == 0xF4) hi = 0x8F;
    } else {
      return i;
    }
    // A sequence cut off by the end of the text is reported at its lead byte. Without this test
    // the loop below would read past the view.
    if (i + len > n) return i;
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      const unsigned char min = k == 1 ? lo : 0x80;
      const unsigned char max = k == 1 ? hi : 0xBF;
      // The offset returned is that of the lead byte, not of the byte that failed: in 61 C3 28 the
      // byte 28 is no continuation, and the result is 1.
      if (b < min || b > max) return i;
    }
    i += len;
  }
  return std::nullopt;
}

// The whole file as UTF-8 text, or nullopt when nothing is there (also when it vanished
// since it was seen). Only a regular file is read, and never waited on: a FIFO, a device or a
// folder in its place is a common::files::NotRegularFile naming it. Throws
// std::runtime_error naming the file when it cannot be read or is not UTF-8.
std::optional<std::string> read_text(const fs::path& path) {
  auto text = common::files::read_regular(path);
  if (!text) return std::nullopt;
  // The check covers the whole text before any line is parsed, so one bad byte rejects the file,
  // whereas bad JSON costs only its own line.
  if (const auto at = invalid_utf8_at(*text)) {
    throw std::runtime_error(fmt::format("'{}' is not UTF-8 text: byte 0x{:02x} at offset {}",
                                         path.string(), static_cast<unsigned char>((*text)[*at]),
                                         *at));
  }
  return text;
}

// ASCII blanks only, whatever the locale: space, tab to CR, and the separators 1C to 1F. The cast
// keeps bytes from 80 up from turning negative where char is signed.
bool is_blank(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u == ' ' || (u >= 0x09 && u <= 0x0D) || (u >= 0x1C && u <= 0x1F);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// One JSON text, or nullopt when it does not decode (a byte-order mark does not).
std::optional<Json> decode(std::string_view text) {
  // In a JSON-lines file this costs just the first line, since each line is decoded by itself; in
  // a file holding a single record it costs the record.
  if (text.starts_with(kByteOrderMark)) return std::nullopt;
  return common::json::try_loads(text);
}

// Calls `on_object` with every line of `text` that decodes to a JSON object, in order.
template <typename OnObject>
void for_each_object_line(std::string_view text, OnObject&& on_object) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t end = text.find_first_of("\r\n", pos);
    const std::string_view line =
        text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    // A last line without a line end is still handed on; if it is half written, it fails to decode
    // and is dropped.
    if (end == std::string_view::npos) {
      pos = text.size();
    } else {
      // CRLF is one line end: in "a\r\nb" the break is at 1 and the next line starts at 3, while
      // in "a\rb" it starts at 2.
      pos = text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? end + 2
                                                                                 : end + 1;
    }
    const std::string_view trimmed = trim(line);
    if (trimmed.empty()) continue;
    auto value = decode(trimmed);
    if (!value || !value->is_object()) continue;
    on_object(std::move(*value));
  }
}

// Calls `on_row` with one record per data row of the CSV `text`, keyed by the header.
// Throws common::csv::FormatError where the text stops being CSV; rows before it were
// handed over.
template <typename OnRow>
void for_each_csv_record(std::string_view text, OnRow&& on_row) {
  common::csv::Reader reader(text);
  std::optional<common::csv::Row> header;
  while (auto row = reader.next()) {
    if (row->empty()) continue;  // a blank line
    // The first row that is not blank becomes the header, so blank lines above it do no harm, and
    // a file with only a header yields no record.
    if (!header) {
      header = std::move(*row);
      continue;
    }
    Json record = Json::object();
    for (std::size_t i = 0; i < header->size(); ++i) {
      // With the header a,b the row "1" gives a = "1" and b = null. If a column name occurs twice,
      // the later cell replaces the earlier one.
      record[(*header)[i]] = i < row->size() ? Json((*row)[i]) : Json(nullptr);
    }
    // With the header a,b the row "1,2,3" adds "" = ["3"]. The list would replace the cell of a
    // column whose own name is empty.
    if (row->size() > header->size()) {
      Json extra = Json::array();
      for (std::size_t i = header->size(); i < row->size(); ++i) extra.push_back((*row)[i]);
      record[""] = std::move(extra);
    }
    on_row(std::move(record));
  }
}

// The key's presence decides, not its value, so a stored null wins over the fallback. A found
// value is copied, which leaves the record whole for further look-ups.
Json entry_or(const Json& record, const char* key, Json fallback) {
  return record.contains(key) ? record[key] : std::move(fallback);
}

// Only the timestamp comes from the files. The lists and totals stay empty or zero even when the
// state itself holds trades.
Json last_cycle(Json timestamp) {
  Json out = Json::object();
  out["timestamp"] = std::move(timestamp);
  out["trades"] = Json::array();
  out["batches"] = Json::array();
  out["total_fees"] = 0.0;
  out["avg_slippage_bps"] = 0.0;
  return out;
}

// The defaults are the values of a snapshot with no data behind it, so a caller names just the
// parts it has. Designated initialisers must follow the declaration order, so reordering members
// here breaks the callers.
struct SnapshotParts {
  Json symbols = Json::array();
  std::string status = "restored";
  Json equity = 0.0;
  Json cash = 0.0;
  Json positions_value = 0.0;
  Json positions = Json::array();
  Json prices = Json::object();
  Json timestamp = "";
  Json equity_history = Json::array();
};

Json snapshot_of(const std::string& bot_id, SnapshotParts parts) {
  Json bot = Json::object();
  bot["id"] = bot_id;
  bot["symbols"] = std::move(parts.symbols);
  Json out = Json::object();
  out["bot"] = std::move(bot);
  out["status"] = parts.status;
  out["equity"] = std::move(parts.equity);
  out["cash"] = std::move(parts.cash);
  out["positions_value"] = std::move(parts.positions_value);
  out["positions"] = std::move(parts.positions);
  out["prices"] = std::move(parts.prices);
  out["metrics"] = Json::object();
  out["recent_trades"] = Json::array();
  // The timestamp is needed twice: it is copied here and moved out only for "updated_at" below.
  // Moving it here would leave that entry without its value.
  out["last_cycle"] = last_cycle(parts.timestamp);
  out["equity_history"] = std::move(parts.equity_history);
  out["updated_at"] = std::move(parts.timestamp);
  return out;
}

// The id is a Json rather than a string so that the empty state can pass null.
Json state_of(Json session_id, Json session_info, Json equity_history, Json trades,
              Json snapshot) {
  Json out = Json::object();
  out["session_id"] = std::move(session_id);
  out["session_info"] = std::move(session_info);
  out["equity_history"] = std::move(equity_history);
  out["trades"] = std::move(trades);
  out["snapshot"] = std::move(snapshot);
  return out;
}

// A session id read from a file, when it can name a session folder.
std::optional<std::string> usable_session_id(const Json& record) {
  // The type test must come before get_ref, which demands a string. A missing key, a number or a
  // null all mean that there is no usable id.
  if (!record.contains("session_id") || !record["session_id"].is_string()) return std::nullopt;
  const std::string& id = record["session_id"].get_ref<const std::string&>();
  if (id.empty()) return std::nullopt;
  try {
    // Called only for its check; the result is dropped and the exception is the answer.
    common::files::safe_path_component(id, "session_id");
  } catch (const std::invalid_argument&) {
    return std::nullopt;  // an id that would lead out of the bot folder names no session
  }
  return id;
}

// The registry's start time of a line: "" when absent; nullopt when it is there but is
// not ISO-8601 text, which no session keeper writes.
std::optional<std::string> start_time_of(const Json& record) {
  // The two empty results differ for the caller: "" keeps the line and sorts it last, nullopt
  // drops the line.
  if (!record.contains("start_time")) return std::string();
  const Json& value = record["start_time"];
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.get_ref<const std::string&>();
  // An empty stored text is not parsed and counts as an absent start time. Valid text is returned
  // exactly as stored.
  if (!text.empty() && !common::datetime::DateTime::try_parse(text)) return std::nullopt;
  return text;
}

}  // namespace

// log_dir_ is built from bot_id_, so bot_id_ has to stay declared before it: members are
// initialised in declaration order.
SessionHistoryLoader::SessionHistoryLoader(std::string bot_id, const fs::path& log_dir)
    : bot_id_(std::move(common::files::safe_path_component(bot_id, "bot_id"))),
      log_dir_(log_dir / bot_id_) {}

RestoredState SessionHistoryLoader::load_latest_session() const {
  const fs::path pointer = log_dir_ / kPointerFile;
  if (is_there(pointer)) {
    // A pointer that vanishes after the test above gives nullopt and falls through to the
    // fallback, like one that does not decode.
    if (const auto text = read_text(pointer)) {
      if (const auto value = decode(*text); value && value->is_object()) {
        if (const auto session_id = usable_session_id(*value)) {
          // From here the pointer is binding: whatever this session yields is returned, without
          // trying the flat files.
          return _load_session_data(*session_id);
        }
      }
    }
  }
  if (is_there(log_dir_)) return _load_file_telemetry_data();
  return _empty_state();
}

std::vector<RestoredState> SessionHistoryLoader::load_all_sessions(std::int64_t limit) const {
  const fs::path registry = log_dir_ / kRegistryFile;
  if (!is_there(registry)) return {};
  const auto text = read_text(registry);
  if (!text) return {};

  // One hashed look-up per line for the ids already seen, so the pass is linear in the
  // registry's length; only the kept candidates are put in order.
  std::vector<std::pair<std::string, std::string>> candidates;  // (start time, session id)
  std::unordered_set<std::string> seen;
  // Lines are taken in file order and the first acceptable line of an id wins; later ones are
  // skipped through `seen`.
  for_each_object_line(*text, [&](Json record) {
    auto session_id = usable_session_id(record);
    if (!session_id || seen.contains(*session_id)) return;
    auto start = start_time_of(record);
    if (!start) return;
    // Marked as seen only after the start time passed, so a line with a bad start time does not
    // block a later good line of the same id. The id is copied here because the next statement
    // moves it away.
    seen.insert(*session_id);
    candidates.emplace_back(std::move(*start), std::move(*session_id));
  });

  const auto n = static_cast<std::int64_t>(candidates.size());
  // With 5 candidates, a limit of 3 keeps 3, 10 keeps 5, -2 keeps 3 and -7 keeps 0. The result
  // lies between 0 and n, as the iterator arithmetic below requires.
  const std::int64_t keep = limit >= 0 ? std::min(limit, n) : std::max<std::int64_t>(n + limit, 0);
  // Pairs compare by start time first and by session id on a tie; "" is smaller than any other
  // text and so lands at the end.
  const auto newest_first = [](const auto& a, const auto& b) { return a > b; };
  std::partial_sort(candidates.begin(), candidates.begin() + keep, candidates.end(), newest_first);
  std::vector<RestoredState> out;
  for (std::int64_t i = 0; i < keep; ++i) {
    RestoredState state = _load_session_data(candidates[static_cast<std::size_t>(i)].second);
    // This also drops registry entries whose folder is gone, since their empty state has no
    // points. The result can therefore be shorter than `keep`, and no older session fills the gap.
    const Json& points = state["equity_history"];
    if (points.is_array() && !points.empty()) out.push_back(std::move(state));
  }
  return out;
}

RestoredState SessionHistoryLoader::_load_session_data(const std::string& session_id) const {
  // Checked here as well because the method is public and may get an id that did not pass through
  // usable_session_id.
  const fs::path session_dir = log_dir_ / common::files::safe_path_component(session_id, "session_id");
  if (!is_there(session_dir)) return _empty_state();

  Json session_info = Json::object();
  const fs::path info_path = session_dir / kSessionInfoFile;
  if (is_there(info_path)) {
    if (const auto text = read_text(info_path)) {
      // A record that does not decode, or is not a record, leaves the session without one.
      if (auto value = decode(*text); value && value->is_object()) session_info = std::move(*value);
    }
  }
  Json equity_history = _load_equity_history(session_dir);
  Json trades = _load_trades(session_dir);
  const Json positions = _load_latest_positions(session_dir);
  // Must run before the return statement, which moves the history and the session record away. The
  // snapshot holds its own copy of the points.
  Json snapshot = _build_latest_snapshot(equity_history, positions, session_info);
  return state_of(session_id, std::move(session_info), std::move(equity_history),
                  std::move(trades), std::move(snapshot));
}

RestoredSnapshot SessionHistoryLoader::_build_latest_snapshot(const Json& equity_history,
                                                              const Json& positions_snapshot,
                                                              const Json& session_info) const {
  // The last point is the last in file order; timestamps are not compared. Without points an empty
  // object stands in, so each look-up below takes its default.
  const Json last = equity_history.is_array() && !equity_history.empty() ? equity_history.back()
                                                                         : Json::object();
  // Guards direct callers. On the path from _load_session_data the checks hold already, because
  // for_each_object_line passes on nothing but objects and the session record starts as {}.
  auto require_object = [](const Json& value, std::string_view what) {
    if (!value.is_object()) {
      throw std::invalid_argument(fmt::format("The {} is {}, which is not a key/value record",
                                              what, common::redact::shown_json(value, common::redact::kShownLimit, {})));
    }
  };
  require_object(last, "last equity point");
  require_object(positions_snapshot, "latest positions record");
  require_object(session_info, "session record");
  return snapshot_of(bot_id_,
                     SnapshotParts{.symbols = entry_or(session_info, "symbols", Json::array()),
                                   .status = "restored",
                                   .equity = entry_or(last, "equity", 0.0),
                                   .cash = entry_or(last, "cash", 0.0),
                                   .positions_value = entry_or(last, "positions_value", 0.0),
                                   .positions = entry_or(positions_snapshot, "positions",
                                                         Json::array()),
                                   .prices = entry_or(positions_snapshot, "prices", Json::object()),
                                   .timestamp = entry_or(last, "timestamp", ""),
                                   .equity_history = equity_history});
}

RestoredState SessionHistoryLoader::_empty_state() const {
  return state_of(nullptr, Json::object(), Json::array(), Json::array(),
                  snapshot_of(bot_id_, SnapshotParts{.status = "no_data"}));
}

// Points are kept whole, with any further keys they carry; the flat-file path instead cuts each
// one down to four keys.
Json SessionHistoryLoader::_load_equity_history(const fs::path& session_dir) const {
  Json points = Json::array();
  const fs::path path = session_dir / kEquityHistoryFile;
  if (!is_there(path)) return points;
  const auto text = read_text(path);
  if (!text) return points;
  for_each_object_line(*text, [&points](Json point) { points.push_back(std::move(point)); });
  return points;
}

Json SessionHistoryLoader::_load_trades(const fs::path& session_dir) const {
  const fs::path path = session_dir / kTradesFile;
  if (!is_there(path)) return Json::array();
  const auto text = read_text(path);
  if (!text) return Json::array();
  Json rows = Json::array();
  try {
    for_each_csv_record(*text, [&rows](Json row) { rows.push_back(std::move(row)); });
  } catch (const common::csv::FormatError&) {
    return Json::array();  // a file that stops being CSV gives no rows, not some of them
  }
  return rows;
}

Json SessionHistoryLoader::_load_latest_positions(const fs::path& session_dir) const {
  Json latest = Json::object();
  const fs::path path = session_dir / kPositionsFile;
  if (!is_there(path)) return latest;
  const auto text = read_text(path);
  if (!text) return latest;
  // Each record overwrites the one before, so the last good line remains. If the final line is
  // half written, the record above it is the result.
  for_each_object_line(*text, [&latest](Json record) { latest = std::move(record); });
  return latest;
}

// The two files are read independently, and either may be missing. With neither, the state still
// says "restored" and carries zeros and empty lists, because only the bot folder has to exist.
RestoredState SessionHistoryLoader::_load_file_telemetry_data() const {
  Json trades = Json::array();
  const fs::path trades_path = log_dir_ / kTradesFile;
  if (is_there(trades_path)) {
    if (const auto text = read_text(trades_path)) {
      try {
        // Each row goes straight into the outer array, which is why the rows handed over before a
        // FormatError survive it.
        for_each_csv_record(*text, [&trades](Json row) {
          Json record = Json::object();
          record["timestamp"] = entry_or(row, "timestamp", "");
          record["symbol"] = entry_or(row, "symbol", "");
          record["side"] = entry_or(row, "side", "");
          // The type depends on the file: a present column gives the cell's text, such as "5", a
          // cell missing from a short row gives null, and only a missing column gives the integer
          // 0.
          record["quantity"] = entry_or(row, "quantity", 0);
          record["price"] = entry_or(row, "price", 0);
          record["pnl_realized"] = entry_or(row, "realized_pnl", 0);
          record["commission"] = 0;
          record["note"] = "";
          trades.push_back(std::move(record));
        });
      } catch (const common::csv::FormatError&) {
        // The rows before the damage still count.
      }
    }
  }

  Json points = Json::array();
  const fs::path metrics_path = log_dir_ / kMetricsFile;
  if (is_there(metrics_path)) {
    if (const auto text = read_text(metrics_path)) {
      // Every object line becomes a point, even one without an "equity" key, which then counts as
      // 0.0. Keys other than these four are dropped.
      for_each_object_line(*text, [&points](Json line) {
        Json point = Json::object();
        point["timestamp"] = entry_or(line, "timestamp", "");
        point["equity"] = entry_or(line, "equity", 0.0);
        point["cash"] = entry_or(line, "cash", 0.0);
        point["positions_value"] = entry_or(line, "positions_value", 0.0);
        points.push_back(std::move(point));
      });
    }
  }

  // A copy, since `points` is moved into the state at the end. The snapshot below also copies the
  // points before that move.
  const Json last = points.empty() ? Json::object() : points.back();
  Json snapshot =
      snapshot_of(bot_id_, SnapshotParts{.equity = entry_or(last, "equity", 0.0),
                                         .cash = entry_or(last, "cash", 0.0),
                                         .positions_value = entry_or(last, "positions_value", 0.0),
                                         .timestamp = entry_or(last, "timestamp", ""),
                                         .equity_history = points});
  return state_of(std::string(kFallbackSessionId), Json::object(), std::move(points),
                  std::move(trades), std::move(snapshot));
}

}  // namespace stelvo::dashboard::history_loader
