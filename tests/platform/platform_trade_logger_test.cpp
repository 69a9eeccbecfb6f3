/*
 * Checks the logger that appends trades, portfolio snapshots, price updates and system events as
 * JSON lines, one file per stream, in a folder named after the bot. Tests get a logger from the
 * fixture's make, call it, then read the stream files back. Trades and system events also go on to
 * an optional hook, and the tests hold the two paths apart: a failing hook is absorbed, while a
 * failing file write reaches the caller.
 */
#include "stelvo/platform/trade_logger.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "stelvo/common/datetime.hpp"
#include "stelvo/common/json.hpp"
#include "support/temp_dir.hpp"

namespace stelvo::platform::trade_logger {
namespace {

using common::datetime::DateTime;
using common::datetime::FixedClock;
using common::datetime::Zone;
using common::json::Json;

// Stricter than a normal reader: each record must end in a line feed, and blank lines are not
// skipped.
std::vector<Json> read_lines(const std::filesystem::path& path) {
  std::vector<Json> lines;
  std::string text = test::read_file(path);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    EXPECT_NE(end, std::string::npos) << "every line ends with a line feed";
    // Needed besides the check above, which only records the failure. Going on would set start to
    // npos + 1, which wraps to 0, and the loop would read the file again without end.
    if (end == std::string::npos) break;
    lines.push_back(common::json::loads(std::string_view(text).substr(start, end - start)));
    start = end + 1;
  }
  return lines;
}

// The figures fit together as one purchase: 100 at 120.5 costs 12050, and 1000000 less 12050 less
// 18.08 commission leaves 987931.92 in cash. Adding the shares back gives an equity of 999981.92,
// so the unrealized result is just the commission, -18.08. Slippage is left unset to show how a
// missing value is written.
TradeLogEntry sample_trade() {
  return {.timestamp = DateTime::aware(Zone::fixed(std::chrono::hours(5)), 2025, 3, 4, 10, 15),
          .symbol = "OGDC",
          .side = "BUY",
          .quantity = 100,
          .price = 120.5,
          .cost = 12050.0,
          .commission = 18.08,
          .cash_before = 1000000.0,
          .cash_after = 987931.92,
          .position_before = 0,
          .position_after = 100,
          .realized_pnl = 0.0,
          .equity_after = 999981.92,
          .unrealized_after = -18.08,
          .slippage_value = std::nullopt};
}

// Holds the folder, the clock and the list of forwarded events for each test. Loggers are locals
// of the test bodies, so they are gone before these members are.
class TradeLoggerTest : public ::testing::Test {
 protected:
  test::TempDir dir_;
  // Stands still at a time with a fraction of a second, so that the stamp of a system event can be
  // compared as exact text.
  std::shared_ptr<FixedClock> clock_ =
      std::make_shared<FixedClock>(DateTime::aware(Zone::utc(), 2025, 3, 4, 5, 0, 0, 250000));
  std::vector<LogEvent> forwarded_;

