#include "brindle_test_fixture.hpp"
#include "support/scoped_env.hpp"

namespace stelvo::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

class RequestCore : public BrindleTest {};

TEST_F(RequestCore, RequestStartsAreSpacedPerInstance) {
  auto& s = service();
  s._make_request("/symbols");
  EXPECT_THAT(time_->sleeps(), IsEmpty()) << "the first request never waits";
  time_->advance(0.1);
  s._make_request("/symbols");
  ASSERT_EQ(time_->sleeps().size(), 1u);
  EXPECT_NEAR(time_->sleeps()[0], 0.5, 1e-9);
  time_->advance(1.0);
  s._make_request("/symbols");
  EXPECT_EQ(time_->sleeps().size(), 1u) << "a second later no wait is needed";

  auto other = make(options());
  other->_make_request("/symbols");
  EXPECT_EQ(time_->sleeps().size(), 1u) << "instances throttle independently";
}

TEST_F(RequestCore, ConcurrentCallersPassTheThrottleOneAtATime) {
  auto& s = service();
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { s._make_request("/symbols"); });
  for (auto& t : threads) t.join();
  auto sleeps = time_->sleeps();
  ASSERT_EQ(sleeps.size(), 3u) << "every start but the first waits out the spacing";
  for (double d : sleeps) EXPECT_NEAR(d, 0.6, 1e-9);
  EXPECT_EQ(rest_.count("/symbols"), 4u);
}

struct FailureCase {
  const char* name;
  std::vector<RestFault> faults;  // one per request, in order
  int max_retries;
  std::string error;  // "" = success
  std::size_t requests;
  std::vector<double> sleeps;
  std::vector<std::string> warnings;
  std::vector<std::string> errors;
  bool has_cause;
};

RestFault status(int s) { return RestFault{.status = s}; }

