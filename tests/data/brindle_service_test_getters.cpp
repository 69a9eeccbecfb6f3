/*
 * Drives the service's snapshot, fundamentals, price, index, sector and summary getters and checks
 * three things after a call: the returned JSON, the requests counted by rest_, and what cache_ and
 * the log hold. Paths carry the symbol in upper case and cache keys carry it in lower case, so
 * spellings that differ only in case share an entry. A recurring rule is that a failed request
 * leaves nothing in the cache, while an empty answer from the provider may be kept. Because
 * results are cached, a test that changes an answer halfway has to invalidate the cache before the
 * change can show.
 */
#include "brindle_test_fixture.hpp"
#include "support/scoped_env.hpp"

namespace stelvo::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

class Getters : public BrindleTest {};

TEST_F(Getters, CompanySnapshotJoinsTickAndCompanyRecord) {
  Json snap = service().get_company_snapshot("ogdc");
  EXPECT_EQ(rest_.count("/ticks/REG/OGDC"), 1u);
  EXPECT_EQ(rest_.count("/companies/OGDC"), 1u);
  // Comparing the dumped text also pins the order of the members and the form of the numbers. The
  // free float is consistent with its percentage: 645139260 of 4300928400 shares is 15.0 percent.
  EXPECT_EQ(snap.dump(),
            R"({"symbol":"OGDC","current":101.25,"change":1.25,"change_pct":1.25,"volume":1250000,)"
            R"("value":126562500.0,"high":102.0,"low":99.5,"bid_price":101.2,"bid_volume":500,)"
            R"("ask_price":101.3,"ask_volume":800,"market_cap":435480000,"shares":4300928400,)"
            R"("free_float":645139260,"free_float_pct":15.0,)"
            R"("business_description":"Exploration and production of oil and gas in Pakistan.",)"
            R"("key_people":[{"name":"A. Chairman","position":"Chairman"}]})");
  EXPECT_TRUE(cache_->get("snapshot::ogdc"));
  // The description is taken from the snapshot stored a moment ago under the lower-case key, which
  // is why the tick count below is still 1.
  EXPECT_EQ(service().get_business_description("OGDC"),
            "Exploration and production of oil and gas in Pakistan.");
  EXPECT_EQ(rest_.count("/ticks/REG/OGDC"), 1u) << "served from the cache";
}

// Only the tick is essential to a snapshot. A missing company record costs the company members,
// which become null or an empty list, but the call still succeeds.
TEST_F(Getters, SnapshotWithoutCompanyFacts) {
  // A failed company request leaves the company keys empty.
  rest_.fail("/companies/HUBC", RestFault{.status = 404});
  Json snap = service().get_company_snapshot("HUBC");
  EXPECT_EQ(snap["current"], 120.5);
  EXPECT_TRUE(snap["market_cap"].is_null());
  EXPECT_TRUE(snap["business_description"].is_null());
  EXPECT_EQ(snap["key_people"], Json::array());

  // A plain number where a record is expected gives no value; a missing changePercent 0.
  rest_.set_data("/ticks/REG/LUCK", Json{{"symbol", "LUCK"}, {"price", 700.0}});
  // marketCap is a bare 5 and so reads as null, while shares wraps its 7 in a record under
  // "numeric" and is found.
  rest_.set_data("/companies/LUCK", Json{{"financialStats", {{"marketCap", 5}, {"shares", {{"numeric", 7}}}}}});
  snap = service().get_company_snapshot("LUCK");
  EXPECT_TRUE(snap["market_cap"].is_null());
  EXPECT_EQ(snap["shares"], 7);
  EXPECT_EQ(snap["change_pct"], 0);

  // An odd-lot symbol asks for no company record at all.
  snap = service().get_company_snapshot("P01");
  EXPECT_EQ(rest_.count("/companies/P01"), 0u);
  EXPECT_EQ(snap["key_people"], Json::array());
}

