#include "stelvo/platform/backend_client.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "stelvo/common/datetime.hpp"
#include "stelvo/common/http.hpp"
#include "stelvo/common/json.hpp"
#include "support/http_server.hpp"
#include "support/secret_forms.hpp"

namespace stelvo::platform::backend_client {
namespace {

using common::datetime::DateTime;
using common::datetime::Zone;
using common::json::Json;
using test::HttpExchange;
using test::HttpReply;
using test::LoopbackHttpServer;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr const char* kToken = "tok-SECRET-4821";

HttpReply ok_json(std::string body = "{}") { return {.status = 200, .body = std::move(body)}; }

Json body_of(const HttpExchange& ex) { return common::json::loads(ex.body); }
Json body_of_request(const common::http::Request& r) { return common::json::loads(r.body); }

template <class Fn>
std::string backend_error_text(Fn&& fn) {
  try {
    fn();
  } catch (const BackendError& e) {
    return e.what();
  }
  ADD_FAILURE() << "no BackendError thrown";
  return {};
}

// Records requests instead of sending them; for URLs no test may reach.
class RecordingHttp : public common::http::HttpClient {
 public:
  common::http::Response send(const common::http::Request& request) const override {
    sent.push_back(request);
    const bool wants_list = request.url.find("/orders/executions") != std::string::npos;
    return {.status = 200, .body = wants_list ? "[]" : "{}", .headers = {}};
  }
  mutable std::vector<common::http::Request> sent;
};

TelemetryClient telemetry_client(const std::string& base, std::optional<std::string> token = kToken,
                                 bool jwt = false) {
  return TelemetryClient({.bot_id = "bot 1",
                          .api_token = std::move(token),
                          .account_id = "acc-9",
                          .backend_url = base,
                          .bot_label = "",
                          .user_id = "u1",
                          .use_jwt_auth = jwt});
}

Korvane korvane(const std::string& base, double timeout_s = 5.0) {
  return Korvane({.bot_id = "bot-1",
                  .api_token = kToken,
                  .account_id = "acc-9",
                  .user_id = "u1",
                  .backend_url = base,
                  .timeout = timeout_s});
}

PortfolioUpdate sample_update() {
  return {.equity = 1000031.92,
          .cash = 987931.92,
          .positions = Json::array({Json{{"symbol", "OGDC"}, {"qty", 100}}}),
          .positions_value = 12100.0,
          .timestamp = DateTime::aware(Zone::fixed(5h), 2025, 3, 4, 10, 15),
          .status = "ok",
          .recent_trades = Json::array(),
          .initial_cash = 1000000.0};
}

TEST(BackendClient, JoinsBaseAndPathWithExactlyOneSeparator) {
  LoopbackHttpServer server([](const HttpExchange&) { return ok_json(); });
  struct Case {
    std::string suffix;
    std::string want_path;
  } cases[] = {{"", "/bots/bot%201/portfolio"},
               {"/", "/bots/bot%201/portfolio"},
               {"/api", "/api/bots/bot%201/portfolio"},
               {"/api//", "/api/bots/bot%201/portfolio"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suffix);
    auto client = telemetry_client(server.base_url() + c.suffix);
    client.update_portfolio(sample_update());
    EXPECT_EQ(server.requests().back().path, c.want_path);
  }
}

TEST(BackendClient, PortfolioUpdateCarriesTokenHeaderAndTheState) {
  LoopbackHttpServer server([](const HttpExchange&) { return ok_json(R"({"accepted": true})"); });
  auto client = telemetry_client(server.base_url());
  Json answer = client.update_portfolio(sample_update());
  EXPECT_EQ(answer, (Json{{"accepted", true}}));

  ASSERT_EQ(server.request_count(), 1u);
  const auto ex = server.requests().front();
  EXPECT_EQ(ex.method, "POST");
  EXPECT_EQ(ex.header("x-korvane-token"), kToken);
  EXPECT_EQ(ex.header("authorization"), "");
  EXPECT_THAT(ex.header("content-type"), HasSubstr("application/json"));
  EXPECT_EQ(ex.target.find('?'), std::string::npos) << "the token never rides in the URL";
  Json body = body_of(ex);
  EXPECT_EQ(body["bot_id"], "bot 1");
  EXPECT_EQ(body["account_id"], "acc-9");
  EXPECT_DOUBLE_EQ(body["equity"].get<double>(), 1000031.92);
  EXPECT_DOUBLE_EQ(body["cash"].get<double>(), 987931.92);
  EXPECT_DOUBLE_EQ(body["positions_value"].get<double>(), 12100.0);
  EXPECT_EQ(body["positions"][0]["symbol"], "OGDC");
  EXPECT_EQ(body["timestamp"], "2025-03-04T10:15:00+05:00");
  EXPECT_EQ(body["status"], "ok");
  EXPECT_DOUBLE_EQ(body["initial_cash"].get<double>(), 1000000.0);
  EXPECT_EQ(body.dump().find(kToken), std::string::npos);
}

TEST(BackendClient, JwtAuthSendsBearerHeaderInstead) {
  LoopbackHttpServer server([](const HttpExchange&) { return ok_json(); });
  auto client = telemetry_client(server.base_url(), kToken, /*jwt=*/true);
  client.log_event({.level = "info", .message = "m", .context = Json::object(), .stream = "system"});
  const auto ex = server.requests().front();
  EXPECT_EQ(ex.header("authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(ex.header("x-korvane-token"), "");
}

TEST(BackendClient, NoTokenMeansNoCredentialHeader) {
  LoopbackHttpServer server([](const HttpExchange&) { return ok_json(); });
  auto client = telemetry_client(server.base_url(), std::string{});
  client.update_portfolio(sample_update());
  const auto ex = server.requests().front();
  EXPECT_EQ(ex.header("x-korvane-token"), "");
  EXPECT_EQ(ex.header("authorization"), "");
}

TEST(BackendClient, LogEventAndTelemetryPushBodies) {
  LoopbackHttpServer server([](const HttpExchange&) { return HttpReply{.status = 204}; });
  auto client = telemetry_client(server.base_url());
  client.log_event({.level = "warning",
                    .message = "Cycle 3 failed",
                    .context = Json{{"cycle", 3}},
                    .stream = "system"});
  client.push_report(Json{{"status", "ok"}, {"equity", 1.5}});

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/bots/bot%201/logs");
  EXPECT_EQ(body_of(reqs[0]), (Json{{"bot_id", "bot 1"},
                                    {"stream", "system"},
                                    {"level", "warning"},
                                    {"message", "Cycle 3 failed"},
                                    {"context", {{"cycle", 3}}}}));
  EXPECT_EQ(reqs[1].path, "/bots/bot%201/telemetry");
  Json pushed = body_of(reqs[1]);
  EXPECT_EQ(pushed["bot_label"], "bot 1") << "the label falls back to the bot id";
  EXPECT_EQ(pushed["report"]["equity"], 1.5);
}

TEST(Korvane, OrdersExecutionsQueuedOrdersAndValuationHitTheirEndpoints) {
  LoopbackHttpServer server([](const HttpExchange& ex) {
    if (ex.path == "/orders/executions")
      return ok_json(R"({"executions": [{"symbol": "OGDC", "side": "BUY", "quantity": 100,
                          "price": 50.5}]})");
    if (ex.path == "/orders" && ex.method == "GET")
      return ok_json(R"({"orders": [{"symbol": "PPL", "side": "SELL"}]})");
    if (ex.path == "/orders") return ok_json(R"({"order_id": "o-1", "status": "QUEUED"})");
    return ok_json(R"({"equity": 1000.0, "cash": 400.0})");
  });
  auto client = korvane(server.base_url());

