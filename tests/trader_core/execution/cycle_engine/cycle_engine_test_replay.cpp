// The replay of backend order executions against a loopback backend: each execution is
// booked once, across replays and restarts; the cursor and paging; unusable records.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "market_data_fixture.hpp"
#include "stelvo/common/files.hpp"
#include "stelvo/platform/backend_client.hpp"
#include "support/http_server.hpp"
#include "support/no_wait.hpp"
#include "support/odd_entries.hpp"

namespace stelvo::test::engine::market {
namespace {

namespace bc = platform::backend_client;

// A backend whose executions endpoint answers `pages` in turn (the last one for ever) and
// records the query of every request.
class ExecutionsBackend {
 public:
  ExecutionsBackend()
      : server_([this](const HttpExchange& request) {
          std::lock_guard lock(mutex_);
          // Other paths get a 404 and are not recorded, so targets() counts only requests for
          // executions.
          if (request.path != "/orders/executions") return HttpReply{.status = 404};
          // Tested before the query is recorded, so requests refused while failing is set do not
          // show up in targets().
          if (failing) return HttpReply{.status = 503, .body = R"({"detail": "busy"})"};
          queries_.push_back(request.target);
          if (raw_body) return HttpReply{.body = *raw_body};
          // A copy, because the erase below would destroy the front element while it was still
          // needed for the reply.
          const Json page = pages.empty() ? Json::array() : pages.front();
          if (pages.size() > 1) pages.erase(pages.begin());
          return HttpReply{.body = page.dump()};
        }) {}

  std::string url() const { return server_.base_url(); }
  std::vector<std::string> targets() const {
    std::lock_guard lock(mutex_);
    return queries_;
  }
  // Replaces only the pages: recorded queries stay, and a raw body set earlier still takes
  // precedence over them.
  void set_pages(std::vector<Json> p) {
    std::lock_guard lock(mutex_);
    pages = std::move(p);
  }
  // Answers every request with `body` as it is (bytes a JSON writer would refuse included).
  void set_raw_body(std::string body) {
    std::lock_guard lock(mutex_);
    raw_body = std::move(body);
  }
  void set_failing(bool f) {
    std::lock_guard lock(mutex_);
    failing = f;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Json> pages;
  std::optional<std::string> raw_body;
  bool failing = false;
  std::vector<std::string> queries_;
  // Declared last because its handler uses the members above: they exist before the server is
  // built, and the server is destroyed before they are.
  LoopbackHttpServer server_;
};

// Quantity and price are Json rather than numbers so that tests can pass text, fractions and
// negative values through unchanged.
Json execution(const std::string& id, const char* side, Json quantity, Json price,
               const std::string& at) {
  return Json{{"id", id}, {"symbol", "HBL"}, {"side", side}, {"quantity", quantity},
              {"price", price}, {"executed_at", at}};
}

class ReplayTest : public MarketDataTest {
 protected:
  // Points both the config and a real client at the loopback backend. Called again after
  // engine.reset(), it gives an engine over the same stored files, which is how the tests act out
  // a restart.
  MarketEngine& replaying_engine() {
    auto& e = make_engine();
    e.config->backend_url = backend.url();
    e._backend_client = std::make_shared<const bc::Korvane>(
        bc::KorvaneOptions{.bot_id = "default", .api_token = "tok", .backend_url = backend.url()});
    return e;
  }
  // Runs one synchronisation on the current engine, so replaying_engine() has to come first.
  void replay() { run(engine->_sync_positions_with_backend()); }
  // A missing position counts as 0, so a symbol never bought can be checked like any other.
  std::int64_t held(const std::string& symbol) const {
    const auto p = engine->portfolio->get_position(symbol);
    return p ? p->qty : 0;
  }

