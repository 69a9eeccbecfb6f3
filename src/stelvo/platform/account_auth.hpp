// Backend credentials and account contexts of a paper-trading start.
//
// `require_token` sends no request: the backend checks the token itself on the first call
// that carries it, so a wrong token shows as that call's failure. Neither function prints,
// logs or stores a token.
#pragma once

#include <optional>
#include <string>

namespace stelvo::platform::account_auth {

// The environment variable a user sets instead of passing the token on a command line.
inline constexpr const char* kApiKeyVariable = "STELVO_API_KEY_ID";
// The account id of the live brokerage account; every other id names a paper account.
inline constexpr const char* kLiveBrokerageAccount = "live-brokerage";

// Returns `api_token`. When a backend URL is in effect (present and not blank) a token that
// is absent or blank is refused with std::invalid_argument naming the option and the
// variable to set (the URL is named, the token never).
std::optional<std::string> require_token(const std::optional<std::string>& api_token,
                                         const std::optional<std::string>& backend_url);

// Where a run's orders go.
struct AccountContext {
  std::string mode;   // "PAPER" or "LIVE"
  bool is_paper = true;
  std::string bot_id;
  std::optional<std::string> account_id;
  bool operator==(const AccountContext&) const = default;
};

// No network. No (or an empty) account id: a "PAPER" context with the given bot id and no
// account; "live-brokerage": "LIVE"; any other id: a paper account of that id.
// `mode` is the mode asked for when no account decides it ("PAPER" for paper trading).
AccountContext resolve_account_context(const std::optional<std::string>& account_id,
                                       const std::string& bot_id,
                                       const std::string& mode = "PAPER");

}  // namespace stelvo::platform::account_auth
