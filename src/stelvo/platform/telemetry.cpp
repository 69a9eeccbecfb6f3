/*
 * Turns engine reports into file lines, callback payloads and queued backend pushes. The two file
 * sinks validate a report, build their JSON text with UTC times and append under their own mutex.
 * The relay sink only queues the report's JSON; its worker thread pushes it later, with the queue,
 * the counters and the stop flag shared under one mutex and one condition variable. The composite
 * calls its sinks one after another on the caller's thread and reports failures once the loop is
 * over.
 */
#include "stelvo/platform/telemetry.hpp"

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "stelvo/common/csv.hpp"
#include "stelvo/common/files.hpp"
#include "stelvo/common/numbers.hpp"
#include "stelvo/platform/console.hpp"

namespace stelvo::platform::telemetry {

namespace {

using common::datetime::DateTime;
using common::datetime::Zone;

constexpr std::string_view kEquityHistoryFile = "equity_history.jsonl";
constexpr std::string_view kPositionsSnapshotFile = "positions_snapshot.jsonl";
constexpr std::string_view kTradesFile = "trades.csv";
constexpr std::string_view kMetricsFile = "metrics.jsonl";

// A naive time gets the UTC zone attached without moving its clock, while an aware one is
// converted: naive 10:00 stays 10:00, and 10:00 at +05:00 becomes 05:00.
std::string utc_text(const DateTime& t) {
  const DateTime aware = t.is_aware() ? t : t.replace_zone(Zone::utc());
  return aware.astimezone(Zone::utc()).isoformat();
}

// Trade times arrive as text from the engine; aware ones are stored in UTC like
// every other file time, anything else is kept as given.
std::string trade_time_text(const Json& value) {
  if (!value.is_string()) return {};
  const auto& text = value.get_ref<const std::string&>();
  auto parsed = DateTime::try_parse(text);
  // Text that does not parse, or parses without an offset, is returned unchanged, because its zone
  // is unknown here. Unlike report times, a naive trade time is not taken as UTC.
  if (!parsed || !parsed->is_aware()) return text;
  return utc_text(*parsed);
}

std::string cell_text(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return {};
    case Json::value_t::string:
      return value.get<std::string>();
    case Json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    // Unsigned numbers have their own case because values above the signed 64-bit maximum would
    // not survive a read as int64.
    case Json::value_t::number_unsigned:
      return std::to_string(value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return common::numbers::repr(value.get<double>());
    default:
      // Arrays and objects go into the cell as JSON text.
      return common::json::dumps(value);
  }
}

// Built once on first use. Initialisation of a local static is thread-safe, which matters because
// sinks with separate mutexes share this text.
const std::string& trades_header() {
  static const std::string header = [] {
    std::vector<std::string> cells(kTradeColumns.begin(), kTradeColumns.end());
    return common::csv::format_row(cells);
  }();
  return header;
}

// All rows of one report's trades as one text, so a report's trades land in one append.
std::string trade_rows(const Json& trades) {
  std::string out;
  // One set of cells is reused for all rows, so every column must be assigned or cleared for each
  // trade; otherwise a missing key would show the previous trade's value.
  std::vector<std::string> cells(kTradeColumns.size());
  for (const auto& trade : trades) {
    for (std::size_t i = 0; i < kTradeColumns.size(); ++i) {
      const std::string key(kTradeColumns[i]);
      const Json* value = nullptr;
      // The key is tested first because operator[] on a const JSON object must not be given a
      // missing key. A realized_pnl that is present but null still wins over pnl_realized and
      // gives an empty cell.
      if (trade.contains(key)) {
        value = &trade[key];
      } else if (key == "realized_pnl" && trade.contains("pnl_realized")) {
        value = &trade["pnl_realized"];
      }
      if (value == nullptr) {
        cells[i].clear();
      } else if (key == "timestamp") {
        cells[i] = trade_time_text(*value);
      } else {
        cells[i] = cell_text(*value);
      }
    }
    common::csv::append_row(out, cells);
  }
  return out;
}

std::string json_line(const Json& value) {
  std::string text = common::json::dumps(value);
  text.push_back('\n');
  return text;
}

void append_trades(const std::filesystem::path& path, const Json& trades) {
  // A report without trades returns before the file is touched, so it does not create a trades
  // file holding only a header.
  if (trades.empty()) return;
  common::files::append_with_header(path, trades_header(), trade_rows(trades));
}

}  // namespace

void CycleReport::validate() const {
  // The message is formatted only on failure. A JSON null fails these checks too, so an empty
  // field must be an empty object or array.
  auto require = [](bool ok, std::string_view field, std::string_view kind, const Json& value) {
    if (!ok) {
      throw std::invalid_argument(fmt::format("CycleReport field {} must be a JSON {}, got a {}",
                                              field, kind, value.type_name()));
    }
  };
  require(metrics.is_object(), "metrics", "object", metrics);
  require(prices.is_object(), "prices", "object", prices);
  require(positions.is_array(), "positions", "array", positions);
  require(trades.is_array(), "trades", "array", trades);
  require(batches.is_array(), "batches", "array", batches);
  require(recent_trades.is_array(), "recent_trades", "array", recent_trades);
  // Each trade must be an object because trade_rows looks its columns up by key; any other value
  // would contain none of them and yield a row of empty cells.
  for (const auto& trade : trades) {
    require(trade.is_object(), "trades[]", "object", trade);
  }
}

Json CycleReport::to_json() const {
  Json out = Json::object();
  out["bot_id"] = bot_id;
  // The report's own offset is kept here, whereas the file sinks convert to UTC.
  out["timestamp"] = timestamp.isoformat();
  out["status"] = status;
  out["equity"] = equity;
  out["cash"] = cash;
  out["positions_value"] = positions_value;
  out["metrics"] = metrics;
  out["positions"] = positions;
  out["trades"] = trades;
  out["prices"] = prices;
  out["batches"] = batches;
  out["total_fees"] = total_fees;
  out["avg_slippage_bps"] = avg_slippage_bps;
  out["recent_trades"] = recent_trades;
  // The test is for presence, not value: an initial cash of 0.0 is written as 0.0, and only an
  // absent one becomes null.
  out["initial_cash"] = initial_cash ? Json(*initial_cash) : Json(nullptr);
  return out;
}

void Telemetry::publish_intraday(const std::string&, const Json&) {}
void Telemetry::close() {}

SessionTelemetry::SessionTelemetry(
    std::shared_ptr<const trader_core::execution::session_keeper::SessionKeeper> keeper,
    std::string bot_id)
    : keeper_(std::move(keeper)), bot_id_(common::files::safe_path_component(bot_id, "bot_id")) {
  // Checks the member, since the parameter has been moved from. The bot id is validated earlier,
  // in the initialiser list, so a bad id is reported first when both are wrong.
  if (!keeper_) {
    throw std::invalid_argument(
        fmt::format("SessionTelemetry for bot '{}' needs a session keeper, got none", bot_id_));
  }
}

// Asks the keeper on each call and caches nothing, so reports follow the keeper when its current
// session changes.
std::optional<std::filesystem::path> SessionTelemetry::session_dir() const {
  const auto& session = keeper_->current_session();
  if (!session) return std::nullopt;
  return keeper_->get_session_dir(session->session_id);
}

void SessionTelemetry::publish(const CycleReport& report) {
  report.validate();
  // Resolved once per report, so its equity, positions and trades all go to the same session
  // folder.
  auto dir = session_dir();
  if (!dir) {
    throw std::runtime_error(fmt::format(
        "SessionTelemetry for bot '{}' has no current session to write to; start a session "
        "before publishing",
        bot_id_));
  }
  const std::string when = utc_text(report.timestamp);

  Json point = Json::object();
  point["timestamp"] = when;
  point["status"] = report.status;
  point["equity"] = report.equity;
  point["cash"] = report.cash;
  point["positions_value"] = report.positions_value;

  Json positions = Json::object();
  positions["timestamp"] = when;
  positions["positions"] = report.positions;
  positions["prices"] = report.prices;

  // Covers all the appends, so lines of two reports published at once through this sink cannot
  // interleave, and both JSON files keep the same report order.
  std::lock_guard lock(write_mutex_);
  common::files::append_line(*dir / kEquityHistoryFile, json_line(point));
  common::files::append_line(*dir / kPositionsSnapshotFile, json_line(positions));
  append_trades(*dir / kTradesFile, report.trades);
}

// bot_dir_ is built from the checked bot_id_, so bot_id_ must stay declared before it in the
// class.
FileTelemetry::FileTelemetry(const std::filesystem::path& log_dir, std::string bot_id)
    : bot_id_(common::files::safe_path_component(bot_id, "bot_id")), bot_dir_(log_dir / bot_id_) {}

void FileTelemetry::publish(const CycleReport& report) {
  report.validate();
  Json point = Json::object();
  point["timestamp"] = utc_text(report.timestamp);
  point["bot_id"] = report.bot_id;
  point["status"] = report.status;
  point["equity"] = report.equity;
  point["cash"] = report.cash;
  point["positions_value"] = report.positions_value;
  point["total_fees"] = report.total_fees;
  point["avg_slippage_bps"] = report.avg_slippage_bps;
  point["metrics"] = report.metrics;

  std::lock_guard lock(write_mutex_);
  common::files::append_line(bot_dir_ / kMetricsFile, json_line(point));
  append_trades(bot_dir_ / kTradesFile, report.trades);
}

CallbackTelemetry::CallbackTelemetry(InProcessPush callback) : callback_(std::move(callback)) {}

void CallbackTelemetry::publish(const CycleReport& report) {
  // Calling an empty std::function would throw std::bad_function_call.
  if (!callback_) return;
  Json payload = Json::object();
  payload["type"] = "cycle_report";
  // Kept in a named variable because items() refers to the object it iterates; it also lets the
  // values be moved out instead of copied. The report form has no "type" key, so the one set above
  // survives.
  Json fields = report.to_json();
  for (auto& [key, value] : fields.items()) payload[key] = std::move(value);
  callback_(payload);
}

void CallbackTelemetry::publish_intraday(const std::string& symbol, const Json& points) {
  if (!callback_) return;
  Json payload = Json::object();
  payload["type"] = "intraday";
  payload["symbol"] = symbol;
  payload["points"] = points;
  callback_(payload);
}

BackendRelayTelemetry::BackendRelayTelemetry(
    std::shared_ptr<const backend_client::TelemetryClient> client, std::size_t queue_capacity)
    : client_(std::move(client)), capacity_(queue_capacity) {
  if (!client_) {
    throw std::invalid_argument("BackendRelayTelemetry needs a telemetry client, got none");
  }
  if (capacity_ == 0) {
    throw std::invalid_argument("BackendRelayTelemetry needs a queue of at least one report, got 0");
  }
  // Started only after both checks: if the constructor threw with a running thread, destroying
  // that joinable std::thread would terminate the program.
  worker_ = std::thread([this] { run_worker(); });
}

BackendRelayTelemetry::~BackendRelayTelemetry() {
  {
    // Setting the flag under the mutex keeps the worker from missing the wake-up between testing
    // its condition and going to sleep. The lock must be released before join, since the worker
    // needs it to finish.
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  worker_.join();
}

void BackendRelayTelemetry::publish(const CycleReport& report) {
  Json payload;
  // Conversion runs before the lock is taken, so building the JSON does not hold up the worker or
  // other publishers. A report that cannot be converted is logged and never enters the counters.
  try {
    payload = report.to_json();
  } catch (const std::exception& e) {
    console::log_line(fmt::format("[{}] ⚠ Telemetry push to backend failed: {}",
                                  client_->bot_id(), e.what()));
    return;
  }
  bool first_drop = false;
  {
    const std::lock_guard lock(mutex_);
    // The report being pushed has already left the queue, so with a capacity of 64 up to 65
    // reports can be outstanding. A dropped report counts as settled, or a waiting flush might
    // never reach its target.
    if (queue_.size() >= capacity_) {
      // The dashboard wants the latest state: the oldest waiting report gives way.
      queue_.pop_front();
      ++settled_total_;
      // Compares the count before the increment, so this is true for the first drop only.
      first_drop = dropped_++ == 0;
    }
    queue_.push_back(std::move(payload));
    ++queued_total_;
  }
  // The worker and flush callers wait on the same condition variable, so notify_one could wake a
  // flush and leave the worker asleep.
  changed_.notify_all();
  if (first_drop) {
    console::log_line(fmt::format(
        "[{}] ⚠ Telemetry push queue full ({} reports waiting for the backend); dropping the "
        "oldest. Further drops are counted, not shown.",
        client_->bot_id(), capacity_));
  }
}

void BackendRelayTelemetry::flush() {
  std::unique_lock lock(mutex_);
  // Fixed at the time of the call, so later reports do not raise the goal. With 10 queued and 7
  // settled, the wait ends once the settled count reaches 10.
  const std::uint64_t target = queued_total_;
  changed_.wait(lock, [&] { return settled_total_ >= target; });
}

std::size_t BackendRelayTelemetry::dropped() const {
  const std::lock_guard lock(mutex_);
  return dropped_;
}

void BackendRelayTelemetry::run_worker() {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> deadline;  // set once stopping: end of the last grace
  std::unique_lock lock(mutex_);
  while (true) {
    changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    // Taken once, when the worker first sees the stop flag; computing it again on each pass would
    // keep extending the grace.
    if (stopping_ && !deadline) deadline = Clock::now() + client_->timeout();
    if (queue_.empty() || (deadline && Clock::now() >= *deadline)) break;
    Json payload = std::move(queue_.front());
    queue_.pop_front();
    // The push runs unlocked, so publishers can go on queueing while the backend is slow.
    lock.unlock();
    // An exception leaving the thread function would terminate the program, so a failed push is
    // only logged and the loop continues.
    try {
      client_->push_report(payload);
    } catch (const std::exception& e) {
      // The backend copy is optional; the local files hold the report.
      console::log_line(fmt::format("[{}] ⚠ Telemetry push to backend failed: {}",
                                    client_->bot_id(), e.what()));
    }
    lock.lock();
    // Counted after the push has ended, whether it succeeded or failed, so a report in flight
    // still holds flush back.
    ++settled_total_;
    changed_.notify_all();
  }
  // Stopping: what the grace did not let out is dropped.
  const std::size_t left = queue_.size();
  queue_.clear();
  dropped_ += left;
  settled_total_ += left;
  changed_.notify_all();
  lock.unlock();
  if (left > 0) {
    console::log_line(fmt::format(
        "[{}] ⚠ {} telemetry report(s) not pushed to the backend before shut-down were dropped",
        client_->bot_id(), left));
  }
}

CompositeTelemetry::CompositeTelemetry(std::vector<std::shared_ptr<Telemetry>> sinks)
    : sinks_(std::move(sinks)) {
  // Rejecting null sinks here lets fan_out dereference each one without a test. The message counts
  // from 1, so the first sink is reported as 1.
  for (std::size_t i = 0; i < sinks_.size(); ++i) {
    if (!sinks_[i]) {
      throw std::invalid_argument(
          fmt::format("CompositeTelemetry sink {} of {} is null", i + 1, sinks_.size()));
    }
  }
}

// The template can be defined in this source file because it is private and its callers are all
// below.
template <class Call>
void CompositeTelemetry::fan_out(std::string_view what, Call&& call) {
  std::vector<std::string> failures;
  for (const auto& sink : sinks_) {
    // The try sits inside the loop so that one failure does not end it. If the second of three
    // sinks throws, the third is still called, and the final error says 1 of 3 sinks failed.
    try {
      call(*sink);
    } catch (const std::exception& e) {
      std::string failure = fmt::format("{}: {}", sink->name(), e.what());
      console::log_line(fmt::format("⚠ Telemetry {} failed in {}", what, failure));
      failures.push_back(std::move(failure));
    }
  }
  if (!failures.empty()) {
    throw TelemetryError(fmt::format("Telemetry {} failed in {} of {} sinks: {}", what,
                                     failures.size(), sinks_.size(),
                                     fmt::join(failures, "; ")));
  }
}

void CompositeTelemetry::publish(const CycleReport& report) {
  fan_out("publish", [&](Telemetry& sink) { sink.publish(report); });
}

void CompositeTelemetry::publish_intraday(const std::string& symbol, const Json& points) {
  fan_out("intraday publish", [&](Telemetry& sink) { sink.publish_intraday(symbol, points); });
}

void CompositeTelemetry::close() {
  fan_out("close", [](Telemetry& sink) { sink.close(); });
}

}  // namespace stelvo::platform::telemetry
