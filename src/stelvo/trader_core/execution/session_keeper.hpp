// Trading sessions: one record per engine run, kept in the bot's folder so that
// the dashboard can rebuild a bot's history across restarts.
//
// Layout under `<log_dir>/<bot_id>/` (file names and JSON keys are frozen; the
// dashboard history loader reads them):
//   sessions.jsonl                  registry, one record per line, append only; the
//                                   last line of a session id is its current state
//   active_session.json             {"session_id", "updated_at"} of the session
//                                   started last, indented by two blanks
//   <session_id>/session_info.json  the record, indented by two blanks, no final
//                                   line feed; the session telemetry sink writes its
//                                   own files beside it
// All JSON is ASCII (\u escapes); times are UTC ISO-8601 text such as
// "2024-03-04T09:30:00.250000+00:00", the fraction left out when zero.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "stelvo/common/datetime.hpp"
#include "stelvo/common/json.hpp"

namespace stelvo::trader_core::execution::session_keeper {

using common::datetime::DateTime;
using common::json::Json;

// A session record without the key "start_time". Readers treat such a record
// like unreadable JSON (no session) rather than like a damaged one.
class MissingKeyError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// One run of a bot. Plain value type.
struct TradingSession {
  std::string session_id{};  // "%Y%m%d_%H%M%S" of the UTC start, "_", 8 hex digits
  std::string bot_id{};
  DateTime start_time{};                            // UTC
  std::optional<DateTime> end_time = std::nullopt;  // absent while the session runs
  std::string mode{};                  // "paper-live", "live-warm", "backtest"; not checked
  double initial_cash = 0.0;           // PKR
  std::vector<std::string> symbols{};  // in the order given
  Json config = Json::object();        // settings of the run; always a JSON object

  // The JSON form, keys in this order: session_id, bot_id, start_time, end_time
  // (null while running), mode, initial_cash, symbols, config.
  Json to_dict() const;

  // Reads the JSON form. Times without an offset are taken as UTC.
  // Throws MissingKeyError when "start_time" is absent; platform TypeError (an
  // std::invalid_argument) when `data` is not an object, a time is not text, the
  // keys are not exactly the eight of the JSON form or a value has the wrong JSON
  // kind; std::invalid_argument when a time text is not ISO-8601.
  static TradingSession from_dict(const Json& data);

  bool operator==(const TradingSession&) const = default;
};

// Records the sessions of one bot. Owned by the engine (one per engine); the
// session telemetry sink borrows it for get_session_dir. Not thread-safe: the
// engine calls it from its construction and its stop. Two keepers on one bot
// folder are not coordinated; each appends whole lines to the one registry.
class SessionKeeper {
 public:
  // Creates `<log_dir>/<bot_id>/` with missing parents. Reads no file.
  // `clock` defaults to the system clock.
  // Throws std::invalid_argument when `bot_id` cannot name a folder (empty, ".",
  // "..", a separator or a control character); std::filesystem::filesystem_error
  // when the folder cannot be created.
  SessionKeeper(std::string bot_id, const std::filesystem::path& log_dir,
                std::shared_ptr<common::datetime::Clock> clock = nullptr);

  SessionKeeper(const SessionKeeper&) = delete;
  SessionKeeper& operator=(const SessionKeeper&) = delete;

  // Starts a new session now: creates its folder, writes session_info.json,
  // appends its registry line and points active_session.json at it, printing
  // one console line after each step. A registry that is no regular file gets no
  // line: one console line names it instead, here and at end_session. An earlier current session is left as it
  // is (not ended). `config` must be a JSON object when given; absent or empty
  // gives {}. Returns the record, which becomes current_session().
  // Throws std::invalid_argument for a `config` that is not an object; the file
  // system's error when a step fails (earlier steps stay on disk and
  // current_session() is unchanged).
  TradingSession start_session(std::string mode, double initial_cash,
                               std::vector<std::string> symbols,
                               std::optional<Json> config = std::nullopt);

  // Ends the current session now: sets its end_time, rewrites its
  // session_info.json and appends its line to the registry. Does nothing without
  // a current session; a second call moves the end time and appends again. The
  // pointer is not touched and the session stays current.
  // Throws platform FileNotFoundError when the session folder is gone (the new
  // end time stays set in memory and no registry line is written); the file
  // system's error when a write fails.
  void end_session();

  // The current session, else the session the pointer names (which then becomes
  // current). nullopt when there is no pointer, it holds no session id, its
  // session has no session_info.json, either file is not valid JSON or the record
  // lacks "start_time". Throws platform TypeError for a pointer that is not a
  // JSON object, from_dict's errors for any other defect of the record,
  // std::invalid_argument for a session id that cannot name a folder, and
  // common::files::NotRegularFile when either file is no regular file (a FIFO, a
  // device: neither is read nor waited on).
  std::optional<TradingSession> get_active_session();

  // Every session in the registry, one record per id with the values of its last
  // line, newest start first (equal starts keep the order of their last lines).
  // Blank and unreadable lines are skipped. Empty without a registry. Reads the
  // whole registry on every call. Throws common::files::NotRegularFile when the
  // registry is no regular file, and the file system's error when it exists but
  // cannot be read.
  std::vector<TradingSession> get_all_sessions() const;

  // The first of get_all_sessions(), ended or not; nullopt when there is none.
  std::optional<TradingSession> get_latest_session() const;

  // `<log_dir>/<bot_id>/<session_id>`; neither creates nor checks the folder.
  // Throws std::invalid_argument when `session_id` cannot name a folder.
  std::filesystem::path get_session_dir(const std::string& session_id) const;

  const std::string& bot_id() const { return bot_id_; }
  // The bot folder: the given log directory joined with the bot id.
  const std::filesystem::path& log_dir() const { return log_dir_; }
  const std::filesystem::path& sessions_file() const { return sessions_file_; }
  const std::filesystem::path& active_pointer() const { return active_pointer_; }
  const std::optional<TradingSession>& current_session() const { return current_session_; }

 private:
  std::optional<TradingSession> restore_from_pointer() const;
  // Appends `record` to the registry. When the registry is no regular file (a FIFO, a
  // directory, a device), prints one line naming it, leaves it alone and returns false.
  bool append_to_registry(const Json& record) const;

  const std::string bot_id_;
  const std::filesystem::path log_dir_;
  const std::filesystem::path sessions_file_;
  const std::filesystem::path active_pointer_;
  const std::shared_ptr<common::datetime::Clock> clock_;

  std::optional<TradingSession> current_session_;
};

}  // namespace stelvo::trader_core::execution::session_keeper
