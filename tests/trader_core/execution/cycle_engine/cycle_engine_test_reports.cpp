// The engine's console reports, captured line by line: colours, the per-cycle metrics
// report in its compact and detailed forms, the hourly and session summaries and the first
// trades of the day.
#include <fmt/format.h>

#include <functional>
#include <string>
#include <vector>

#include "batch_fixture.hpp"
#include "engine_fixture.hpp"
#include "stelvo/trader_core/utils/metrics_table.hpp"

namespace stelvo::test::engine {
namespace {

using platform::portfolio_service::RecordTradeOptions;

// Parentheses pick the count-and-character constructor; braces would make a two-character string
// out of 70 and '-'.
const std::string kRule(70, '-');
const std::string kGreen = "\x1b[32m";
const std::string kRed = "\x1b[31m";
const std::string kReset = "\x1b[0m";

// The dates all fall in January 2025. Pakistan time is five hours ahead, so utc(6, 4, 30) shows in
// a report as 09:30 PKT.
DateTime utc(int day, int hour, int minute = 0, int second = 0) {
  return DateTime::aware(Zone::utc(), 2025, 1, day, hour, minute, second);
}

// The last line gets its newline too, and an empty string in the list stands for a blank line of
// the report. An empty list gives an empty text.
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

// A test calls fresh() first, since `engine` is null until then, books trades with trade() if it
// needs them, and reads the printed text through captured().
class ReportTest : public EngineTest {
 public:
  // A second call replaces the engine, so a reference kept from an earlier call dangles
  // afterwards. Tests that build several engines give each its own bot_id.
  ce::TradingEngine& fresh(std::string bot_id = "default",
                           std::function<void(ce::EngineConfig&)> change = nullptr) {
    auto config = config_in_temp();
    // The change has to come before options() takes the config and the engine is built from it.
    if (change) change(*config);
    auto opts = options(config);
    opts.bot_id = std::move(bot_id);
    engine = make(std::move(opts), {"HBL", "OGDC", "PPL"});
    // Set by hand because no run loop is started here; left false, the reports would show STOP
    // instead of RUN.
    engine->is_running = true;
    return *engine;
  }

  // Books straight into the portfolio, past the engine's own cycle, so quantity, price, fee and
  // time are exactly those the test names. The fee counts as a loss at once: 100 at 150.00 with a
  // fee of 10 leaves a P&L of -10 at the fill price.
  void trade(const std::string& side, const std::string& symbol, std::int64_t qty, double price,
             const DateTime& ts, double fees = 0.0) {
    engine->portfolio->record_trade(RecordTradeOptions{
        .ts = ts, .symbol = symbol, .side = side, .quantity = qty, .price = price, .fees = fees});
  }

  // Returns what `f` printed. If `f` throws, the text is lost with the stack frame, so the tests
  // that expect an exception hold their own CaptureConsole.
  template <typename F>
  std::string captured(F&& f) {
    CaptureConsole lines;
    f();
    return lines.text();
  }

