// Rebuilds a dashboard's view of one bot from what the bot left in its folder
// `<log_dir>/<bot_id>/`: the session files of the session keeper (sessions.jsonl,
// active_session.json, <session_id>/session_info.json) and the telemetry files the
// engine's sinks append:
//   <session_id>/equity_history.jsonl      one equity point per line
//   <session_id>/trades.csv                one trade per row, header row first
//   <session_id>/positions_snapshot.jsonl  one positions record per line, last is latest
//   metrics.jsonl, trades.csv              the same history, flat in the bot folder
//
// Reading rules. Files are UTF-8 (a byte-order mark is not removed). JSON lines end at LF,
// CRLF or a lone CR; each is trimmed, blank ones are skipped, and a line that does not
// decode, or decodes to something other than a JSON object, is skipped without a word
// (a line still being written reads so). Decoding accepts NaN, Infinity and -Infinity; a
// repeated key keeps its last value. CSV is read as written (no line-end translation);
// the first row names the columns, blank rows are skipped, cells stay text; a short row
// leaves its missing columns null, a long row keeps its extra cells as one list under
// the key "" (the unnamed column).
//
// The loader only reads, and only regular files (a link to one is followed; a FIFO or a
// device is never opened blocking): it writes, creates and locks nothing, prints nothing
// and keeps nothing between calls, so any thread may use it, also while the bot writes the
// same files. Session ids read from the files must be usable as one folder name
// (files::safe_path_component); a file naming another id is passed over.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "stelvo/common/json.hpp"

namespace stelvo::dashboard::history_loader {

using common::json::Json;

// What a loading operation returns: a JSON object with exactly these keys, in this order:
//   "session_id"      the loaded session's id; "file_telemetry" for the flat-file
//                     fallback; null in the empty state
//   "session_info"    the session's session_info.json as decoded; {} when missing or
//                     unreadable, in the fallback and in the empty state
//   "equity_history"  the equity points, in file order
//   "trades"          the trade rows, in file order
//   "snapshot"        the RestoredSnapshot below
// Values read from files pass through as stored (numbers stay numbers, text stays text,
// a stored null stays null); a default replaces a value only when its key is absent.
using RestoredState = Json;

// The latest state, a JSON object with exactly these keys, in this order:
//   "bot"              {"id": the loader's bot id, "symbols": the session's symbols or []}
//   "status"           "restored", or "no_data" in the empty state
//   "equity", "cash", "positions_value"
//                      from the last equity point, 0.0 when absent
//   "positions", "prices"
//                      from the latest positions record, [] and {} when absent
//   "metrics"          always {}
//   "recent_trades"    always []
//   "last_cycle"       {"timestamp": the last point's timestamp or "", "trades": [],
//                      "batches": [], "total_fees": 0.0, "avg_slippage_bps": 0.0}
//   "equity_history"   the state's equity points again
//   "updated_at"       the last point's timestamp, or ""
using RestoredSnapshot = Json;

// One bot's history reader. Holds only its two attributes; cheap to make.
class SessionHistoryLoader {
 public:
  // Touches no file. Throws std::invalid_argument when `bot_id` cannot name a folder.
  SessionHistoryLoader(std::string bot_id, const std::filesystem::path& log_dir);

  // The session that active_session.json names. When there is no pointer, or it is not
  // valid JSON, not an object, or holds no usable session id: the flat-file fallback when
  // the bot folder exists, else the empty state. A pointer naming a session whose folder
  // is missing gives the empty state. Never reads the registry.
  // Throws std::runtime_error naming the file for a file that exists but cannot be read (no
  // permission) or is not UTF-8, and common::files::NotRegularFile naming it and what
  // stands there when that is no regular file (a folder, a FIFO, a device, a socket): the
  // files are opened without waiting, so a FIFO never holds the loader.
  RestoredState load_latest_session() const;

  // Up to `limit` sessions of the registry with at least one equity point, newest start
  // first (equal starts: greater session id first; sessions without a start time last).
  // The first registry line of an id decides its start time; a line whose start time is
  // neither absent nor ISO-8601 text is passed over. The cut to `limit` comes before the
  // test for equity points; 0 keeps none and a negative -k all but the k oldest.
  // Throws as load_latest_session does.
  std::vector<RestoredState> load_all_sessions(std::int64_t limit = 10) const;

  // The state of one session read from its folder; the empty state when the folder does
  // not exist. Throws std::invalid_argument when `session_id` cannot name a folder.
  RestoredState _load_session_data(const std::string& session_id) const;

  // The snapshot of a loaded session from its equity points (a list), its latest
  // positions record and its session record. Throws std::invalid_argument when the last
  // point, the positions record or the session record is not an object.
  RestoredSnapshot _build_latest_snapshot(const Json& equity_history,
                                          const Json& positions_snapshot,
                                          const Json& session_info) const;

  // A new empty state ("session_id" null, "status" "no_data").
  RestoredState _empty_state() const;

  // The session's equity points in file order; [] when the file is missing.
  Json _load_equity_history(const std::filesystem::path& session_dir) const;
  // The session's trade rows in file order, every cell text; [] when the file is missing,
  // holds no row, or is not readable as CSV (a cell over 128 KiB).
  Json _load_trades(const std::filesystem::path& session_dir) const;
  // The record of the last line that decodes; {} when there is none.
  Json _load_latest_positions(const std::filesystem::path& session_dir) const;
  // The state rebuilt from the flat metrics.jsonl and trades.csv of the bot folder, with
  // "session_id" "file_telemetry" and status "restored". Trade records hold "timestamp",
  // "symbol", "side" ("" without the column), "quantity", "price", "pnl_realized" (from
  // the column "realized_pnl"; the integer 0 without the column), "commission" (always
  // the integer 0) and "note" (always ""); equity points hold "timestamp" (""),
  // "equity", "cash" and "positions_value" (0.0). A CSV error keeps the rows before it.
  RestoredState _load_file_telemetry_data() const;

  const std::string& bot_id() const { return bot_id_; }
  // The bot folder: the given log directory joined with the bot id.
  const std::filesystem::path& log_dir() const { return log_dir_; }

 private:
  std::string bot_id_;
  std::filesystem::path log_dir_;
};

}  // namespace stelvo::dashboard::history_loader