// An empty tick record means the symbol is unknown. The error is not cached, so two calls make two
// requests, and the message repeats the caller's spelling although the path uses upper case.
TEST_F(Getters, UnknownSymbolIsAProviderErrorAndIsAskedAgain) {
  rest_.set_data("/ticks/REG/ZZZ", Json::object());
  for (int i = 0; i < 2; ++i) {
    auto text = error_text<errors::DataProviderError>([&] { service().get_company_snapshot("zzz"); });
    EXPECT_EQ(text, "Brindle API call failed: Symbol zzz not found");
  }
  EXPECT_EQ(rest_.count("/ticks/REG/ZZZ"), 2u);
  // get_metadata does not pass the snapshot's error on. With nothing to merge, it returns just the
  // symbol as it was typed.
  EXPECT_EQ(service().get_metadata("zzz"), (Json{{"symbol", "zzz"}}));
}

TEST_F(Getters, FundamentalsInformationDividendsAndMetadata) {
  EXPECT_EQ(service().get_company_fundamentals("ogdc")["peRatio"], 3.4);
  EXPECT_TRUE(cache_->get("fundamentals::ogdc"));
  // P01 is an odd-lot symbol, for which the empty record is returned without a request.
  EXPECT_EQ(service().get_company_fundamentals("P01"), Json::object());
  EXPECT_EQ(rest_.count("/fundamentals/P01"), 0u);

  EXPECT_EQ(service().get_company_information(" ogdc ")["name"],
            "Oil & Gas Development Company Limited");
  EXPECT_TRUE(cache_->get("company_info::ogdc"));
  // An absent, empty or blank symbol and an odd lot in lower case all end early with an empty
  // record, before a path is built.
  for (std::optional<std::string> none : {std::optional<std::string>(), std::optional<std::string>(""),
                                          std::optional<std::string>("   "), std::optional<std::string>("p01")})
    EXPECT_EQ(service().get_company_information(none), Json::object());
  EXPECT_EQ(rest_.count("/companies/P01"), 0u);

  // Metadata merges the snapshot with the fundamentals into one flat record, so a member from each
  // source is checked.
  Json meta = service().get_metadata("OGDC");
  EXPECT_EQ(meta["current"], 101.25) << "snapshot members";
  EXPECT_EQ(meta["peRatio"], 3.4) << "fundamentals members";
  EXPECT_EQ(meta["symbol"], "OGDC");

  EXPECT_EQ(service().get_dividends("ogdc")[0]["amount"], 2.5);
  // Dividends may arrive as a plain list or as a record holding the list under "data". The second
  // form is unwrapped here, and a record without that member, as for LUCK below, gives an empty
  // list.
  rest_.set_data("/dividends/HUBC", Json{{"data", Json::array({Json{{"amount", 1}}})}});
  EXPECT_EQ(service().get_dividends("HUBC"), Json::parse(R"([{"amount": 1}])"));
  rest_.set_data("/dividends/LUCK", Json{{"rows", 1}});
  EXPECT_EQ(service().get_dividends("LUCK"), Json::array());
  EXPECT_THROW(service().get_dividends("P01"), errors::DataProviderError) << "odd lots are asked too";
  EXPECT_EQ(rest_.count("/dividends/P01"), 1u);
}

// The caller gets an empty record either way, so the request count, the absent cache key and one
// warning per call are what tell a failure from a real empty answer.
TEST_F(Getters, FailedCompanyInformationIsNotKeptAsAnEmptyRecord) {
  rest_.fail("/companies/HUBC", RestFault{.status = 404});
  for (int i = 0; i < 2; ++i) EXPECT_EQ(service().get_company_information("HUBC"), Json::object());
  EXPECT_EQ(rest_.count("/companies/HUBC"), 2u);
  EXPECT_FALSE(cache_->get("company_info::hubc"));
  auto warnings = logged("warning");
  EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                          [](const std::string& l) {
                            // Calling rfind with position 0 can match only at the start, so this
                            // is a prefix test. Other warnings in the log do not disturb the
                            // count.
                            return l.rfind("get_company_information failed for HUBC: ", 0) == 0;
                          }),
            2);
}