  std::unique_ptr<ce::TradingEngine> engine;
};

// ---- Colours ----

TEST_F(ReportTest, ColorizeWrapsKnownNamesAndAlwaysResetsWhileColoursAreOn) {
  auto& e = fresh();
  // Set by hand, so the result does not depend on where the test runs.
  e._supports_color = true;
  // A name outside the known ones adds no prefix, yet the text still ends in the reset code. Names
  // are case-sensitive, so "GREEN" counts as unknown, and "reset" puts the same code on both sides
  // of the text.
  const std::pair<const char*, const char*> table[] = {
      {"green", "\x1b[32m"}, {"red", "\x1b[31m"}, {"yellow", "\x1b[33m"}, {"blue", "\x1b[34m"},
      {"cyan", "\x1b[36m"},  {"bold", "\x1b[1m"}, {"reset", "\x1b[0m"},   {"purple", ""},
      {"GREEN", ""},         {"", ""}};
  for (const auto& [name, prefix] : table) {
    SCOPED_TRACE(name);
    EXPECT_EQ(e._colorize("HBL +5", name), std::string(prefix) + "HBL +5" + kReset);
  }
  e._supports_color = false;
  for (const auto& [name, prefix] : table) EXPECT_EQ(e._colorize("HBL +5", name), "HBL +5");
}

// ---- Per-cycle metrics report ----

TEST_F(ReportTest, CompactLineCarriesTheStatusOfTheRunAndTheCycle) {
  // The inner metrics record wins over the fields beside it: the session return must read 1.23,
  // not 99. The three positions are empty objects because the compact line needs nothing but their
  // number.
  const Json payload = Json::parse(R"({
      "metrics": {"metrics": {"session_return_pct": 1.234, "total_return_pct": -0.5,
                              "exposure_pct": 12.3456},
                  "session_return_pct": 99},
      "equity": 1234567.89, "cash": 1000.4, "positions": [{}, {}, {}]})");
  // A stopped engine reads STOP even in a warm-start cycle. While it runs, a warm-start cycle
  // prints nothing unless verbose_warm_start is set, and then reads WARM.
  struct Case {
    bool running;
    bool warm;
    bool verbose_warm_start;
    const char* status;  // null: nothing printed
  } cases[] = {
      {true, false, false, "RUN"}, {true, true, false, nullptr}, {true, true, true, "WARM"},
      {false, true, true, "STOP"}, {false, false, false, "STOP"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "case " << n);
    auto& e = fresh("compact" + std::to_string(n++),
                    [&](ce::EngineConfig& cfg) { cfg.verbose_warm_start = c.verbose_warm_start; });
    trade("BUY", "HBL", 100, 150.0, utc(6, 4, 0), 10.0);  // unrealised -10 at the fill price
    e.is_running = c.running;
    // Cash and equity come from the payload here, but the payload has no P&L, so the -10 can come
    // from nowhere but the portfolio.
    const std::string text = captured([&] { e._log_metrics(payload, utc(6, 4, 30), c.warm); });
    if (!c.status) {
      EXPECT_EQ(text, "");
      continue;
    }
    EXPECT_EQ(text, std::string(c.status) +
                        " 09:30 PKT | Cash 1,000 | Equity 1,234,568 | PnL -10 | Session 1.23% | "
                        "Total -0.50% | Positions 3 | Exposure 12.35%\n");
  }
}

TEST_F(ReportTest, CompactLineTakesMissingAmountsFromThePortfolioAndSignsZero) {
  auto& e = fresh();
  EXPECT_EQ(captured([&] { e._log_metrics(Json::object(), utc(6, 4, 30)); }),
            "RUN 09:30 PKT | Cash 1,000,000 | Equity 1,000,000 | PnL +0 | Session 0.00% | "
            "Total 0.00% | Positions 0 | Exposure 0.00%\n");
  // A loss of 0.30 PKR rounds to nothing but keeps its sign.
  trade("BUY", "HBL", 1, 100.0, utc(6, 4, 0), 0.3);
  // Cash is 1,000,000 - 100 - 0.30 = 999,899.70, shown as 999,900. Equity adds the share back at
  // 100.00, which gives 999,999.70, shown as 1,000,000. The P&L of -0.30 becomes "-0".
  EXPECT_EQ(captured([&] { e._log_metrics(Json::object(), utc(6, 4, 30)); }),
            "RUN 09:30 PKT | Cash 999,900 | Equity 1,000,000 | PnL -0 | Session 0.00% | "
            "Total 0.00% | Positions 1 | Exposure 0.00%\n");
}

// The detailed report's metrics line under every rule that reads the metrics record.
TEST_F(ReportTest, DetailedMetricsLineNormalisesTheMetricsRecord) {
  // The arguments are finished texts, not numbers. Volatility brings its own percent sign, because
  // a missing volatility is a bare dash, while the returns, drawdown, exposure and turnover have
  // theirs in the format.
  auto line = [](std::string session, std::string total, std::string sharpe,
                 std::string session_sharpe, std::string sortino, std::string max_dd,
                 std::string vol, std::string win_loss, std::string exposure,
                 std::string turnover) {
    return fmt::format(
        "Portfolio {}% today | Total {}% | Sharpe {} | Session Sharpe {} | Sortino {} | MaxDD {}% "
        "| Vol {} | Win/Loss {} | Exposure {}% | Turnover {}%",
        session, total, sharpe, session_sharpe, sortino, max_dd, vol, win_loss, exposure,
        turnover);
  };
  // A missing percentage reads 0.00, but a missing ratio or volatility reads as a dash, so that
  // "not known" differs from a true zero.
  const std::string zeros = line("0.00", "0.00", "-", "-", "-", "0.00", "-", "-", "0.00", "0.00");
  // Unwrapping goes one level down and stops: of the total returns 1, 4 and 9 in the nested case,
  // the middle one is shown. Without a session return the daily return takes its place, and a
  // number written as a string, such as "1", is accepted.
  struct Case {
    const char* name;
    // An availability flag outranks the value: false hides a Sharpe ratio of 1.5 behind a dash,
    // and a true flag over a missing or null value shows 0.00. A null flag is treated like an
    // absent one, so the value decides: a Sortino ratio of 2 is shown as 2.00. With no flag, 0 is
    // still a figure and reads 0.00, while null reads as a dash.
    const char* payload;
    std::string expected;
  } cases[] = {
      {"no metrics", R"({})", zeros},
      {"empty metrics", R"({"metrics": {}})", zeros},
      {"every figure",
       R"({"metrics": {"session_return_pct": 1.5, "total_return_pct": 2.25, "sharpe_ratio": 1.234,
                       "session_sharpe_ratio": null, "sortino_ratio": 0, "max_drawdown_pct": 3.5,
                       "volatility_pct": 12.3, "win_loss_ratio": 2,
                       "win_loss_ratio_available": false, "exposure_pct": 50,
                       "turnover_pct": 7.126}})",
       line("1.50", "2.25", "1.23", "-", "0.00", "3.50", "12.30%", "-", "50.00", "7.13")},
      {"inner record one level down",
       R"({"metrics": {"metrics": {"total_return_pct": 4, "metrics": {"total_return_pct": 9}},
                       "total_return_pct": 1}})",
       line("0.00", "4.00", "-", "-", "-", "0.00", "-", "-", "0.00", "0.00")},
      {"session return from the daily return",
       R"({"metrics": {"daily_return_pct": 0.75, "total_return_pct": "1"}})",
       line("0.75", "1.00", "-", "-", "-", "0.00", "-", "-", "0.00", "0.00")},
      {"flags decide over values",
       R"({"metrics": {"sharpe_ratio": 1.5, "sharpe_ratio_available": false,
                       "session_sharpe_ratio_available": true, "sortino_ratio": 2,
                       "sortino_ratio_available": null, "volatility_pct": 0,
                       "win_loss_ratio": null, "win_loss_ratio_available": 1}})",
       line("0.00", "0.00", "-", "0.00", "2.00", "0.00", "0.00%", "0.00", "0.00", "0.00")},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& e = fresh("norm" + std::to_string(n++), [](ce::EngineConfig& cfg) { cfg.detailed_logs = true; });
    const std::string text = captured([&] { e._log_metrics(Json::parse(c.payload), utc(6, 4, 30)); });
    EXPECT_EQ(lines_of(text).at(0), c.expected);
  }

  // A field that is present but null is not the same as a missing one. A missing total return
  // reads 0.00, whereas a null one throws, as do a metrics value that is no object, a ratio that
  // is no number and a null equity.
  for (const char* bad : {R"({"metrics": {"total_return_pct": null}})", R"({"metrics": 5})",
                          R"({"metrics": {"sharpe_ratio": "high"}})", R"({"equity": null})"}) {
    SCOPED_TRACE(bad);
    auto& e = fresh("bad" + std::to_string(n++), [](ce::EngineConfig& cfg) { cfg.detailed_logs = true; });
    std::string text;
    {
      // The capture has to outlive the throwing call, so that the text can be read after the
      // exception and shown to be empty.
      CaptureConsole lines;
      EXPECT_THROW(e._log_metrics(Json::parse(bad), utc(6, 4, 30)), std::invalid_argument);
      text = lines.text();
    }
    EXPECT_EQ(text, "") << "a bad record fails before the first line";
  }
}