  ExecutionsBackend backend;
};

TEST_F(ReplayTest, BooksEachExecutionOnceAndAsksFromTheLatestExecutionTime) {
  auto& e = replaying_engine();
  const Json page = Json::array({execution("e1", "BUY", 100, 50.5, "2025-01-06T04:31:00Z"),
                                 execution("e2", "SELL", 40, 52.0, "2025-01-06T04:45:30.250Z")});
  backend.set_pages({page});  // answered again however the cursor moves

  replay();
  EXPECT_EQ(held("HBL"), 60);
  const auto trades = e.portfolio->get_trades(10);
  ASSERT_EQ(trades.size(), 2u);
  // Trades come newest first, so index 1 is the earlier BUY. Cash works out as 1,000,000 - 5,050 +
  // 2,080 = 997,030.
  EXPECT_EQ(trades[1].side, "BUY");
  EXPECT_DOUBLE_EQ(trades[1].price, 50.5);
  EXPECT_DOUBLE_EQ(e.portfolio->get_summary().cash, 1'000'000.0 - 100 * 50.5 + 40 * 52.0);
  EXPECT_NE(printed().find("Syncing 2 executions from backend...\nPortfolio synced with backend executions.\n"),
            std::string::npos);

  // The backend ignores the cursor and sends both executions again, so only their ids can keep
  // them from being booked twice.
  replay();
  EXPECT_EQ(held("HBL"), 60);
  EXPECT_EQ(e.portfolio->get_trades(10).size(), 2u);

  const auto targets = backend.targets();
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0].find("since"), std::string::npos);
  EXPECT_NE(targets[0].find("limit=100"), std::string::npos);
  // The later of the two times becomes the cursor, written with six fraction digits and a +00:00
  // offset. The plus sign must be sent as %2B, since a bare one in a query is commonly read as a
  // space.
  EXPECT_NE(targets[1].find("since=2025-01-06T04%3A45%3A30.250000%2B00%3A00"), std::string::npos)
      << targets[1];
}

TEST_F(ReplayTest, ARestartReplaysNothingTwice) {
  backend.set_pages({Json::array({execution("e1", "BUY", 100, 50.5, "2025-01-06T04:31:00Z")})});
  replaying_engine();
  replay();
  EXPECT_EQ(held("HBL"), 100);
  // The first engine has to go before the second is made, as both use the same portfolio database.
  engine.reset();

  auto& again = replaying_engine();  // same account files, same portfolio database
  replay();
  EXPECT_EQ(held("HBL"), 100);
  EXPECT_EQ(again.portfolio->get_trades(10).size(), 1u);
  EXPECT_NEAR(again.portfolio->get_summary().cash, 1'000'000.0 - 100 * 50.5, 0.005);
  const auto saved = again.account_manager->load_account();
  ASSERT_TRUE(saved.has_value()) << "the replayed fill was saved to the account file";
  EXPECT_NEAR(saved->cash, 1'000'000.0 - 100 * 50.5, 0.005);
  EXPECT_EQ(saved->positions["HBL"]["qty"], 100);
  const auto targets = backend.targets();
  ASSERT_EQ(targets.size(), 2u);
  // The cursor outlived the first engine: the new one's first request already asks from the time
  // of e1.
  EXPECT_NE(targets[1].find("since=2025-01-06T04%3A31%3A00%2B00%3A00"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(again._backend_sync_file()));
}

TEST_F(ReplayTest, IdsAppliedBeforeAnUpgradeAreCarriedIntoThePortfolio) {
  // An earlier version kept the applied ids in the state file only.
  auto& e = replaying_engine();
  common::files::atomic_write(e._backend_sync_file(),
                              R"({"cursor": null, "applied_ids": ["e1"]})");
  backend.set_pages({Json::array({execution("e1", "BUY", 100, 50.5, "2025-01-06T04:31:00Z"),
                                  execution("e2", "BUY", 10, 51.0, "2025-01-06T04:32:00Z")})});
  replay();
  EXPECT_EQ(held("HBL"), 10) << "e1 was applied before";
  // The portfolio knows e1 although it holds no trade for it: the id was taken over from the state
  // file, not booked.
  EXPECT_TRUE(e.portfolio->execution_applied("e1"));
  EXPECT_TRUE(e.portfolio->execution_applied("e2"));
  const auto state_file = e._backend_sync_file();
  engine.reset();

  // The state file lost: the portfolio still knows both.
  std::filesystem::remove(state_file);
  auto& again = replaying_engine();
  replay();
  EXPECT_EQ(held("HBL"), 10);
  EXPECT_EQ(again.portfolio->get_trades(10).size(), 1u);
  EXPECT_NEAR(again.portfolio->get_summary().cash, 1'000'000.0 - 10 * 51.0, 0.005);
}

// A FIFO or a link to a device in place of the sync state is named, never read or waited
// on, and the first save replaces it with the state; the executions are booked all the same.
TEST_F(ReplayTest, ASyncStateThatIsNoRegularFileIsNamedAndReplacedWithoutWaiting) {
  struct Case {
    const char* kind;
    std::function<void(const std::filesystem::path&)> make;
  } cases[] = {
      {"a FIFO", make_fifo},
      {"a character device", make_link_to_device},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    auto& e = replaying_engine();
    const auto state_file = e._backend_sync_file();
    std::filesystem::create_directories(state_file.parent_path());
    std::filesystem::remove(state_file);
    c.make(state_file);
    // Holdings carry over from one case to the next, so the check is on the gain of 100. The kind
    // also serves as the execution id, since a repeated id would be skipped as already booked.
    const std::int64_t before = held("HBL");
    backend.set_pages(
        {Json::array({execution(c.kind, "BUY", 100, 50.5, "2025-01-06T04:31:00Z")})});
    finishes_without_waiting([&] { replay(); }, {state_file});
    EXPECT_EQ(held("HBL"), before + 100);
    const std::string named = fmt::format("'{}' is {}, not a regular file", state_file.string(), c.kind);
    EXPECT_NE(printed().find(fmt::format("[WARN] Could not read the backend sync state {}: {}\n",
                                         state_file.string(), named)),
              std::string::npos)
        << printed();
    // symlink_status does not follow links, so this passes only if the link itself was replaced,
    // not if the state was written through it.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(state_file)));
    engine.reset();
    std::filesystem::remove(state_file);
  }
}

TEST_F(ReplayTest, ReadsSidesInAnyCaseAndSkipsRecordsItCannotBook) {
  replaying_engine();
  backend.set_pages({Json::array({
      execution("a", "buy", "100", "50.5", "2025-01-06T04:31:00Z"),
      execution("b", "HOLD", 10, 50.0, "2025-01-06T04:32:00Z"),
      execution("c", "BUY", -5, 50.0, "2025-01-06T04:33:00Z"),
      execution("d", "BUY", 10, "nan", "2025-01-06T04:34:00Z"),
      execution("e", "BUY", 2.5, 50.0, "2025-01-06T04:35:00Z"),
      Json{{"execution_id", "f"}, {"symbol", "HBL"}, {"side", "Sell"}, {"quantity", 30}, {"price", 51.0}},
  })});
  replay();
  // Only "a" and "f" are booked: 100 - 30 = 70. The first has its numbers as text and its side in
  // lower case; the second gives its id as execution_id and has no execution time.
  EXPECT_EQ(held("HBL"), 70);
  const std::string text = printed();
  for (const char* skipped :
       {"Skipping backend execution 'b': its side \"HOLD\" is neither BUY nor SELL",
        "Skipping backend execution 'c': its quantity -5 is not a whole number of shares above 0",
        "Skipping backend execution 'd': its price \"nan\" is not a number above 0",
        "Skipping backend execution 'e': its quantity 2.5 is not a whole number of shares above 0"}) {
    EXPECT_NE(text.find(skipped), std::string::npos) << skipped << "\n" << text;
  }
  replay();  // skipped records are not reported again
  EXPECT_EQ(held("HBL"), 70);
}

// A record holding bytes that are no UTF-8 is reported with U+FFFD in their place, never
// with an error of the JSON library instead.
TEST_F(ReplayTest, BytesThatAreNoUtf8AreShownAsReplacementCharacters) {
  replaying_engine();
  // The two bad bytes sit in an ordinary literal between raw ones, because a raw literal would
  // keep the escapes as plain text. Each byte becomes one U+FFFD, hence two in the expected line.
  backend.set_raw_body(R"([{"id": "g", "symbol": "HBL", "side": "B)"
                       "\xc0\xaf"
                       R"(", "quantity": 10, )"
                       R"("price": 50.0, "executed_at": "2025-01-06T04:36:00Z"}])");
  replay();
  EXPECT_NE(printed().find("Skipping backend execution 'g': its side \"B\xef\xbf\xbd\xef\xbf\xbd\" "
                           "is neither BUY nor SELL"),
            std::string::npos)
      << printed();
}

