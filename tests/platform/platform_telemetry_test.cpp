/*
 * Checks the telemetry sinks that take a bot's cycle reports and pass them to files, an in-process
 * callable, a group of sinks or a backend over HTTP. Tests build a CycleReport with report_at,
 * publish it, then read back what arrived: files through the two readers below, pushes through a
 * recording lambda, requests through a loopback server. File tests depend on the sink and the
 * readers agreeing on names and formats, with times turned to UTC on the way. The backend relay
 * pushes from a queue, so its tests must flush or destroy it before they look at the requests or
 * warnings.
 */
#include "stelvo/platform/telemetry.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "stelvo/common/csv.hpp"
#include "stelvo/common/datetime.hpp"
#include "stelvo/common/json.hpp"
#include "stelvo/platform/backend_client.hpp"
#include "stelvo/platform/console.hpp"
#include "stelvo/trader_core/execution/session_keeper.hpp"
#include "support/gate.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace stelvo::platform::telemetry {
namespace {

using common::datetime::DateTime;
using common::datetime::FixedClock;
using common::datetime::Zone;
using common::json::Json;
using trader_core::execution::session_keeper::SessionKeeper;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// The files are read back the way the dashboard history readers read them: JSON
// lines split on any line end, trimmed, blank lines skipped; CSV rows keyed by the
// header row, cells kept as text.
std::vector<Json> read_json_lines(const std::filesystem::path& path) {
  std::vector<Json> out;
  std::string text = test::read_file(path);
  std::string line;
  // Parses the line gathered so far unless it is blank, then empties it for the next one. Only
  // leading blanks are cut off here; what follows the value is left to the parser.
  auto flush = [&] {
    auto first = line.find_first_not_of(" \t");
    if (first != std::string::npos) out.push_back(common::json::loads(line.substr(first)));
    line.clear();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || text[i] == '\r') {
      // Steps over the second half of a CR LF pair so that it counts as one line end.
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      flush();
    } else {
      line.push_back(text[i]);
    }
  }
  // Picks up a last record that has no line end after it. When the text does end in a line break,
  // the buffer is empty by now and this adds nothing.
  flush();
  return out;
}

// Turns each data row into a map from column name to cell text, so the tests can look cells up by
// name while checking column order through the header. For a file without rows the result is empty
// and the header argument stays as it was; otherwise that pointer must not be null.
std::vector<std::map<std::string, std::string>> read_csv_records(const std::filesystem::path& p,
                                                                 std::vector<std::string>* header) {
  auto rows = common::csv::read_all(test::read_file(p), {.strict = true});
  std::vector<std::map<std::string, std::string>> out;
  if (rows.empty()) return out;
  *header = rows[0];
  for (std::size_t r = 1; r < rows.size(); ++r) {
    if (rows[r].empty()) continue;
    std::map<std::string, std::string> rec;
    // Stops at the shorter of header and row: a short row simply lacks its last keys, and cells
    // beyond the header are left out.
    for (std::size_t c = 0; c < header->size() && c < rows[r].size(); ++c) {
      rec[(*header)[c]] = rows[r][c];
    }
    out.push_back(std::move(rec));
  }
  return out;
}

// Five hours ahead of UTC, so 10:15 in a report has to show up as 05:15 in the files. An offset
// that was dropped or applied the wrong way round would be seen at once.
const Zone kPkt = Zone::fixed(5h);

// Builds a trade the way a report carries it, which differs on purpose from a CSV row: the profit
// key is pnl_realized where the column is realized_pnl, strategy_name has no column in the session
// file, and the source holds a comma so that the cell needs quoting. The cost follows from the
// arguments: 100 at 120.5 gives 12050.
Json trade(const std::string& symbol, const std::string& side, int qty, double price, double pnl) {
  return Json{{"id", symbol + "-1"},
              {"timestamp", "2025-03-04T10:15:00+05:00"},
              {"symbol", symbol},
              {"side", side},
              {"quantity", qty},
              {"price", price},
              {"cost", qty * price},
              {"pnl_realized", pnl},
              {"commission", 18.08},
              {"slippage_bps", 2.5},
              {"source", "signal, batch"},
              {"strategy_name", "momentum"}};
}