// The whole detailed block, with colours and without.
TEST_F(ReportTest, DetailedBlockShowsPositionsFeesAndTheDaysTrades) {
  // Quantities are cut to whole shares for the table before the profit is worked out: HBL gives
  // (155.5 - 150.1) * 100 = +540, whatever its stored 999, and OGDC gives (78 - 80) * 12 = -24,
  // not -25.8. PPL with 0.5 is cut to 0 and gets no row, yet it still counts among the 4 open
  // positions and in the total value.
  const Json payload = Json::parse(R"({
      "metrics": {"metrics": {"session_return_pct": 1.5, "total_return_pct": 2.25}},
      "equity": 20662.6, "cash": 1000.4, "total_fees": 20.0, "avg_slippage_bps": 5.0,
      "positions": [
        {"symbol": "HBL", "qty": 100, "avg_cost": 150.1, "current_price": 155.5,
         "market_value": 15550.0, "unrealized_pnl": 999},
        {"symbol": "OGDC", "qty": 12.9, "avg_cost": 80.0, "current_price": 78.0,
         "market_value": 1006.2},
        {"symbol": "PPL", "qty": 0.5, "avg_cost": 10.0, "current_price": 12.0, "market_value": 6},
        {"symbol": "ENGRO", "qty": 10, "avg_cost": 300.0, "current_price": 310.0,
         "market_value": 3100.0}]})");
  // The rows cover the sources of the time. A filled timestamp is used first, an empty one gives
  // way to `ts`, none at all prints "-", and one that cannot be parsed is printed as it stands.
  // The last row also lacks a price and a profit, which read 0.00 and +0.
  const Json trades = Json::parse(R"([
      {"timestamp": "2025-01-06T04:31:00Z", "symbol": "HBL", "side": "BUY", "quantity": 100,
       "price": 150.0, "pnl_realized": 0.0},
      {"timestamp": "", "ts": "2025-01-06T05:00:00+00:00", "symbol": "HBL", "side": "SELL",
       "quantity": 40, "price": 155.5, "pnl_realized": -12.6},
      {"symbol": "OGDC", "side": "SELL", "quantity": 5, "price": 80, "pnl_realized": 1230.4},
      {"timestamp": "yesterday", "symbol": "PPL", "side": "HOLD", "quantity": 1.5}])");

  for (bool colour : {false, true}) {
    SCOPED_TRACE(colour ? "colours on" : "colours off");
    auto& e = fresh(colour ? "coloured" : "plain", [](ce::EngineConfig& cfg) { cfg.detailed_logs = true; });
    trade("BUY", "HBL", 100, 150.0, utc(6, 4, 0), 10.0);  // total P&L -10
    e._supports_color = colour;
    // With colours off these helpers return the text unchanged, so one expected block serves both
    // runs.
    const auto g = [&](const std::string& t) { return colour ? kGreen + t + kReset : t; };
    const auto r = [&](const std::string& t) { return colour ? kRed + t + kReset : t; };
    // The profit arrives with its colour codes in it, and those count towards the width of 15.
    // Plain "+540" gets 11 spaces of fill; coloured, it is 4 + 9 = 13 characters long and gets 2.
    const auto row = [](const std::string& symbol, int qty, double avg, double price,
                        const std::string& unrealized, const std::string& value) {
      return fmt::format("{:<10} {:>8} {:>12.2f} {:>12.2f} {:>15} {:>15}", symbol, qty, avg, price,
                         unrealized, value);
    };
    // The quantity is a text because trades keep their fraction, as in 1.5, unlike the table rows.
    // The time has no fixed width, so "-" and "yesterday" shift the rest of their lines.
    const auto trade_line = [](const std::string& time, const std::string& side,
                               const std::string& qty, const std::string& symbol, double price,
                               const std::string& pnl) {
      return fmt::format("{} | {:<4} {:>4} {:<8} @ {:>8.2f} | PnL: {}", time, side, qty, symbol,
                         price, pnl);
    };
    // The top positions are the first three in payload order, not the three largest: PPL at 6 is
    // listed and ENGRO at 3,100 is not. The total value adds the stored market values, 15,550 +
    // 1,006.2 + 6 + 3,100 = 19,662.2, so PPL is in it although the table leaves it out.
    const std::string expected = joined({
        "Portfolio 1.50% today | Total 2.25% | Sharpe - | Session Sharpe - | Sortino - | "
        "MaxDD 0.00% | Vol - | Win/Loss - | Exposure 0.00% | Turnover 0.00%",
        "Top positions: HBL 100 @ 155.50 (15,550) | OGDC 12.9 @ 78.00 (1,006) | "
        "PPL 0.5 @ 12.00 (6)",
        "Cycle fees 20.00 | Avg slippage 5.00 bps",
        "",
        "",
        kRule,
        "PORTFOLIO SUMMARY",
        kRule,
        "Cash:        1,000 PKR",
        "Equity:      20,663 PKR",
        "Total PnL:   " + r("-10 PKR"),
        "Positions:   4 open | Total Value: 19,662 PKR",
        "Status:      RUN",
        kRule,
        "",
        "POSITIONS",
        kRule,
        "Symbol          Qty     Avg Cost        Price      Unreal PnL           Value",
        kRule,
        row("HBL", 100, 150.1, 155.5, g("+540"), "15,550"),
        row("OGDC", 12, 80.0, 78.0, r("-24"), "1,006"),
        row("ENGRO", 10, 300.0, 310.0, g("+100"), "3,100"),
        kRule,
        "",
        "RECENT TRADES (since open)",
        kRule,
        trade_line("09:31 PKT", g("BUY"), "100", "HBL", 150.0, g("+0")),
        trade_line("10:00 PKT", r("SELL"), "40", "HBL", 155.5, r("-13")),
        trade_line("-", r("SELL"), "5", "OGDC", 80.0, g("+1,230")),
        trade_line("yesterday", "HOLD", "1.5", "PPL", 0.0, g("+0")),
        kRule,
        "",
    });
    EXPECT_EQ(captured([&] { e._log_metrics(payload, utc(6, 4, 30), false, trades); }), expected);
    // This looks at the expected text itself. It pins the two spaces after the coloured side: one
    // is the separator, the other pads "100" to four places.
    if (colour) {
      EXPECT_TRUE(expected.find("\x1b[32mBUY\x1b[0m  100") != std::string::npos)
          << "a coloured side is wider than its column and gets no fill";
    }
  }
}