  SimTradingLogger make(BackendHook hook = {}) {
    return SimTradingLogger({.bot_id = "bot-1",
                             .log_root = dir_.path() / "streams",
                             .backend_hook = std::move(hook),
                             .clock = clock_});
  }
  BackendHook recording_hook() {
    // Captures the fixture itself, so a logger with this hook must not outlive the test.
    return [this](const LogEvent& e) { forwarded_.push_back(e); };
  }
};

TEST_F(TradeLoggerTest, EachStreamAppendsOneLinePerCallUnderTheBotFolder) {
  auto logger = make();
  logger.log_trade(sample_trade());
  // The same trade again must add a second line; equal records are not merged.
  logger.log_trade(sample_trade());
  logger.log_portfolio_snapshot({.timestamp = DateTime::aware(Zone::utc(), 2025, 3, 4, 5, 15),
                                 .cash = 987931.92,
                                 .positions_value = 12050.0,
                                 .equity = 999981.92,
                                 .realized_pnl = 0.0,
                                 .unrealized_pnl = -18.08});
  // The price rises from 120.5 to 121, so the shares are worth 12100: equity is 987931.92 + 12100
  // = 1000031.92, and the gain is 50 less the 18.08 commission, 31.92. The old price is left out,
  // as for a symbol with no earlier price.
  logger.log_price_update({.timestamp = DateTime::aware(Zone::utc(), 2025, 3, 4, 5, 15),
                           .symbol = "OGDC",
                           .old_price = std::nullopt,
                           .new_price = 121.0,
                           .position_qty = 100,
                           .unrealized_pnl = 31.92,
                           .equity = 1000031.92});

  auto bot_dir = dir_.path() / "streams" / "bot-1";
  EXPECT_EQ(logger.bot_dir(), bot_dir);

  auto trades = read_lines(bot_dir / "trades.jsonl");
  ASSERT_EQ(trades.size(), 2u);
  const Json& t = trades[0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : t.items()) keys.push_back(k);
  // The bot id is added by the logger, right after the timestamp; the entry itself has no such
  // field.
  EXPECT_THAT(keys, ::testing::ElementsAre("timestamp", "bot_id", "symbol", "side", "quantity",
                                           "price", "cost", "commission", "cash_before",
                                           "cash_after", "position_before", "position_after",
                                           "realized_pnl", "equity_after", "unrealized_after",
                                           "slippage_value"));
  // A time given by the caller keeps its offset and is not turned into UTC.
  EXPECT_EQ(t["timestamp"], "2025-03-04T10:15:00+05:00");
  EXPECT_EQ(t["quantity"], 100);
  // Comparing values need not tell 100 from 100.0, so the stored type is checked separately.
  EXPECT_TRUE(t["quantity"].is_number_integer());
  EXPECT_DOUBLE_EQ(t["commission"].get<double>(), 18.08);
  // A missing value is written as null, which keeps the set of keys the same on every trade line.
  EXPECT_TRUE(t["slippage_value"].is_null());

  auto snapshots = read_lines(bot_dir / "portfolio.jsonl");
  ASSERT_EQ(snapshots.size(), 1u);
  EXPECT_DOUBLE_EQ(snapshots[0]["equity"].get<double>(), 999981.92);

  auto prices = read_lines(bot_dir / "prices.jsonl");
  ASSERT_EQ(prices.size(), 1u);
  EXPECT_TRUE(prices[0]["old_price"].is_null());
  EXPECT_DOUBLE_EQ(prices[0]["new_price"].get<double>(), 121.0);
}

// System events carry no time of their own, so the stamp comes from the clock passed to the
// logger. The second event leaves out level and context to show the defaults: context is written
// as null, not dropped.
TEST_F(TradeLoggerTest, SystemEventIsStampedFromTheInjectedClockInUtc) {
  auto logger = make();
  logger.log_system({.event = "bot_started",
                     .message = "Paper trading engine started",
                     .context = Json{{"cycle_minutes", 15}}});
  logger.log_system({.event = "bot_stopped", .message = "Paper trading engine stopped"});

  auto lines = read_lines(logger.stream_path(kSystemStream));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["timestamp"], "2025-03-04T05:00:00.250000+00:00");
  EXPECT_EQ(lines[0]["event"], "bot_started");
  EXPECT_EQ(lines[0]["level"], "info");
  EXPECT_EQ(lines[0]["context"]["cycle_minutes"], 15);
  EXPECT_TRUE(lines[1]["context"].is_null());
}

TEST_F(TradeLoggerTest, TradesAndSystemEventsReachTheHookButSnapshotsAndPricesDoNot) {
  auto logger = make(recording_hook());
  logger.log_trade(sample_trade());
  logger.log_portfolio_snapshot({.timestamp = DateTime::aware(Zone::utc(), 2025, 3, 4)});
  logger.log_price_update({.timestamp = DateTime::aware(Zone::utc(), 2025, 3, 4), .symbol = "X"});
  logger.log_system({.event = "cycle_error",
                     .message = "Cycle 3 failed: boom",
                     .level = "error",
                     .context = Json{{"cycle", 3}}});

  // Four calls were made, but only the first and the last may arrive, in that order.
  ASSERT_EQ(forwarded_.size(), 2u);
  EXPECT_EQ(forwarded_[0].stream, "trades");
  EXPECT_EQ(forwarded_[0].level, "info");
  // The message shows the price with two decimals, 120.50, while the JSON line holds the number
  // itself.
  EXPECT_EQ(forwarded_[0].message, "BUY 100 OGDC @ 120.50");
  EXPECT_EQ(forwarded_[0].context["symbol"], "OGDC");
  EXPECT_EQ(forwarded_[1].stream, "system");
  EXPECT_EQ(forwarded_[1].level, "error");
  EXPECT_EQ(forwarded_[1].message, "Cycle 3 failed: boom");
  // A forwarded event has no field for the event name, so the name is put into the context ahead
  // of the caller's own keys.
  EXPECT_EQ(forwarded_[1].context, (Json{{"event", "cycle_error"}, {"cycle", 3}}));
}