// The backend's values in a skipped record's line are peer text: the token is masked in
// them and what does not print is escaped.
TEST_F(ReplayTest, SkippedRecordsShowTheBackendsValuesMaskedAndEscaped) {
  auto& e = replaying_engine();
  // Differs from the client's own token, so the masking expected below has to go by the config's
  // value.
  e.config->api_token = "s3cret-tok";
  backend.set_pages({Json::array({
      execution("h\x1b[2J", "B\xe2\x80\xae s3cret-tok\r\n[INFO] x", 10, 50.0, "2025-01-06T04:36:00Z"),
  })});
  replay();
  const std::string text = printed();
  // The doubled backslashes stand for escapes printed as visible text. The line break in the side
  // is among them, so the backend's "[INFO] x" cannot start a log line of its own.
  EXPECT_NE(text.find("Skipping backend execution 'h\\x1b[2J': its side \"B\\u202e ***\\r\\n[INFO] x\" "
                      "is neither BUY nor SELL"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
}

TEST_F(ReplayTest, AFullPageIsFollowedByTheNextOne) {
  replaying_engine();
  Json full = Json::array();
  for (int i = 0; i < 100; ++i) {
    full.push_back(execution(fmt::format("p{}", i), "BUY", 1, 10.0,
                             fmt::format("2025-01-06T04:{:02}:{:02}Z", 30 + i / 60, i % 60)));
  }
  // The first page holds exactly the requested limit of 100, so a second is fetched. That one has
  // a single record and ends the paging, so the empty third page is never asked for.
  backend.set_pages({full, Json::array({execution("q", "BUY", 5, 10.0, "2025-01-06T05:00:00Z")}),
                     Json::array()});
  replay();
  EXPECT_EQ(held("HBL"), 105);
  EXPECT_EQ(backend.targets().size(), 2u);
}

TEST_F(ReplayTest, NothingToReplayOrNoClientChangesNothing) {
  auto& e = replaying_engine();
  backend.set_pages({Json::array()});
  replay();
  replay();
  EXPECT_EQ(printed(), "");
  const auto targets = backend.targets();
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[1].find("since"), std::string::npos);  // the cursor did not move

  e._backend_client = nullptr;
  replay();
  EXPECT_EQ(backend.targets().size(), 2u);
}

TEST_F(ReplayTest, AFailingBackendIsReportedAndTheCycleGoesOn) {
  replaying_engine();
  backend.set_failing(true);
  replay();
  const std::string text = printed();
  // rfind with position 0 matches only at the start, so the report has to be the first thing
  // printed.
  EXPECT_EQ(text.rfind("Failed to sync with backend: ", 0), 0u) << text;
  EXPECT_EQ(text.find("tok"), std::string::npos);
  EXPECT_EQ(held("HBL"), 0);
}

TEST_F(ReplayTest, ABookingThatFailsKeepsWhatWentBeforeAndRetriesOnlyTheRest) {
  auto& e = replaying_engine();
  backend.set_pages({Json::array({execution("x1", "BUY", 10, 50.0, "2025-01-06T04:31:00Z"),
                                  execution("x2", "SELL", 50, 50.0, "2025-01-06T04:32:00Z"),
                                  execution("x3", "BUY", 5, 50.0, "2025-01-06T04:33:00Z")})});
  replay();  // selling 50 of 10 held is refused
  // x3 would have fitted but is not booked either: the pass stops at the refused x2, otherwise 15
  // would be held.
  EXPECT_EQ(held("HBL"), 10);
  EXPECT_NE(printed().find("Failed to sync with backend: "), std::string::npos);

  e.portfolio->upsert_position("HBL", 60, 50.0);  // the shares arrive meanwhile
  replay();
  // 60 - 50 + 5 = 15; booking x1 a second time would give 25.
  EXPECT_EQ(held("HBL"), 15);  // x2 and x3 booked now, x1 not again
}

}  // namespace
}  // namespace stelvo::test::engine::market
