// `stelvo-paper` killed with SIGKILL again and again while it trades, and started again on
// the same folder and bot: half of the kills come the moment a trade's console line appears
// (between the booking and the account save), the others at bar closes. After every restart
// the books agree: cash is the starting cash moved by every booked trade, to the cent;
// positions are the trades' net quantities; the account file is the database's account; the
// trade log holds every booked trade once, in booking order.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "paper_process.hpp"
#include "stelvo/common/json.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"
#include "support/websocket_server.hpp"

namespace stelvo::cli::sim_trading {
namespace {

namespace fs = std::filesystem;
using common::json::Json;

constexpr double kCent = 0.005;
constexpr int kRuns = 22;
const std::string kTradeLine = "✅ [strategy_bar_close] ";
const std::string kBarLine = "| Source: WebSocket (aggregated from ticks)";

struct BookedTrade {
  std::string symbol;
  std::string side;
  std::int64_t quantity = 0;
  double price = 0.0;
  double cost = 0.0;
  double fees = 0.0;
};

// The checks of one restart, read while the program waits for ticks (the database through a
// read-only connection beside the program's).
// Returns the number of booked trades.
std::size_t check_books(const fs::path& dir, const std::string& bot, int run) {
  SCOPED_TRACE("after restart " + std::to_string(run));
  SQLite::Database db((dir / "user_data" / "portfolios" / (bot + ".db")).string(),
                      SQLite::OPEN_READONLY);
  SQLite::Statement account(db, "SELECT initial_cash, cash FROM account WHERE id = 1");
  if (!account.executeStep()) {
    ADD_FAILURE() << "the account row is missing";
    return 0;
  }
  const double initial_cash = account.getColumn(0).getDouble();
  const double cash = account.getColumn(1).getDouble();

  std::vector<BookedTrade> trades;
  SQLite::Statement rows(db,
                         "SELECT symbol, side, quantity, price, cost, fees FROM trades ORDER BY id");
  while (rows.executeStep()) {
    trades.push_back({rows.getColumn(0).getString(), rows.getColumn(1).getString(),
                      rows.getColumn(2).getInt64(), rows.getColumn(3).getDouble(),
                      rows.getColumn(4).getDouble(), rows.getColumn(5).getDouble()});
  }
  double expected_cash = initial_cash;
  std::map<std::string, std::int64_t> net;
  for (const auto& t : trades) {
    const bool buy = t.side == "BUY";
    expected_cash += buy ? -(t.cost + t.fees) : t.cost - t.fees;
    net[t.symbol] += buy ? t.quantity : -t.quantity;
  }
  std::erase_if(net, [](const auto& kv) { return kv.second == 0; });
  EXPECT_NEAR(cash, expected_cash, kCent);

  std::map<std::string, std::int64_t> held;
  SQLite::Statement positions(db, "SELECT symbol, quantity FROM positions WHERE quantity != 0");
  while (positions.executeStep()) {
    held[positions.getColumn(0).getString()] = positions.getColumn(1).getInt64();
  }
  EXPECT_EQ(held, net);

  // The account file is the database's account.
  std::vector<fs::path> accounts;
  for (const auto& entry : fs::directory_iterator(dir / "user_data" / "accounts")) {
    if (entry.path().extension() == ".json" &&
        entry.path().filename().string().ends_with("-" + bot + ".json")) {
      accounts.push_back(entry.path());
    }
  }
  if (accounts.size() != 1u) {
    ADD_FAILURE() << accounts.size() << " account files";
    return trades.size();
  }
  const Json file = Json::parse(bytes_of(accounts[0]));
  EXPECT_NEAR(file["cash"].get<double>(), cash, 1e-6);
  std::map<std::string, std::int64_t> saved;
  for (const auto& [symbol, entry] : file["positions"].items()) {
    saved[symbol] = entry["qty"].get<std::int64_t>();
  }
  EXPECT_EQ(saved, held);

  // The trade log: every booked trade once, in booking order.
  const auto lines = lines_of(dir / "logs" / "streams" / bot / "trades.jsonl");
  EXPECT_EQ(lines.size(), trades.size());
  for (std::size_t i = 0; i < std::min(lines.size(), trades.size()); ++i) {
    const Json line = Json::parse(lines[i]);
    EXPECT_EQ(line["symbol"], trades[i].symbol) << i;
    EXPECT_EQ(line["side"], trades[i].side) << i;
    EXPECT_EQ(line["quantity"], trades[i].quantity) << i;
    EXPECT_EQ(line["price"].get<double>(), trades[i].price) << i;
  }
  return trades.size();
}

TEST(PaperKillRestart, KilledAgainAndAgainTheBooksStayWholeAndExact) {
  const std::string token = "tok-E2E-kill-0b7e";
  const std::string bot = "paper-sma_momentum";
  test::TempDir dir;
  test::LoopbackHttpServer backend([&](const test::HttpExchange& request) {
    if (request.method == "GET" && request.path == "/market/status") {
      return test::HttpReply{.body = market_status_body()};
    }
    if (request.method == "POST") return test::HttpReply{.body = R"({"status":"ok"})"};
    return test::HttpReply{.status = 404, .body = R"({"detail":"Not Found"})"};
  });
  // Down, then up across the moving average (a buy), down (a sell), up (a buy), down.
  const std::vector<double> prices = {100, 99, 98, 97, 96, 98, 100, 102, 100, 97,
                                      94,  96, 99, 102, 104, 101, 98, 95};
  const std::int64_t minute_ms = 60'000;
  // Each run's ticks end in the minute before it sends them: the stream provider skips
  // ticks stamped before the PSX day began, which leaves no room for a timeline of runs.
  if (!first_tick_ms(prices.size())) GTEST_SKIP() << "a run's ticks do not fit into the PSX day yet";

  int trade_kills = 0;
  int bar_kills = 0;
  for (int run = 0; run <= kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    test::LoopbackWebSocketServer market;
    auto run_env = user_env(dir.path(), market);
    run_env.insert(run_env.end(), {"STELVO_API_KEY_ID=" + token,
                                   "STELVO_BACKEND_URL=" + backend.base_url(),
                                   "KORVANE_ALLOW_FAST_CYCLE=1"});
    PaperProcess paper({"--strategy", "sma_momentum", "--symbols", "hbl", "--config",
                        R"({"ma_period": 3})", "--cycle-minutes", "1"},
                       run_env, dir.path());
    ASSERT_TRUE(paper.wait_for(
        [&] { return paper.out().find("Waiting for ticks and bar close events") != std::string::npos; },
        std::chrono::seconds(60)))
        << paper.out() << paper.err();
    if (run > 0) check_books(dir.path(), bot, run);
    if (run == kRuns) {
      paper.interrupt();
      ASSERT_EQ(paper.wait_exit(std::chrono::seconds(60)), 0) << paper.out() << paper.err();
      break;
    }
    ASSERT_TRUE(market.wait_for_connections(1));
    const std::int64_t start_ms = first_tick_ms(prices.size()).value_or(0);
    for (std::size_t m = 0; m < prices.size(); ++m) {
      market.send_text(tick_message(start_ms + static_cast<std::int64_t>(m) * minute_ms,
                                    prices[m]));
    }
    if (run % 2 == 0) {
      // The moment the n-th trade's console line is out: after its booking and trade-log
      // line, around its account save.
      const std::size_t nth = 1 + static_cast<std::size_t>(run / 2) % 3;
      ASSERT_TRUE(paper.wait_for([&] { return count_of(paper.out(), kTradeLine) >= nth; },
                                 std::chrono::seconds(60)))
          << paper.out() << paper.err();
      ++trade_kills;
    } else {
      // At a bar close, wherever the run is then.
      const std::size_t nth = 1 + static_cast<std::size_t>(run * 7) % (prices.size() - 1);
      ASSERT_TRUE(paper.wait_for([&] { return count_of(paper.out(), kBarLine) >= nth; },
                                 std::chrono::seconds(60)))
          << paper.out() << paper.err();
      ++bar_kills;
    }
    paper.kill_now();
  }
  EXPECT_GE(trade_kills + bar_kills, 20);
  EXPECT_GE(trade_kills, 10);
  // Every killed run traded; most trades survive their run's kill.
  EXPECT_GE(check_books(dir.path(), bot, kRuns + 1), static_cast<std::size_t>(trade_kills));
}

}  // namespace
}  // namespace stelvo::cli::sim_trading