TEST_F(ReportTest, DetailedBlockWithoutPositionsOrTrades) {
  auto& e = fresh("empty", [](ce::EngineConfig& cfg) {
    cfg.detailed_logs = true;
    cfg.verbose_warm_start = true;
  });
  e.is_running = false;
  // With nothing held, the top positions line and the total value drop out and the table shrinks
  // to one line without rules. The empty trade list removes its section, heading included.
  const std::string expected = joined({
      "Portfolio 0.00% today | Total 0.00% | Sharpe - | Session Sharpe - | Sortino - | "
      "MaxDD 0.00% | Vol - | Win/Loss - | Exposure 0.00% | Turnover 0.00%",
      "Cycle fees 0.00 | Avg slippage 0.50 bps",
      "", "", kRule, "PORTFOLIO SUMMARY", kRule, "Cash:        1,000,000 PKR",
      "Equity:      1,000,000 PKR", "Total PnL:   +0 PKR", "Positions:   0 open",
      "Status:      STOP", kRule, "", "POSITIONS: None", "",
  });
  EXPECT_EQ(captured([&] {
              e._log_metrics(Json{{"avg_slippage_bps", 0.5}, {"total_fees", 0}}, utc(6, 4, 30),
                             true, Json::array());
            }),
            expected)
      << "a stopped engine reports STOP whatever the warm-start flag; only slippage still "
         "writes the fees line";
}