// The file is the lasting record and the hook an extra, so an exception from the hook must not
// reach the trading code.
TEST_F(TradeLoggerTest, FailingHookNeitherFailsTheCallNorLosesTheLine) {
  int calls = 0;
  auto logger = make([&](const LogEvent&) {
    ++calls;
    throw std::runtime_error("backend down");
  });
  EXPECT_NO_THROW(logger.log_trade(sample_trade()));
  EXPECT_NO_THROW(logger.log_system({.event = "e", .message = "m"}));
  // Both calls got as far as the hook, so the missing exceptions are due to the logger catching
  // them, and one failure does not switch the hook off.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(read_lines(logger.stream_path(kTradesStream)).size(), 1u);
  EXPECT_EQ(read_lines(logger.stream_path(kSystemStream)).size(), 1u);
}

TEST_F(TradeLoggerTest, ALineCutShortByACrashIsNotGluedToTheNextRecord) {
  auto logger = make();
  logger.log_trade(sample_trade());
  const auto path = logger.stream_path(kTradesStream);
  // Puts half a record with no line feed at the end of the file, as an interrupted write would
  // leave it.
  test::write_file(path, test::read_file(path) + "{\"timestamp\": \"2025-03-04T");
  logger.log_trade(sample_trade());
  const std::string text = test::read_file(path);
  // The text ends in a line feed at size - 1, so the search starts one place before it and finds
  // the end of the previous line. read_lines cannot be used here because the broken fragment does
  // not parse.
  const auto last_line = text.substr(text.rfind('\n', text.size() - 2) + 1);
  EXPECT_EQ(common::json::loads(last_line)["symbol"], "OGDC");
  // One line feed ends the first trade, one closes the fragment and one ends the new trade. The
  // fragment stays in the file as a line of its own.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
}

TEST_F(TradeLoggerTest, BotIdThatCannotNameAFolderIsRefused) {
  // The id becomes a folder name, so these would break the layout: nothing at all, the parent
  // folder, a path of two levels, and a name with a line break. The constructor refuses them
  // before anything is logged.
  for (std::string bad : {"", "..", "a/b", "x\ny"}) {
    SCOPED_TRACE(bad);
    try {
      SimTradingLogger({.bot_id = bad, .log_root = dir_.path()});
      ADD_FAILURE() << "expected std::invalid_argument";
    } catch (const std::invalid_argument& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr("bot_id"));
    }
  }
}

TEST_F(TradeLoggerTest, WriteFailureIsReportedNamingTheFile) {
  // A plain file where the bot folder should be makes every append fail.
  test::write_file(dir_.path() / "streams" / "bot-1", "not a folder");
  // Building the logger stands outside the try block, because the blocked folder should only show
  // at the first write. Unlike a hook failure, this one must be thrown: the record would otherwise
  // be lost unnoticed.
  auto logger = make();
  try {
    logger.log_trade(sample_trade());
    ADD_FAILURE() << "expected std::runtime_error";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("trades.jsonl"));
  }
}

// The message is filled in, so the empty event name is the only ground for refusal.
TEST_F(TradeLoggerTest, EmptyEventNameIsRefused) {
  auto logger = make();
  EXPECT_THROW(logger.log_system({.event = "", .message = "m"}), std::invalid_argument);
}

}  // namespace
}  // namespace stelvo::platform::trade_logger
