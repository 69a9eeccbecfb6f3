/*
 * Checks a market status service that asks a backend over HTTP, caches the answer and falls back
 * to a locally computed calendar, along with the parsing of the backend's JSON. Service tests pair
 * a loopback server or a counting client with a fixed clock, set to a Saturday unless a test moves
 * it. The canned backend answer says open while the local one says weekend, so a result shows
 * where it came from. Request counts, pointer comparisons and captured log text then show when the
 * backend was asked, when the cache answered and when a change was reported.
 */
#include "stelvo/utils/calendar_service.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "stelvo/common/text.hpp"
#include "stelvo/platform/settings.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"

namespace cs = stelvo::utils::calendar_service;
namespace dt = stelvo::common::datetime;
namespace http = stelvo::common::http;
namespace settings = stelvo::platform::settings;
using cs::CalendarService;
using cs::ExchangeCalendarResponse;
using cs::Json;
using dt::DateTime;
using dt::Zone;
using stelvo::test::HttpExchange;
using stelvo::test::HttpReply;
using stelvo::test::LoopbackHttpServer;
using testing::HasSubstr;
using testing::Not;
using namespace std::chrono_literals;

namespace {

// Built on first use and then shared; initialisation of a local static is safe across threads in
// C++.
const Zone& pkt() {
  static const Zone z = Zone::named("Asia/Karachi");
  return z;
}

// Saturday 2024-03-09 10:00 exchange time: the local answer there is "weekend", which
// tells it apart from any backend answer below.
DateTime saturday() { return DateTime::aware(pkt(), 2024, 3, 9, 10, 0); }

// Contradicts the local Saturday answer on purpose: open, and not a weekend. It also carries a
// null session_end and an unknown key, both of which the parser has to accept.
constexpr const char* kOpenBody =
    R"({"is_open": true, "status": "OPN", "status_text": "Market Open",
        "timestamp": "2024-03-09T10:00:00+05:00", "is_weekend": false, "can_trade": true,
        "can_paper_trade": true, "is_pre_market": false, "is_post_market": false,
        "next_market_open": "2024-03-11T09:30:00+05:00",
        "session_start": "2024-03-09T09:30:00+05:00", "session_end": null, "extra": 1})";

HttpReply json_reply(std::string body, int status = 200) {
  HttpReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// Counts calls and never reaches the network.
class CountingHttp : public http::HttpClient {
 public:
  // Answers with the open body, so a request that should not have been sent shows up twice: in the
  // counter and as an open result.
  http::Response send(const http::Request&) const override {
    ++calls;
    http::Response r;
    r.status = 200;
    r.body = kOpenBody;
    return r;
  }
  // Mutable because send is const, and atomic so that calls from several threads are counted
  // correctly.
  mutable std::atomic<int> calls{0};
};

class CalendarServiceTest : public testing::Test {
 protected:
  // The time-out is one no load of the machine reaches, so that a slow loopback answer
  // never turns into the fallback; a peer that never answers is given a short one.
  CalendarService service(std::string url, std::string token = "tok-1",
                          std::chrono::milliseconds timeout = 60s) {
    return CalendarService({.backend_url = std::move(url),
                            .api_token = std::move(token),
                            .clock = clock_,
                            .request_timeout = timeout});
  }
  std::string log() const { return log_.text(); }
  // Counts occurrences in the text captured so far. The search resumes one character after each
  // hit, so overlapping matches count too: "aa" occurs twice in "aaa".
  int log_count(const std::string& needle) const {
    int n = 0;
    std::string text = log();
    for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
  }

  std::shared_ptr<dt::FixedClock> clock_ = std::make_shared<dt::FixedClock>(saturday());
  // No settings-provided backend unless a test installs one.
  settings::ScopedSettings no_backend_{std::make_shared<const settings::Settings>()};
  // Captures from info level up, because going over to the local answer is logged as a warning but
  // recovery as info.
  stelvo::test::LogCapture log_{"stelvo.utils.calendar_service", spdlog::level::info};
};

// The local answer for the fixture's Saturday. The status text also differs from the backend's
// "Market Open", so the source is clear even where flags agree.
void expect_local_weekend(const ExchangeCalendarResponse& r) {
  EXPECT_EQ(r.status, "weekend");
  EXPECT_EQ(r.status_text, "Local Calculation");
  EXPECT_FALSE(r.is_open);
  EXPECT_TRUE(r.is_weekend);
}

}  // namespace