  EXPECT_EQ(client.create_order({.symbol = "OGDC", .side = "BUY", .quantity = 100})["order_id"],
            "o-1");
  Json executions = client.get_order_executions(std::nullopt, 100);
  ASSERT_TRUE(executions.is_array());
  EXPECT_EQ(executions[0]["price"], 50.5);
  client.get_order_executions("2025-03-04T05:00:00.250000+00:00", 100);
  Json queued = client.get_queued_orders("bot-1", 1000);
  EXPECT_EQ(queued["orders"][0]["symbol"], "PPL");
  Json valuation = client.get_portfolio_valuation({.mode = "PAPER", .bot_id = "bot-1"});
  EXPECT_EQ(valuation["equity"], 1000.0);

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 5u);
  for (const auto& ex : reqs) EXPECT_EQ(ex.header("x-korvane-token"), kToken) << ex.target;

  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/orders");
  Json order = body_of(reqs[0]);
  EXPECT_EQ(order["symbol"], "OGDC");
  EXPECT_EQ(order["side"], "BUY");
  EXPECT_EQ(order["quantity"], 100);
  EXPECT_EQ(order["order_type"], "MARKET");
  EXPECT_EQ(order["bot_id"], "bot-1");

  EXPECT_EQ(reqs[1].target, "/orders/executions?bot_id=bot-1&limit=100");
  EXPECT_EQ(reqs[2].target,
            "/orders/executions?bot_id=bot-1&limit=100&since=2025-03-04T05%3A00%3A00.250000%2B00%"
            "3A00");
  EXPECT_EQ(reqs[3].method, "GET");
  EXPECT_EQ(reqs[3].target, "/orders?status=QUEUED&bot_id=bot-1&limit=1000");
  EXPECT_EQ(reqs[3].header("x-trading-mode"), "live");
  EXPECT_EQ(reqs[4].target, "/bots/bot-1/portfolio/valuation?mode=PAPER&refresh=true");
}

