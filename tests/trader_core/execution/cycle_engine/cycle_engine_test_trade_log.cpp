// The trade log read at start-up to complete it from the portfolio: which booked trades it
// lacks a line for, worked out in bounded memory (one counter per distinct trade of the book,
// a line past 64 KiB passed over unheld), and what start-up says and appends.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine_fixture.hpp"
#include "stelvo/common/files.hpp"
#include "stelvo/trader_core/execution/cycle_engine/trade_log_index.hpp"

namespace stelvo::test::engine {
namespace {

namespace fs = std::filesystem;
namespace ps = platform::portfolio_service;
namespace tli = ce::trade_log_index;

tli::MissingTrades missing_in(const fs::path& log, const std::vector<ps::Trade>& trades) {
  auto file = common::files::open_regular(log, common::files::Access::read);
  EXPECT_TRUE(file.has_value());
  return tli::find_missing(*file, trades);
}

// A line of the log as the logger writes a trade: the fields the match reads, and others.
std::string trade_line(const DateTime& ts, const std::string& symbol, const std::string& side,
                       std::int64_t quantity, double price, const std::string& note = "") {
  Json j = Json::object();
  j["timestamp"] = ts.isoformat();
  j["symbol"] = symbol;
  j["side"] = side;
  j["quantity"] = quantity;
  j["price"] = price;
  j["commission"] = 1.0;
  if (!note.empty()) j["note"] = note;
  return common::json::dumps(j);
}

// The match as a plain search over every line, for each trade in booking order: the first
// unused line of its identity and price, else missing. Lines the reader passes over (past the
// limit) are no lines here.
struct Line {
  std::string text;
  std::int64_t micros = 0;  // the identity the line was made from; -1: no trade line
  std::string symbol, side;
  std::int64_t quantity = 0;
  double price = 0.0;
};
std::vector<bool> plain_match(const std::vector<ps::Trade>& trades, const std::vector<Line>& lines) {
  std::vector<bool> used(lines.size(), false);
  std::vector<bool> missing;
  for (const auto& t : trades) {
    bool found = false;
    for (std::size_t i = 0; i < lines.size() && !found; ++i) {
      const Line& l = lines[i];
      if (used[i] || l.micros < 0 || l.text.size() > tli::kMaxTradeLineBytes) continue;
      if (l.micros == t.ts.instant().time_since_epoch().count() && l.symbol == t.symbol &&
          l.side == t.side && l.quantity == t.quantity &&
          std::abs(l.price - t.price) <= 1e-9 * std::max(1.0, std::abs(t.price))) {
        used[i] = found = true;
      }
    }
    missing.push_back(!found);
  }
  return missing;
}

// Generated books and logs: trades drawn from a small pool so that identities and prices
// repeat; each trade written zero, one or two times, with its time in UTC, in the exchange's
// zone or without an offset, and its price exact or off by float noise; lines of trades the
// book does not hold (another price, symbol or time); lines that are no trade line (not JSON,
// not an object, a field missing or of the wrong type, a time that does not read); trade
// lines longer than 64 KiB; all in a shuffled order, with or without a last line feed.
TEST(TradeLogIndex, EachTradeTakesOneLineOfItsIdentityAsAPlainSearchFindsIt) {
  TempDir dir;
  std::mt19937_64 rng(20250106);
  const auto pick = [&rng](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const DateTime t0 = DateTime::aware(Zone::utc(), 2025, 1, 6, 5, 0);
  const std::string symbols[] = {"HBL", "OGDC"};
  const std::string sides[] = {"BUY", "SELL"};
  const std::int64_t quantities[] = {10, 20};
  const double prices[] = {100.0, 100.5, 101.25};
  std::size_t missing_seen = 0;
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    std::vector<ps::Trade> trades(1 + pick(25));
    for (auto& t : trades) {
      t.ts = t0 + std::chrono::minutes(pick(3));
      t.symbol = symbols[pick(2)];
      t.side = sides[pick(2)];
      t.quantity = quantities[pick(2)];
      t.price = prices[pick(3)];
    }
    std::vector<Line> lines;
    const auto written = [&](const DateTime& ts, const std::string& symbol,
                             const std::string& side, std::int64_t qty, double price,
                             bool too_long) {
      DateTime shown = ts;
      switch (pick(3)) {
        case 0: break;
        case 1: shown = ts.astimezone(Zone::named("Asia/Karachi")); break;
        default: shown = ts.replace_zone(std::nullopt); break;  // UTC without an offset
      }
      const double noisy = pick(2) == 0 ? price : price * (1.0 + 1e-13);
      lines.push_back({trade_line(shown, symbol, side, qty, noisy,
                                  too_long ? std::string(tli::kMaxTradeLineBytes, 'n') : ""),
                       ts.instant().time_since_epoch().count(), symbol, side, qty, noisy});
    };
    for (const auto& t : trades) {
      const std::size_t copies[] = {0, 1, 1, 1, 2};
      for (std::size_t c = copies[pick(5)]; c > 0; --c) {
        written(t.ts, t.symbol, t.side, t.quantity, t.price, pick(12) == 0);
      }
    }
    for (std::size_t k = pick(8); k > 0; --k) {
      switch (pick(4)) {
        case 0: written(t0, "HBL", "BUY", 10, 99.0, false); break;   // a price not booked
        case 1: written(t0, "LUCK", "BUY", 10, 100.0, false); break;  // a symbol not held
        case 2: written(t0 + std::chrono::hours(1), "HBL", "BUY", 10, 100.0, false); break;
        default: written(t0, "OGDC", "SELL", 30, 100.0, false); break;
      }
    }
    const char* junk[] = {"not json at all",
                          "[1, 2, 3]",
                          "{}",
                          R"({"timestamp": 5, "symbol": "HBL", "side": "BUY", "quantity": 10, "price": 100.0})",
                          R"({"timestamp": "yesterday", "symbol": "HBL", "side": "BUY", "quantity": 10, "price": 100.0})",
                          R"({"timestamp": "2025-01-06T05:00:00Z", "symbol": "HBL", "side": "BUY", "quantity": "10", "price": 100.0})",
                          R"({"timestamp": "2025-01-06T05:00:00Z", "symbol": "HBL", "side": "BUY", "price": 100.0})",
                          ""};
    for (std::size_t k = pick(5); k > 0; --k) lines.push_back({junk[pick(std::size(junk))], -1});
    std::shuffle(lines.begin(), lines.end(), rng);
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      text += lines[i].text;
      if (i + 1 < lines.size() || pick(2) == 0) text += '\n';
    }
    const fs::path log = dir.path() / "trades.jsonl";
    write_file(log, text);
    const auto found = missing_in(log, trades);
    const auto want = plain_match(trades, lines);
    EXPECT_EQ(found.missing, want);
    EXPECT_EQ(found.count, static_cast<std::size_t>(std::count(want.begin(), want.end(), true)));
    missing_seen += found.count;
    std::int64_t long_lines = 0;
    for (const auto& l : lines) long_lines += l.text.size() > tli::kMaxTradeLineBytes ? 1 : 0;
    EXPECT_EQ(found.scan.too_long, long_lines);
  }
  EXPECT_GT(missing_seen, 0u) << "the generator made gaps";
}

// A trade log grown to gigabytes of one line (a sparse file: zeros without a line feed) is
// read through at start-up: the lines around it count, the long line is passed over unheld
// and said in one line, and the trade without a line is appended after it. Before, the line
// was held whole (gigabytes) and nothing was said.
TEST_F(EngineTest, AStartUpReadsATradeLogOfGigabytesAndSaysWhatItPassedOver) {
  const fs::path log = dir.path() / "logs/streams/default/trades.jsonl";
  const auto at = [](int minute) { return DateTime::aware(Zone::utc(), 2025, 1, 3, 5, minute); };
  {
    auto e = make(options());
    for (int minute : {0, 1, 2}) {
      e->portfolio->record_trade({.ts = at(minute),
                                  .symbol = "HBL",
                                  .side = "BUY",
                                  .quantity = 10 + minute,
                                  .price = 100.0,
                                  .fees = 1.0});
    }
  }
  // The first and the last trade have their lines, around the hole; the second has none.
  write_file(log, trade_line(at(0), "HBL", "BUY", 10, 100.0) + "\n");
  constexpr off_t kHole = off_t{2} << 30;
  {
    const int fd = ::open(log.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const off_t end = static_cast<off_t>(fs::file_size(log)) + kHole;
    ASSERT_EQ(::ftruncate(fd, end), 0) << std::strerror(errno);
    const std::string tail = "\n" + trade_line(at(2), "HBL", "BUY", 12, 100.0) + "\n";
    ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), end), static_cast<ssize_t>(tail.size()));
    ::close(fd);
  }
  const auto size_before = fs::file_size(log);
  {
    auto e = make(options());
  }
  EXPECT_TRUE(console.contains(fmt::format(
      "[WARN] Passed over 1 line(s) of the trade log {} longer than 64 KiB (the first is line "
      "2): no trade line is that long\n",
      log.string())))
      << console.text();
  EXPECT_TRUE(console.contains("📝 Appended 1 booked trade(s) missing from " + log.string()))
      << console.text();
  // The appended line is the second trade's, after everything that was there.
  std::ifstream in(log, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(size_before));
  std::string appended;
  std::getline(in, appended);
  const Json line = common::json::loads(appended);
  EXPECT_EQ(line["quantity"].get<std::int64_t>(), 11);
  EXPECT_EQ(line["price"].get<double>(), 100.0);
}

}  // namespace
}  // namespace stelvo::test::engine