TEST(ExchangeCalendarResponseTest, ParsesIsoTimesAndBlanksAnythingElse) {
  auto got = ExchangeCalendarResponse::_parse_datetime("2024-03-04T09:30:00+05:00");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->utcoffset(), std::chrono::seconds(5h));
  EXPECT_EQ(got->isoformat(), "2024-03-04T09:30:00+05:00");

  got = ExchangeCalendarResponse::_parse_datetime("2024-03-04T04:30:00Z");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->utcoffset(), std::chrono::seconds(0));
  // 04:30 UTC and 09:30 at +05:00 are the same instant, and equality compares instants, not the
  // written form or the offset.
  EXPECT_EQ(*got, DateTime::aware(pkt(), 2024, 3, 4, 9, 30));

  got = ExchangeCalendarResponse::_parse_datetime("2024-03-04");
  ASSERT_TRUE(got);
  // A bare date is accepted as midnight without a zone, so the result is not aware and prints no
  // offset.
  EXPECT_FALSE(got->is_aware());
  EXPECT_EQ(got->isoformat(), "2024-03-04T00:00:00");

  // Unusable text, an empty string and values of other JSON types give nullopt instead of an
  // exception, so a bad time does not cost the rest of the answer.
  for (const Json& bad : {Json("soon"), Json(""), Json(20240304), Json(nullptr), Json::array()}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_EQ(ExchangeCalendarResponse::_parse_datetime(bad), std::nullopt);
  }
}

TEST(ExchangeCalendarResponseTest, MissingKeysTakeDefaultsAndTextsPassThrough) {
  ExchangeCalendarResponse r(Json::parse(R"({"is_open": true, "status_text": null,
                                              "next_market_open": "someday", "other": 5})"));
  EXPECT_TRUE(r.is_open);
  EXPECT_EQ(r.status, "CLS");
  // Text fields tell a missing key from a present null: null is kept here, while a missing
  // status_text becomes "Market Closed" in PartialObjectKeepsDefaults.
  EXPECT_TRUE(r.status_text.is_null()) << "a present null stays null";
  EXPECT_EQ(r.timestamp, "");
  EXPECT_FALSE(r.is_weekend || r.can_trade || r.can_paper_trade || r.is_pre_market ||
               r.is_post_market);
  // An unreadable time ("someday") and the two absent ones below end up alike, as nullopt.
  EXPECT_EQ(r.next_market_open, std::nullopt);
  EXPECT_EQ(r.session_start, std::nullopt);
  EXPECT_EQ(r.session_end, std::nullopt);
}

TEST(ExchangeCalendarResponseTest, RefusesFlagsThatAreNotBooleans) {
  // Flags are strict where times are lenient: text, numbers, null and objects are refused, though
  // a missing flag is fine. In the second case is_open is valid, so the message must name the flag
  // that really failed.
  struct Case {
    const char* body;
    const char* named;
  } cases[] = {
      {R"({"is_open": "false"})", "'is_open'"},
      {R"({"is_open": true, "can_trade": 1})", "'can_trade'"},
      {R"({"can_paper_trade": null})", "'can_paper_trade'"},
      {R"({"is_post_market": {}})", "'is_post_market'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    try {
      ExchangeCalendarResponse r{Json::parse(c.body)};
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.named));
    }
  }
  // The argument is the JSON list [true]. The top level has to be an object, whatever it contains.
  EXPECT_THROW(ExchangeCalendarResponse{Json::array({true})}, std::invalid_argument);
}