TEST_F(ReportTest, DetailedRowsComeFromThePortfolioWhenThePayloadHasNone) {
  auto& e = fresh("rebuilt", [](ce::EngineConfig& cfg) { cfg.detailed_logs = true; });
  trade("BUY", "HBL", 100, 150.0, utc(6, 4, 0), 10.0);
  trade("BUY", "OGDC", 10, 80.0, utc(6, 4, 1));
  // An empty positions array counts as none given, so the rows are rebuilt from the portfolio. HBL
  // takes the payload's price, 100 * 160 = 16,000. OGDC has no price there and stays at its fill
  // price, 10 * 80 = 800, which makes 16,800 together.
  const std::string text = captured([&] {
    e._log_metrics(Json{{"positions", Json::array()}, {"prices", {{"HBL", 160}}}}, utc(6, 4, 30));
  });
  const auto lines = lines_of(text);
  EXPECT_EQ(lines.at(1), "Top positions: HBL 100 @ 160.00 (16,000) | OGDC 10 @ 80.00 (800)");
  EXPECT_TRUE(text.find("Positions:   2 open | Total Value: 16,800 PKR") != std::string::npos);
  // No list given: the day's trades are fetched; an empty list given is used as it is.
  EXPECT_TRUE(text.find("RECENT TRADES (since open)") != std::string::npos);
  // The trade was booked at 04:00 UTC, hence 09:00 PKT. A buy realises no profit, so it ends in
  // +0.
  EXPECT_TRUE(text.find("09:00 PKT | BUY   100 HBL      @   150.00 | PnL: +0") != std::string::npos)
      << text;
  const std::string without = captured([&] {
    e._log_metrics(Json::object(), utc(6, 4, 30), false, Json::array());
  });
  EXPECT_EQ(without.find("RECENT TRADES"), std::string::npos);
}

// The colour goes by the amount before rounding. A loss of 0.30 prints as "-0" in red, while an
// exact zero prints as "+0" in green.
TEST_F(ReportTest, TotalPnlColourFollowsItsSign) {
  struct Case {
    double fees;
    std::string line;
  } cases[] = {{0.0, "Total PnL:   " + kGreen + "+0 PKR" + kReset},
               {0.3, "Total PnL:   " + kRed + "-0 PKR" + kReset}};
  int n = 0;
  for (const auto& c : cases) {
    auto& e = fresh("sign" + std::to_string(n++), [](ce::EngineConfig& cfg) { cfg.detailed_logs = true; });
    trade("BUY", "HBL", 1, 100.0, utc(6, 4, 0), c.fees);
    e._supports_color = true;
    const auto lines = lines_of(captured([&] { e._log_metrics(Json::object(), utc(6, 4, 30)); }));
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end()) << c.line;
  }
}

// ---- Hourly summary ----

Json hourly_record(Json positions) {
  // The hourly report reads its total P&L and drawdown from this record and its equity from the
  // portfolio, so the loss of 12,345.6 can stand beside an untouched 1,000,000.
  return Json{{"metrics", {{"cumulative_pnl", -12345.6}, {"max_drawdown_pct", 1.234}}},
              {"positions", std::move(positions)}};
}

TEST_F(ReportTest, HourlySummaryBlock) {
  for (bool colour : {false, true}) {
    SCOPED_TRACE(colour ? "colours on" : "colours off");
    auto& e = fresh(colour ? "hourly_c" : "hourly");
    e._supports_color = colour;
    // An empty history is a normal state and ends the report quietly; a record that lacks its
    // figures throws instead.
    EXPECT_EQ(captured([&] { e._print_hourly_summary(pkt(6, 11)); }), "")
        << "no cycle recorded metrics yet";
    // Two records, of which the first holds no positions. HBL can appear in the report only if the
    // newest record is the one read.
    e.metrics_history.push_back(hourly_record(Json::array()));
    e.metrics_history.push_back(
        hourly_record(Json::parse(R"([{"symbol": "HBL", "unrealized_pnl": -500.0}])")));
    // A single losing position is both best and worst. As best it stays uncoloured, because a loss
    // is not shown in green; as worst it turns red. The negative total P&L has no colour in this
    // report, so this is the one line that differs between the two runs.
    const std::string worst =
        colour ? kRed + "HBL (-500 PKR)" + kReset : std::string("HBL (-500 PKR)");
    EXPECT_EQ(captured([&] { e._print_hourly_summary(pkt(6, 11)); }),
              joined({"", kRule, "HOURLY SUMMARY at 11:00 PKT", kRule,
                      "Equity:              1,000,000 PKR",
                      "Total PnL:           -12,346 PKR",
                      "Best Performer:      HBL (-500 PKR)",
                      "Worst Performer:     " + worst,
                      "Trades This Hour:    0",
                      "Win Rate:            0.0% (0W/0L)",
                      "Drawdown:            1.23%",
                      "Last Heartbeat:       2025-01-06 11:00:00 PKT", kRule, ""}));
  }
}

