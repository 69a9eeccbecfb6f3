// The account-update listener: follows the backend's account-update stream and applies
// each cash change of this bot's account to the local portfolio and the paper account.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "stelvo/common/async.hpp"
#include "stelvo/common/http.hpp"
#include "stelvo/common/json.hpp"
#include "stelvo/common/numbers.hpp"
#include "stelvo/common/redact.hpp"
#include "stelvo/common/websocket.hpp"
#include "stelvo/platform/engine_utils.hpp"
#include "stelvo/trader_core/execution/cycle_engine/reconnect_backoff.hpp"
#include "stelvo/trader_core/execution/cycle_engine/trading_engine.hpp"

namespace stelvo::trader_core::execution::cycle_engine {

namespace async = common::async;
namespace websocket = common::websocket;
using platform::engine_utils::log_line;

namespace {

constexpr auto kPingInterval = std::chrono::seconds(30);
// A peer that answers no ping within this time is taken for gone, and the listener
// reconnects instead of waiting on a dead connection for ever.
constexpr auto kPongTimeout = std::chrono::seconds(30);

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// What an ACCOUNT_UPDATE frame asks for.
struct CashUpdate {
  enum class Kind { ignore, refuse, apply } kind = Kind::ignore;
  double cash = 0.0;
  std::string shown;  // the refused value as the console shows it (masked, escaped excerpt)
};

// What the refusal line shows of the value the backend sent: a masked, escaped excerpt of
// its JSON form (text in quotes).
std::string shown_value(const common::json::Json& value, std::string_view token) {
  const std::string_view secrets[] = {token};
  return common::redact::shown_json(value, common::redact::kShownLimit, secrets);
}

// Reads one frame: only an object whose "event" is exactly "ACCOUNT_UPDATE", for this
// account (or naming none), carrying a cash amount, acts. The amount must be a finite
// number of at least 0, given as a number or as text holding one.
CashUpdate read_frame(const std::string& payload, const std::string& account_id, std::string_view token) {
  const auto value = common::json::try_loads(payload);
  if (!value || !value->is_object()) return {};
  const auto event = value->find("event");
  if (event == value->end() || !event->is_string() || *event != "ACCOUNT_UPDATE") return {};
  if (const auto named = value->find("account_id"); named != value->end() && !named->is_null()) {
    const std::string text =
        named->is_string() ? named->get<std::string>() : common::json::dump_lenient(*named);
    if (text != account_id) return {};
  }
  const auto cash = value->find("new_cash");
  if (cash == value->end() || cash->is_null()) return {};
  std::optional<double> amount;
  if (cash->is_number()) amount = cash->get<double>();
  if (cash->is_string()) amount = common::numbers::parse_double(cash->get_ref<const std::string&>());
  if (!amount || !std::isfinite(*amount) || *amount < 0.0) {
    return {.kind = CashUpdate::Kind::refuse, .shown = shown_value(*cash, token)};
  }
  return {.kind = CashUpdate::Kind::apply, .cash = *amount};
}

}  // namespace

std::string TradingEngine::_account_update_stream_url(const EngineConfig& config) {
  std::string base = config.backend_url.value_or("");
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (starts_with(base, "https://")) {
    base = "wss://" + base.substr(8);
  } else if (starts_with(base, "http://")) {
    base = "ws://" + base.substr(7);
  }
  return base + "/ws/account_updates/me?token=" +
         common::http::percent_encode(config.api_token.value_or("")) +
         "&account_id=" + common::http::percent_encode(config.account_id.value_or(""));
}

void TradingEngine::_apply_cash_update(double cash) {
  portfolio->overwrite_cash(cash);
  try {
    save_paper_account(portfolio->get_summary());
  } catch (const std::exception&) {
    // The new cash stands in the portfolio; the paper ledger reports its own failures.
  }
}

common::async::Awaitable<void> TradingEngine::_account_update_listener_loop() {
  if (!_account_update_stop_event) _account_update_stop_event = std::make_shared<async::StopEvent>();
  const auto stop = _account_update_stop_event;
  const std::string account_id = config->account_id.value_or("");
  const std::string url = _account_update_stream_url(*config);
  // What the backend echoes of the token must not reach the console.
  const std::string token = config->api_token.value_or("");
  if (!websocket::may_send_credentials(url)) {
    log_line(fmt::format(
        "⚠️ ACCOUNT_UPDATE listener not started: the token is sent only over wss:// or to this "
        "machine, not to {}",
        common::http::url_for_messages(url)));
    co_return;
  }

  ReconnectBackoff backoff;
  while (!stop->is_set()) {
    // The stop event ends a pending connect or read at once.
    websocket::WebSocketClient ws({.ping_interval = kPingInterval,
                                   .pong_timeout = kPongTimeout,
                                   .stop = stop});
    std::optional<std::string> failure;
    try {
      co_await ws.connect(url);
      backoff.connected();
      log_line(fmt::format("🔔 ACCOUNT_UPDATE listener connected | account_id={}", account_id));
      while (!stop->is_set()) {
        const auto frame = co_await ws.read();
        if (!frame) throw std::runtime_error("the backend closed the account-update stream");
        const CashUpdate update = read_frame(*frame, account_id, token);
        if (update.kind == CashUpdate::Kind::ignore) continue;
        if (update.kind == CashUpdate::Kind::refuse) {
          log_line(fmt::format(
              "⚠️ ACCOUNT_UPDATE refused: new_cash {} is not a finite amount of at least 0",
              update.shown));
          continue;
        }
        _apply_cash_update(update.cash);
        log_line(fmt::format("💰 ACCOUNT_UPDATE received | new_cash={}",
                             common::numbers::format_thousands(update.cash, 0)));
      }
    } catch (const async::CancelledError&) {
      // stop() ended the connection: the listener's work is over.
      co_return;
    } catch (const std::exception& e) {
      const std::string_view secrets[] = {token};
      failure = common::redact::shown(e.what(), common::redact::kErrorTextLimit, secrets);
    }
    // Stopped between frames: the client shuts its socket as it goes.
    if (!failure) co_return;
    if (stop->is_set()) co_return;
    log_line(fmt::format("⚠️ ACCOUNT_UPDATE listener error: {}. Reconnecting in {:.1f}s", *failure,
                         backoff.seconds()));
    const auto pause = backoff.delay();
    if (co_await async::sleep_for(*sleeper(), pause, *stop)) co_return;
    backoff.failed();
  }
}

}  // namespace stelvo::trader_core::execution::cycle_engine