// Makes a valid report on a fixed day, with the value of positions derived so that the three money
// fields agree: equity 999981.92 less cash 987931.92 leaves 12050. Fields not set here keep their
// defaults, which several tests rely on, for instance the status "ok" and the empty trades.
CycleReport report_at(int hour, int minute, double equity, double cash) {
  CycleReport r;
  r.bot_id = "bot-1";
  r.timestamp = DateTime::aware(kPkt, 2025, 3, 4, hour, minute);
  r.equity = equity;
  r.cash = cash;
  r.positions_value = equity - cash;
  return r;
}

// Gives each test a keeper with a session already running in its own temporary folder. Members are
// destroyed in reverse order, so the keeper goes before the folder that it works in.
class SessionFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The session opens at 04:30 UTC, which is 09:30 in the reports' zone and so earlier than the
    // first report at 10:15.
    keeper_ = std::make_shared<SessionKeeper>(
        "bot-1", dir_.path() / "logs",
        std::make_shared<FixedClock>(DateTime::aware(Zone::utc(), 2025, 3, 4, 4, 30)));
    keeper_->start_session("paper-live", 1000000.0, {"OGDC", "PPL"});
    // Has to come after start_session, because the current session is dereferenced here to get its
    // id.
    session_dir_ = keeper_->get_session_dir(keeper_->current_session()->session_id);
  }

  console::CaptureConsole console_;
  test::TempDir dir_;
  std::shared_ptr<SessionKeeper> keeper_;
  std::filesystem::path session_dir_;
};

// Publishes one report with an open position and one after the sale, then checks all three session
// files. Two reports are needed to show that publishing appends instead of replacing what is
// there.
TEST_F(SessionFilesTest, SessionSinkWritesWhatTheHistoryReadersRead) {
  SessionTelemetry sink(keeper_, "bot-1");
  ASSERT_EQ(sink.session_dir(), session_dir_);
  EXPECT_EQ(session_dir_, dir_.path() / "logs" / "bot-1" / keeper_->current_session()->session_id);

  CycleReport first = report_at(10, 15, 999981.92, 987931.92);
  first.positions = Json::array({Json{{"symbol", "OGDC"}, {"qty", 100}}});
  first.prices = Json{{"OGDC", 120.5}};
  first.trades = Json::array({trade("OGDC", "BUY", 100, 120.5, 0.0)});
  sink.publish(first);

  // Positions and prices are left at their defaults here, since the sale has closed the position.
  // The snapshot must still get a line for this report, or a reader that takes the latest line
  // would go on showing the 100 shares.
  CycleReport second = report_at(10, 30, 1000100.0, 1000100.0);
  second.status = "running";
  second.trades = Json::array({trade("OGDC", "SELL", 100, 121.75, 118.42)});
  sink.publish(second);

  auto equity = read_json_lines(session_dir_ / "equity_history.jsonl");
  ASSERT_EQ(equity.size(), 2u);
  EXPECT_EQ(equity[0]["timestamp"], "2025-03-04T05:15:00+00:00");
  EXPECT_DOUBLE_EQ(equity[0]["equity"].get<double>(), 999981.92);
  EXPECT_DOUBLE_EQ(equity[0]["cash"].get<double>(), 987931.92);
  // The 100 shares at 120.5, which is also the gap between the equity and cash above.
  EXPECT_DOUBLE_EQ(equity[0]["positions_value"].get<double>(), 12050.0);
  EXPECT_EQ(equity[1]["timestamp"], "2025-03-04T05:30:00+00:00");
  EXPECT_EQ(equity[1]["status"], "running");

  auto positions = read_json_lines(session_dir_ / "positions_snapshot.jsonl");
  ASSERT_EQ(positions.size(), 2u);
  EXPECT_EQ(positions[0]["positions"][0]["symbol"], "OGDC");
  EXPECT_EQ(positions[0]["prices"]["OGDC"], 120.5);
  // Empty containers are expected, not null or absent keys, so a reader can loop over them without
  // a special case.
  EXPECT_EQ(positions.back()["positions"], Json::array()) << "the latest line is the flat book";
  EXPECT_EQ(positions.back()["prices"], Json::object());

  std::vector<std::string> header;
  auto trades = read_csv_records(session_dir_ / "trades.csv", &header);
  // Pins the exact columns and their order. The trade's pnl_realized must come out under
  // realized_pnl, and its strategy_name must not appear.
  EXPECT_THAT(header, ElementsAre("timestamp", "id", "symbol", "side", "quantity", "price", "cost",
                                  "commission", "slippage_bps", "realized_pnl", "source"));
  ASSERT_EQ(trades.size(), 2u);
  EXPECT_EQ(trades[0]["timestamp"], "2025-03-04T05:15:00+00:00");
  EXPECT_EQ(trades[0]["side"], "BUY");
  EXPECT_EQ(trades[0]["quantity"], "100");
  // Cells are compared as text, so this also fixes the number format: 120.5 without padding zeros.
  EXPECT_EQ(trades[0]["price"], "120.5");
  EXPECT_EQ(trades[0]["source"], "signal, batch") << "a cell with a comma survives quoting";
  EXPECT_EQ(trades[1]["realized_pnl"], "118.42");
}