TEST_F(ReportTest, HourlySummaryPerformers) {
  // The best is green from zero upwards and the worst is red only below zero. A position without a
  // symbol still competes: its 5,000 beats A's 1,500, and the best then reads "None". Profits may
  // be numeric strings, such as "30".
  struct Case {
    const char* name;
    const char* positions;
    std::string best;
    std::string worst;
  } cases[] = {
      {"no positions", "[]", "None", "None"},
      {"a zero profit is green, not red", R"([{"symbol": "A", "unrealized_pnl": 0}])",
       kGreen + "A (+0 PKR)" + kReset, "A (+0 PKR)"},
      {"equal profits keep the first",
       R"([{"symbol": "A", "unrealized_pnl": 100}, {"symbol": "B", "unrealized_pnl": 100}])",
       kGreen + "A (+100 PKR)" + kReset, "A (+100 PKR)"},
      {"best and worst",
       R"([{"symbol": "A", "unrealized_pnl": 1500}, {"symbol": "B", "unrealized_pnl": -2500.4},
           {"symbol": "C", "unrealized_pnl": "30"}, {"unrealized_pnl": 5000}])",
       "None", kRed + "B (-2,500 PKR)" + kReset},
      {"missing profit reads 0", R"([{"symbol": "A"}])", kGreen + "A (+0 PKR)" + kReset,
       "A (+0 PKR)"},
      {"a null symbol is no symbol", R"([{"symbol": null, "unrealized_pnl": -1}])", "None",
       "None"},
  };
  auto& e = fresh();
  e._supports_color = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replacing the history, not adding to it, lets one engine serve all the cases.
    e.metrics_history = {hourly_record(Json::parse(c.positions))};
    const auto lines = lines_of(captured([&] { e._print_hourly_summary(pkt(6, 11)); }));
    // Counted from 0: a blank line, the rule, the title, the rule, equity and total P&L come
    // before the two performers.
    EXPECT_EQ(lines.at(6), "Best Performer:      " + c.best);
    EXPECT_EQ(lines.at(7), "Worst Performer:     " + c.worst);
  }
}

TEST_F(ReportTest, HourlySummaryCountsTheTradesOfTheLastHour) {
  struct Case {
    const char* name;
    // Takes the fixture as an argument because the trades must go to the engine that fresh()
    // builds for the case, after the table has been set up.
    std::function<void(ReportTest&)> trades;
    const char* count;
    const char* win_rate;
  } cases[] = {
      {"window bounds, a naive time read as UTC",
       [](ReportTest& t) {
         // This buy gives the sales below their stock at a cost of 100. It lies before the window
         // from 10:00 to 11:00 and is not counted.
         t.trade("BUY", "HBL", 100, 100.0, pkt(6, 9));
         t.trade("SELL", "HBL", 10, 110.0, pkt(6, 9, 59) + std::chrono::seconds(59));  // outside
         t.trade("SELL", "HBL", 10, 110.0, pkt(6, 10));                                 // bound
         // Read as Pakistan time this would be 05:30, outside the window, and the count would drop
         // to 2. With it, the sales at 110 and 120 win and the one at 90 loses: 2 of 3 is 66.7%.
         t.trade("SELL", "HBL", 10, 120.0, DateTime::naive(2025, 1, 6, 5, 30));  // 10:30 PKT
         t.trade("SELL", "HBL", 10, 90.0, pkt(6, 10, 45));
       },
       "Trades This Hour:    3", "Win Rate:            66.7% (2W/1L)"},
      {"trades without profit count but neither win nor lose",
       [](ReportTest& t) {
         // Buys realise nothing, so they are neither wins nor losses. With no decided trade the
         // rate reads 0.0% instead of dividing by zero.
         for (int m : {5, 15, 25}) t.trade("BUY", "HBL", 1, 100.0, pkt(6, 10, m));
       },
       "Trades This Hour:    3", "Win Rate:            0.0% (0W/0L)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh("window" + std::to_string(n++));
    c.trades(*this);
    // Without a record the summary would print nothing and the line lookups below would throw.
    engine->metrics_history = {hourly_record(Json::array())};
    const auto lines = lines_of(captured([&] { engine->_print_hourly_summary(pkt(6, 11)); }));
    EXPECT_EQ(lines.at(8), c.count);
    EXPECT_EQ(lines.at(9), c.win_rate);
  }
}

TEST_F(ReportTest, HourlySummaryWithoutItsFiguresPrintsNothing) {
  auto& e = fresh();
  // The first record has no metrics; the second has neither positions nor a drawdown. The empty
  // text shows that the figures are gathered before printing starts, so no half-finished block
  // appears.
  for (const char* record : {R"({"positions": []})", R"({"metrics": {"cumulative_pnl": 1}})"}) {
    SCOPED_TRACE(record);
    e.metrics_history = {Json::parse(record)};
    std::string text;
    {
      CaptureConsole lines;
      EXPECT_THROW(e._print_hourly_summary(pkt(6, 11)), std::invalid_argument);
      text = lines.text();
    }
    EXPECT_EQ(text, "");
  }
}

// ---- Session summary ----

Json session_record(bool sharpe_available) {
  // Doubled braces are literal braces to fmt. The ratio of 1.234 stays in the record even when the
  // flag is false, so a dash in the report comes from the flag alone.
  return Json::parse(fmt::format(R"({{
      "metrics": {{"sharpe_ratio_available": {}, "sharpe_ratio": 1.234, "max_drawdown_pct": 2.5}},
      "positions": [{{"symbol": "HBL", "qty": 100, "current_price": 123.456}},
                    {{"symbol": "OGDC", "qty": 50, "current_price": 80}}]}})",
                                 sharpe_available ? "true" : "false"));
}