// The value a refusal names is a short excerpt, cut at a character boundary, with the token
// masked and what does not print escaped.
TEST(ExchangeCalendarResponseTest, ARefusalShowsAnExcerptMaskedAndEscaped) {
  // In the second case the opening quote and 58 letters fill 59 bytes, so the two-byte character
  // would sit at bytes 60 and 61. A plain cut at 60 bytes would split it and leave invalid UTF-8.
  struct Case {
    const char* name;
    Json body;
    const char* shown;
  } cases[] = {
      {"a long value", Json{{"is_open", std::string(500, 'x')}}, "\"xxxxxxxxxx"},
      {"a character across the cut", Json{{"is_open", std::string(58, 'x') + "\u00e9"}},
       "\"xxxxxxxxxx"},
      {"the token", Json{{"is_open", "tok-1"}}, "\"***\""},
      {"controls", Json{{"is_open", "a\u202e\u0085\u001b]0;x\u0007"}}, "\\u202e"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // The token is handed to the constructor so that it can be masked if the backend echoes it
      // inside a refused value.
      ExchangeCalendarResponse r(c.body, "tok-1");
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      const std::string text = e.what();
      EXPECT_THAT(text, HasSubstr(c.shown));
      // Takes what follows "got ", which is 4 characters long, so the limit of 60 bytes applies to
      // the excerpt and not to the whole message.
      const std::string value = text.substr(text.find("got ") + 4);
      EXPECT_LE(value.size(), 60u);
      EXPECT_TRUE(stelvo::common::text::is_valid_utf8(value)) << value;
      EXPECT_EQ(text.find("tok-1"), std::string::npos);
      // A right-to-left override, a next-line control, an escape and a bell: written raw, they
      // could reorder or alter what a terminal or log viewer shows.
      for (const char* raw : {"\u202e", "\u0085", "\x1b", "\x07"}) {
        EXPECT_EQ(text.find(raw), std::string::npos);
      }
    }
  }
}

TEST_F(CalendarServiceTest, BackendAnswerIsUsedAndRequestIsExact) {
  LoopbackHttpServer server([](const HttpExchange&) { return json_reply(kOpenBody); });
  auto svc = service(server.base_url());
  auto r = svc.get_status();
  EXPECT_TRUE(r->is_open);
  EXPECT_EQ(r->status, "OPN");
  EXPECT_EQ(r->status_text, "Market Open");
  EXPECT_EQ(r->timestamp, "2024-03-09T10:00:00+05:00");
  EXPECT_TRUE(r->can_trade);
  EXPECT_TRUE(r->can_paper_trade);
  ASSERT_TRUE(r->next_market_open);
  EXPECT_EQ(r->next_market_open->isoformat(), "2024-03-11T09:30:00+05:00");
  ASSERT_TRUE(r->session_start);
  EXPECT_EQ(r->session_end, std::nullopt);
  EXPECT_FALSE(svc.is_using_fallback());

  ASSERT_EQ(server.request_count(), 1u);
  auto got = server.requests()[0];
  EXPECT_EQ(got.method, "GET");
  EXPECT_EQ(got.target, "/market/status");
  EXPECT_EQ(got.header("X-Korvane-Token"), "tok-1");
  EXPECT_EQ(got.body, "");

  // The path is appended to the base URL as it stands, so a trailing slash there reaches the
  // server as a double slash.
  auto slashed = service(server.base_url() + "/");
  slashed.get_status();
  EXPECT_EQ(server.requests().back().target, "//market/status");
}

TEST_F(CalendarServiceTest, PartialObjectKeepsDefaults) {
  LoopbackHttpServer server([](const HttpExchange&) { return json_reply(R"({"is_open": true})"); });
  auto svc = service(server.base_url());
  auto r = svc.get_status();
  EXPECT_TRUE(r->is_open);
  EXPECT_EQ(r->status, "CLS");
  EXPECT_EQ(r->status_text, "Market Closed");
  EXPECT_EQ(r->timestamp, "");
  EXPECT_FALSE(r->is_weekend || r->can_trade || r->can_paper_trade || r->is_pre_market ||
               r->is_post_market);
  EXPECT_EQ(r->next_market_open, std::nullopt);
  // Nearly everything in this record is a default, yet it counts as a backend answer: a sparse
  // object is not a failure.
  EXPECT_FALSE(svc.is_using_fallback());
}

