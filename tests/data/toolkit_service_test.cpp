/*
 * Checks ToolkitService against a scripted toolkit library, a cache file in a temporary folder
 * driven by a fixed clock, and a loopback REST server. A test typically puts an answer or a
 * failure into the script, calls a getter, then compares the returned JSON, the entry left in the
 * cache, the calls the toolkit received and the log lines. The fixture owns the clock and the
 * cache, so services built within one test see each other's entries, and advancing the clock ages
 * them. Entries must be invalidated before a changed answer for the same key can show. The
 * synthesis fixture adds a failing market watch, which sends symbol lookups to the REST server.
 */
#include "stelvo/data/toolkit_service.hpp"

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "stelvo/common/http.hpp"
#include "stelvo/platform/errors.hpp"
#include "stelvo/platform/settings.hpp"
#include "support/log_capture.hpp"
#include "support/rest_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/toolkit_fixture.hpp"

namespace ts = stelvo::data::toolkit_service;
namespace tk = stelvo::platform::toolkit_library;
namespace dt = stelvo::common::datetime;
namespace ds = stelvo::platform::data_service;
using stelvo::data::cache::response_cache::ResponseCache;
using stelvo::platform::errors::DataProviderError;
using stelvo::test::FixtureToolkitScript;
using stelvo::test::LogCapture;
using stelvo::test::LoopbackRestFixture;
using stelvo::test::ScopedEnv;
using stelvo::test::TempDir;
using testing::ElementsAre;
using testing::HasSubstr;
using ts::Json;
using namespace std::chrono_literals;

namespace {

constexpr const char* kLogger = "stelvo.data.toolkit_service";
// 2024-01-01T00:00:00Z. The fixed clock starts here, so expiry times come out as exact numbers of
// seconds.
const dt::Instant kStart = dt::Instant(1704067200s);

// Rows pair with `index` by position and cells pair with `columns` by position. A null
// `index_name` means the row labels have no name, and the getters differ in what they do with such
// labels.
tk::ToolkitTable table(Json index_name, std::vector<Json> index, std::vector<std::string> columns,
                       std::vector<std::vector<Json>> rows) {
  tk::ToolkitTable t;
  t.index_name = std::move(index_name);
  t.index = std::move(index);
  t.columns = std::move(columns);
  t.rows = std::move(rows);
  return t;
}

// The same table written the way the market watch comes: three rows, unnamed labels.
tk::ToolkitTable market_watch_table() {
  // OGDC appears twice on purpose, in different case and with different prices. That exposes both
  // case-blind matching and which duplicate wins: 95.5 is the first row, 96.0 the last.
  return table(nullptr, {0, 1, 2}, {"symbol", "current", "volume"},
               {{"OGDC", 95.5, 1000}, {"HBL", 120.0, 500}, {"ogdc", 96.0, 10}});
}

// Gives just the leading part of the message. It stops after "installed: ", where further detail
// may follow, so the tests compare it as a prefix or substring and not for equality.
std::string missing(const std::string& what) {
  return "stelvo_toolkit library is not available. Cannot fetch " + what +
         ". Please ensure stelvo_toolkit is installed: ";
}

// Shared base for tests that need a service. It keeps the collaborators, not the service itself,
// so a test can choose whether a toolkit is present and can capture the log before or after
// construction.
class ToolkitServiceTest : public ::testing::Test {
 protected:
  // Starts from an empty script and no REST base URL, so neither an earlier test nor the
  // environment of the run decides the outcome.
  void SetUp() override {
    script_.reset();
    env_.unset("BRINDLE_BASE_URL");
  }

  // Builds a new service over the same cache, so entries written through one instance are visible
  // to the next. With `available` false it hands over a null toolkit, which is the missing-library
  // state.
  std::unique_ptr<ts::ToolkitService> service(bool available = true) {
    return std::make_unique<ts::ToolkitService>(ts::ToolkitServiceOptions{
        .cache = cache_,
        .toolkit = available ? toolkit_ : std::shared_ptr<tk::ToolkitLibrary>(),
        .lifetimes = ts::CacheLifetimes{}});
  }
  // The live value stored under `key` (without the service prefix), or nullopt.
  std::optional<Json> stored(const std::string& key) {
    auto hit = cache_->get(std::string(ts::kCacheKeyPrefix) + key);
    if (!hit) return std::nullopt;
    return hit->value;
  }
  // Counts from kStart, not from the clock's present time. The result therefore equals the
  // lifetime only for entries written before the clock is advanced: a 30 s entry written after
  // advance(31s) would read 61. It gives -1 when there is no live entry.
  std::int64_t ttl_of(const std::string& key) {
    auto hit = cache_->get(std::string(ts::kCacheKeyPrefix) + key);
    return hit ? std::chrono::duration_cast<std::chrono::seconds>(hit->expires_at - kStart).count()
               : -1;
  }

  ScopedEnv env_;
  TempDir dir_;
  // Declared before cache_, as is dir_, because members are initialised in declaration order and
  // the cache's initialiser uses both.
  std::shared_ptr<dt::FixedClock> clock_ = std::make_shared<dt::FixedClock>(kStart);
  std::shared_ptr<ResponseCache> cache_ = std::make_shared<ResponseCache>(dir_ / "c.db", clock_);
  std::shared_ptr<tk::ToolkitLibrary> toolkit_ = tk::load_toolkit_library(STELVO_TOOLKIT_FIXTURE);
  // A reference looked up by library path, not an object the fixture creates. What a test writes
  // here is what the library loaded from that path answers with, hence the reset in SetUp.
  FixtureToolkitScript& script_ = stelvo::test::fixture_script(STELVO_TOOLKIT_FIXTURE);
};

// ---- loading and construction -------------------------------------------------------

TEST(ToolkitLibrary, LoaderRefusesRelativeMissingAndForeignLibraries) {
  // A relative path is an argument error (invalid_argument), kept apart from the runtime_error
  // raised for an absolute path that cannot be loaded as a toolkit.
  EXPECT_THROW(tk::load_toolkit_library("libtoolkit.so"), std::invalid_argument);
  try {
    tk::load_toolkit_library("/nonexistent/libstelvo_toolkit.so");
    FAIL() << "loaded a missing file";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("/nonexistent/libstelvo_toolkit.so"));
  }
  // A real shared library that is no toolkit (the C library itself).
  EXPECT_THROW(tk::load_toolkit_library("/lib/x86_64-linux-gnu/libm.so.6"), std::runtime_error);
}

