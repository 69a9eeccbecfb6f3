// Where a trading engine's reports go: one `CycleReport` per batch cycle (and per
// out-of-cycle snapshot) handed to a `Telemetry` sink. The engine holds one
// `CompositeTelemetry` that fans each report out to the session files, the flat bot
// files, and either the in-process dashboard callback or the backend relay.
//
// Files (frozen: the dashboard history loader reads them back after a restart):
//   session folder <log_dir>/<bot_id>/<session_id>/  (SessionTelemetry)
//     equity_history.jsonl     one equity point per report:
//                              timestamp, status, equity, cash, positions_value
//     positions_snapshot.jsonl one line per report: timestamp, positions, prices
//     trades.csv               one row per trade of the report (columns below)
//   bot folder <log_dir>/<bot_id>/  (FileTelemetry)
//     metrics.jsonl            one equity point per report: timestamp, bot_id, status,
//                              equity, cash, positions_value, total_fees,
//                              avg_slippage_bps, metrics
//     trades.csv               as the session trades file
// JSON lines use the system's JSON layout (NaN and Infinity as bare tokens); CSV rows
// end in "\r\n" with a header row written once. Times in the files are UTC ISO-8601
// text; a naive report time is taken as UTC.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "stelvo/common/datetime.hpp"
#include "stelvo/common/json.hpp"
#include "stelvo/platform/backend_client.hpp"
#include "stelvo/trader_core/execution/session_keeper.hpp"

namespace stelvo::platform::telemetry {

using common::json::Json;

// Columns of both trades.csv files, in order (frozen). Each is read from the trade
// record's key of the same name, except `realized_pnl`, which falls back to the
// record's `pnl_realized`.
inline constexpr std::array<std::string_view, 11> kTradeColumns = {
    "timestamp", "id",     "symbol",       "side",        "quantity",     "price",
    "cost",      "commission", "slippage_bps", "realized_pnl", "source"};

// One report of the engine's state. Value type; the engine builds it field by field.
struct CycleReport {
  std::string bot_id;
  common::datetime::DateTime timestamp;  // the cycle end or the snapshot time
  std::string status = "ok";             // "ok", "running", "no_prices", ...
  double equity = 0.0;                   // PKR
  double cash = 0.0;                     // PKR
  double positions_value = 0.0;          // PKR
  Json metrics = Json::object();         // a TradeMetrics record as JSON
  Json positions = Json::array();        // PositionRow records
  Json trades = Json::array();           // TradePayload records of this cycle only
  Json prices = Json::object();          // symbol -> price
  Json batches = Json::array();          // BatchSummary records
  double total_fees = 0.0;               // PKR, commission of this cycle
  double avg_slippage_bps = 0.0;
  Json recent_trades = Json::array();  // RecentTrade records of the day
  std::optional<double> initial_cash;  // PKR; absent when the publisher does not know it

  // Throws std::invalid_argument naming the field when `metrics` or `prices` is not
  // a JSON object or `positions`, `trades`, `batches` or `recent_trades` is not an
  // array.
  void validate() const;

  // The JSON form, keys in field order; `timestamp` as its ISO-8601 text,
  // `initial_cash` null when absent.
  Json to_json() const;

  bool operator==(const CycleReport&) const = default;
};

// A publish or close that failed in one or more sinks of a composite.
class TelemetryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A destination for reports. Implementations say whether several threads may call
// them; the engine publishes from its event loop only.
class Telemetry {
 public:
  virtual ~Telemetry() = default;

  // Records `report`. Throws when the report cannot be recorded (the sink says how).
  virtual void publish(const CycleReport& report) = 0;
  // Hands on intraday trade points of `symbol` (a JSON array of records with "ts",
  // "price" and "volume"). Sinks that keep no intraday data ignore them.
  virtual void publish_intraday(const std::string& symbol, const Json& points);
  // Releases what the sink holds. Publishing after close() is allowed: the engine
  // may start again after a stop.
  virtual void close();
  // Short name for messages ("SessionTelemetry", ...).
  virtual std::string_view name() const = 0;
};

// Drops everything; for engines and tests that want no output.
class NullTelemetry final : public Telemetry {
 public:
  void publish(const CycleReport&) override {}
  std::string_view name() const override { return "NullTelemetry"; }
};

// Appends each report to the files of the keeper's current session.
// Thread-safe (appends are serialised).
class SessionTelemetry final : public Telemetry {
 public:
  // Requires: `keeper` not null (std::invalid_argument otherwise). Throws
  // std::invalid_argument when `bot_id` cannot name a folder.
  SessionTelemetry(std::shared_ptr<const trader_core::execution::session_keeper::SessionKeeper>
                       keeper,
                   std::string bot_id);

  // Throws std::runtime_error when the keeper has no current session, and the file
  // error (naming the file) when a write fails; std::invalid_argument for a report
  // that fails CycleReport::validate.
  void publish(const CycleReport& report) override;
  std::string_view name() const override { return "SessionTelemetry"; }

  // The folder of the keeper's current session; nullopt without one.
  std::optional<std::filesystem::path> session_dir() const;