TEST_F(CalendarServiceTest, EveryBackendFailureGivesTheLocalAnswer) {
  // The 500 and 404 replies carry the valid open body, so a service that ignored the status code
  // would report open and fail the check. The flag cases are well-formed JSON that the record's
  // constructor refuses, which must also end in the local answer.
  struct Case {
    const char* name;
    HttpReply reply;
  } cases[] = {
      {"status 500", json_reply(kOpenBody, 500)},
      {"redirect not followed",
       [] {
         auto r = json_reply("", 302);
         r.headers = {{"Location", "/open"}};
         return r;
       }()},
      {"status 404", json_reply(kOpenBody, 404)},
      {"invalid JSON", json_reply("{\"is_open\": tru")},
      {"JSON list", json_reply("[true]")},
      {"JSON text", json_reply("\"open\"")},
      {"text flag", json_reply(R"({"is_open": "false", "can_trade": true})")},
      {"null flag", json_reply(R"({"is_open": true, "can_paper_trade": null})")},
      {"hang past the time-out", [] {
         HttpReply r;
         r.hang = true;
         return r;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Serves the open body at the redirect's target. Following the 302 would therefore change the
    // result to open and raise the request count to 2.
    LoopbackHttpServer server([&](const HttpExchange& ex) {
      return ex.path == "/open" ? json_reply(kOpenBody) : c.reply;
    });
    // The hanging peer gets 300 ms; the other cases keep the helper's long time-out, so a slow
    // machine cannot pass for a failing backend.
    auto svc = c.reply.hang ? service(server.base_url(), "tok-1", 300ms)
                            : service(server.base_url());
    auto r = svc.get_status();
    expect_local_weekend(*r);
    EXPECT_TRUE(svc.is_using_fallback());
    if (c.reply.hang) {
      // The peer may not have read the request yet when the client gives up; it is never
      // sent twice.
      EXPECT_LE(server.request_count(), 1u);
    } else {
      EXPECT_EQ(server.request_count(), 1u);
    }
  }

  std::string refused_url;
  {
    // The server is destroyed at the end of this scope and its URL outlives it, which leaves an
    // address where nothing listens any more.
    LoopbackHttpServer gone([](const HttpExchange&) { return json_reply(kOpenBody); });
    refused_url = gone.base_url();
  }
  auto svc = service(refused_url);
  expect_local_weekend(*svc.get_status());
  EXPECT_TRUE(svc.is_using_fallback());
  // Looks at the log of the whole test, so it covers the messages from the failures above
  // together.
  EXPECT_THAT(log(), Not(HasSubstr("tok-1")));
}

TEST_F(CalendarServiceTest, NoRequestWithoutUrlAndTokenOrOverPlainRemoteHttp) {
  auto fake = std::make_shared<CountingHttp>();
  struct Case {
    const char* name;
    std::string url, token;
  } cases[] = {
      {"no token", "https://backend.example.com", ""},
      {"no url", "", "tok-1"},
      {"plain http to a remote host", "http://backend.example.com", "tok-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CalendarService svc({.backend_url = c.url, .api_token = c.token, .clock = clock_, .http = fake});
    expect_local_weekend(*svc.get_status());
    // A forced refresh skips the cache but not the conditions for sending: it must not reach the
    // client either.
    expect_local_weekend(*svc.get_status(true));
    EXPECT_TRUE(svc.is_using_fallback());
  }
  EXPECT_EQ(fake->calls, 0);
  // The plain HTTP case asks twice, the second time with a forced refresh, and still logs its
  // warning once.
  EXPECT_EQ(log_count("neither https nor a loopback address"), 1) << log();
  EXPECT_THAT(log(), HasSubstr("http://backend.example.com"));

  // The same client is reached over https. This shows that the zero above comes from the service
  // holding back, not from a client that was never wired in.
  CalendarService secure(
      {.backend_url = "https://backend.example.com", .api_token = "t", .clock = clock_, .http = fake});
  EXPECT_TRUE(secure.get_status()->is_open);
  EXPECT_EQ(fake->calls, 1);
}

TEST_F(CalendarServiceTest, TakesUrlAndTokenFromSettingsWhenNotGiven) {
  LoopbackHttpServer server([](const HttpExchange&) { return json_reply(kOpenBody); });
  auto s = std::make_shared<settings::Settings>();
  s->backend_url = server.base_url();
  s->api_token = "from-settings";
  // Replaces the fixture's empty settings for the rest of this test, and must be in place before
  // the service is built below.
  settings::ScopedSettings scoped(s);
  CalendarService svc({.backend_url = "", .clock = clock_});
  EXPECT_EQ(svc.backend_url(), server.base_url());
  EXPECT_TRUE(svc.get_status()->is_open);
  // The lookup uses lower case because HTTP header names do not depend on case.
  EXPECT_EQ(server.requests().at(0).header("x-korvane-token"), "from-settings");
  EXPECT_FALSE(svc.is_using_fallback());
}

TEST_F(CalendarServiceTest, CacheHitsStrictlyBeforeTheTtl) {
  LoopbackHttpServer server([](const HttpExchange&) { return json_reply(kOpenBody); });
  auto svc = service(server.base_url());
  EXPECT_FALSE(svc.is_using_fallback()) << "before any status call";
  auto first = svc.get_status();
  clock_->advance(299'900ms);
  // Compares pointers: a cache hit hands out the very same record, not an equal copy.
  EXPECT_EQ(svc.get_status(), first) << "299.9 s: the identical record";
  EXPECT_TRUE(svc.is_market_open());
  EXPECT_EQ(server.request_count(), 1u);
  // Brings the age to exactly 300.0 s. A record is used while its age is below the limit, so at
  // the limit a new request goes out.
  clock_->advance(100ms);
  auto second = svc.get_status();
  EXPECT_NE(second, first) << "300.0 s: refreshed";
  EXPECT_EQ(server.request_count(), 2u);

  // The local answer is cached the same way.
  auto local = service("");
  auto a = local.get_status();
  clock_->advance(299'999ms);
  EXPECT_EQ(local.get_status(), a);
  clock_->advance(1ms);
  EXPECT_NE(local.get_status(), a);

  // With a limit of 0 even an age of 0 is not below it, so each call computes a new record
  // although the clock stands still.
  auto uncached = CalendarService({.cache_ttl_seconds = 0, .clock = clock_});
  auto b = uncached.get_status();
  EXPECT_NE(uncached.get_status(), b);
}

TEST_F(CalendarServiceTest, FallbackIsKeptForTheTtlAndForceRefreshRecovers) {
  // Atomic because the server's handler reads it while the test thread writes it.
  std::atomic<bool> up{false};
  LoopbackHttpServer server([&](const HttpExchange&) {
    return up ? json_reply(kOpenBody) : json_reply("down", 503);
  });
  auto svc = service(server.base_url());
  expect_local_weekend(*svc.get_status());
  EXPECT_TRUE(svc.is_using_fallback());
  EXPECT_EQ(log_count("warning Market status backend did not answer properly"), 1) << log();
  EXPECT_THAT(log(), HasSubstr("status 503"));

  // Past the 300 s limit, so this call makes the second request. The backend is still down, and
  // the warning marks the change to the local answer, not each failure.
  clock_->advance(301s);
  svc.get_status();  // still down: no second warning
  EXPECT_EQ(log_count("warning"), 1) << log();

  up = true;
  // The cached local answer is only 10 s old, so the recovered backend goes unnoticed until the
  // record expires or a refresh is forced.
  clock_->advance(10s);
  expect_local_weekend(*svc.get_status());
  EXPECT_EQ(server.request_count(), 2u) << "the cached local answer needs no request";

  auto r = svc.get_status(/*force_refresh=*/true);
  EXPECT_EQ(server.request_count(), 3u);
  EXPECT_TRUE(r->is_open);
  EXPECT_FALSE(svc.is_using_fallback());
  // The forced answer also replaces the cached one, so ordinary calls get it from here on.
  EXPECT_EQ(svc.get_status(), r);
  EXPECT_EQ(log_count("info Market status backend"), 1) << log();
  EXPECT_THAT(log(), HasSubstr("answers again"));
}

TEST_F(CalendarServiceTest, ConcurrentCallersShareOneRequest) {
  LoopbackHttpServer server([](const HttpExchange&) { return json_reply(kOpenBody); });
  auto svc = service(server.base_url());
  std::vector<std::thread> threads;
  // Sized before the threads start, so each writes its own slot and the vector does not
  // reallocate; no lock is needed.
  std::vector<std::shared_ptr<const ExchangeCalendarResponse>> got(8);
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { got[i] = svc.get_status(); });
  for (auto& t : threads) t.join();
  // The clock stands still, so the record from the first request stays fresh for the other
  // callers, who must wait for it instead of sending their own.
  EXPECT_EQ(server.request_count(), 1u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(got[i], got[0]) << "thread " << i;
}

TEST_F(CalendarServiceTest, LocalAnswersFollowTheWeeklyCalendar) {
  // On Friday at 13:00 the session is in its break, and the next opening skips to Monday the 11th.
  // On Tuesday at 09:40 the market is open and paper trading allowed while real trading is not
  // yet; 09:30 has passed, so the next opening is Wednesday's.
  struct Case {
    const char* name;
    DateTime at;
    bool is_open, can_trade, can_paper_trade, is_weekend, is_pre_market, is_post_market;
    const char* status;
    const char* next_open;
  } cases[] = {
      {"Friday 13:00 (midday break)", DateTime::aware(pkt(), 2024, 3, 8, 13, 0), false, false,
       false, false, false, false, "closed", "2024-03-11T09:30:00+05:00"},
      {"Tuesday 09:40 (data delay)", DateTime::aware(pkt(), 2024, 3, 5, 9, 40), true, false, true,
       false, false, false, "open", "2024-03-06T09:30:00+05:00"},
      {"Sunday 11:00", DateTime::aware(pkt(), 2024, 3, 10, 11, 0), false, false, false, true,
       false, false, "weekend", "2024-03-11T09:30:00+05:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The second case lies earlier than the first, so the clock is set and not advanced. The
    // service built on the next line starts without a cached record from the case before.
    clock_->set(c.at);
    auto r = service("").get_status();
    EXPECT_EQ(r->is_open, c.is_open);
    EXPECT_EQ(r->can_trade, c.can_trade);
    EXPECT_EQ(r->can_paper_trade, c.can_paper_trade);
    EXPECT_EQ(r->is_weekend, c.is_weekend);
    EXPECT_EQ(r->is_pre_market, c.is_pre_market);
    EXPECT_EQ(r->is_post_market, c.is_post_market);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->status_text, "Local Calculation");
    EXPECT_EQ(r->timestamp, c.at.isoformat());
    ASSERT_TRUE(r->next_market_open);
    EXPECT_EQ(r->next_market_open->isoformat(), c.next_open);
    EXPECT_EQ(r->session_start, std::nullopt);
    EXPECT_EQ(r->session_end, std::nullopt);
  }
}

TEST_F(CalendarServiceTest, SharedInstanceIsOneAndItsPredicatesReadOneRecord) {
  auto a = cs::get_calendar_service();
  auto b = cs::get_calendar_service();
  EXPECT_EQ(a, b);
  std::vector<std::thread> threads;
  std::vector<std::shared_ptr<CalendarService>> seen(4);
  for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { seen[i] = cs::get_calendar_service(); });
  for (auto& t : threads) t.join();
  for (const auto& s : seen) EXPECT_EQ(s, a);

  auto r = a->get_status();
  EXPECT_EQ(a->is_market_open(), r->is_open);
  EXPECT_EQ(a->can_trade_now(), r->can_trade);
  EXPECT_EQ(a->can_paper_trade_now(), r->can_paper_trade);
  // The same pointer as before the three predicates: they read the cached record and did not
  // replace it.
  EXPECT_EQ(a->get_status(), r);
}