TEST(ToolkitLibrary, ConfiguredPathIgnoresABlankVariable) {
  ScopedEnv env("STELVO_TOOLKIT_LIBRARY", "  ");
  // Null settings for this scope, so the result depends on the variable alone: two blanks give no
  // path, a real path comes back unchanged.
  stelvo::platform::settings::ScopedSettings none(nullptr);
  EXPECT_FALSE(tk::configured_toolkit_path());
  env.set("STELVO_TOOLKIT_LIBRARY", "/opt/toolkit/libstelvo_toolkit.so");
  EXPECT_EQ(tk::configured_toolkit_path(), "/opt/toolkit/libstelvo_toolkit.so");
}

TEST_F(ToolkitServiceTest, ConstructionWarnsAndLogsTheMissingLibraryButSucceeds) {
  // Capture starts before construction because the constructor itself writes the lines under test.
  // The other tests mostly start it afterwards to leave the delay warning out.
  LogCapture log(kLogger);
  auto s = service(false);
  EXPECT_EQ(s->cache(), cache_);
  // ASSERT, not EXPECT, since the lines below index into the list and would read past its end if
  // it were shorter.
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_THAT(log.lines()[0], HasSubstr("warning ToolkitService has 15-minute data delay. For "
                                        "live/paper trading, use BrindleService instead: "));
  EXPECT_EQ(log.lines()[1], "error Stelvo library not available. Service will fail.");
  log.clear();
  auto with_toolkit = service(true);
  EXPECT_EQ(log.lines().size(), 1u) << "only the deprecation warning";
}

TEST_F(ToolkitServiceTest, DefaultCacheOpensTheConfiguredFile) {
  ScopedEnv env("KORVANE_CACHE_DB", (dir_ / "default.db").string());
  // No cache in the options, so the service has to open one itself, at the path held in
  // KORVANE_CACHE_DB.
  ts::ToolkitService s(ts::ToolkitServiceOptions{.toolkit = toolkit_});
  EXPECT_EQ(s.cache()->db_path(), dir_ / "default.db");
}

// ---- every getter on the not-available road -------------------------------------------

TEST_F(ToolkitServiceTest, EveryToolkitGetterFailsWithTheMissingLibraryText) {
  auto s = service(false);
  struct Case {
    // The operation name expected in the log, which is that of the underlying fetch and not of the
    // getter. get_index_overview reports fetch_indices because it goes through get_indices, and
    // the three market watch getters all report fetch_mw.
    const char* fetcher;
    std::string message;
    std::function<void()> call;
  };
  const std::vector<Case> cases = {
      {"fetch_indices", missing("indices"), [&] { s->get_indices(); }},
      {"fetch_indices", missing("indices"), [&] { s->get_index_overview("KSE100"); }},
      {"fetch_summary", missing("market summary"), [&] { s->get_live_summary(); }},
      {"fetch_snapshot", missing("snapshot for OGDC"), [&] { s->get_company_snapshot("OGDC"); }},
      {"fetch_prices", missing("prices"), [&] { s->get_all_prices(); }},
      {"fetch_funds", missing("fundamentals for OGDC"),
       [&] { s->get_company_fundamentals("OGDC"); }},
      {"fetch_business_desc", missing("business description for OGDC"),
       [&] { s->get_business_description("OGDC"); }},
      {"fetch_syms", missing("symbols"), [&] { s->get_symbols(); }},
      {"fetch_mw", missing("market watch"), [&] { s->get_market_watch("OGDC"); }},
      {"fetch_mw", missing("market watch"), [&] { s->get_market_watch_quote("OGDC"); }},
      {"fetch_mw", missing("market watch"), [&] { s->get_market_watch_bulk({"OGDC"}); }},
      {"fetch_intraday", missing("intraday data"), [&] { s->get_intraday("OGDC"); }},
      {"fetch_hist", missing("historical data"), [&] { s->get_historical("OGDC"); }},
  };
  // A reachable REST server is configured although no request is expected. Without it, the zero
  // count at the end could not tell "not attempted" from "nowhere to send".
  LoopbackRestFixture rest(std::nullopt);
  env_.set("BRINDLE_BASE_URL", rest.base_url());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fetcher);
    // A fresh capture per case, so ElementsAre can demand exactly one line for that call.
    LogCapture log(kLogger);
    try {
      c.call();
      // FAIL returns from the test body and is not caught by the handler below, so the first
      // getter that does not throw ends the loop. ADD_FAILURE further down lets the remaining
      // cases run.
      FAIL() << "no error";
    } catch (const DataProviderError& e) {
      EXPECT_THAT(e.what(), testing::StartsWith("Library call failed: " + c.message));
      EXPECT_THAT(log.lines(), ElementsAre(HasSubstr(std::string("error Error calling ") +
                                                     c.fetcher + ": " + c.message)));
      // The cause rides along.
      try {
        // Throws the nested exception if there is one and otherwise simply returns, in which case
        // control reaches the ADD_FAILURE. The outer text is "Library call failed: " followed by
        // the text of this cause.
        std::rethrow_if_nested(e);
        ADD_FAILURE() << "no nested cause";
      } catch (const DataProviderError& cause) {
        EXPECT_THAT(cause.what(), testing::StartsWith(c.message));
      }
    }
  }
  EXPECT_EQ(rest.request_count(), 0u) << "no synthesis without a toolkit";
  // The metadata needs no toolkit.
  EXPECT_EQ(s->get_metadata("OGDC"), (Json{{"symbol", "OGDC"}}));
}

TEST_F(ToolkitServiceTest, LiveEntriesAreServedWithoutTheToolkit) {
  // Written straight into the cache under the full key. A live entry must be returned before the
  // toolkit is needed, so a null toolkit neither throws nor logs here.
  cache_->set("toolkit::snapshot::ogdc", Json{{"current", 95.5}}, 60);
  auto s = service(false);
  LogCapture log(kLogger);
  EXPECT_EQ(s->get_company_snapshot("OGDC"), (Json{{"current", 95.5}}));
  EXPECT_TRUE(log.lines().empty());
}