TEST(Korvane, QueuedOrdersCarryTheTokenHeaderEvenUnderJwtAuth) {
  LoopbackHttpServer server([](const HttpExchange& ex) {
    return ok_json(ex.path == "/orders" ? R"({"orders": []})" : "[]");
  });
  Korvane client({.bot_id = "bot-1",
                  .api_token = kToken,
                  .backend_url = server.base_url(),
                  .use_jwt_auth = true});
  client.get_queued_orders("bot-1");
  client.get_order_executions(std::nullopt);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header("x-korvane-token"), kToken);
  EXPECT_EQ(reqs[0].header("authorization"), "");
  EXPECT_EQ(reqs[0].header("x-trading-mode"), "live");
  // The other calls keep the bearer form the client was configured with.
  EXPECT_EQ(reqs[1].header("authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(reqs[1].header("x-korvane-token"), "");
}

TEST(Korvane, ExecutionsAnswerMayBeABareList) {
  LoopbackHttpServer server([](const HttpExchange&) { return ok_json(R"([{"symbol": "A"}])"); });
  EXPECT_EQ(korvane(server.base_url()).get_order_executions(std::nullopt).size(), 1u);
}

TEST(Korvane, AnswersOfTheWrongShapeAreErrors) {
  LoopbackHttpServer server([](const HttpExchange& ex) {
    if (ex.path == "/orders/executions") return ok_json(R"({"data": 1})");
    if (ex.path == "/orders") return ok_json("[1, 2]");
    return ok_json("not json at all");
  });
  auto client = korvane(server.base_url());
  EXPECT_THAT(backend_error_text([&] { client.get_order_executions(std::nullopt); }),
              HasSubstr("instead of a list"));
  EXPECT_THAT(backend_error_text([&] { client.get_queued_orders("bot-1"); }),
              HasSubstr("instead of an object"));
  EXPECT_THAT(backend_error_text([&] { client.get_portfolio_valuation({}); }),
              HasSubstr("not JSON"));
}

TEST(Korvane, RefusesOrdersThatCannotBeRight) {
  auto client = korvane("https://backend.example");
  struct Case {
    OrderRequest order;
    const char* names;
  } cases[] = {{{.symbol = "", .side = "BUY", .quantity = 1}, "symbol"},
               {{.symbol = "OGDC", .side = "buy", .quantity = 1}, "'buy'"},
               {{.symbol = "OGDC", .side = "SELL", .quantity = 0}, "got 0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.names);
    try {
      client.create_order(c.order);
      ADD_FAILURE() << "expected std::invalid_argument";
    } catch (const std::invalid_argument& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.names));
    }
  }
}

