/*
 * Tells whether the exchange is open and whether trading may run now, from a remote backend when
 * one can be used and from the local exchange calendar otherwise. get_status decides under one
 * lock: it returns the cached record while that is fresh, else calls ask_backend, and turns to
 * local_answer when no usable record comes back. Both sources build their record through the same
 * JSON constructor, so the same flag checks and defaults apply to either. The three yes/no methods
 * each read one field of what get_status returns.
 */
#include "stelvo/utils/calendar_service.hpp"

#include <array>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "stelvo/common/logging.hpp"
#include "stelvo/common/redact.hpp"
#include "stelvo/platform/settings.hpp"
#include "stelvo/utils/exchange_calendar.hpp"

namespace stelvo::utils::calendar_service {

namespace {

namespace http = common::http;
using common::datetime::Zone;
using exchange_calendar::PSXExchangeCalendar;

constexpr const char* kLoggerName = "stelvo.utils.calendar_service";
// Must list each key the constructor reads through flag(); one left out would reach get<bool>()
// without the type check.
constexpr std::array<const char*, 6> kFlagKeys = {"is_open",         "is_weekend",   "can_trade",
                                                  "can_paper_trade", "is_pre_market",
                                                  "is_post_market"};

std::shared_ptr<spdlog::logger> logger() { return common::logging::module_logger(kLoggerName); }

// The most bytes of a backend value a message quotes.
constexpr std::size_t kQuotedValueLimit = 60;

// A backend value quoted in a log line or message: an excerpt, cut short at a character
// boundary so a hostile or broken backend cannot flood the log, with `secret` masked and
// what does not print escaped.
std::string quoted(const Json& value, std::string_view secret) {
  const std::string_view secrets[] = {secret};
  return common::redact::shown_json(value, kQuotedValueLimit, secrets);
}

// Folds an empty string into "absent", so callers have a single not-configured case to test.
std::optional<std::string> non_empty(const std::optional<std::string>& v) {
  if (v && !v->empty()) return v;
  return std::nullopt;
}

}  // namespace

ExchangeCalendarResponse::ExchangeCalendarResponse(const Json& data, std::string_view secret) {
  if (!data.is_object())
    throw std::invalid_argument(fmt::format(
        "a market status must be a JSON object, got a JSON {}: {}", data.type_name(),
                    quoted(data, secret)));
  // Checks the flags before any field is assigned. A missing key passes and later takes its
  // default, while a present null is refused like any other non-boolean.
  for (const char* key : kFlagKeys) {
    auto it = data.find(key);
    if (it != data.end() && !it->is_boolean())
      throw std::invalid_argument(fmt::format(
          "market status flag '{}' must be a JSON boolean, got {}", key, quoted(*it, secret)));
  }
  auto flag = [&](const char* key, bool fallback) {
    auto it = data.find(key);
    return it == data.end() ? fallback : it->get<bool>();
  };
  // Copies the JSON value without converting it, so a null or a number sent by the backend stays
  // as it is; the fallback stands in only when the key is missing.
  auto value = [&](const char* key, Json fallback) {
    auto it = data.find(key);
    return it == data.end() ? fallback : *it;
  };
  auto when = [&](const char* key) -> std::optional<DateTime> {
    auto it = data.find(key);
    return it == data.end() ? std::nullopt : _parse_datetime(*it);
  };
  is_open = flag("is_open", false);
  status = value("status", "CLS");
  status_text = value("status_text", "Market Closed");
  timestamp = value("timestamp", "");
  is_weekend = flag("is_weekend", false);
  can_trade = flag("can_trade", false);
  can_paper_trade = flag("can_paper_trade", false);
  is_pre_market = flag("is_pre_market", false);
  is_post_market = flag("is_post_market", false);
  next_market_open = when("next_market_open");
  session_start = when("session_start");
  session_end = when("session_end");
}

std::optional<DateTime> ExchangeCalendarResponse::_parse_datetime(const Json& dt_str) {
  if (!dt_str.is_string()) return std::nullopt;
  const auto& text = dt_str.get_ref<const std::string&>();
  if (text.empty()) return std::nullopt;
  try {
    return DateTime::try_parse(text);
  } catch (const std::exception&) {
    return std::nullopt;  // an unreadable backend time only blanks that one field
  }
}

// An option wins over the setting, and an empty option counts as not given. The setting itself is
// taken unfiltered, which is why get_status tests both values for emptiness again.
// transport_allowed_ reads backend_url_, so that member must stay declared before it.
CalendarService::CalendarService(CalendarServiceOptions options)
    : backend_url_([&]() -> std::optional<std::string> {
        if (auto v = non_empty(options.backend_url)) return v;
        auto s = platform::settings::settings();
        return s ? s->backend_url : std::nullopt;
      }()),
      api_token_([&]() -> std::optional<std::string> {
        if (auto v = non_empty(options.api_token)) return v;
        auto s = platform::settings::settings();
        return s ? s->api_token : std::nullopt;
      }()),
      cache_ttl_(options.cache_ttl_seconds),
      clock_(options.clock ? std::move(options.clock) : common::datetime::system_clock()),
      http_(options.http ? std::move(options.http) : std::make_shared<const http::HttpClient>()),
      request_timeout_(options.request_timeout),
      transport_allowed_(backend_url_ && http::may_send_credentials(*backend_url_)) {}

std::shared_ptr<const ExchangeCalendarResponse> CalendarService::get_status(bool force_refresh) {
  std::lock_guard lock(mutex_);
  // One reading stamps whatever this call caches, even when a request follows.
  const common::datetime::Instant t = clock_->now();
  // With a TTL of 300, a record 299 seconds old is reused and one 300 seconds old is refreshed. A
  // TTL of 0 never passes the strict comparison, so each call refreshes.
  if (!force_refresh && _cache && t - _cache_time < std::chrono::seconds(cache_ttl_))
    return _cache;

  // Both the URL and the token are needed; with either one missing the local calendar answers and
  // nothing is logged.
  const bool configured = non_empty(backend_url_) && non_empty(api_token_);
  if (configured && !transport_allowed_) {
    if (!insecure_url_logged_) {
      logger()->warn(
          "Market status backend {} is neither https nor a loopback address; the API token "
          "is not sent there, so the local exchange calendar answers.",
          http::url_for_messages(*backend_url_));
      insecure_url_logged_ = true;
    }
  } else if (configured) {
    std::string why;
    if (auto answer = ask_backend(why)) {
      // backend_failing_ makes the log report changes only: one warning when an outage starts, one
      // line when it ends, and nothing for the failed refreshes between.
      if (backend_failing_) {
        logger()->info("Market status backend {} answers again; using its status.",
                       http::url_for_messages(*backend_url_));
        backend_failing_ = false;
      }
      _cache = std::move(answer);
      _cache_time = t;
      _using_fallback = false;
      return _cache;
    }
    if (!backend_failing_) {
      logger()->warn(
          "Market status backend did not answer properly ({}); using the local exchange "
          "calendar until it does.",
          why);
      backend_failing_ = true;
    }
  }

  // The local answer is cached like a backend one, so after a failure the backend is not asked
  // again until the TTL runs out or a caller forces a refresh. If local_answer throws, the
  // assignment never happens and the previous record, its time and the fallback flag stay as they
  // were.
  _cache = local_answer();
  _cache_time = t;
  _using_fallback = true;
  return _cache;
}

std::shared_ptr<const ExchangeCalendarResponse> CalendarService::ask_backend(
    std::string& why) const {
  http::Request request;
  request.method = "GET";
  // Appended as is: a base URL ending in "/" gives "//market/status", as backends expect.
  request.url = *backend_url_ + "/market/status";
  request.headers = {{"X-Korvane-Token", *api_token_}};
  request.connect_timeout = request_timeout_;
  request.timeout = request_timeout_;
  // The transport check covered only the configured URL, so the token header must not be carried
  // on to wherever a redirect points.
  request.follow_redirects = false;
  const std::string shown = http::url_for_messages(request.url);
  try {
    http::Response response = http_->send(request);
    if (!response.ok()) {
      why = fmt::format("GET {} answered with status {}", shown, response.status);
      return nullptr;
    }
    auto body = common::json::try_loads(response.body);
    if (!body) {
      why = fmt::format("GET {} answered with a body that is not JSON", shown);
      return nullptr;
    }
    // The constructor throws on a body that is not an object or has a badly typed flag; the
    // handler below turns that into a reason and a null result, so a malformed answer is treated
    // like a failed request.
    return std::make_shared<const ExchangeCalendarResponse>(*body, *api_token_);
  } catch (const std::exception& e) {
    // Any failure, ours or the peer's, means the local answer; the reason is logged once.
    why = common::redact::shown(e.what(), common::redact::kErrorTextLimit, {*api_token_});
    return nullptr;
  }
}

std::shared_ptr<const ExchangeCalendarResponse> CalendarService::local_answer() const {
  // One reading feeds each calendar call below, so the fields cannot disagree when a session
  // boundary passes while the record is being built.
  DateTime now;
  try {
    now = clock_->now_in(Zone::named("Asia/Karachi"));
  } catch (const std::exception&) {
    // No exchange zone: the calendar reads a naive local reading as exchange time.
    now = DateTime::from_instant(clock_->now(), Zone::local()).replace_zone(std::nullopt);
  }
  // Built as JSON to go through the same constructor as a backend answer. The session bounds are
  // not set here, so they stay empty.
  Json map = Json::object();
  map["is_open"] = PSXExchangeCalendar::is_market_open(now);
  map["status"] = PSXExchangeCalendar::get_trading_status(now);
  map["status_text"] = "Local Calculation";
  map["timestamp"] = now.isoformat();
  map["is_weekend"] = PSXExchangeCalendar::is_weekend(now);
  map["can_trade"] = PSXExchangeCalendar::can_start_trading(now);
  map["can_paper_trade"] = PSXExchangeCalendar::can_paper_trade(now);
  map["is_pre_market"] = PSXExchangeCalendar::is_pre_market(now);
  map["is_post_market"] = PSXExchangeCalendar::is_post_market(now);
  // Written as text because the constructor parses this key back into a date-time.
  map["next_market_open"] = PSXExchangeCalendar::get_next_market_open(now).isoformat();
  return std::make_shared<const ExchangeCalendarResponse>(map);
}

// These three go through get_status, so a call may wait for a backend request when the cache has
// expired.
bool CalendarService::is_market_open() { return get_status()->is_open; }
bool CalendarService::can_trade_now() { return get_status()->can_trade; }
bool CalendarService::can_paper_trade_now() { return get_status()->can_paper_trade; }

std::shared_ptr<CalendarService> get_calendar_service() {
  static std::mutex mutex;
  static std::shared_ptr<CalendarService> _global_service;
  // Covers both the test and the creation, so two threads making the first call cannot build two
  // services.
  std::lock_guard lock(mutex);
  if (!_global_service) _global_service = std::make_shared<CalendarService>();
  return _global_service;
}

}  // namespace stelvo::utils::calendar_service