// ---- the cache wrapper ------------------------------------------------------------------

TEST_F(ToolkitServiceTest, CacheWrapperStoresPresentResultsOnlyAndNeverServesExpiredOnFailure) {
  // The wrapper is called directly with counting lambdas, so `calls` shows whether an answer came
  // from the cache or from the fetch.
  auto s = service();
  int calls = 0;
  auto empty_list = [&] { ++calls; return Json::array(); };
  EXPECT_EQ(s->_get_cached_or_call("k1", 30, "fetch_x", empty_list), Json::array());
  EXPECT_EQ(s->_get_cached_or_call("k1", 30, "fetch_x", empty_list), Json::array());
  EXPECT_EQ(calls, 1) << "an empty list is a present result";
  EXPECT_EQ(ttl_of("k1"), 30);

  // A JSON null stands for "no result". Both k2 calls reach the fetch, which takes the counter
  // from 1 to 3.
  auto absent = [&] { ++calls; return Json(nullptr); };
  s->_get_cached_or_call("k2", 30, "fetch_x", absent);
  s->_get_cached_or_call("k2", 30, "fetch_x", absent);
  EXPECT_EQ(calls, 3) << "an absent result is not stored";
  EXPECT_FALSE(stored("k2"));

  // Expired entry plus a failing fetch: an error, not the stale value.
  clock_->advance(31s);
  LogCapture log(kLogger);
  // The return type is spelled out because a lambda that only throws would be deduced as returning
  // void, which cannot serve as a JSON result.
  auto failing = [&]() -> Json { throw std::runtime_error("boom"); };
  try {
    s->_get_cached_or_call("k1", 30, "fetch_x", failing);
    FAIL();
  } catch (const DataProviderError& e) {
    EXPECT_STREQ(e.what(), "Library call failed: boom");
  }
  EXPECT_THAT(log.lines(), ElementsAre("error Error calling fetch_x: boom"));
  // use_cache false skips the read but stores the fresh answer.
  cache_->set("toolkit::k3", Json("old"), 60);
  EXPECT_EQ(s->_get_cached_or_call("k3", 60, "f", [] { return Json("new"); }, false), "new");
  EXPECT_EQ(stored("k3"), Json("new"));
}

TEST_F(ToolkitServiceTest, KeysCarryTheServiceNameSoForeignEntriesAreNotServed) {
  // Another service sharing the file wrote the bare key.
  cache_->set("indices", Json("foreign"), 600);
  script_.answers["get_indices"] = Json::array({Json{{"symbol", "KSE100"}}});
  auto s = service();
  EXPECT_EQ(s->get_indices(), Json::array({Json{{"symbol", "KSE100"}}}));
  EXPECT_EQ(cache_->get("indices")->value, "foreign") << "the other service's entry is untouched";
  EXPECT_TRUE(stored("indices"));
}

TEST_F(ToolkitServiceTest, UndecodableRowIsAMissAndIsOverwritten) {
  // Still live for 600 s, so the refetch below can only come from the value being undecodable, not
  // from expiry.
  cache_->set("toolkit::symbols", Json::array(), 600);
  {
    // A second connection edits the row behind the cache's back. The block closes it before the
    // service reads and rewrites the same row.
    SQLite::Database db((dir_ / "c.db").string(), SQLite::OPEN_READWRITE);
    db.exec("UPDATE cache_entries SET value = '{not json' WHERE cache_key = 'toolkit::symbols'");
  }
  script_.answers["get_symbols"] = Json::array({"OGDC"});
  auto s = service();
  EXPECT_EQ(s->get_symbols(), Json::array({Json{{"symbol", "OGDC"}}}));
  EXPECT_EQ(stored("symbols"), Json::array({Json{{"symbol", "OGDC"}}}));
}

TEST_F(ToolkitServiceTest, UnusableCacheFileIsLoggedAndBypassed) {
  // The cache object is created while its path is still usable, and the path is broken afterwards.
  // The failure then shows up on read and on write, and the getter must log one warning for each
  // and still return the toolkit's answer.
  auto broken = std::make_shared<ResponseCache>(dir_ / "broken.db", clock_);
  std::filesystem::remove(dir_ / "broken.db");
  std::filesystem::create_directory(dir_ / "broken.db");  // a folder where the file was
  ts::ToolkitService s(ts::ToolkitServiceOptions{
      .cache = broken, .toolkit = toolkit_, .lifetimes = ts::CacheLifetimes{}});
  script_.answers["get_symbols"] = Json::array({"OGDC"});
  LogCapture log(kLogger);
  EXPECT_EQ(s.get_symbols(), Json::array({Json{{"symbol", "OGDC"}}}));
  EXPECT_THAT(log.lines(), ElementsAre(HasSubstr("warning Response cache unreadable"),
                                       HasSubstr("warning Response cache not written")));
}

TEST(ToolkitCacheKey, KindIsKeptPartsAreLowerCasedAbsentPartsReadNone) {
  EXPECT_EQ(ts::_build_cache_key("indices"), "indices");
  EXPECT_EQ(ts::_build_cache_key("market_watch", {"OGDC"}), "market_watch::ogdc");
  EXPECT_EQ(ts::_build_cache_key("Kind", {std::nullopt, "A"}), "Kind::none::a");
  // Lower-casing covers dates too, so "T" and "Z" become "t" and "z". Absent parts keep their
  // place as "none", which stops a lone end date from producing the same key as a lone start date.
  EXPECT_EQ(ts::_build_cache_key("historical_v2", {"OGDC", "2024-01-01T00:00:00Z", std::nullopt, "1d"}),
            "historical_v2::ogdc::2024-01-01t00:00:00z::none::1d");
}