TEST(BackendClient, ErrorStatusIsAnErrorThatNeverQuotesTheToken) {
  // A careless backend that echoes the request's headers in its error body.
  LoopbackHttpServer server([](const HttpExchange& ex) {
    return HttpReply{.status = 500, .body = "bad token " + ex.header("x-korvane-token")};
  });
  auto client = korvane(server.base_url());
  auto text = backend_error_text([&] { client.get_order_executions("2025-01-01", 100); });
  EXPECT_THAT(text, HasSubstr("status 500"));
  EXPECT_THAT(text, HasSubstr("GET " + server.base_url() + "/orders/executions "));
  EXPECT_THAT(text, Not(HasSubstr("limit=")));
  EXPECT_THAT(text, Not(HasSubstr(kToken)));
  EXPECT_THAT(text, HasSubstr("bad token ***"));

  auto post_text = backend_error_text([&] { client.update_portfolio(sample_update()); });
  EXPECT_THAT(post_text, HasSubstr("portfolio update"));
  EXPECT_THAT(post_text, Not(HasSubstr(kToken)));
}

TEST(BackendClient, ErrorBodiesAreMaskedBeforeTheyAreCutAndInTheirJsonForm) {
  // A token with characters that JSON escapes, and one echoed where the quoted part of the
  // body ends.
  const std::string token = R"(tok"SECRET\4821)";
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> body;
  } cases[] = {
      {"token across the cut", [](const std::string& t) { return std::string(195, 'x') + t; }},
      {"token in a JSON reply",
       [](const std::string& t) {
         return common::json::dumps(Json{{"echo", t}});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackHttpServer server([&](const HttpExchange& ex) {
      return HttpReply{.status = 401, .body = c.body(ex.header("x-korvane-token"))};
    });
    Korvane client({.bot_id = "bot-1",
                    .api_token = token,
                    .account_id = "acc-9",
                    .user_id = "u1",
                    .backend_url = server.base_url(),
                    .timeout = 5.0});
    const auto text = backend_error_text([&] { client.get_queued_orders("bot-1"); });
    EXPECT_THAT(text, HasSubstr("status 401"));
    EXPECT_THAT(text, Not(HasSubstr("tok")));
    EXPECT_THAT(text, Not(HasSubstr("SECRET")));
  }
}

// A peer may echo the token in any form a JSON writer or a URL encoder gives it, with the
// quoted limit's cut falling inside it: the message keeps the text around it and masks it
// whole.
TEST(BackendClient, ErrorBodiesMaskTheTokenInEveryEchoedForm) {
  const std::string token = "AbCdEf/GhIj+KlMn=";
  for (const auto& [name, form] : test::secret_forms(token)) {
    SCOPED_TRACE(name + ": " + form);
    const std::string head = "{\"detail\":\"" + std::string(180, 'x') + " invalid token ";
    LoopbackHttpServer server(
        [&](const HttpExchange&) { return HttpReply{.status = 401, .body = head + form + "\"}"}; });
    Korvane client(
        {.bot_id = "bot-1", .api_token = token, .backend_url = server.base_url(), .timeout = 5.0});
    const auto text = backend_error_text([&] { client.get_queued_orders("bot-1"); });
    EXPECT_THAT(text, testing::EndsWith(": " + (head + "***\"}").substr(0, 200)));
  }
}

// Control characters in an error body are shown escaped, with the token masked among them in
// every echoed form: no terminal title, colour or fake "[INFO]" line reaches the console.
TEST(BackendClient, ErrorBodiesShowControlCharactersEscaped) {
  const std::string token = "AbCdEf/GhIj+KlMn=";
  for (const auto& [name, form] : test::secret_forms(token, 4)) {
    SCOPED_TRACE(name + ": " + form);
    LoopbackHttpServer server([&](const HttpExchange&) {
      return HttpReply{.status = 500,
                       .body = "\x1b]0;owned\x07\x1b[31m" + form + "\r\n[INFO] fake \xe2\x80\xae"};
    });
    Korvane client(
        {.bot_id = "bot-1", .api_token = token, .backend_url = server.base_url(), .timeout = 5.0});
    const auto text = backend_error_text([&] { client.get_queued_orders("bot-1"); });
    EXPECT_THAT(text, testing::EndsWith(": \\x1b]0;owned\\x07\\x1b[31m***\\r\\n[INFO] fake \\u202e"));
    EXPECT_EQ(text.find_first_of("\x1b\x07\r\n"), std::string::npos);
  }
}

// A bot id enters every path percent-encoded; "." and ".." would make the peer read another
// path ("/bots/../telemetry" is "/telemetry") and are refused before anything is sent.
TEST(BackendClient, BotIdsInPathsAreEncodedAndNeverDotSegments) {
  LoopbackHttpServer server([](const HttpExchange&) { return ok_json(); });
  for (const char* id : {".", ".."}) {
    SCOPED_TRACE(id);
    EXPECT_THROW(TelemetryClient({.bot_id = id, .backend_url = server.base_url()}),
                 std::invalid_argument);
    EXPECT_THROW(Korvane({.bot_id = id, .backend_url = server.base_url()}), std::invalid_argument);
    auto client = korvane(server.base_url());
    EXPECT_THROW(client.get_portfolio_valuation({.bot_id = id}), std::invalid_argument);
  }
  EXPECT_EQ(server.request_count(), 0u);
  TelemetryClient({.bot_id = "my_bot", .backend_url = server.base_url()}).push_report(Json::object());
  korvane(server.base_url()).get_portfolio_valuation({.bot_id = "bot 1"});
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/bots/my_bot/telemetry");
  EXPECT_EQ(requests[1].path, "/bots/bot%201/portfolio/valuation");
}

TEST(BackendClient, PeerThatNeverAnswersTimesOut) {
  LoopbackHttpServer server([](const HttpExchange&) { return HttpReply{.hang = true}; });
  auto client = korvane(server.base_url(), /*timeout_s=*/0.2);
  EXPECT_EQ(client.timeout(), 200ms);
  auto text = backend_error_text([&] { client.get_queued_orders("bot-1"); });
  EXPECT_THAT(text, HasSubstr("queued orders"));
  EXPECT_THAT(text, HasSubstr("timed out"));
  EXPECT_THAT(text, Not(HasSubstr(kToken)));
  // The peer may not have read the request yet when the client gives up (a busy machine);
  // it is never sent twice.
  EXPECT_LE(server.request_count(), 1u);
}

// A log line sent within a limit goes with the shorter of the limit and the client's own
// time-out, for connecting and for the whole request alike.
TEST(BackendClient, ALogLineWithinALimitTakesTheShorterTimeOut) {
  auto http = std::make_shared<RecordingHttp>();
  TelemetryClient client(
      {.bot_id = "b", .backend_url = "https://x.example", .timeout = 1500ms, .http = http});
  const LogEvent event{.level = "info", .message = "m", .stream = "trades"};
  client.log_event_within(event, 300ms);
  client.log_event_within(event, 1500ms);
  client.log_event_within(event, 9000ms);
  client.log_event(event);
  const std::chrono::milliseconds want[] = {300ms, 1500ms, 1500ms, 1500ms};
  ASSERT_EQ(http->sent.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(http->sent[i].timeout, want[i]);
    EXPECT_EQ(http->sent[i].connect_timeout, want[i]);
    EXPECT_EQ(http->sent[i].url, "https://x.example/bots/b/logs");
    EXPECT_EQ(body_of_request(http->sent[i])["message"], "m");
  }
}

// A 1 GiB answer to the log line is refused from its head: a BackendError at once, naming
// the size and the limit, with no wait for the body.
TEST(BackendClient, AnOversizedAnswerToALogLineFailsAtOnce) {
  LoopbackHttpServer server([](const HttpExchange&) {
    return HttpReply{.status = 200, .body = "", .claimed_length = std::uint64_t{1} << 30};
  });
  auto client = telemetry_client(server.base_url());
  const auto started = std::chrono::steady_clock::now();
  auto text = backend_error_text([&] { client.log_event({.level = "info", .stream = "system"}); });
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s) << "the client's time-out is 5 s";
  EXPECT_THAT(text, HasSubstr("Backend log line failed: POST " + server.base_url() +
                              "/bots/bot%201/logs failed: the answer declares a body of "
                              "1073741824 bytes, over the limit of 67108864 bytes"));
  EXPECT_THAT(text, Not(HasSubstr(kToken)));
}