// A time without a zone is taken as UTC already: 05:15 stays 05:15 and only gains the +00:00
// suffix, while an aware 10:15 at +05:00 is shifted by five hours.
TEST_F(SessionFilesTest, NaiveReportTimeIsStoredAsUtc) {
  SessionTelemetry sink(keeper_, "bot-1");
  CycleReport r = report_at(0, 0, 1.0, 1.0);
  // Replaces the stamp set by report_at, so the hour and minute passed above do not matter. The
  // 250000 microseconds check that fractions of a second are kept.
  r.timestamp = DateTime::naive(2025, 3, 4, 5, 15, 0, 250000);
  sink.publish(r);
  EXPECT_EQ(read_json_lines(session_dir_ / "equity_history.jsonl")[0]["timestamp"],
            "2025-03-04T05:15:00.250000+00:00");
}

// Having no session is allowed when the sink is built and when it is asked for its folder, which
// gives nullopt; only publishing fails. The bot id must be in the message, so that the error can
// be traced to one bot. A null keeper, in contrast, is refused by the constructor.
TEST(SessionTelemetry, PublishingWithoutASessionIsAnError) {
  console::CaptureConsole console;
  test::TempDir dir;
  auto keeper = std::make_shared<SessionKeeper>("bot-1", dir.path());
  SessionTelemetry sink(keeper, "bot-1");
  EXPECT_EQ(sink.session_dir(), std::nullopt);
  try {
    sink.publish(report_at(10, 15, 1.0, 1.0));
    ADD_FAILURE() << "expected std::runtime_error";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("no current session"));
    EXPECT_THAT(e.what(), HasSubstr("bot-1"));
  }
  EXPECT_THROW(SessionTelemetry(nullptr, "bot-1"), std::invalid_argument);
}