TEST_F(Getters, AllPricesListEachTopListSymbolOnce) {
  Json all = service().get_all_prices();
  // ASSERT stops the test here if the size is wrong, because the lines below index into the list.
  ASSERT_EQ(all["symbols"].size(), 4u);
  EXPECT_EQ(all["symbols"][0].dump(),
            R"({"symbol":"OGDC","price":101.25,"change":1.25,"change_pct":1.25,"volume":1250000})")
      << "OGDC keeps its top-gainers values";
  EXPECT_EQ(all["symbols"][2]["symbol"], "HUBC");
  EXPECT_EQ(all["symbols"][3]["symbol"], "KEL");
  EXPECT_EQ(all["symbols"][3]["change_pct"], 0) << "no changePercent gives 0";

  rest_.set_data("/stats/REG", Json::object());
  // Without this the earlier four-symbol result could be served again and the empty statistics
  // would not be seen.
  cache_->invalidate();
  EXPECT_EQ(service().get_all_prices(), (Json{{"symbols", Json::array()}}));
  EXPECT_TRUE(cache_->get("all_prices"));
}

// Elements that are not text, here 5 and null, are dropped. The rest pass through unchanged:
// "hubc" keeps its lower case and the second OGDC is not removed.
TEST_F(Getters, SymbolListKeepsOnlyTexts) {
  rest_.set_data("/symbols", Json::parse(R"(["OGDC", 5, null, "hubc", "OGDC"])"));
  EXPECT_EQ(service().get_symbols(), Json::parse(R"(["OGDC", "hubc", "OGDC"])"));
  EXPECT_TRUE(cache_->get("symbols"));
  // A record in place of the list gives an empty list and no error.
  rest_.set_data("/symbols", Json{{"a", 1}});
  cache_->invalidate();
  EXPECT_EQ(service().get_symbols(), Json::array());
}

// One failing index costs its own row and a warning; the other four keep their order. The
// shortened list is not stored, since otherwise KSE30 would stay missing until the entry expired.
TEST_F(Getters, IndicesSkipAFailingIndexAndAreNotKeptThen) {
  rest_.fail("/ticks/IDX/KSE30", RestFault{.status = 500});
  Json idx = service().get_indices();
  ASSERT_EQ(idx.size(), 4u);
  std::vector<std::string> names;
  for (const auto& q : idx) names.push_back(q["symbol"]);
  EXPECT_THAT(names, ElementsAre("KSE100", "ALLSHR", "KMI30", "KMIALLSHR"));
  EXPECT_EQ(idx[0]["name"], "KSE100");
  EXPECT_EQ(idx[0]["value"], 81234.5);
  EXPECT_DOUBLE_EQ(idx[0]["change_pct"].get<double>(), 0.63);
  ASSERT_EQ(logged("warning").size(), 1u);
  EXPECT_THAT(logged("warning")[0], StartsWith("Failed to fetch index KSE30: Request failed for /ticks/IDX/KSE30: "));
  EXPECT_FALSE(cache_->get("indices")) << "a list with a failure in it is asked again";

  // The reset removes the fault on KSE30. As the short list was not cached, the next call fetches
  // all five and this complete list is kept.
  rest_.reset();
  EXPECT_EQ(service().get_indices().size(), 5u);
  EXPECT_TRUE(cache_->get("indices"));
}