TEST(ToolkitLifetimes, DefaultsVariablesAndBadValuesNamingTheVariable) {
  ScopedEnv env;
  for (const char* v : {"KORVANE_INTRADAY_TTL", "KORVANE_HISTORICAL_TTL", "KORVANE_METADATA_TTL",
                        "KORVANE_PRICES_TTL", "KORVANE_MARKET_WATCH_TTL"}) {
    env.unset(v);
  }
  // Seconds, in the order intraday, historical, metadata, prices, market watch, the same order as
  // the variables unset above.
  EXPECT_EQ(ts::CacheLifetimes::from_environment(), (ts::CacheLifetimes{600, 21600, 86400, 60, 30}));
  env.set("KORVANE_MARKET_WATCH_TTL", "5");
  EXPECT_EQ(ts::CacheLifetimes::from_environment().market_watch, 5);
  // The whole text has to be an integer: "5s" and "1.5" are refused although they begin with
  // digits. A variable set to empty text is an error as well, not the same as unset.
  for (const char* bad : {"", "abc", "5s", "1.5"}) {
    SCOPED_TRACE(bad);
    env.set("KORVANE_MARKET_WATCH_TTL", bad);
    try {
      ts::CacheLifetimes::from_environment();
      FAIL();
    } catch (const std::invalid_argument& e) {
      EXPECT_THAT(e.what(), HasSubstr("KORVANE_MARKET_WATCH_TTL"));
      EXPECT_THAT(e.what(), HasSubstr(std::string("'") + bad + "'"));
    }
  }
}

// ---- indices -----------------------------------------------------------------------------

TEST_F(ToolkitServiceTest, IndicesPutUnnamedLabelsUnderSymbolAndAreCached) {
  script_.answers["get_indices"] =
      table(nullptr, {"KSE100", "KSE30"}, {"NAME", "value"},
            {{"KSE 100 Index", 1.0}, {"KSE 30 Index", 2.0}});
  auto s = service();
  const Json want = Json::array({Json{{"symbol", "KSE100"}, {"NAME", "KSE 100 Index"}, {"value", 1.0}},
                                 Json{{"symbol", "KSE30"}, {"NAME", "KSE 30 Index"}, {"value", 2.0}}});
  EXPECT_EQ(s->get_indices(), want);
  EXPECT_EQ(s->get_indices(), want);
  EXPECT_EQ(script_.count("get_indices"), 1u);
  EXPECT_EQ(ttl_of("indices"), 30);

  // The reset clears the scripted answers, and the cache must be emptied too, or the 30 s entry
  // from above would be returned in place of the new table.
  script_.reset();
  cache_->invalidate();
  script_.answers["get_indices"] = table("code", {"X"}, {"symbol"}, {{"Y"}});
  EXPECT_EQ(s->get_indices(), Json::array({Json{{"code", "X"}, {"symbol", "Y"}}}))
      << "named labels keep their name";
}

TEST_F(ToolkitServiceTest, IndexOverviewMatchesSymbolsExactlyAndNamesByContainment) {
  // The order and the field spellings matter. The first record has no symbol and must not break
  // the search, and the kse100 record carries both "NAME" and "name" so that their precedence
  // shows.
  script_.answers["get_indices"] = Json::array({
      Json{{"NAME", "no symbol at all"}},
      Json{{"symbol", "KSE30"}, {"name", "KSE 30"}},
      Json{{"symbol", "KMI30"}},
      Json{{"symbol", "kse100"}, {"NAME", "Karachi 100"}, {"name", "XYZ"}},
      Json{{"symbol", "ALLSHR"}},
      Json{{"symbol", "OTHER"}, {"Name", "The XYZ basket"}},
  });
  auto s = service();
  struct Case {
    const char* search;
    Json symbol;  // of the record found; null: empty record
  };
  // Symbols are tried first, as whole texts after normalising and aliasing, then names by
  // containment. "KSE" equals no symbol, so it falls to the name "KSE 30", while "SHR" is merely
  // part of the symbol ALLSHR and finds nothing. "XYZ" passes over the kse100 record because its
  // "NAME" is "Karachi 100".
  for (const Case& c : std::vector<Case>{
           {"  kse-100 ", "kse100"},   // alias group, case and blanks
           {"KMI30", "KSE30"},          // the KSE30 group, first record wins
           {"KMIALLSHR", "ALLSHR"},
           {"XYZ", "OTHER"},            // by name; "NAME" beats "name" in the kse100 record
           {"", nullptr},               // nothing to look for
           {"   ", nullptr},
           {"KSE", "KSE30"},            // by name: "KSE 30"
           {"KSE30X", nullptr},         // a symbol inside the search is no match
           {"SHR", nullptr},
       }) {
    SCOPED_TRACE(c.search);
    const Json got = s->get_index_overview(c.search);
    if (c.symbol.is_null()) {
      EXPECT_EQ(got, Json::object());
    } else {
      EXPECT_EQ(got.value("symbol", Json()), c.symbol);
    }
  }
  // The searches share the one cached index list, so the toolkit is asked once for the whole
  // table.
  EXPECT_EQ(script_.count("get_indices"), 1u);
}

// ---- market watch --------------------------------------------------------------------------

TEST_F(ToolkitServiceTest, MarketWatchAllFilteredQuoteAndBulk) {
  script_.answers["get_market_watch"] = market_watch_table();
  auto s = service();
  const Json all = s->get_market_watch();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0], (Json{{"symbol", "OGDC"}, {"current", 95.5}, {"volume", 1000}}));
  EXPECT_EQ(stored("market_watch::all"), all);

  // Uses its own entry, market_watch::ogdc, rather than filtering the "all" entry, which is why
  // the toolkit count reaches 2. Filtering happens after the cache, so the entry holds all three
  // rows.
  const Json ogdc = s->get_market_watch("ogdc");
  EXPECT_EQ(ogdc, Json::array({all[0], all[2]}));
  EXPECT_EQ(stored("market_watch::ogdc"), all) << "the whole list is stored";
  EXPECT_EQ(s->get_market_watch("OGDC"), ogdc);
  EXPECT_EQ(script_.count("get_market_watch"), 2u) << "OGDC served from the ogdc entry";

  // A quote is the first matching row, 95.5, whereas the bulk call below ends up with the last
  // one, 96.0.
  EXPECT_EQ(s->get_market_watch_quote("OGDC"), all[0]);
  EXPECT_EQ(s->get_market_watch("UBL"), Json::array());
  EXPECT_TRUE(s->get_market_watch_quote("UBL").is_null());

  // Result keys are upper-cased whatever the case of the request, and PSO, which has no row, is
  // left out instead of being mapped to null.
  const Json bulk = s->get_market_watch_bulk({"ogdc", "HBL", "PSO"});
  EXPECT_EQ(bulk, (Json{{"OGDC", all[2]}, {"HBL", all[1]}})) << "the later OGDC row wins";
  EXPECT_EQ(ttl_of("market_watch::all"), 30);
}