 private:
  const std::shared_ptr<const trader_core::execution::session_keeper::SessionKeeper> keeper_;
  const std::string bot_id_;
  std::mutex write_mutex_;
};

// Appends each report to the flat files of the bot folder `<log_dir>/<bot_id>`.
// Thread-safe (appends are serialised).
class FileTelemetry final : public Telemetry {
 public:
  // Throws std::invalid_argument when `bot_id` cannot name a folder.
  FileTelemetry(const std::filesystem::path& log_dir, std::string bot_id);

  // Throws the file error (naming the file) when a write fails; std::invalid_argument
  // for a report that fails CycleReport::validate.
  void publish(const CycleReport& report) override;
  std::string_view name() const override { return "FileTelemetry"; }

  const std::filesystem::path& bot_dir() const { return bot_dir_; }

 private:
  const std::string bot_id_;
  const std::filesystem::path bot_dir_;
  std::mutex write_mutex_;
};

// The in-process push: the dashboard's publish operation.
using InProcessPush = std::function<void(const Json& payload)>;

// Hands each report to an in-process callable as JSON: the report's JSON form
// preceded by "type": "cycle_report"; intraday points as {"type": "intraday",
// "symbol", "points"}. The engine's revaluation publisher also calls
// callback() directly. An exception of the callable reaches the caller of publish.
// Thread-safe when the callable is.
class CallbackTelemetry final : public Telemetry {
 public:
  // An empty callable makes a sink that does nothing.
  explicit CallbackTelemetry(InProcessPush callback);

  void publish(const CycleReport& report) override;
  void publish_intraday(const std::string& symbol, const Json& points) override;
  std::string_view name() const override { return "CallbackTelemetry"; }

  const InProcessPush& callback() const { return callback_; }

 private:
  const InProcessPush callback_;
};

// Forwards each report to the backend through a telemetry client. The backend is an
// optional destination: a failed push prints one warning line, so a backend outage never
// fails a cycle. publish() never waits for the backend: it queues the report's JSON form
// and returns; one worker thread of the sink pushes the queue in order, each push bounded
// by the client's time-out. The queue holds at most `queue_capacity` reports: when it is
// full the oldest waiting report is dropped for the new one (the newest state matters to
// the dashboard), the first drop prints one warning line and every drop is counted.
// Thread-safe.
class BackendRelayTelemetry final : public Telemetry {
 public:
  static constexpr std::size_t kDefaultQueueCapacity = 64;

  // Requires: `client` not null and `queue_capacity` above 0 (std::invalid_argument
  // otherwise). Starts the worker thread.
  explicit BackendRelayTelemetry(std::shared_ptr<const backend_client::TelemetryClient> client,
                                 std::size_t queue_capacity = kDefaultQueueCapacity);
  // Gives the reports still queued one client time-out from now to go out, drops the rest
  // (counted, with one warning line) and joins the worker; so it returns within two client
  // time-outs however the backend behaves.
  ~BackendRelayTelemetry() override;
  BackendRelayTelemetry(const BackendRelayTelemetry&) = delete;
  BackendRelayTelemetry& operator=(const BackendRelayTelemetry&) = delete;

  // Queues the report and returns at once; never fails.
  void publish(const CycleReport& report) override;
  std::string_view name() const override { return "BackendRelayTelemetry"; }

  // Blocks until every report queued before the call has been pushed, failed or dropped.
  // For orderly shut-downs and tests; never call it from an event loop.
  void flush();
  // Reports dropped so far without being pushed (a full queue, or left at destruction).
  std::size_t dropped() const;

  const std::shared_ptr<const backend_client::TelemetryClient>& client() const { return client_; }

 private:
  void run_worker();

  const std::shared_ptr<const backend_client::TelemetryClient> client_;
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Json> queue_;          // guarded by mutex_
  std::uint64_t queued_total_ = 0;  // reports ever queued; guarded by mutex_
  std::uint64_t settled_total_ = 0; // of these, pushed, failed or dropped; guarded by mutex_
  std::size_t dropped_ = 0;         // guarded by mutex_
  bool stopping_ = false;           // guarded by mutex_
  std::thread worker_;              // last: starts once everything above is in place
};

// Fans every call out to its sinks in order. A sink that fails does not keep the
// report from the sinks after it: each failure prints one warning line, and once all
// sinks had their turn the call throws TelemetryError naming every failed sink and
// its error, so a report that did not land everywhere is never taken for success.
// Thread-safe when its sinks are.
class CompositeTelemetry final : public Telemetry {
 public:
  // Requires: no null sink (std::invalid_argument otherwise).
  explicit CompositeTelemetry(std::vector<std::shared_ptr<Telemetry>> sinks);

  void publish(const CycleReport& report) override;
  void publish_intraday(const std::string& symbol, const Json& points) override;
  void close() override;
  std::string_view name() const override { return "CompositeTelemetry"; }

  const std::vector<std::shared_ptr<Telemetry>>& sinks() const { return sinks_; }

 private:
  template <class Call>
  void fan_out(std::string_view what, Call&& call);

  const std::vector<std::shared_ptr<Telemetry>> sinks_;
};

}  // namespace stelvo::platform::telemetry