TEST_F(ReportTest, SessionSummaryBlock) {
  auto& e = fresh();
  EXPECT_EQ(captured([&] { e._print_session_summary(); }), "");
  // The length of the history is the number of cycles: these four and the full record below make
  // 5, and taking off 2 warm-start cycles leaves 3 live ones. The four hold no figures, which
  // shows that the report takes them from the last record.
  for (int i = 0; i < 4; ++i) e.metrics_history.push_back(Json{{"metrics", Json::object()}});
  e.metrics_history.push_back(session_record(true));
  e._warm_start_cycles = 2;
  e._joined_mid_session = true;
  // Three buys of 10 at 100.00 bring the cash to 997,000 and leave the equity at 1,000,000. With a
  // baseline of 1, two trades count for this session. The positions line still shows the record's
  // 100 HBL, not the 30 held in the portfolio.
  for (int i = 0; i < 3; ++i) trade("BUY", "HBL", 10, 100.0, pkt(6, 10, i));
  e._trade_count_baseline = 1;
  // The return is measured from this amount: (1,000,000 - 987,654.32) / 987,654.32 = 1.25%.
  e._session_start_equity = 987654.32;

  const std::string metrics_csv = "Metrics CSV: " + e.csv_writer->metrics_path().string();
  const std::string trades_csv = "Trades CSV: " + e.csv_writer->trades_path().string();
  // The lines shared by both expectations. The positions CSV line, when present, goes between the
  // trades CSV line and the closing blank line.
  const std::vector<std::string> head = {
      "", kRule, "SESSION SUMMARY", kRule, "Total Cycles: 5 (2 warm-start + 3 live)",
      "Joined Mid-Session: Yes", "Total Trades: 2", "Final Equity: 1,000,000 PKR",
      "Final Cash: 997,000 PKR", "Total Return: +1.25%", "Sharpe Ratio: 1.23",
      "Max Drawdown: 2.50%", "Positions: HBL 100 @ 123.46 | OGDC 50 @ 80.00", metrics_csv,
      trades_csv};
  std::vector<std::string> expected = head;
  expected.push_back("");
  EXPECT_EQ(captured([&] { e._print_session_summary(); }), joined(expected))
      << "no position row written yet: no positions CSV line";

  // One written row is enough for the summary to name the positions file; the rest of the block
  // must stay the same on the second call.
  e.csv_writer->write_positions(pkt(6, 11), Json::parse(R"([{"symbol": "HBL", "qty": 1, "avg_cost": 1}])"),
                                Json::object());
  expected = head;
  expected.push_back("Positions CSV: " + e.csv_writer->positions_path().string());
  expected.push_back("");
  EXPECT_EQ(captured([&] { e._print_session_summary(); }), joined(expected));
}