TEST_F(ToolkitServiceTest, MarketWatchRecordsWithoutSymbolMatchNothing) {
  script_.answers["get_market_watch"] = Json::array({Json{{"current", 1.0}}, Json{{"symbol", ""}}});
  auto s = service();
  EXPECT_EQ(s->get_market_watch("X"), Json::array());
  // An empty symbol is compared like other text, so asking for "" returns the record whose symbol
  // is empty, under the key "".
  EXPECT_EQ(s->get_market_watch_bulk({""}), (Json{{"", Json{{"symbol", ""}}}}));
}

// Toolkit present but its market watch failing, which is the state in which the service builds a
// row from REST data. Tests add the routes they need; a route that is not set answers 404.
class MarketWatchSynthesisTest : public ToolkitServiceTest {
 protected:
  void SetUp() override {
    // Must run first: the base SetUp unsets the URL and resets the script, and would undo the two
    // lines below if called after them.
    ToolkitServiceTest::SetUp();
    env_.set("BRINDLE_BASE_URL", rest_.base_url());
    script_.failures["get_market_watch"] = "boom";
  }
  LoopbackRestFixture rest_{std::nullopt};
};

TEST_F(MarketWatchSynthesisTest, BuildsTheRowFromFundamentalsAndTheDailyKline) {
  // The fundamentals price and the kline close differ (101.5 against 100.0) so the result shows
  // which one is used. The price fills both "current" and "price", "changePercent" is renamed to
  // "change_percent", and the volume comes from the kline.
  rest_.set_data("/fundamentals/OGDC", Json{{"price", 101.5}, {"change", 1.2}, {"changePercent", 0.012}});
  rest_.set_data("/klines/OGDC/1d", Json::array({Json{{"close", 100.0}, {"volume", 5000}}}));
  auto s = service();
  LogCapture log(kLogger);
  const Json rows = s->get_market_watch("ogdc");
  EXPECT_EQ(rows, Json::array({Json{{"symbol", "OGDC"}, {"current", 101.5}, {"price", 101.5},
                                    {"change", 1.2}, {"change_percent", 0.012}, {"volume", 5000}}}));
  EXPECT_THAT(log.lines(), ElementsAre("warning Stelvo market watch failed: boom. Attempting "
                                       "synthesis fallback..."));
  const auto requests = rest_.requests();
  // Asserted before indexing. The order is fixed too: fundamentals first, then a single daily
  // kline.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/fundamentals/OGDC");
  EXPECT_EQ(requests[1].target, "/klines/OGDC/1d?limit=1");
  // The synthesised row is cached under the key a toolkit answer would have used, so later calls
  // within the lifetime repeat neither attempt.
  EXPECT_EQ(stored("market_watch::ogdc"), rows);
}

TEST_F(MarketWatchSynthesisTest, PriceFallsBackToTheKlineClose) {
  struct Case {
    const char* name;
    std::optional<Json> fundamentals;  // nullopt: 404
    Json want_price, want_change;
  };
  for (const Case& c : std::vector<Case>{
           {"fundamentals 404", std::nullopt, 99.0, nullptr},
           {"price zero", Json{{"price", 0}, {"change", -1}}, 99.0, -1},
       }) {
    SCOPED_TRACE(c.name);
    // Both resets are needed per case: old routes would answer the 404 case, and the row cached by
    // the first case would be served to the second.
    rest_.reset();
    cache_->invalidate();
    if (c.fundamentals) rest_.set_data("/fundamentals/OGDC", *c.fundamentals);
    rest_.set_data("/klines/OGDC/1d", Json::array({Json{{"close", 99.0}}}));
    const Json row = service()->get_market_watch_quote("OGDC");
    EXPECT_EQ(row["current"], c.want_price);
    EXPECT_EQ(row["price"], c.want_price);
    EXPECT_EQ(row["change"], c.want_change);
    EXPECT_TRUE(row["change_percent"].is_null());
    EXPECT_TRUE(row["volume"].is_null());
  }
}

TEST_F(MarketWatchSynthesisTest, FailuresAreErrorsAndNothingIsCached) {
  auto s = service();
  // Both calls 404 after a failed toolkit: no row, an error.
  EXPECT_THROW(s->get_market_watch("OGDC"), DataProviderError);
  EXPECT_FALSE(stored("market_watch::ogdc"));
  // A kline body that is not JSON.
  rest_.set_data("/fundamentals/OGDC", Json{{"price", 1.0}});
  rest_.set_body("/klines/OGDC/1d", "<html>");
  LogCapture log(kLogger);
  try {
    s->get_market_watch("OGDC");
    FAIL();
  } catch (const DataProviderError& e) {
    EXPECT_THAT(e.what(), HasSubstr("Library call failed: the market-watch synthesis for 'OGDC' failed"));
  }
  EXPECT_THAT(log.lines()[1], HasSubstr("warning Stelvo synthesis fallback failed: "));
  EXPECT_FALSE(stored("market_watch::ogdc"));
  // No symbol: no synthesis, an error rather than an empty market for 30 s.
  const auto before = rest_.request_count();
  EXPECT_THROW(s->get_market_watch(), DataProviderError);
  // Bulk reads the whole market and filters afterwards, so it has no single symbol to synthesise
  // and fails in the same way even though one symbol was asked for.
  EXPECT_THROW(s->get_market_watch_bulk({"OGDC"}), DataProviderError);
  EXPECT_EQ(rest_.request_count(), before);
  EXPECT_FALSE(stored("market_watch::all"));
}