TEST_F(RequestCore, FailureTable) {
  const std::string x = "/stats/REG";
  const FailureCase cases[] = {
      {"503 four times then success",
       {status(503), status(503), status(503), status(503)},
       5, "", 5, {1, 2, 4, 8},
       {"Service unavailable (503) for /stats/REG, retrying in 1.0s (attempt 1/5)",
        "Service unavailable (503) for /stats/REG, retrying in 2.0s (attempt 2/5)",
        "Service unavailable (503) for /stats/REG, retrying in 4.0s (attempt 3/5)",
        "Service unavailable (503) for /stats/REG, retrying in 8.0s (attempt 4/5)"},
       {}, false},
      {"503 every time",
       std::vector<RestFault>(5, status(503)),
       5, "Service unavailable (503) for /stats/REG after 5 retries", 5, {1, 2, 4, 8},
       {"Service unavailable (503) for /stats/REG, retrying in 1.0s (attempt 1/5)",
        "Service unavailable (503) for /stats/REG, retrying in 2.0s (attempt 2/5)",
        "Service unavailable (503) for /stats/REG, retrying in 4.0s (attempt 3/5)",
        "Service unavailable (503) for /stats/REG, retrying in 8.0s (attempt 4/5)"},
       {"Max retries exceeded for /stats/REG after 5 attempts"}, true},
      {"429 every time",
       std::vector<RestFault>(5, status(429)),
       5, "Rate limit exceeded (429) for /stats/REG", 5, {3, 6, 12, 24},
       {"Rate limit exceeded (429) for /stats/REG, waiting 3s",
        "Rate limit exceeded (429) for /stats/REG, waiting 6s",
        "Rate limit exceeded (429) for /stats/REG, waiting 12s",
        "Rate limit exceeded (429) for /stats/REG, waiting 24s"},
       {}, true},
      {"429 once", {status(429)}, 5, "", 2, {3}, {"Rate limit exceeded (429) for /stats/REG, waiting 3s"}, {}, false},
      {"404 at once", {status(404)}, 5, "Data not found: /stats/REG", 1, {},
       {"Data not found for /stats/REG (404)"}, {}, true},
      {"500 at once", {status(500)}, 5, "Request failed for /stats/REG: HTTP status 500", 1, {}, {}, {}, true},
      {"401 at once", {status(401)}, 5, "Request failed for /stats/REG: HTTP status 401", 1, {}, {}, {}, true},
      {"not JSON", {RestFault{.garbage = true}}, 5, "Invalid JSON response from /stats/REG", 1, {}, {}, {}, true},
      {"success false",
       {RestFault{.status = 200, .body = R"({"success": false, "data": {"x": 1}})"}},
       5, "API returned success=false for /stats/REG", 1, {}, {}, {}, false},
      {"success missing", {RestFault{.status = 200, .body = R"({"data": [1]})"}}, 5,
       "API returned success=false for /stats/REG", 1, {}, {}, {}, false},
      {"success zero", {RestFault{.status = 200, .body = R"({"success": 0, "data": [1]})"}}, 5,
       "API returned success=false for /stats/REG", 1, {}, {}, {}, false},
      {"top-level list", {RestFault{.status = 200, .body = R"([1, 2])"}}, 5,
       "API returned success=false for /stats/REG", 1, {}, {}, {}, false},
      {"one attempt, 503", {status(503)}, 1, "Service unavailable (503) for /stats/REG after 1 retries", 1, {},
       {}, {"Max retries exceeded for /stats/REG after 1 attempts"}, true},
      {"one attempt, 429", {status(429)}, 1, "Rate limit exceeded (429) for /stats/REG", 1, {}, {}, {}, true},
      {"no attempt", {}, 0, "Failed to fetch /stats/REG after 0 attempts", 0, {}, {}, {}, false},
      {"negative attempts", {}, -2, "Failed to fetch /stats/REG after -2 attempts", 0, {}, {}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rest_.reset();
    for (const auto& f : c.faults) rest_.fail(x, f, 1);
    auto s = make(options());
    time_->clear_sleeps();
    clear_log();
    const std::size_t before = rest_.count(x);
    if (c.error.empty()) {
      Json data = s->_make_request(x, {{"token_like", "q-sekrit"}}, c.max_retries);
      EXPECT_EQ(data["totalTrades"], 180000);
    } else {
      try {
        s->_make_request(x, {{"token_like", "q-sekrit"}}, c.max_retries);
        ADD_FAILURE() << "no error";
      } catch (const errors::DataProviderError& e) {
        EXPECT_THAT(e.what(), StartsWith(c.error));
        EXPECT_THAT(e.what(), Not(HasSubstr("sekrit")));
        bool nested = dynamic_cast<const std::nested_exception*>(&e) != nullptr;
        EXPECT_EQ(nested, c.has_cause);
      }
    }
    EXPECT_EQ(rest_.count(x) - before, c.requests);
    EXPECT_THAT(time_->sleeps(), ElementsAreArray(c.sleeps));
    EXPECT_THAT(logged("warning"), ElementsAreArray(c.warnings));
    EXPECT_THAT(logged("error"), ElementsAreArray(c.errors));
  }
}

// Times out the first `timeouts` requests without sending them, then sends the rest to the
// loopback peer: a time-out that does not depend on how fast the peer answers.
class TimingOutTransport : public common::http::HttpClient {
 public:
  explicit TimingOutTransport(int timeouts) : left_(timeouts) {}
  common::http::Response send(const common::http::Request& request) const override {
    {
      std::lock_guard lock(mutex_);
      ++sent_;
      if (left_ > 0) {
        --left_;
        throw common::http::HttpTimeout("GET failed: Operation timed out");
      }
    }
    return real_.send(request);
  }
  int sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  mutable std::mutex mutex_;
  mutable int left_;
  mutable int sent_ = 0;
  common::http::HttpSession real_;
};

TEST_F(RequestCore, TimeOutsAreRetriedAfterASecond) {
  // A peer that never answers: every attempt runs into the time-out, however busy the
  // machine.
  rest_.fail("/symbols", RestFault{.hang = true});
  auto hanging = options();
  hanging.timeout = std::chrono::milliseconds(150);
  auto text = error_text<errors::DataProviderError>(
      [&] { make(hanging)->_make_request("/symbols", {}, 2); });
  EXPECT_EQ(text, "Request timeout for /symbols");
  EXPECT_THAT(time_->sleeps(), ElementsAre(1.0));
  EXPECT_THAT(logged("warning"), ElementsAre("Timeout for /symbols, retrying (attempt 1/2)"));

  // A time-out once, then the answer: one retry after a second.
  rest_.reset();
  time_->clear_sleeps();
  clear_log();
  const std::size_t before = rest_.count("/symbols");
  auto transport = std::make_shared<TimingOutTransport>(1);
  auto retried = options();
  retried.http = transport;
  EXPECT_EQ(make(retried)->_make_request("/symbols"),
            Json::parse(R"(["OGDC", "HUBC", "LUCK", "P01"])"));
  EXPECT_EQ(transport->sent(), 2);
  EXPECT_EQ(rest_.count("/symbols") - before, 1u);
  EXPECT_THAT(time_->sleeps(), ElementsAre(1.0));
  EXPECT_THAT(logged("warning"), ElementsAre("Timeout for /symbols, retrying (attempt 1/5)"));

  // A slow answer within the time-out is no failure.
  rest_.fail("/symbols", RestFault{.delay = std::chrono::milliseconds(400)}, 1);
  time_->clear_sleeps();
  EXPECT_EQ(service()._make_request("/symbols"), Json::parse(R"(["OGDC", "HUBC", "LUCK", "P01"])"));
  EXPECT_EQ(rest_.count("/symbols") - before, 2u);
  EXPECT_THAT(time_->sleeps(), IsEmpty());
}

TEST_F(RequestCore, TransportFailureEndsTheCallAtOnce) {
  std::string dead;
  {
    LoopbackHttpServer gone([](const HttpExchange&) { return HttpReply{}; });
    dead = gone.base_url();
  }
  auto o = options();
  o.base_url = dead;
  auto s = make(o);
  auto text = error_text<errors::DataProviderError>([&] { s->_make_request("/symbols"); });
  EXPECT_THAT(text, StartsWith("Request failed for /symbols: "));
  EXPECT_THAT(time_->sleeps(), IsEmpty());
}

// An answer declaring a body over the HTTP client's limit fails as a transport failure, not
// a time-out: the call ends at once, without a retry or a wait, however many attempts it has.
TEST_F(RequestCore, AnOversizedAnswerEndsTheCallWithoutARetry) {
  LoopbackHttpServer huge([](const HttpExchange&) {
    return HttpReply{.status = 200, .body = "", .claimed_length = std::uint64_t{1} << 30};
  });
  auto o = options();
  o.base_url = huge.base_url();
  o.timeout = std::chrono::seconds(2);  // reached only by a client that waits for the body
  auto text = error_text<errors::DataProviderError>(
      [&] { make(o)->_make_request("/market/status", {}, 5); });
  EXPECT_EQ(text, "Request failed for /market/status: GET " + huge.base_url() +
                      "/market/status failed: the answer declares a body of 1073741824 bytes, "
                      "over the limit of 67108864 bytes");
  EXPECT_EQ(huge.request_count(), 1u);
  EXPECT_THAT(time_->sleeps(), IsEmpty());
  EXPECT_THAT(logged("warning"), IsEmpty());
}

TEST_F(RequestCore, EnvelopeDataIsHandedOnAsItIs) {
  struct Case {
    const char* body;
    Json want;
  } cases[] = {
      {R"({"success": true})", Json::object()},
      {R"({"success": true, "data": []})", Json::array()},
      {R"({"success": true, "data": null})", Json(nullptr)},
      {R"({"success": "yes", "data": {"price": NaN}, "extra": 1})", Json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    rest_.set_body("/e", c.body);
    Json got = service()._make_request("/e");
    if (std::string(c.body).find("NaN") != std::string::npos)
      EXPECT_TRUE(std::isnan(got["price"].get<double>())) << "NaN-tolerant reading";
    else
      EXPECT_EQ(got, c.want);
  }
}

TEST_F(RequestCore, SendsTheDefaultHeadersQueryAndNoCredential) {
  service()._make_request("/klines/OGDC/1d", {{"limit", "1"}, {"start", "1700000000000"}});
  auto ex = rest_.requests().back();
  EXPECT_EQ(ex.target, "/klines/OGDC/1d?limit=1&start=1700000000000");
  EXPECT_EQ(ex.header("user-agent"), bs::kDefaultUserAgent);
  EXPECT_EQ(ex.header("accept"), "application/json");
  EXPECT_EQ(ex.header("authorization"), "");
  for (const auto& [name, value] : ex.headers) EXPECT_THAT(name, Not(HasSubstr("token")));

  auto o = options();
  o.user_agent = "stelvo-research/1.0";
  make(o)->_make_request("/symbols");
  EXPECT_EQ(rest_.requests().back().header("user-agent"), "stelvo-research/1.0");
}

TEST_F(RequestCore, KeepsItsConnectionOpenBetweenRequests) {
  auto& s = service();
  for (int i = 0; i < 4; ++i) s._make_request("/symbols");
  EXPECT_EQ(rest_.connection_count(), 1u);
}

TEST_F(RequestCore, BaseUrlFromOptionThenEnvironmentThenDefault) {
  struct Case {
    const char* name;
    std::string option;
    std::optional<std::string> base_url, base;
    std::string want;
  } cases[] = {
      {"option wins", "http://opt", "http://env-url", "http://env-base", "http://opt"},
      {"BRINDLE_BASE_URL", "", "http://env-url/", "http://env-base", "http://env-url/"},
      {"empty BRINDLE_BASE_URL counts as unset", "", "", "http://env-base", "http://env-base"},
      {"BRINDLE_BASE", "", std::nullopt, "http://env-base", "http://env-base"},
      {"both empty", "", "", "", bs::kDefaultBaseUrl},
      {"default", "", std::nullopt, std::nullopt, bs::kDefaultBaseUrl},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv a("BRINDLE_BASE_URL", c.base_url);
    ScopedEnv b("BRINDLE_BASE", c.base);
    auto o = options();
    o.base_url = c.option;
    EXPECT_EQ(make(o)->base_url(), c.want);
  }
}

TEST_F(RequestCore, TrailingSlashOfTheRootStaysAndTheLogShowsNoSecrets) {
  auto o = options();
  const std::string port = rest_.base_url().substr(rest_.base_url().rfind(':') + 1);
  o.base_url = "http://user:pw-sekrit@127.0.0.1:" + port + "/?key=q-sekrit#";
  clear_log();
  auto s = make(o);
  EXPECT_THAT(logged("info"),
              ElementsAre("BrindleService initialized with base_url: http://127.0.0.1:" + port + "/"));

  o.base_url = rest_.base_url() + "/";
  EXPECT_THROW(make(o)->_make_request("/symbols", {}, 1), errors::DataProviderError)
      << "the fixture knows no path //symbols";
  EXPECT_EQ(rest_.requests().back().target, "//symbols") << "root and path are joined as they are";
}

TEST(BrindleLifetimes, ReadFromTheEnvironmentWithTheVariableNamedOnError) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::int64_t> want;  // nullopt: error
  } cases[] = {{std::nullopt, 30}, {" 45 ", 45}, {"0", 0}, {"-5", -5},
               {"abc", std::nullopt}, {"1.5", std::nullopt}, {"", std::nullopt}, {"12s", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    ScopedEnv env("STELVO_TEST_TTL", c.value);
    if (c.want) {
      EXPECT_EQ(bs::ttl_seconds_from_environment("STELVO_TEST_TTL", "30"), *c.want);
    } else {
      auto text = error_text<std::invalid_argument>(
          [&] { bs::ttl_seconds_from_environment("STELVO_TEST_TTL", "30"); });
      EXPECT_THAT(text, HasSubstr("STELVO_TEST_TTL"));
      EXPECT_THAT(text, HasSubstr("'" + *c.value + "'"));
    }
  }
}

TEST(BrindleCacheKey, JoinsKindAndLowerCasedParts) {
  EXPECT_EQ(bs::_build_cache_key("price", {"OGDC"}), "price::ogdc");
  EXPECT_EQ(bs::_build_cache_key("stats", {"sectors"}), "stats::sectors");
  EXPECT_EQ(bs::_build_cache_key("live_summary"), "live_summary");
  EXPECT_EQ(bs::_build_cache_key("historical", {"OGDC", std::nullopt, std::nullopt, "1d"}),
            "historical::ogdc::none::none::1d");
  EXPECT_EQ(bs::_build_cache_key("x", {5}), "x::5");
  EXPECT_EQ(bs::_build_cache_key("PRICE", {"OGDC"}), "PRICE::ogdc") << "the kind keeps its case";
  EXPECT_EQ(bs::_build_cache_key("p", {" A::B "}), "p:: a::b ") << "nothing trimmed or escaped";
}

}  // namespace
}  // namespace stelvo::test
