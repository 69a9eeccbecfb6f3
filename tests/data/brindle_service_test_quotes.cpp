#include "brindle_test_fixture.hpp"

namespace stelvo::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

class Quotes : public BrindleTest {
 protected:
  static std::vector<std::string> keys(const Json& record) {
    std::vector<std::string> out;
    for (auto it = record.begin(); it != record.end(); ++it) out.push_back(it.key());
    return out;
  }
  static bool is_symbol_not_found(const std::exception& e) {
    return dynamic_cast<const errors::SymbolNotFoundError*>(&e) != nullptr;
  }
};

TEST_F(Quotes, OddLotSymbolComesFromItsTick) {
  Json q = service().get_price("p01");
  EXPECT_EQ(rest_.count("/ticks/BNB/P01"), 1u);
  EXPECT_THAT(keys(q), ElementsAre("symbol", "price", "change", "change_percent", "volume", "high",
                                   "low", "bid", "ask", "market_state", "st", "timestamp",
                                   "last_updated"));
  EXPECT_EQ(q["symbol"], "P01");
  EXPECT_EQ(q["price"], 100.0);
  EXPECT_DOUBLE_EQ(q["change_percent"].get<double>(), 2.5);
  EXPECT_EQ(q["bid"], 99.95) << "a bid of 0 is replaced by the synthetic pair";
  EXPECT_EQ(q["ask"], 100.05);
  EXPECT_EQ(q["market_state"], "OPN");
  EXPECT_EQ(q["timestamp"], 1700000000);
  EXPECT_EQ(q["last_updated"], "2023-11-14T22:13:20+00:00");
  EXPECT_TRUE(cache_->get("price::p01"));
}

TEST_F(Quotes, TickSpreadRule) {
  struct Case {
    Json tick;
    double bid, ask;
  } cases[] = {
      {{{"price", 100.0}, {"bid", 0}, {"ask", 100.2}}, 99.95, 100.05},
      {{{"price", 100.0}, {"bid", 99.9}, {"ask", 100.1}}, 99.9, 100.1},
      {{{"price", 100.0}, {"bid", 99.9}, {"ask", -1}}, 99.95, 100.05},
      {{{"price", 0}}, 0.0, 0.0},
      {{{"price", "250.5"}, {"bid", "250.4"}, {"ask", "250.6"}}, 250.4, 250.6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tick.dump());
    Json tick = c.tick;
    tick["symbol"] = "P9";
    rest_.set_data("/ticks/BNB/P9", tick);
    Json q = service().get_price("P9", false);
    EXPECT_EQ(q["bid"], c.bid);
    EXPECT_EQ(q["ask"], c.ask);
    EXPECT_EQ(q["price"], tick["price"]) << "the price is passed on as received";
    EXPECT_EQ(q["change_percent"], 0.0);
  }
}

TEST_F(Quotes, OrdinarySymbolIsSynthesisedFromFundamentalsAndTheLatestDailyBar) {
  Json q = service().get_price("ogdc");
  EXPECT_EQ(rest_.count("/fundamentals/OGDC"), 1u);
  EXPECT_EQ(last_query("/klines/OGDC/1d"), "limit=1");
  EXPECT_EQ(q.dump(),
            R"({"symbol":"OGDC","price":101.25,"change":1.25,"change_percent":1.23,"volume":1234,)"
            R"("high":102.0,"low":99.5,"bid":101.2,"ask":101.3,"market_state":"UNKNOWN","st":"UNKNOWN",)"
            R"("timestamp":1700000000.0,"last_updated":"2023-11-14T22:13:20+00:00"})");
  EXPECT_EQ(time_->sleeps().size(), 1u) << "the two requests start 0.6 s apart";
}

TEST_F(Quotes, SynthesisFallsBackSourceBySource) {
  // Fundamentals fail: the bar's close is the price.
  rest_.fail("/fundamentals/OGDC", RestFault{.status = 404});
  Json q = service().get_price("OGDC", false);
  EXPECT_EQ(q["price"], 101.0);
  EXPECT_EQ(q["change"], 0.0);
  EXPECT_EQ(q["change_percent"], 0.0);
  EXPECT_EQ(q["high"], 102.0);
  EXPECT_EQ(q["timestamp"], 1700000000.0);
  EXPECT_THAT(logged("warning"),
              ::testing::Contains("Fallback synthesis fetch failed for /fundamentals/OGDC: Data not found: /fundamentals/OGDC"));

  // No bar: volume 0, high and low are the price, the time is now.
  rest_.reset();
  rest_.set_data("/klines/OGDC/1d", Json::array());
  clock_->set(dt::Instant(std::chrono::seconds(kNow)) + std::chrono::milliseconds(250));
  q = service().get_price("OGDC", false);
  EXPECT_EQ(q["volume"], 0);
  EXPECT_EQ(q["high"], 101.25);
  EXPECT_EQ(q["low"], 101.25);
  EXPECT_EQ(q["timestamp"], 1700000000.25);
  EXPECT_EQ(q["last_updated"], "2023-11-14T22:13:20.250000+00:00");

  // A bar time with milliseconds keeps them; a bar time in seconds is read as seconds.
  rest_.set_data("/klines/OGDC/1d", Json::parse(R"([{"timestamp": 1700000000123, "close": 1}])"));
  EXPECT_EQ(service().get_price("OGDC", false)["last_updated"], "2023-11-14T22:13:20.123000+00:00");
  rest_.set_data("/klines/OGDC/1d", Json::parse(R"([{"timestamp": 1700000000, "close": 1}])"));
  EXPECT_EQ(service().get_price("OGDC", false)["timestamp"], 1700000000.0);
}