// Sends three reports of which only the first and third carry trades, so the files must end with
// three equity points and two trade rows. The trades arrive in separate calls, which shows that
// the CSV header is written once and not again on the later append.
TEST(FileTelemetry, FlatFilesHoldEquityPointsAndTradeRows) {
  test::TempDir dir;
  FileTelemetry sink(dir.path() / "logs", "bot-1");
  EXPECT_EQ(sink.bot_dir(), dir.path() / "logs" / "bot-1");

  CycleReport first = report_at(10, 15, 999981.92, 987931.92);
  // A ratio may have no defined value, and strict JSON has no token for NaN, so this checks that
  // such a metric survives the trip through the file.
  first.metrics = Json{{"sharpe_ratio", std::nan("")}, {"cumulative_pnl", -18.08}};
  first.total_fees = 18.08;
  first.trades = Json::array({trade("OGDC", "BUY", 100, 120.5, 0.0)});
  sink.publish(first);
  sink.publish(report_at(10, 30, 1000031.92, 987931.92));
  CycleReport third = report_at(10, 45, 1000100.0, 1000100.0);
  third.trades = Json::array({trade("OGDC", "SELL", 100, 121.75, 118.42)});
  sink.publish(third);

  auto points = read_json_lines(sink.bot_dir() / "metrics.jsonl");
  ASSERT_EQ(points.size(), 3u);
  for (const auto& p : points) {
    // Every point must have these keys, including the second one, whose report set no metrics or
    // trades.
    for (const char* key : {"timestamp", "equity", "cash", "positions_value"}) {
      EXPECT_TRUE(p.contains(key)) << key;
    }
    EXPECT_TRUE(p["equity"].is_number());
  }
  EXPECT_EQ(points[0]["timestamp"], "2025-03-04T05:15:00+00:00");
  // NaN is unequal even to itself, so the value needs isnan and not a comparison.
  EXPECT_TRUE(std::isnan(points[0]["metrics"]["sharpe_ratio"].get<double>()))
      << "NaN metrics are written as a token the readers accept";
  EXPECT_DOUBLE_EQ(points.back()["equity"].get<double>(), 1000100.0);

  std::vector<std::string> header;
  auto trades = read_csv_records(sink.bot_dir() / "trades.csv", &header);
  ASSERT_EQ(trades.size(), 2u) << "one header row, then one row per trade";
  for (const char* col : {"timestamp", "symbol", "side", "quantity", "price", "realized_pnl"}) {
    EXPECT_THAT(header, ::testing::Contains(col));
  }
  EXPECT_EQ(trades[1]["symbol"], "OGDC");
  EXPECT_EQ(trades[1]["side"], "SELL");
  EXPECT_EQ(trades[1]["quantity"], "100");
  EXPECT_EQ(trades[1]["price"], "121.75");
  EXPECT_EQ(trades[1]["realized_pnl"], "118.42");
}

// A plain file occupies the path of the bot folder, so nothing can be created below it. Building
// the sink stands outside the try block: the failure has to show at publish, as a runtime_error
// that names the file concerned.
TEST(FileTelemetry, WriteFailureReachesTheCaller) {
  test::TempDir dir;
  test::write_file(dir.path() / "bot-1", "a file where the bot folder belongs");
  FileTelemetry sink(dir.path(), "bot-1");
  try {
    sink.publish(report_at(10, 15, 1.0, 1.0));
    ADD_FAILURE() << "expected std::runtime_error";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("metrics.jsonl"));
  }
}