TEST_F(ReportTest, SessionSummaryReturnSharpeAndPositionLines) {
  // From 1,010,101.01 down to 1,000,000 is -1.00%. A start of 0 means "not set" and falls back to
  // the initial cash, here a return of zero. A negative base is not divided by, and the return
  // reads +0.00%. An empty list and a null for the positions both read "None".
  struct Case {
    const char* name;
    double session_start;
    bool sharpe;
    const char* record_positions;  // null: keep the record's own
    std::string return_line;
    std::string sharpe_line;
    std::string positions_line;
  } cases[] = {
      {"loss in red", 1010101.01, true, nullptr, "Total Return: " + kRed + "-1.00%" + kReset,
       "Sharpe Ratio: 1.23", "Positions: HBL 100 @ 123.46 | OGDC 50 @ 80.00"},
      {"no session start: the initial cash is the base", 0.0, false, "[]",
       "Total Return: " + kGreen + "+0.00%" + kReset, "Sharpe Ratio: -", "Positions: None"},
      {"a base below zero gives no return", -5.0, false, "null",
       "Total Return: " + kGreen + "+0.00%" + kReset, "Sharpe Ratio: -", "Positions: None"},
  };
  auto& e = fresh();
  e._supports_color = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json record = session_record(c.sharpe);
    if (c.record_positions) record["positions"] = Json::parse(c.record_positions);
    e.metrics_history = {record};
    e._session_start_equity = c.session_start;
    e._trade_count_baseline = 7;  // above the trades held: the count stays 0
    const auto lines = lines_of(captured([&] { e._print_session_summary(); }));
    EXPECT_EQ(lines.at(4), "Total Cycles: 1 (0 warm-start + 1 live)");
    EXPECT_EQ(lines.at(5), "Joined Mid-Session: No");
    EXPECT_EQ(lines.at(6), "Total Trades: 0");
    EXPECT_EQ(lines.at(9), c.return_line);
    EXPECT_EQ(lines.at(10), c.sharpe_line);
    EXPECT_EQ(lines.at(12), c.positions_line);
  }
  // Positions alone are not enough: the missing metrics record makes the summary throw, where an
  // empty history would only keep it silent.
  e.metrics_history = {Json{{"positions", Json::array()}}};
  std::string text;
  {
    CaptureConsole lines;
    EXPECT_THROW(e._print_session_summary(), std::invalid_argument);
    text = lines.text();
  }
  EXPECT_EQ(text, "") << "a record without metrics fails before the first line";
}

// ---- First trades of the day ----

TEST_F(ReportTest, FirstTradesListTheConfiguredSymbolsInOrder) {
  auto& e = fresh();
  EXPECT_EQ(captured([&] { e._log_daily_first_trades(); }), "No first trades recorded yet today.\n");

  // XYZ traded first but is not one of the engine's symbols, so it must not appear. PPL has a time
  // without a price and reads "n/a"; HBL has neither and says so. The order is that of the symbol
  // list, not of the times.
  e._symbol_first_trade_time = {{"OGDC", utc(6, 4, 32)}, {"PPL", utc(6, 4, 40)}, {"XYZ", utc(6, 4, 0)}};
  e._symbol_open_price_today = {{"OGDC", 101.5}, {"XYZ", 3.0}};
  EXPECT_EQ(captured([&] { e._log_daily_first_trades(); }),
            joined({"Today's first trades (PKT):", "[HBL] No trades yet today.",
                    "[OGDC] 09:32 PKT @ 101.50", "[PPL] 09:40 PKT @ n/a"}));
  // A whole-number price still prints with two decimals.
  e._symbol_open_price_today["OGDC"] = 101;
  EXPECT_EQ(lines_of(captured([&] { e._log_daily_first_trades(); })).at(2), "[OGDC] 09:32 PKT @ 101.00");
}

TEST_F(ReportTest, FirstTradesHeaderNamesTheEnginesZone) {
  auto tokyo = quiet_settings();
  tokyo->timezone = "Asia/Tokyo";
  // A named object, so that the override lasts to the end of the test: it is in place before the
  // engine is built and still in force when the report prints. Tokyo is nine hours ahead of UTC,
  // so 04:32 becomes 13:32.
  platform::settings::ScopedSettings in_tokyo(tokyo);
  auto& e = fresh();
  e._symbol_first_trade_time = {{"HBL", utc(6, 4, 32)}};
  e._symbol_open_price_today = {{"HBL", 7.0}};
  EXPECT_EQ(captured([&] { e._log_daily_first_trades(); }),
            joined({"Today's first trades (JST):", "[HBL] 13:32 JST @ 7.00", "[OGDC] No trades yet today.",
                    "[PPL] No trades yet today."}));
}

// ---- Where the batch cycle calls the reports ----

TEST_F(BatchTest, WarmStartCyclesAreCountedWhenTheyRecordMetrics) {
  // The session summary takes the warm-start count from the length of the metrics history to get
  // the live cycles, so the two must grow together. Two warm-start cycles and one normal one give
  // 3 records, 2 of them warm.
  auto& e = make_batch();
  e.windows["HBL"] = window({200.0, 250.0});
  run_to_end(e._process_cycle(pkt(6, 10, 15), {.telemetry = true, .warm_start = true}));
  run_to_end(e._process_cycle(pkt(6, 10, 30), {.telemetry = true, .warm_start = true}));
  run_to_end(e._process_cycle(pkt(6, 10, 45), {.telemetry = true}));
  EXPECT_EQ(e._warm_start_cycles, 2);
  EXPECT_EQ(e.metrics_history.size(), 3u);
  // Without windows the next cycle has no prices. Were it counted as warm-start without leaving a
  // record, the summary would show 3 warm and 0 live cycles instead of 2 and 1.
  e.windows.clear();
  run_to_end(e._process_cycle(pkt(6, 11), {.telemetry = true, .warm_start = true}));
  EXPECT_EQ(e._warm_start_cycles, 2) << "a cycle without prices records no metrics";
}

}  // namespace
}  // namespace stelvo::test::engine