// The default market and "reg" lead to the same path and the same key, so the second call makes no
// request.
TEST_F(Getters, MarketStatsShareOneKeyPerMarketType) {
  EXPECT_EQ(service().get_market_stats()["totalTrades"], 180000);
  EXPECT_EQ(service().get_market_stats("reg")["totalTrades"], 180000);
  EXPECT_EQ(rest_.count("/stats/REG"), 1u);
  EXPECT_TRUE(cache_->get("stats::reg"));
  // An error reaches the caller here, unlike in get_sectors, which logs it and returns an empty
  // list.
  EXPECT_THROW(service().get_market_stats("ODL"), errors::DataProviderError);
}

TEST_F(Getters, SectorsAndTheirFailures) {
  Json sectors = service().get_sectors();
  ASSERT_EQ(sectors.size(), 2u);
  // The provider's record is keyed by sector name; each entry becomes a list row with that key as
  // its name.
  EXPECT_EQ(sectors[1].dump(),
            R"({"name":"Cement","totalVolume":2000000,"totalValue":300000000.0,"totalTrades":4000,)"
            R"("gainers":5,"losers":8,"unchanged":2,"avgChange":-0.4,"avgChangePercent":-0.3,)"
            R"("symbols":["LUCK","DGKC"]})");

  // Sector A has only gainers, so its missing symbols become an empty list. B is the number 3 and
  // gives no row.
  rest_.set_data("/stats/sectors", Json{{"A", {{"gainers", 1}}}, {"B", 3}});
  cache_->invalidate();
  sectors = service().get_sectors();
  ASSERT_EQ(sectors.size(), 1u) << "a sector that is no record is skipped";
  EXPECT_EQ(sectors[0]["symbols"], Json::array());

  cache_->invalidate();
  rest_.fail("/stats/sectors", RestFault{.status = 404});
  clear_log();
  for (int i = 0; i < 2; ++i) EXPECT_EQ(service().get_sectors(), Json::array());
  EXPECT_FALSE(cache_->get("stats::sectors")) << "a failure is not kept as an empty list";
  EXPECT_THAT(logged("warning"),
              ::testing::Contains("Sectors endpoint error: Data not found: /stats/sectors"));

  rest_.reset();
  // The failed calls above stored nothing, so this answer is fetched without invalidating the
  // cache first.
  rest_.set_data("/stats/sectors", Json::array({1}));
  clear_log();
  EXPECT_EQ(service().get_sectors(), Json::array());
  // One call logs two error lines, and the one about sectors comes second, hence index 1 here and
  // below.
  ASSERT_EQ(logged("error").size(), 2u);
  EXPECT_THAT(logged("error")[1], StartsWith("Error fetching sectors: the sectors answer is not a record"));

  // A large answer is named by an excerpt, with what does not print escaped.
  Json large = Json::array({"\x1b]0;x\x07\u202e"});
  // The numbers bring the answer to more than 100,000 characters as text, while the log line must
  // stay below 300.
  for (int i = 0; i < 20'000; ++i) large.push_back(i);
  rest_.set_data("/stats/sectors", large);
  cache_->invalidate();
  clear_log();
  EXPECT_EQ(service().get_sectors(), Json::array());
  ASSERT_EQ(logged("error").size(), 2u);
  const std::string line = logged("error")[1];
  EXPECT_THAT(line, StartsWith("Error fetching sectors: the sectors answer is not a record: [\"\\u001b]0;x\\u0007\\u202e\",0,1,"));
  EXPECT_LT(line.size(), 300u);
  // The raw ESC and BEL characters must not reach the log; the prefix check above already requires
  // their escaped forms.
  EXPECT_EQ(line.find_first_of("\x1b\x07"), std::string::npos);
}

TEST_F(Getters, IndexOverviewFromItsTickThenFromTheIndexList) {
  Json kse = service().get_index_overview("kse100");
  EXPECT_EQ(rest_.count("/ticks/IDX/KSE100"), 1u);
  EXPECT_TRUE(cache_->get("index::kse100"));
  EXPECT_DOUBLE_EQ(kse["change_pct"].get<double>(), 0.63);
  EXPECT_EQ(kse["market"], "IDX") << "every member of the answer is kept";

  // The provider's changePercent is a fraction, so 0.5 would become 50. It is ignored because the
  // answer already has a change_pct of 7.
  rest_.set_data("/ticks/IDX/X1", Json{{"price", 1.0}, {"changePercent", 0.5}, {"change_pct", 7}});
  EXPECT_EQ(service().get_index_overview("X1")["change_pct"], 7) << "an own change_pct stays";

  // The index request fails; the index list knows the index.
  rest_.fail("/ticks/IDX/KMI30", RestFault{.status = 500}, 1);
  // The trailing 1 limits the fault to a single request. The direct request uses it up, so the
  // index list can then fetch the same path successfully. The result is a list row, which has
  // "value" and no "current".
  Json kmi = service().get_index_overview("KMI30");
  EXPECT_EQ(kmi["value"], 130000.0);
  EXPECT_FALSE(kmi.contains("current"));

  // Unknown to both: an empty record; kept only when the service itself answered empty.
  rest_.set_data("/ticks/IDX/NONE1", Json::object());
  EXPECT_EQ(service().get_index_overview("NONE1"), Json::object());
  EXPECT_TRUE(cache_->get("index::none1"));
  // NONE2 has no answer set up, unlike NONE1 with its empty record. That counts as a failure, so
  // the empty result is returned but not stored.
  EXPECT_EQ(service().get_index_overview("NONE2"), Json::object());
  EXPECT_FALSE(cache_->get("index::none2"));
}

TEST_F(Getters, LiveSummaryFromStatisticsAndTheIndexOverview) {
  Json s = service().get_live_summary();
  std::vector<std::string> keys;
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  // ElementsAre compares in sequence, so the order of the keys is part of what callers get.
  EXPECT_THAT(keys, ElementsAre("kse100_value", "kse100_change", "kse100_change_pct", "total_volume",
                                "total_value", "total_trades", "gainers", "losers", "unchanged",
                                "advancers", "decliners", "top_gainers", "top_losers",
                                "top_decliners", "top_volume"));
  EXPECT_EQ(s["kse100_value"], 81234.5);
  EXPECT_DOUBLE_EQ(s["kse100_change_pct"].get<double>(), 0.63);
  // advancers, decliners and top_decliners repeat other members under a second name and have to
  // change together with them.
  EXPECT_EQ(s["advancers"], s["gainers"]);
  EXPECT_EQ(s["decliners"], s["losers"]);
  EXPECT_EQ(s["top_decliners"], s["top_losers"]);
  EXPECT_EQ(s["top_gainers"][0].dump(),
            R"({"symbol":"OGDC","current":101.25,"price":101.25,"change":1.25,"change_percent":1.25,"volume":1250000,"value":126562500.0})");
  EXPECT_EQ(s["top_volume"].size(), 2u) << "rows are neither de-duplicated nor limited";
  EXPECT_TRUE(cache_->get("live_summary"));
}

TEST_F(Getters, LiveSummaryEdgeCases) {
  // Of the three rows, one has a number as its symbol and one has none, so just A remains. Totals
  // missing from this answer become null and missing lists become empty lists.
  rest_.set_data("/stats/REG", Json{{"topGainers", Json::parse(R"([{"symbol": 5}, {"price": 1}, {"symbol": "A"}])")}});
  // The zero change_pct gives way to changePercent, 0.02 * 100 = 2.0. get_index_overview, by
  // contrast, keeps a non-zero change_pct of its own.
  rest_.set_data("/ticks/IDX/KSE100", Json{{"price", 9.0}, {"change", 1.0}, {"change_pct", 0}, {"changePercent", 0.02}});
  Json s = service().get_live_summary();
  EXPECT_EQ(s["top_gainers"].size(), 1u) << "symbols that are no text are left out";
  EXPECT_EQ(s["top_gainers"][0]["change_percent"], 0);
  EXPECT_TRUE(s["total_volume"].is_null());
  EXPECT_EQ(s["top_losers"], Json::array());
  EXPECT_EQ(s["kse100_value"], 9.0) << "no current: the price";
  EXPECT_DOUBLE_EQ(s["kse100_change_pct"].get<double>(), 2.0) << "a zero change_pct is replaced";

  // No overview at all: the index keys are empty and the percentage 0.
  cache_->invalidate();
  rest_.reset();
  // The overview falls back to the index list when its own request fails. The faults therefore
  // have no request limit, and failing all five leaves that list empty too.
  for (const char* code : {"KSE100", "KSE30", "ALLSHR", "KMI30", "KMIALLSHR"})
    rest_.fail(std::string("/ticks/IDX/") + code, RestFault{.status = 500});
  s = service().get_live_summary();
  EXPECT_TRUE(s["kse100_value"].is_null());
  EXPECT_EQ(s["kse100_change_pct"], 0);
  EXPECT_EQ(s["total_trades"], 180000);

  // The index part is optional but the market statistics are not: their failure fails the whole
  // summary, and nothing is stored.
  rest_.fail("/stats/REG", RestFault{.status = 503});
  cache_->invalidate();
  EXPECT_THAT(error_text<errors::DataProviderError>([&] { service().get_live_summary(); }),
              StartsWith("Brindle API call failed: Service unavailable (503) for /stats/REG"));
  EXPECT_FALSE(cache_->get("live_summary"));
}

}  // namespace
}  // namespace stelvo::test

