/*
 * Checks the trading client against a loopback REST server: a test stores a body under a path,
 * makes calls through the client, and compares the recorded requests with the exact target and key
 * header it expects. The test fixture gives each of its tests a fresh server and builds clients
 * that point at it, so a body has to be set before the call that reads it. The failure tests look
 * at the text of the thrown BackendError. The last two tests cover construction: which pairs of
 * URL and key are refused, and where from_env finds its settings.
 */
#include "stelvo/platform/trading_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "stelvo/platform/backend_client.hpp"
#include "stelvo/platform/settings.hpp"
#include "support/rest_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/secret_forms.hpp"

namespace tc = stelvo::platform::trading_client;
namespace st = stelvo::platform::settings;
using stelvo::platform::backend_client::BackendError;
using stelvo::test::LoopbackRestFixture;
using stelvo::test::ScopedEnv;
using tc::Json;
using testing::HasSubstr;
using testing::Not;

namespace {

class TradingClientTest : public ::testing::Test {
 protected:
  LoopbackRestFixture rest_{std::nullopt};
  // The URL handed in ends in a slash while the first test expects base_url() without one, so
  // clients built here also exercise the trimming of that slash.
  tc::TradingClient client(std::optional<std::string> key = "sekret-key") {
    return tc::TradingClient({.backend_url = rest_.base_url() + "/", .api_key_id = key});
  }
};

TEST_F(TradingClientTest, DailyAndIntradayRequestsCarryTheKeyHeaderAndQuery) {
  const Json bars = Json::array({Json{{"datetime", "2024-01-02"}, {"open", 1.0}, {"high", 2.0},
                                      {"low", 0.5}, {"close", 1.5}, {"volume", 100}}});
  // The body is dumped from the same value the result is compared with, so get_historical has to
  // hand back the parsed array unchanged.
  rest_.set_body("/market/bars/OGDC", stelvo::common::json::dumps(bars));
  rest_.set_body("/market/intraday/OGDC", R"([{"candles": [["t", 1, 2, 0.5, 1.5, 100]]}])");
  auto c = client();
  EXPECT_EQ(c.base_url(), rest_.base_url());
  // A missing start is left out of the query, not sent empty: the target below has only end and
  // interval.
  EXPECT_EQ(c.get_historical("OGDC", std::nullopt, "2024-02-01", "1d"), bars);
  EXPECT_EQ(c.get_historical_intraday("OGDC", "2025-10-20", "2025-10-21", "5m")[0]["candles"].size(), 1u);
  const auto requests = rest_.requests();
  // ASSERT stops the test on a wrong count, since the lines below index into the vector.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/market/bars/OGDC?end=2024-02-01&interval=1d");
  EXPECT_EQ(requests[0].header("X-Korvane-Token"), "sekret-key");
  EXPECT_EQ(requests[1].target, "/market/intraday/OGDC?start=2025-10-20&end=2025-10-21&interval=5m");
}

// A symbol is checked as the market-data service checks it before it enters the path: ".."
// would otherwise turn "/market/bars/.." into "GET /market/" with the key sent.
TEST_F(TradingClientTest, SymbolIsOneCheckedPathSegment) {
  // The body sits under the encoded path: the ampersand of M&M.B-1 becomes %26, while the dot and
  // the hyphen stay as they are.
  rest_.set_body("/market/bars/M%26M.B-1", "[]");
  auto c = client();
  EXPECT_EQ(c.get_historical("M&M.B-1", std::nullopt, std::nullopt, "1d"), Json::array());
  for (const char* bad : {"..", ".", "", "A/..?b", "a b", "%2e%2e"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(c.get_historical(bad, std::nullopt, std::nullopt, "1d"), std::invalid_argument);
    EXPECT_THROW(c.get_historical_intraday(bad, "2025-10-20", "2025-10-21", "5m"),
                 std::invalid_argument);
  }
  // Only the good symbol reached the server. The twelve refused calls, two for each bad symbol,
  // threw before a request was made.
  EXPECT_EQ(rest_.requests().size(), 1u);
}

// A peer that echoes the key in any form, where the quoted part of the body is cut: the key
// is masked whole before the cut.
TEST_F(TradingClientTest, ErrorBodiesMaskTheKeyInEveryEchoedFormBeforeTheCut) {
  const std::string key = "AbCdEf/GhIj+KlMn=";
  auto c = client(key);
  const std::string head = R"({"detail": ")" + std::string(180, 'x') + " bad key ";
  for (const auto& [name, form] : stelvo::test::secret_forms(key)) {
    SCOPED_TRACE(name + ": " + form);
    rest_.set_body("/market/bars/OGDC", head + form + R"("})", 401);
    try {
      c.get_historical("OGDC", std::nullopt, std::nullopt, "1d");
      // Records the failure and goes on with the next form, where FAIL would return from the test.
      ADD_FAILURE() << "no BackendError";
    } catch (const BackendError& e) {
      EXPECT_THAT(e.what(), testing::EndsWith(": " + (head + R"(***"})").substr(0, 200)));
    }
  }
}

// Control characters in an error body (a terminal title, a colour, a line break that would
// print a fake log line) are shown escaped, the key masked among them in every form.
TEST_F(TradingClientTest, ErrorBodiesShowControlCharactersEscaped) {
  const std::string key = "AbCdEf/GhIj+KlMn=";
  auto c = client(key);
  for (const auto& [name, form] : stelvo::test::secret_forms(key, 4)) {
    SCOPED_TRACE(name + ": " + form);
    rest_.set_body("/market/bars/OGDC", "\x1b]0;owned\x07\x1b[2J" + form + "\r\n[INFO] fake \xe2\x80\xae", 500);
    try {
      c.get_historical("OGDC", std::nullopt, std::nullopt, "1d");
      ADD_FAILURE() << "no BackendError";
    } catch (const BackendError& e) {
      const std::string text = e.what();
      EXPECT_THAT(text, testing::EndsWith(": \\x1b]0;owned\\x07\\x1b[2J***\\r\\n[INFO] fake \\u202e"));
      // The check above fixes only the end of the message. This one searches the whole text for a
      // raw escape, bell or line break.
      EXPECT_EQ(text.find_first_of("\x1b\x07\r\n"), std::string::npos);
    }
  }
}

TEST_F(TradingClientTest, ErrorsNameTheCallWithoutTheKeyAndCloseStopsRequests) {
  rest_.set_body("/market/bars/OGDC", R"({"detail": "bad key sekret-key"})", 401);
  // This body is not JSON, so the call for HBL has to end in a BackendError and not in a parser
  // error of another type.
  rest_.set_body("/market/bars/HBL", "<html>");
  auto c = client();
  try {
    c.get_historical("OGDC", std::nullopt, std::nullopt, "1d");
    FAIL();
  } catch (const BackendError& e) {
    EXPECT_THAT(e.what(), HasSubstr("historical bars " + rest_.base_url() + "/market/bars/OGDC answered status 401"));
    EXPECT_THAT(e.what(), Not(HasSubstr("sekret-key")));
  }
  EXPECT_THROW(c.get_historical("HBL", std::nullopt, std::nullopt, "1d"), BackendError);
  c.close();
  // A second close must do nothing.
  c.close();
  EXPECT_TRUE(c.closed());
  EXPECT_THROW(c.get_historical("HBL", std::nullopt, std::nullopt, "1d"), BackendError);
}

// The constructor checks the settings, so a bad one is refused before any request. The host
// backend.example is refused over http with a key but accepted without one, and https takes the
// key: a key must not travel to a remote host in clear text.
TEST(TradingClient, RefusesUnsafeOrMalformedSettings) {
  struct Case {
    const char* url;
    std::optional<std::string> key;
  };
  // In the rows with u:p/w the slash ends the host part by the URL rules, so a plain split sees no
  // user info there, yet the message still must not show it.
  for (const Case& c : std::vector<Case>{{"http://backend.example", "k"},
                                         {"ftp://127.0.0.1", std::nullopt},
                                         {"https://u:p@h.example", std::nullopt},
                                         {"http://u:p/w@127.0.0.1", std::nullopt},
                                         {"http://u:p/w@backend.example", "k"},
                                         {"https://h.example/?x=1", std::nullopt},
                                         {"relative/path", std::nullopt}}) {
    SCOPED_TRACE(c.url);
    try {
      tc::TradingClient({.backend_url = c.url, .api_key_id = c.key});
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_THAT(e.what(), Not(HasSubstr("u:p")));  // no user info in the message
    }
  }
  EXPECT_NO_THROW(tc::TradingClient({.backend_url = "http://backend.example"}));
  EXPECT_NO_THROW(tc::TradingClient({.backend_url = "https://backend.example", .api_key_id = "k"}));
  // A timeout of zero is refused, not read as "no limit".
  EXPECT_THROW(tc::TradingClient({.backend_url = "https://h.example", .timeout = std::chrono::milliseconds(0)}),
               std::invalid_argument);
}

TEST(TradingClient, FromEnvReadsTheSettingsUrlAndTheKeyVariable) {
  LoopbackRestFixture rest(std::nullopt);
  rest.set_body("/market/bars/OGDC", "[]");
  auto s = std::make_shared<st::Settings>();
  s->backend_url = rest.base_url();
  // The settings and the variable have to be in place before from_env runs, because it takes the
  // URL from the first and the key from the second.
  st::ScopedSettings scoped(s);
  ScopedEnv env("STELVO_API_KEY_ID", "env-key");
  auto c = tc::TradingClient::from_env();
  c->get_historical("OGDC", std::nullopt, std::nullopt, "1d");
  EXPECT_EQ(rest.requests().at(0).header("X-Korvane-Token"), "env-key");

  // The scoped settings share this object, so the next from_env sees the URL gone and throws,
  // unless the caller passes one.
  s->backend_url.reset();
  EXPECT_THROW(tc::TradingClient::from_env(), std::invalid_argument);
  EXPECT_NO_THROW(tc::TradingClient::from_env({.backend_url = rest.base_url()}));
}

}  // namespace