// Spoils one field at a time and expects validate to name that field. Each case starts from a
// fresh report, so damage from one case cannot cause the error of the next.
TEST(CycleReport, ValidateNamesTheMisshapenField) {
  struct Case {
    const char* field;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*spoil)(CycleReport&);
  } cases[] = {
      {"metrics", [](CycleReport& r) { r.metrics = Json::array(); }},
      {"prices", [](CycleReport& r) { r.prices = 3; }},
      {"positions", [](CycleReport& r) { r.positions = Json::object(); }},
      {"trades", [](CycleReport& r) { r.trades = nullptr; }},
      {"trades[]", [](CycleReport& r) { r.trades = Json::array({1}); }},
      {"batches", [](CycleReport& r) { r.batches = "x"; }},
      {"recent_trades", [](CycleReport& r) { r.recent_trades = Json::object(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    CycleReport r = report_at(10, 15, 1.0, 1.0);
    c.spoil(r);
    try {
      r.validate();
      ADD_FAILURE() << "expected std::invalid_argument";
    } catch (const std::invalid_argument& e) {
      // The text on both sides of the name makes the match exact. The trailing space keeps
      // "trades" from matching a message about "trades[]", and the leading "field " keeps it from
      // matching inside "recent_trades".
      EXPECT_THAT(e.what(), HasSubstr(std::string("field ") + c.field + " "));
    }
  }
  // The untouched report must pass, otherwise the cases above could fail for a reason other than
  // the spoiled field.
  EXPECT_NO_THROW(report_at(10, 15, 1.0, 1.0).validate());
}

// Fixes the key order of the serialized report. The time keeps its own +05:00 offset here, so the
// change to UTC seen in the files belongs to the sinks and not to to_json. An unset initial_cash
// is written as null and its key stays.
TEST(CycleReport, JsonFormKeepsFieldOrder) {
  CycleReport r = report_at(10, 15, 2.0, 1.0);
  Json j = r.to_json();
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("bot_id", "timestamp", "status", "equity", "cash",
                                "positions_value", "metrics", "positions", "trades", "prices",
                                "batches", "total_fees", "avg_slippage_bps", "recent_trades",
                                "initial_cash"));
  EXPECT_EQ(j["timestamp"], "2025-03-04T10:15:00+05:00");
  EXPECT_TRUE(j["initial_cash"].is_null());
}

// A sink that records what it got, or fails every call.
class ProbeSink : public Telemetry {
 public:
  explicit ProbeSink(bool fail) : fail_(fail) {}
  // Throws before recording, so a failing probe keeps its lists empty. The status is what gets
  // recorded, which for a report from report_at is "ok".
  void publish(const CycleReport& r) override {
    if (fail_) throw std::runtime_error("disk full");
    published.push_back(r.status);
  }
  void publish_intraday(const std::string& symbol, const Json&) override {
    if (fail_) throw std::runtime_error("disk full");
    intraday.push_back(symbol);
  }
  void close() override {
    // Counts before it may throw, so that a close which fails still shows as an attempt.
    ++closes;
    if (fail_) throw std::runtime_error("cannot close");
  }
  // The composite puts this name in front of the sink's error text, so the two modes need
  // different names for the tests to tell which one failed.
  std::string_view name() const override { return fail_ ? "FailingSink" : "ProbeSink"; }
  std::vector<std::string> published, intraday;
  int closes = 0;

 private:
  bool fail_;
};

TEST(CompositeTelemetry, OneFailingSinkNeitherStarvesTheOthersNorPassesForSuccess) {
  console::CaptureConsole console;
  auto a = std::make_shared<ProbeSink>(false);
  auto bad = std::make_shared<ProbeSink>(true);
  auto c = std::make_shared<ProbeSink>(false);
  // The failing sink stands in the middle on purpose: the third one receives something only if the
  // composite carries on after the exception and reports the failure at the end.
  CompositeTelemetry composite({a, bad, c});

  CycleReport r = report_at(10, 15, 1.0, 1.0);
  try {
    composite.publish(r);
    ADD_FAILURE() << "expected TelemetryError";
  } catch (const TelemetryError& e) {
    EXPECT_THAT(e.what(), HasSubstr("1 of 3 sinks"));
    EXPECT_THAT(e.what(), HasSubstr("FailingSink: disk full"));
  }
  EXPECT_THAT(a->published, ElementsAre("ok"));
  EXPECT_THAT(c->published, ElementsAre("ok"));
  // The failure is printed as well as thrown, so it can be seen even where a caller swallows the
  // exception.
  EXPECT_TRUE(console.contains("FailingSink: disk full"));

  EXPECT_THROW(composite.publish_intraday("OGDC", Json::array()), TelemetryError);
  EXPECT_THAT(c->intraday, ElementsAre("OGDC"));

  // Closing follows the same rule as publishing: all three sinks are tried, the failing one
  // included, and then the error is raised.
  EXPECT_THROW(composite.close(), TelemetryError);
  EXPECT_EQ(a->closes, 1);
  EXPECT_EQ(bad->closes, 1);
  EXPECT_EQ(c->closes, 1);
}

// The counterpart to the failing case: with healthy sinks nothing is thrown or printed. A null
// pointer in the list is refused when the composite is built, not at the first publish.
TEST(CompositeTelemetry, AllSinksHealthyIsSilentAndNullSinksAreRefused) {
  console::CaptureConsole console;
  auto a = std::make_shared<ProbeSink>(false);
  CompositeTelemetry composite({a, std::make_shared<NullTelemetry>()});
  composite.publish(report_at(10, 15, 1.0, 1.0));
  composite.close();
  EXPECT_EQ(a->published.size(), 1u);
  EXPECT_EQ(console.text(), "");
  EXPECT_THROW(CompositeTelemetry({a, nullptr}), std::invalid_argument);
}

// Follows payloads from the composite to the callable. Both kinds go through the same callable, so
// the receiver tells them apart by the "type" key, which is put ahead of the report's own fields.
TEST(CallbackTelemetry, PushesTypedPayloadsAndIsReachableThroughTheComposite) {
  std::vector<Json> pushed;
  auto callback_sink =
      std::make_shared<CallbackTelemetry>([&](const Json& payload) { pushed.push_back(payload); });
  CompositeTelemetry composite({std::make_shared<NullTelemetry>(), callback_sink});

  CycleReport r = report_at(10, 15, 2.0, 1.0);
  r.prices = Json{{"OGDC", 120.5}};
  composite.publish(r);
  composite.publish_intraday(
      "OGDC", Json::array({Json{{"ts", "2025-03-04T05:15:00+00:00"}, {"price", 120.5},
                                {"volume", 500.0}}}));

  ASSERT_EQ(pushed.size(), 2u);
  EXPECT_EQ(pushed[0].begin().key(), "type");
  EXPECT_EQ(pushed[0]["type"], "cycle_report");
  EXPECT_EQ(pushed[0]["prices"]["OGDC"], 120.5);
  EXPECT_EQ(pushed[0]["bot_id"], "bot-1");
  EXPECT_EQ(pushed[1]["type"], "intraday");
  EXPECT_EQ(pushed[1]["points"][0]["volume"], 500.0);

  // The revaluation publisher walks the sinks and calls the callable directly.
  int direct = 0;
  for (const auto& sink : composite.sinks()) {
    // Both checks are needed: the cast skips sinks of other kinds, here the NullTelemetry, and the
    // second test skips a callback sink that holds no callable. One sink of the two is left.
    if (auto* cb = dynamic_cast<CallbackTelemetry*>(sink.get()); cb && cb->callback()) {
      cb->callback()(Json{{"type", "revaluation"}});
      ++direct;
    }
  }
  EXPECT_EQ(direct, 1);
  EXPECT_EQ(pushed.back()["type"], "revaluation");

  // A sink built with an empty callable accepts reports and does nothing with them.
  CallbackTelemetry empty{InProcessPush{}};
  EXPECT_NO_THROW(empty.publish(r));
}

// One relay is used first with a healthy backend and then with one answering 503. A failed push
// must cost no more than a console warning, since the caller cannot repair the backend.
TEST(BackendRelayTelemetry, ForwardsReportsAndShrugsOffABackendOutage) {
  constexpr const char* kToken = "relay-SECRET-77";
  std::atomic<int> status = 200;  // read on the server thread
  // The handler holds the status by reference, so the status is declared first and outlives the
  // server.
  test::LoopbackHttpServer server(
      [&](const test::HttpExchange&) { return test::HttpReply{.status = status, .body = "{}"}; });
  auto client = std::make_shared<backend_client::TelemetryClient>(
      backend_client::TelemetryClientOptions{.bot_id = "bot-1",
                                             .api_token = kToken,
                                             .backend_url = server.base_url(),
                                             .bot_label = "Momentum bot"});
  BackendRelayTelemetry relay(client);
  console::CaptureConsole console;

  CycleReport r = report_at(10, 15, 2.0, 1.0);
  relay.publish(r);
  // Publishing only queues the report; without waiting here, the request count could be read
  // before the push was made.
  relay.flush();
  ASSERT_EQ(server.request_count(), 1u);
  auto ex = server.requests()[0];
  EXPECT_EQ(ex.path, "/bots/bot-1/telemetry");
  Json body = common::json::loads(ex.body);
  EXPECT_EQ(body["bot_label"], "Momentum bot");
  EXPECT_EQ(body["report"], r.to_json());
  EXPECT_EQ(console.text(), "");

  status = 503;
  EXPECT_NO_THROW(relay.publish(r));
  relay.flush();
  EXPECT_TRUE(console.contains("[bot-1] ⚠ Telemetry push to backend failed"));
  EXPECT_TRUE(console.contains("503"));
  // The warning describes a request that carried the token, so it must not repeat it.
  EXPECT_FALSE(console.contains(kToken));
  // A push that was tried and failed does not count as dropped; the counter is for reports given
  // up without an answer being sought.
  EXPECT_EQ(relay.dropped(), 0u);
  EXPECT_THROW(BackendRelayTelemetry(nullptr), std::invalid_argument);
  EXPECT_THROW(BackendRelayTelemetry(client, 0), std::invalid_argument);
}

// The caller never waits for the backend: while the backend holds its answer, publishing
// returns, and a full queue gives way to the newest reports (one warning, every drop
// counted); the reports that stayed go out in order once the backend answers.
TEST(BackendRelayTelemetry, PublishingNeverWaitsForAStalledBackend) {
  // Declared before the server because the handler uses it by reference.
  test::Gate gate;
  test::LoopbackHttpServer server([&](const test::HttpExchange&) {
    gate.pass();
    return test::HttpReply{.body = "{}"};
  });
  auto client = std::make_shared<backend_client::TelemetryClient>(
      backend_client::TelemetryClientOptions{.bot_id = "bot-1",
                                             .backend_url = server.base_url()});
  console::CaptureConsole console;
  // Room for two waiting reports, small enough for four more publishes to overflow it.
  BackendRelayTelemetry relay(client, 2);

  relay.publish(report_at(10, 0, 1.0, 1.0));
  // Makes sure that the 10:00 report has left the queue and is with the backend. If it still held
  // a slot, a different set of reports would be dropped.
  gate.wait_for_arrivals(1);  // the first push now hangs in the backend
  // With two slots, 10:01 and 10:02 fill the queue, 10:03 pushes out 10:01 and 10:04 pushes out
  // 10:02. That makes two drops and leaves 10:03 and 10:04 waiting behind 10:00.
  for (int minute = 1; minute <= 4; ++minute) relay.publish(report_at(10, minute, 1.0, 1.0));
  EXPECT_EQ(relay.dropped(), 2u);
  // Must come before the flush, which would otherwise wait on the push that is held at the gate.
  gate.open();
  relay.flush();

  std::vector<std::string> pushed;
  for (const auto& x : server.requests()) {
    pushed.push_back(common::json::loads(x.body)["report"]["timestamp"].get<std::string>());
  }
  EXPECT_THAT(pushed, ElementsAre(report_at(10, 0, 1.0, 1.0).to_json()["timestamp"],
                                  report_at(10, 3, 1.0, 1.0).to_json()["timestamp"],
                                  report_at(10, 4, 1.0, 1.0).to_json()["timestamp"]));
  EXPECT_EQ(relay.dropped(), 2u);
  const std::string text = console.text();
  const std::string warning = "[bot-1] ⚠ Telemetry push queue full (2 reports waiting";
  // First and last match being the same place means that the warning appears at most once. The two
  // are also equal when it is absent, so the next check is needed to prove that it is there.
  EXPECT_EQ(text.find(warning), text.rfind(warning)) << text;
  EXPECT_NE(text.find(warning), std::string::npos) << text;
  EXPECT_FALSE(console.contains("push to backend failed")) << text;
}

// Taking the sink down while the backend hangs gives the queued reports one client time-out,
// then drops the rest with a warning; it never waits for the backend beyond that.
TEST(BackendRelayTelemetry, ShutDownWithAHangingBackendEndsWithinItsGrace) {
  test::LoopbackHttpServer server(
      [](const test::HttpExchange&) { return test::HttpReply{.hang = true}; });
  auto client = std::make_shared<backend_client::TelemetryClient>(
      backend_client::TelemetryClientOptions{.bot_id = "bot-1",
                                             .backend_url = server.base_url(),
                                             .timeout = 200ms});
  // Comes before the relay so that it is still capturing while the relay shuts down and prints its
  // warning.
  console::CaptureConsole console;
  auto relay = std::make_unique<BackendRelayTelemetry>(client);
  for (int minute = 0; minute < 5; ++minute) relay->publish(report_at(10, minute, 1.0, 1.0));
  const auto started = std::chrono::steady_clock::now();
  // Destroys the relay at this point, so that the shut-down alone falls between the two clock
  // readings.
  relay.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "two time-outs at most";
  // Five pushes at 200 ms each would take about one second and still meet the bound above, so it
  // is this count that shows the rest were given up and not tried one after another.
  EXPECT_LT(server.request_count(), 5u);
  EXPECT_TRUE(console.contains("telemetry report(s) not pushed to the backend before shut-down "
                               "were dropped"))
      << console.text();
}

}  // namespace
}  // namespace stelvo::platform::telemetry