namespace stelvo::test {
namespace {

// Both names would become part of a request path, where a slash or a blank changes its meaning.
// They are refused first, so the request count stays at 0.
TEST_F(Getters, IndexAndMarketNamesAreCheckedBeforeTheyEnterAPath) {
  EXPECT_THAT(error_text<errors::DataProviderError>([&] { service().get_market_stats("REG/../x"); }),
              HasSubstr("Market type 'REG/../x' is refused"));
  EXPECT_THAT(error_text<errors::DataProviderError>([&] { service().get_index_overview("KSE 100"); }),
              HasSubstr("Index name 'KSE 100' is refused"));
  EXPECT_EQ(rest_.request_count(), 0u);
}

TEST_F(Getters, LifetimeVariablesAreReadOnFirstUseAndABadValueFailsThatUse) {
  // The only test of this program that leaves the lifetimes to the environment: it needs a
  // process in which the intraday lifetime was not read yet (ctest runs each test alone).
  auto o = options();
  // Clearing the preset lifetimes makes this service read them from the environment.
  o.lifetimes.reset();
  auto s = make(o);
  {
    ScopedEnv bad("BRINDLE_INTRADAY_TTL", "soon");
    EXPECT_THAT(error_text<std::invalid_argument>([&] { s->get_intraday("OGDC"); }),
                HasSubstr("BRINDLE_INTRADAY_TTL must be a whole number of seconds, got 'soon'"));
  }
  // The lifetime is read before the request is sent, so a bad value costs no request. The failed
  // read is not remembered either, and the good value below is still picked up.
  EXPECT_EQ(rest_.request_count(), 0u);
  ScopedEnv good("BRINDLE_INTRADAY_TTL", "7");
  s->get_intraday("OGDC");
  EXPECT_EQ(cache_->get("intraday::ogdc")->expires_at, dt::Instant(std::chrono::seconds(kNow + 7)));
  ScopedEnv changed("BRINDLE_INTRADAY_TTL", "100");
  // Emptying the cache forces a new entry with a newly computed expiry. It is again kNow + 7 and
  // not kNow + 100, because the first valid reading is kept.
  cache_->invalidate();
  s->get_intraday("OGDC");
  EXPECT_EQ(cache_->get("intraday::ogdc")->expires_at, dt::Instant(std::chrono::seconds(kNow + 7)))
      << "a later change has no effect";
}

}  // namespace
}  // namespace stelvo::test