TEST_F(Quotes, NoDataOrNoPriceIsAnUnknownSymbol) {
  struct Case {
    const char* name;
    Json fundamentals, klines;  // null: the request fails with 404
    std::string message;
  } cases[] = {
      {"both fail", nullptr, nullptr, "Symbol zzz not found (synthesis failed)"},
      {"both empty", Json::object(), Json::array(), "Symbol zzz not found (synthesis failed)"},
      {"no price anywhere", Json{{"change", 1.0}}, Json::array(),
       "Symbol zzz has no price: neither its fundamentals nor its latest daily bar give one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rest_.reset();
    if (!c.fundamentals.is_null()) rest_.set_data("/fundamentals/ZZZ", c.fundamentals);
    if (!c.klines.is_null()) rest_.set_data("/klines/ZZZ/1d", c.klines);
    try {
      service().get_price("zzz", false);
      ADD_FAILURE() << "no error";
    } catch (const errors::DataProviderError& e) {
      EXPECT_TRUE(is_symbol_not_found(e));
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    clear_log();
    try {
      service().get_price("zzz");
      ADD_FAILURE() << "no error";
    } catch (const errors::DataProviderError& e) {
      EXPECT_FALSE(is_symbol_not_found(e)) << "the cached road reports a provider error";
      EXPECT_EQ(std::string(e.what()), "Brindle API call failed: " + c.message);
      try {
        std::rethrow_if_nested(e);
        ADD_FAILURE() << "no cause attached";
      } catch (const errors::SymbolNotFoundError& cause) {
        EXPECT_EQ(std::string(cause.what()), c.message);
      }
    }
    EXPECT_THAT(logged("error"), ElementsAre("Error calling fetch_price: " + c.message));
    EXPECT_FALSE(cache_->get("price::zzz"));
  }
  EXPECT_EQ(error_text<errors::DataProviderError>([&] { service().get_price("p77", false); }),
            "Data not found: /ticks/BNB/P77")
      << "request errors of the tick path pass unchanged";
}

TEST_F(Quotes, MemoryCacheServesOneSecondThenTheResponseCache) {
  auto& s = service();
  Json first = s.get_price("ogdc");
  const std::size_t fetched = rest_.request_count();
  time_->advance(0.5);
  cache_->invalidate();  // a read of the response cache would now miss and fetch
  EXPECT_EQ(s.get_price("OGDC"), first) << "lower and upper case share one memory entry";
  EXPECT_EQ(rest_.request_count(), fetched);

  s.get_price("OGDC");  // fills the response cache again (memory still fresh: no)
  time_->advance(0.5);  // exactly 1.0 s after the store
  cache_->set("price::ogdc", Json{{"price", 1.0}}, 30);
  EXPECT_EQ(s.get_price("ogdc")["price"], 1.0) << "at 1.0 s the response cache answers";
  EXPECT_EQ(rest_.request_count(), fetched);

  Json fresh = s.get_price("ogdc", false);
  EXPECT_EQ(fresh["price"], 101.25) << "use_cache false fetches past a fresh memory entry";
  EXPECT_GT(rest_.request_count(), fetched);
  const std::size_t after = rest_.request_count();
  EXPECT_EQ(s.get_price("ogdc")["price"], 101.25) << "and replaces it";
  EXPECT_EQ(rest_.request_count(), after);
}

TEST_F(Quotes, ResponseCacheEntryLivesForThePriceLifetime) {
  auto o = options();
  o.lifetimes = bs::CacheLifetimes{.price = 5};
  auto s = make(o);
  s->get_price("P01");
  time_->advance(2);
  clock_->set(dt::Instant(std::chrono::seconds(kNow + 4)));
  s->get_price("P01");
  EXPECT_EQ(rest_.count("/ticks/BNB/P01"), 1u);
  time_->advance(2);
  clock_->set(dt::Instant(std::chrono::seconds(kNow + 5)));
  s->get_price("P01");
  EXPECT_EQ(rest_.count("/ticks/BNB/P01"), 2u);

  o.lifetimes = bs::CacheLifetimes{.price = 0};
  auto zero = make(o);
  cache_->invalidate();
  zero->get_price("P01");
  time_->advance(2);
  zero->get_price("P01");
  EXPECT_EQ(rest_.count("/ticks/BNB/P01"), 4u) << "a zero lifetime misses every time";
  EXPECT_TRUE(cache_->get("price::p01")) << "and still writes";
}

TEST_F(Quotes, SymbolsThatCouldLeaveTheirPathSegmentAreRefused) {
  for (const char* bad : {" OGDC", "../stats/REG", "OGDC/1d", "OG DC", "", "OGDC?x=1", "%2e%2e"}) {
    SCOPED_TRACE(bad);
    auto text = error_text<std::invalid_argument>([&] { service().get_price(bad, false); });
    EXPECT_THAT(text, HasSubstr(std::string("Symbol '") + bad));
    auto cached = error_text<errors::DataProviderError>([&] { service().get_company_snapshot(bad); });
    EXPECT_THAT(cached, StartsWith("Brindle API call failed: Symbol '"));
  }
  EXPECT_EQ(rest_.request_count(), 0u);
  // Letters, digits, ".", "-" and "&" pass.
  rest_.set_data("/ticks/BNB/P1.A-B&C", Json{{"symbol", "x"}, {"price", 1.0}});
  EXPECT_EQ(service().get_price("p1.a-b&c", false)["symbol"], "x");
}

TEST_F(Quotes, UnreadableOrUnwritableCacheIsBypassed) {
  // A row that is not JSON: the read fails, the fetch goes on.
  cache_->set("price::p01", 1, 60);
  {
    SQLite::Database db((dir_ / "cache.db").string(), SQLite::OPEN_READWRITE);
    db.exec("UPDATE cache_entries SET value = '{broken'");
  }
  EXPECT_EQ(service().get_price("P01")["price"], 100.0);
  ASSERT_EQ(logged("warning").size(), 1u);
  EXPECT_THAT(logged("warning")[0], StartsWith("Response cache unreadable for price::p01"));

  // A cache file that cannot be opened at all: read and write are bypassed.
  auto broken = std::make_shared<bs::ResponseCache>(dir_ / "gone" / "cache.db", clock_);
  std::filesystem::remove_all(dir_ / "gone");
  auto o = options();
  o.cache = broken;
  clear_log();
  EXPECT_EQ(make(o)->get_company_snapshot("OGDC")["current"], 101.25);
  EXPECT_EQ(logged("warning").size(), 2u);
}

TEST_F(Quotes, LatestPricesKeepPositivePricesUnderUpperCaseSymbols) {
  rest_.set_data("/ticks/BNB/P2", Json{{"symbol", "P2"}, {"price", 0}});
  rest_.set_data("/ticks/BNB/P3", Json{{"symbol", "P3"}, {"price", nullptr}});
  rest_.set_data("/ticks/BNB/P4", Json{{"symbol", "P4"}, {"price", "42.5"}});
  clear_log();
  auto prices = service().get_latest_prices({"p01", "nosuch", "P2", "P3", "p4"});
  EXPECT_EQ(prices, (bs::ds::PriceMap{{"P01", 100.0}, {"P4", 42.5}}));
  EXPECT_THAT(logged("warning"), ::testing::Each(::testing::Not(HasSubstr("P2"))));

  const std::size_t before = rest_.request_count();
  EXPECT_TRUE(service().get_latest_prices({}).empty());
  EXPECT_EQ(rest_.request_count(), before) << "no symbols, no request";
  service().get_latest_prices({"P01"}, false);
  EXPECT_EQ(rest_.request_count(), before + 1) << "use_cache false reaches every quote";
}

TEST_F(Quotes, MarketWatchRowsComeFromQuotes) {
  Json rows = service().get_market_watch_bulk({"p01", "nosuch"});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows["P01"].dump(),
            R"({"symbol":"P01","current_price":100.0,"current":100.0,"change":0.5,"change_percent":2.5,"volume":1000,"bid":99.95,"ask":100.05})");
  EXPECT_EQ(service().get_market_watch("OGDC"), service().get_company_snapshot("OGDC"));
}

}  // namespace
}  // namespace stelvo::test

namespace stelvo::test {
namespace {

TEST_F(Quotes, ManyThreadsShareOneServiceAndItsConnections) {
  auto& s = service();
  const std::vector<std::string> symbols = {"P01", "OGDC", "HUBC"};
  std::vector<std::thread> threads;
  std::vector<std::string> wrong;
  std::mutex m;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        const std::string& sym = symbols[(t + i) % symbols.size()];
        Json q = s.get_price(sym);
        if (q["symbol"] != sym) {
          std::lock_guard lock(m);
          wrong.push_back(sym + " gave " + q.dump());
        }
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_THAT(wrong, IsEmpty());
  // Misses may overlap (no joining of concurrent fetches), but every request start after
  // the first waited its turn.
  const std::size_t requests = rest_.request_count();
  EXPECT_GE(requests, 5u);
  EXPECT_EQ(time_->sleeps().size(), requests - 1);
}

}  // namespace
}  // namespace stelvo::test
