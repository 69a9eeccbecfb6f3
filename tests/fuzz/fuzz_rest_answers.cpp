// The REST clients on any answer: the first byte picks the status, the rest is the body.
// Each call returns a value or throws one of its documented errors, and no error text ever
// holds the token as it is, whatever the body echoes.
#include <array>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

#include "fuzz_support.hpp"
#include "stelvo/common/http.hpp"
#include "stelvo/platform/backend_client.hpp"
#include "stelvo/platform/trading_client.hpp"

namespace {

namespace bc = stelvo::platform::backend_client;
namespace tc = stelvo::platform::trading_client;
namespace http = stelvo::common::http;

constexpr const char* kToken = "FuzzTok/en+1=";

// Answers every request with the canned status and body; sends nothing.
class CannedHttp final : public http::HttpClient {
 public:
  http::Response send(const http::Request&) const override {
    return {.status = status, .body = body, .headers = {}};
  }
  long status = 200;
  std::string body;
};

void check_message(const std::exception& e) {
  if (std::string(e.what()).find(kToken) != std::string::npos) stelvo::fuzz::fail();
}

template <typename Call>
void call(Call&& c) {
  try {
    c();
  } catch (const bc::BackendError& e) {
    check_message(e);
  } catch (const std::invalid_argument& e) {
    check_message(e);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr std::array<long, 8> kStatuses = {200, 201, 204, 400, 401, 404, 500, 503};
  auto canned = std::make_shared<CannedHttp>();
  canned->status = kStatuses[data[0] % kStatuses.size()];
  canned->body = std::string(stelvo::fuzz::as_text(data + 1, size - 1));

  bc::Korvane korvane({.bot_id = "bot-1",
                       .api_token = kToken,
                       .account_id = "acc-1",
                       .backend_url = "https://backend.example",
                       .http = canned});
  call([&] { (void)korvane.get_order_executions("2025-01-01"); });
  call([&] { (void)korvane.get_queued_orders("bot-1"); });
  call([&] { (void)korvane.get_portfolio_valuation({}); });

  tc::TradingClient trading(
      {.backend_url = "https://backend.example", .api_key_id = kToken, .http = canned});
  call([&] { (void)trading.get_historical("OGDC", std::nullopt, std::nullopt, "1d"); });
  call([&] { (void)trading.get_historical_intraday("OGDC", "2025-01-01", "2025-01-02", "5m"); });
  return 0;
}
