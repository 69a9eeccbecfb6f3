/*
 * Decides, before any request is made, whether a start has the token its backend needs and which
 * account its orders go to.
 */
#include "stelvo/platform/account_auth.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "stelvo/common/http.hpp"

namespace stelvo::platform::account_auth {
namespace {

// A text of only spaces, tabs or line ends counts as blank.
bool blank(const std::optional<std::string>& text) {
  return !text || text->find_first_not_of(" \t\r\n") == std::string::npos;
}

}  // namespace

std::optional<std::string> require_token(const std::optional<std::string>& api_token,
                                         const std::optional<std::string>& backend_url) {
  // Without a backend URL, a missing token is returned as it came.
  if (!blank(backend_url) && blank(api_token)) {
    throw std::invalid_argument(fmt::format(
        "An API token is required for the backend at {}: pass api_token (--token on the "
        "command line) or set {}.",
        common::http::url_for_messages(*backend_url), kApiKeyVariable));
  }
  return api_token;
}

AccountContext resolve_account_context(const std::optional<std::string>& account_id,
                                       const std::string& bot_id, const std::string& mode) {
  if (!account_id || account_id->empty()) return {mode, mode != "LIVE", bot_id, std::nullopt};
  // A given account id overrides `mode`: asking for "LIVE" with any other id still yields a paper
  // context.
  if (*account_id == kLiveBrokerageAccount) return {"LIVE", false, bot_id, account_id};
  return {"PAPER", true, bot_id, account_id};
}

}  // namespace stelvo::platform::account_auth