TEST_F(MarketWatchSynthesisTest, SymbolIsCheckedAndEncodedInThePathAndTheBaseUrlIsUsedAsGiven) {
  // The symbol is upper-cased before it goes into the path. "&" is percent-encoded to %26, while
  // "." and "-" stay as they are.
  rest_.set_data("/fundamentals/M%26M.B-1", Json{{"price", 2.0}});
  auto s = service();
  const Json row = s->get_market_watch_quote("m&m.b-1");
  EXPECT_EQ(row["price"], 2.0);
  EXPECT_EQ(rest_.requests().at(0).target, "/fundamentals/M%26M.B-1");

  // A symbol that is no single path segment never reaches the REST service.
  const auto sent = rest_.requests().size();
  // "/" and "?" would change the shape of the URL, ".." would climb out of the path, and a blank
  // is refused too. The unchanged request count shows the check runs before anything is sent.
  for (const char* bad : {"a/..?x", "..", "a b"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(s->get_market_watch_quote(bad), DataProviderError);
  }
  EXPECT_EQ(rest_.requests().size(), sent);

  // A base URL ending in "/" is used as given.
  env_.set("BRINDLE_BASE_URL", rest_.base_url() + "/");
  // Without this the row cached for m&m.b-1 above would be returned and no request would be made.
  cache_->invalidate();
  EXPECT_THROW(s->get_market_watch_quote("m&m.b-1"), DataProviderError) << "no route answers there";
  // The base is joined without trimming, which gives "//klines". The kline request is still sent
  // after the fundamentals call has found no route.
  EXPECT_EQ(rest_.requests().back().target, "//klines/M%26M.B-1/1d?limit=1");
}

TEST_F(MarketWatchSynthesisTest, EmptyBaseUrlCountsAsUnsetAndEachRequestHasTenSeconds) {
  // Stands in for the real client, so the default base URL can be checked without leaving the
  // process. `sent` is mutable because send is const, and answering 404 to both requests makes the
  // synthesis end in an error.
  struct Recording : stelvo::common::http::HttpClient {
    mutable std::vector<stelvo::common::http::Request> sent;
    stelvo::common::http::Response send(const stelvo::common::http::Request& r) const override {
      sent.push_back(r);
      return {.status = 404, .body = "{}"};
    }
  };
  auto http = std::make_shared<Recording>();
  env_.set("BRINDLE_BASE_URL", "");
  ts::ToolkitService s(ts::ToolkitServiceOptions{
      .cache = cache_, .toolkit = toolkit_, .lifetimes = ts::CacheLifetimes{}, .http = http});
  EXPECT_THROW(s.get_market_watch("OGDC"), DataProviderError);
  ASSERT_EQ(http->sent.size(), 2u);
  EXPECT_EQ(http->sent[0].url, std::string(ts::kDefaultBrindleBaseUrl) + "/fundamentals/OGDC");
  EXPECT_EQ(http->sent[0].timeout, std::chrono::seconds(10));
  EXPECT_EQ(http->sent[1].url, std::string(ts::kDefaultBrindleBaseUrl) + "/klines/OGDC/1d?limit=1");
}

TEST_F(ToolkitServiceTest, EmptyToolkitAnswerWithoutSymbolIsAnEmptyCachedList) {
  // An empty list that the toolkit really returned is a valid answer and is cached. When the
  // toolkit fails and no symbol is given, the call throws and stores nothing.
  script_.answers["get_market_watch"] = Json::array();
  auto s = service();
  EXPECT_EQ(s->get_market_watch(), Json::array());
  EXPECT_EQ(stored("market_watch::all"), Json::array());
}

// ---- historical --------------------------------------------------------------------------

TEST_F(ToolkitServiceTest, HistoricalNormalisesDatesMapsColumnsAndPassesTheInterval) {
  // Known columns are renamed (TIME to date, OPEN to open and so on), and EXTRA passes through
  // untouched. Unnamed labels go under "index" here, not "symbol" as for the indices.
  script_.answers["get_historical_data"] =
      table(nullptr, {0, 1}, {"TIME", "OPEN", "HIGH", "LOW", "CLOSE", "VOLUME", "EXTRA"},
            {{1704067200, 1.0, 2.0, 0.5, 1.5, 100, "x"}, {"2024-01-02", 1.5, 2.5, 1.0, 2.0, 200, "y"}});
  auto s = service();
  LogCapture log(kLogger);
  const Json got = s->get_historical(
      "OGDC", {.start_date = "2024-01-01T09:30:00Z", .end_date = "2024-03-31", .interval = "1h"});
  EXPECT_EQ(got["symbol"], "OGDC");
  ASSERT_EQ(got["data"].size(), 2u);
  // The numeric time is turned into text but not into a calendar date: 1704067200 becomes
  // "1704067200".
  EXPECT_EQ(got["data"][0], (Json{{"index", 0}, {"date", "1704067200"}, {"open", 1.0}, {"high", 2.0},
                                  {"low", 0.5}, {"close", 1.5}, {"volume", 100}, {"EXTRA", "x"}}));
  ASSERT_EQ(script_.calls.size(), 1u);
  EXPECT_EQ(script_.calls[0].operation, "get_historical_data");
  // The toolkit gets the date part alone, while the cache key checked at the end keeps the
  // caller's full text. Two spellings of the same day therefore occupy separate entries.
  EXPECT_EQ(script_.calls[0].request.start_date, "2024-01-01");
  EXPECT_EQ(script_.calls[0].request.end_date, "2024-03-31");
  EXPECT_EQ(script_.calls[0].request.interval, "1h");
  // The caller sets neither of these, so the service has to fill them in itself.
  EXPECT_EQ(script_.calls[0].request.max_workers, 3);
  EXPECT_FALSE(script_.calls[0].request.show_progress);
  EXPECT_THAT(log.lines(),
              ElementsAre("info [OGDC] Fetching historical data: 2024-01-01 to 2024-03-31 (interval: 1h)",
                          "info [OGDC] Loaded 2 records"));
  EXPECT_EQ(ttl_of("historical_v2::ogdc::2024-01-01t09:30:00z::2024-03-31::1h"), 21600);
}

TEST_F(ToolkitServiceTest, HistoricalDateTextsAndCacheRules) {
  script_.answers["get_historical_data"] = Json::array({Json{{"close", 1.0}}});
  auto s = service();
  struct Case {
    std::optional<std::string> start;
    std::optional<std::string> want;
  };
  // 23:30 at -05:00 is already 2 January in UTC, yet 2024-01-01 is passed on: the date is taken as
  // written, with no zone conversion. Text that is no date goes through unchanged, and empty text
  // becomes absent.
  for (const Case& c : std::vector<Case>{{"2024-01-01T23:30:00-05:00", "2024-01-01"},
                                          {"last week", "last week"},
                                          {"", std::nullopt},
                                          {std::nullopt, std::nullopt}}) {
    SCOPED_TRACE(c.start.value_or("<absent>"));
    script_.calls.clear();
    cache_->invalidate();
    EXPECT_EQ(s->get_historical("OGDC", {.start_date = c.start})["data"],
              Json::array({Json{{"close", 1.0}}}));
    ASSERT_EQ(script_.calls.size(), 1u);
    EXPECT_EQ(script_.calls[0].request.start_date, c.want);
  }
  // Same dates, two intervals: two entries; use_cache false refetches.
  script_.calls.clear();
  cache_->invalidate();
  s->get_historical("OGDC", {.interval = "1d"});
  s->get_historical("OGDC", {.interval = "1h"});
  s->get_historical("OGDC", {.interval = "1h"});
  // The interval is part of the key: 1d misses, the first 1h misses, the second 1h hits, which
  // makes two calls. Skipping the cache adds the third.
  EXPECT_EQ(script_.calls.size(), 2u);
  s->get_historical("OGDC", {.interval = "1h", .use_cache = false});
  EXPECT_EQ(script_.calls.size(), 3u);
}

TEST_F(ToolkitServiceTest, HistoricalFallbackEmptyTableAndNamedLabels) {
  // Makes the toolkit appear to lack get_historical_data, so the service has to use
  // get_historical, with the default interval of 1d still passed along.
  script_.has_historical_data = false;
  script_.answers["get_historical"] =
      table("Date", {"2024-01-01"}, {"OPEN", "CLOSE", "VOLUME"}, {{1.0, 2.0, 3}});
  auto s = service();
  // "Date" is the name of the labels, not a column, so it keeps its spelling while the columns are
  // lower-cased.
  EXPECT_EQ(s->get_historical("HBL", {.start_date = "2024-01-01"})["data"],
            Json::array({Json{{"Date", "2024-01-01"}, {"open", 1.0}, {"close", 2.0}, {"volume", 3}}}));
  ASSERT_EQ(script_.calls.size(), 1u);
  EXPECT_EQ(script_.calls[0].operation, "get_historical");
  EXPECT_EQ(script_.calls[0].request.interval, "1d");

  script_.answers["get_historical"] = table(nullptr, {}, {"TIME"}, {});
  LogCapture log(kLogger);
  // No invalidation is needed first: the call above had a start date and this one has none, so the
  // keys differ. The repeat below is a hit, leaving the count at 2.
  EXPECT_EQ(s->get_historical("HBL")["data"], Json::array());
  EXPECT_THAT(log.lines().back(), "warning [HBL] No historical data found for None to None");
  EXPECT_EQ(s->get_historical("HBL")["data"], Json::array());
  EXPECT_EQ(script_.count("get_historical"), 2u) << "the empty list is cached";
}

// ---- reference, company and intraday -----------------------------------------------------

TEST_F(ToolkitServiceTest, SymbolsWrapTextAndRefuseNonLists) {
  auto s = service();
  struct Case {
    const char* name;
    tk::ToolkitAnswer answer;
    Json want;
  };
  // The first element decides for the whole list. With text first, each element is wrapped, even
  // the number 5; with a number or a record first, the list is returned unchanged.
  for (const Case& c : std::vector<Case>{
           {"texts", Json::array({"OGDC", "HBL"}), Json::array({Json{{"symbol", "OGDC"}}, Json{{"symbol", "HBL"}}})},
           {"text then number", Json::array({"OGDC", 5}), Json::array({Json{{"symbol", "OGDC"}}, Json{{"symbol", 5}}})},
           {"records", Json::array({Json{{"symbol", "X"}}}), Json::array({Json{{"symbol", "X"}}})},
           {"number first", Json::array({5, "A"}), Json::array({5, "A"})},
       }) {
    SCOPED_TRACE(c.name);
    cache_->invalidate();
    script_.answers["get_symbols"] = c.answer;
    EXPECT_EQ(s->get_symbols(), c.want);
    EXPECT_EQ(ttl_of("symbols"), 86400);
  }
  // No answer, a table and a single record are refused because they are not lists. Storing one
  // would otherwise hide the symbols for the 86400 s lifetime.
  for (const tk::ToolkitAnswer& bad :
       {tk::ToolkitAnswer(), tk::ToolkitAnswer(table(nullptr, {}, {}, {})), tk::ToolkitAnswer(Json{{"a", 1}})}) {
    cache_->invalidate();
    script_.answers["get_symbols"] = bad;
    EXPECT_THROW(s->get_symbols(), DataProviderError);
    EXPECT_FALSE(stored("symbols")) << "not remembered as 'no symbols'";
  }
}

TEST_F(ToolkitServiceTest, SummaryAndPricesWrapTheMarketWatchInSeparateEntries) {
  script_.answers["get_market_watch"] = market_watch_table();
  auto s = service();
  const Json summary = s->get_live_summary();
  ASSERT_EQ(summary["summary"].size(), 3u);
  EXPECT_EQ(s->get_all_prices()["symbols"], summary["summary"]);
  s->get_live_summary();
  s->get_all_prices();
  // One fetch per getter: they share neither each other's entry nor the market watch entries, and
  // the repeated calls are hits.
  EXPECT_EQ(script_.count("get_market_watch"), 2u);
  EXPECT_EQ(ttl_of("live_summary"), 30);
  EXPECT_EQ(ttl_of("all_prices"), 60);

  cache_->invalidate();
  script_.answers["get_market_watch"] = Json{{"status", "closed"}};
  // An answer that is not a table is returned bare by the summary but is still wrapped under
  // "symbols" by the prices getter.
  EXPECT_EQ(s->get_live_summary(), (Json{{"status", "closed"}}));
  EXPECT_EQ(s->get_all_prices(), (Json{{"symbols", Json{{"status", "closed"}}}}));
  cache_->invalidate();
  script_.answers.erase("get_market_watch");
  EXPECT_TRUE(s->get_live_summary().is_null());
  EXPECT_EQ(s->get_all_prices(), (Json{{"symbols", nullptr}}));
  // The returned object is not null, but the answer inside it is, and that still counts as no
  // result and is not stored.
  EXPECT_FALSE(stored("all_prices"));
}

TEST_F(ToolkitServiceTest, MetadataKeepsTheSymbolOfTheStoringCall) {
  auto s = service();
  EXPECT_EQ(s->get_metadata("OGDC"), (Json{{"symbol", "OGDC"}}));
  // The key is lower-cased, so this hits the first call's entry and returns "OGDC", not the
  // spelling asked for.
  EXPECT_EQ(s->get_metadata("ogdc"), (Json{{"symbol", "OGDC"}}));
  EXPECT_EQ(ttl_of("metadata::ogdc"), 86400);
}

TEST_F(ToolkitServiceTest, SnapshotTakesTheFirstRowAndPassesTheCallersSymbol) {
  script_.answers["get_snapshot"] =
      table(nullptr, {0, 1, 2}, {"current", "ldcp"}, {{95.5, 94.0}, {1.0, 1.0}, {2.0, 2.0}});
  auto s = service();
  EXPECT_EQ(s->get_company_snapshot("ogdc"), (Json{{"current", 95.5}, {"ldcp", 94.0}}));
  EXPECT_EQ(s->get_company_snapshot("OGDC"), (Json{{"current", 95.5}, {"ldcp", 94.0}}));
  ASSERT_EQ(script_.calls.size(), 1u);
  // The toolkit sees the symbol exactly as typed; only the cache key is lower-cased, which is why
  // the OGDC call was a hit.
  EXPECT_EQ(script_.calls[0].symbol, "ogdc");
  EXPECT_EQ(ttl_of("snapshot::ogdc"), 60);

  cache_->invalidate();
  script_.answers["get_snapshot"] = table(nullptr, {}, {"current"}, {});
  // A table without rows gives an empty record, while no answer at all gives null and leaves no
  // entry.
  EXPECT_EQ(s->get_company_snapshot("OGDC"), Json::object());
  cache_->invalidate();
  script_.answers.erase("get_snapshot");
  EXPECT_TRUE(s->get_company_snapshot("OGDC").is_null());
  EXPECT_FALSE(stored("snapshot::ogdc"));
}

TEST_F(ToolkitServiceTest, FundamentalsSeriesTableAndRecord) {
  auto s = service();
  tk::ToolkitTable series = table("field", {"pe", "eps"}, {"value"}, {{7.5}, {12.0}});
  // Flattens the table to label and value. The ordinary table further down nests instead: column
  // first, then label, so "eps" holds both years.
  series.is_series = true;
  script_.answers["get_company_fundamentals"] = series;
  EXPECT_EQ(s->get_company_fundamentals("OGDC"), (Json{{"pe", 7.5}, {"eps", 12.0}}));
  cache_->invalidate();
  script_.answers["get_company_fundamentals"] = table(nullptr, {"2023", "2024"}, {"eps"}, {{1.0}, {2.0}});
  EXPECT_EQ(s->get_company_fundamentals("OGDC"), (Json{{"eps", Json{{"2023", 1.0}, {"2024", 2.0}}}}));
  cache_->invalidate();
  script_.answers["get_company_fundamentals"] = Json{{"pe", 1}};
  EXPECT_EQ(s->get_company_fundamentals("OGDC"), (Json{{"pe", 1}}));
  EXPECT_EQ(ttl_of("fundamentals::ogdc"), 86400);
  script_.answers["get_business_description"] = Json("");
  // Empty text is a present result, like the empty list in the wrapper test, so it is returned and
  // stored.
  EXPECT_EQ(s->get_business_description("OGDC"), "");
  EXPECT_EQ(stored("bus_desc::ogdc"), Json(""));
}

TEST_F(ToolkitServiceTest, IntradayRecordsCacheAndUseCacheFalse) {
  script_.answers["get_intraday"] =
      table("ts", {"2024-01-01T09:30:00"}, {"PRICE", "VOLUME"}, {{95.5, 100}});
  auto s = service();
  const Json want = Json::array({Json{{"ts", "2024-01-01T09:30:00"}, {"PRICE", 95.5}, {"VOLUME", 100}}});
  // The lookback is not part of the key: the next call, with the default lookback, is served from
  // this entry. Column names keep their upper case here, unlike the historical getter.
  EXPECT_EQ(s->get_intraday("HBL", {.lookback_days = 5}), want);
  EXPECT_EQ(s->get_intraday("HBL"), want);
  EXPECT_EQ(script_.count("get_intraday"), 1u);
  EXPECT_EQ(s->get_intraday("HBL", {.use_cache = false}), want);
  EXPECT_EQ(script_.count("get_intraday"), 2u) << "use_cache false reaches the toolkit";
  EXPECT_EQ(ttl_of("intraday::hbl"), 600);

  script_.failures["get_intraday"] = "network down";
  // The failure is scripted first and the clock then moves one second past the 600 s lifetime, so
  // the getter has to fetch and must report the error rather than fall back to the old rows.
  clock_->advance(601s);
  try {
    s->get_intraday("HBL");
    FAIL();
  } catch (const DataProviderError& e) {
    EXPECT_STREQ(e.what(), "Library call failed: network down");
  }
}

TEST_F(ToolkitServiceTest, GettersGoThroughTheObjectSoOverridesTakeEffect) {
  // Replaces two virtual getters to show that the quote, bulk and overview calls are built on them
  // and reach neither the toolkit nor its script.
  struct Derived : ts::ToolkitService {
    using ts::ToolkitService::ToolkitService;
    Json get_market_watch(const std::optional<std::string>&) override {
      return Json::array({Json{{"symbol", "SUB"}}});
    }
    Json get_indices() override { return Json::array({Json{{"symbol", "KSE100"}}}); }
  };
  Derived d(ts::ToolkitServiceOptions{.cache = cache_, .toolkit = toolkit_});
  // The override ignores its argument and returns SUB, and the quote takes that first row without
  // filtering again. Matching by symbol is therefore the job of get_market_watch, whereas the bulk
  // call does its own.
  EXPECT_EQ(d.get_market_watch_quote("x"), (Json{{"symbol", "SUB"}}));
  EXPECT_EQ(d.get_market_watch_bulk({"sub"}), (Json{{"SUB", Json{{"symbol", "SUB"}}}}));
  EXPECT_EQ(d.get_index_overview("kse 100"), (Json{{"symbol", "KSE100"}}));
  EXPECT_TRUE(script_.calls.empty());
}

}  // namespace
