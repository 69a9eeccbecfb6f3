/*
 * Checks how a sync session joins URLs, which backend addresses and tokens it accepts, and what it
 * puts on the wire. The first two tests make no request; the last one talks to a loopback HTTP
 * server and inspects the requests it recorded. Sessions are built from a shared configuration
 * object, which the last test keeps hold of and changes between calls.
 */
#include <gtest/gtest.h>

#include "stelvo/trader_core/execution/cycle_engine/portfolio_sync_session.hpp"
#include "support/http_server.hpp"

namespace ce = stelvo::trader_core::execution::cycle_engine;
using ce::EngineConfig;
using ce::PortfolioSyncSession;

namespace {

std::shared_ptr<EngineConfig> config_for(std::string url, std::string token = "tok-123") {
  auto c = std::make_shared<EngineConfig>();
  c->backend_url = std::move(url);
  c->api_token = std::move(token);
  c->warm_start = true;
  return c;
}

}  // namespace

TEST(PortfolioSyncSession, JoinsBaseAndPathWithExactlyOneSlash) {
  // The base's own path is kept, so "/v1/" plus "bots/b1/state" gives "/v1/bots/b1/state", and
  // several leading slashes collapse into one. The last row also shows that plain http is accepted
  // for a loopback address.
  struct Case {
    const char* base;
    const char* path;
    const char* url;
  } cases[] = {
      {"https://api.example.com", "/orders", "https://api.example.com/orders"},
      {"https://api.example.com/", "/orders", "https://api.example.com/orders"},
      {"https://api.example.com/v1/", "bots/b1/state", "https://api.example.com/v1/bots/b1/state"},
      {"https://api.example.com", "//orders", "https://api.example.com/orders"},
      {"http://127.0.0.1:8000", "/orders", "http://127.0.0.1:8000/orders"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.path);
    PortfolioSyncSession session(config_for(c.base));
    EXPECT_EQ(session.url_for(c.path), c.url);
  }
}

TEST(PortfolioSyncSession, KeepsTheTokenOnTheBackendsOwnSecureHost) {
  // Plain http to another machine would put the token on the wire in clear text.
  EXPECT_THROW(PortfolioSyncSession(config_for("http://api.example.com")), std::invalid_argument);
  EXPECT_THROW(PortfolioSyncSession(config_for("ftp://api.example.com")), std::invalid_argument);
  EXPECT_THROW(PortfolioSyncSession(config_for("https://api.example.com", "")),
               std::invalid_argument);

  // An absolute URL given as the path is refused even over https, because the token header would
  // otherwise go to a host other than the backend.
  PortfolioSyncSession session(config_for("https://api.example.com"));
  for (const char* path : {"https://evil.example/steal", "http://evil.example"}) {
    SCOPED_TRACE(path);
    EXPECT_THROW((void)session.url_for(path), std::invalid_argument);
  }
  // Caught by hand because the message itself matters: a URL may carry the token in its query, and
  // error texts tend to end up in logs.
  try {
    (void)session.url_for("https://evil.example/steal?token=tok-123");
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()).find("tok-123"), std::string::npos) << e.what();
  }
}

TEST(PortfolioSyncSession, SendsBothHeadersAndReadsTheConfigurationAtEachCall) {
  stelvo::test::LoopbackHttpServer server([](const stelvo::test::HttpExchange&) {
    return stelvo::test::HttpReply{.body = R"({"cash": 1})"};
  });
  auto config = config_for(server.base_url() + "/", "first");
  PortfolioSyncSession session(config);
  EXPECT_EQ(session.default_headers(),
            (stelvo::common::http::Headers{{"X-Korvane-Token", "first"}, {"x-trading-mode", "live"}}));

  auto reply = session.get("/bots/b1/state", {.query = {{"limit", "5"}}});
  EXPECT_EQ(reply.status, 200);
  // The session shares this object, so the next call must send the new token without being
  // rebuilt.
  config->api_token = "second";
  (void)session.get("orders");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/bots/b1/state?limit=5");
  EXPECT_EQ(requests[0].header("X-Korvane-Token"), "first");
  EXPECT_EQ(requests[0].header("x-trading-mode"), "live");
  EXPECT_EQ(requests[1].path, "/orders");
  EXPECT_EQ(requests[1].header("X-Korvane-Token"), "second");
}
