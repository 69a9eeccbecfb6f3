#include "stelvo/platform/account_auth.hpp"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace stelvo::platform::account_auth {
namespace {

TEST(RequireToken, ReturnsTheTokenAndRefusesAMissingOneOnlyWithABackend) {
  EXPECT_EQ(require_token("tok", "http://127.0.0.1:9"), "tok");
  EXPECT_EQ(require_token(std::nullopt, std::nullopt), std::nullopt) << "local mode";
  EXPECT_EQ(require_token(std::nullopt, "  "), std::nullopt) << "a blank URL is no backend";
  for (const std::optional<std::string>& token :
       {std::optional<std::string>{}, std::optional<std::string>{""},
        std::optional<std::string>{" \t"}}) {
    try {
      require_token(token, "http://backend.test");
      ADD_FAILURE() << "accepted a blank token";
    } catch (const std::invalid_argument& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find("http://backend.test"), std::string::npos) << message;
      EXPECT_NE(message.find("api_token"), std::string::npos) << message;
      EXPECT_NE(message.find("--token"), std::string::npos) << message;
      EXPECT_NE(message.find("STELVO_API_KEY_ID"), std::string::npos) << message;
    }
  }
}

// The message names the backend without user info or query, whatever the password holds: a
// "/" in it leaves the URL without one reading of its host, and the scheme alone is shown.
TEST(RequireToken, NamesTheBackendWithoutUserInfoOrQuery) {
  struct Case {
    const char* url;
    const char* shown;
  } cases[] = {{"https://alice:pa/ss@backend.test/api?key=k1", "at https://:"},
               {"https://alice:pass@backend.test/api#k1", "at https://backend.test/api:"}};
  for (const auto& [url, shown] : cases) {
    SCOPED_TRACE(url);
    try {
      require_token(std::nullopt, url);
      ADD_FAILURE() << "accepted a missing token";
    } catch (const std::invalid_argument& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find(shown), std::string::npos) << message;
      EXPECT_EQ(message.find("alice"), std::string::npos) << message;
      EXPECT_EQ(message.find("k1"), std::string::npos) << message;
    }
  }
}

TEST(ResolveAccountContext, NoAccountIsPaperLiveBrokerageIsLiveAnyOtherIsAPaperAccount) {
  struct Case {
    std::optional<std::string> account;
    AccountContext expected;
  };
  const Case cases[] = {
      {std::nullopt, {"PAPER", true, "bot-1", std::nullopt}},
      {"", {"PAPER", true, "bot-1", std::nullopt}},
      {"live-brokerage", {"LIVE", false, "bot-1", "live-brokerage"}},
      {"acct-7", {"PAPER", true, "bot-1", "acct-7"}},
      {"LIVE-BROKERAGE", {"PAPER", true, "bot-1", "LIVE-BROKERAGE"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account.value_or("<none>"));
    EXPECT_EQ(resolve_account_context(c.account, "bot-1", "PAPER"), c.expected);
  }
}

}  // namespace
}  // namespace stelvo::platform::account_auth