TEST(BackendClient, UnreachableBackendIsABackendError) {
  // Port 1 on loopback: nothing listens there.
  auto client = telemetry_client("http://127.0.0.1:1");
  auto text = backend_error_text([&] { client.log_event({.level = "info", .stream = "system"}); });
  EXPECT_THAT(text, HasSubstr("log line"));
  EXPECT_THAT(text, Not(HasSubstr(kToken)));
}

TEST(BackendClient, TokenIsOnlyHeldForHttpsOrLoopbackUrls) {
  struct Case {
    const char* url;
    bool with_token;
    bool accepted;
  } cases[] = {
      {"https://backend.example", true, true},
      {"http://127.0.0.1:8000", true, true},
      {"http://localhost:8000/api", true, true},
      {"http://backend.example", true, false},
      {"http://10.0.0.5:8000", true, false},
      {"http://backend.example", false, true},
      {"ftp://backend.example", false, false},
      {"backend.example", false, false},
      {"https://user:pw@backend.example", false, false},
      {"http://user:pw/x@127.0.0.1", false, false},
      {"http://user:pw/x@backend.example", true, false},
      {"https://backend.example/api?key=1", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto http = std::make_shared<RecordingHttp>();
    auto make = [&] {
      return Korvane({.bot_id = "b",
                      .api_token = c.with_token ? std::optional<std::string>(kToken) : std::nullopt,
                      .backend_url = c.url,
                      .http = http});
    };
    if (c.accepted) {
      make().log_event({.level = "info", .stream = "system"});
      ASSERT_EQ(http->sent.size(), 1u);
      bool carries_token = false;
      for (const auto& [name, value] : http->sent[0].headers) carries_token |= value == kToken;
      EXPECT_EQ(carries_token, c.with_token);
    } else {
      try {
        make();
        ADD_FAILURE() << "expected std::invalid_argument";
      } catch (const std::invalid_argument& e) {
        EXPECT_THAT(e.what(), HasSubstr("backend_url"));
        EXPECT_THAT(e.what(), Not(HasSubstr(kToken)));
        EXPECT_THAT(e.what(), Not(HasSubstr("pw")));
      }
      EXPECT_TRUE(http->sent.empty());
    }
  }
}

TEST(BackendClient, RefusesTimeoutsThatAreNotPositive) {
  for (double t : {0.0, -1.0}) {
    SCOPED_TRACE(t);
    EXPECT_THROW(korvane("https://backend.example", t), std::invalid_argument);
  }
  EXPECT_THROW(TelemetryClient({.bot_id = "b", .backend_url = "https://x.example", .timeout = 0ms}),
               std::invalid_argument);
}

TEST(BackendClient, EveryRequestCarriesTheClientTimeout) {
  auto http = std::make_shared<RecordingHttp>();
  Korvane client({.bot_id = "b", .backend_url = "https://x.example", .timeout = 1.5, .http = http});
  client.create_order({.symbol = "A", .side = "BUY", .quantity = 1});
  client.get_order_executions(std::nullopt);
  client.get_queued_orders("b");
  client.get_portfolio_valuation({});
  client.update_portfolio(sample_update());
  client.log_event({.level = "info", .stream = "trades"});
  ASSERT_EQ(http->sent.size(), 6u);
  for (const auto& r : http->sent) {
    SCOPED_TRACE(r.url);
    EXPECT_EQ(r.timeout, 1500ms);
    EXPECT_EQ(r.connect_timeout, 1500ms);
    EXPECT_FALSE(r.follow_redirects) << "a redirect could carry the token elsewhere";
  }
}

}  // namespace
}  // namespace stelvo::platform::backend_client
