// Market status for the present moment: is the exchange open, may the system trade
// or paper-trade now. The backend ("/market/status") is asked first; each answer is
// kept for `cache_ttl` seconds; whenever the backend is not configured, may not be
// sent the token, or does not answer properly, the same record is built locally from
// the weekly exchange calendar. A status call never fails because of the backend.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "stelvo/common/datetime.hpp"
#include "stelvo/common/http.hpp"
#include "stelvo/common/json.hpp"

namespace stelvo::utils::calendar_service {

using common::datetime::DateTime;
using common::json::Json;

// The market-status record, whatever its source. Frozen keys (the backend's JSON):
// "is_open", "status", "status_text", "timestamp", "is_weekend", "can_trade",
// "can_paper_trade", "is_pre_market", "is_post_market", "next_market_open",
// "session_start", "session_end". Other keys are ignored. Value type.
struct ExchangeCalendarResponse {
  // Inside a regular session.
  bool is_open = false;
  // Market-state code, passed through exactly as the backend sent it (text in practice,
  // null when the backend sends null); locally the calendar's phase name.
  Json status = "CLS";
  // Display text as sent; "Local Calculation" on the local path.
  Json status_text = "Market Closed";
  // The time the answer refers to, as sent and unparsed.
  Json timestamp = "";
  bool is_weekend = false;
  // Orders may be executed now (the data-delay gate has passed).
  bool can_trade = false;
  // Paper trading may run now.
  bool can_paper_trade = false;
  bool is_pre_market = false;
  bool is_post_market = false;
  // Parsed by _parse_datetime; nullopt when missing or unreadable.
  std::optional<DateTime> next_market_open;
  // Bounds of the current session; never filled on the local path.
  std::optional<DateTime> session_start;
  std::optional<DateTime> session_end;

  // Every field at its default ("CLS", "Market Closed", "", false, none).
  ExchangeCalendarResponse() = default;
  // Reads each field from the key of the same name; a missing key keeps the default.
  // Throws std::invalid_argument when `data` is not an object, or when a flag key is
  // present with anything but a JSON boolean (naming the key and the value): a text
  // "false" must never read as open, so such an answer is refused as a whole. The value
  // named is a short excerpt with `secret` (the API token) masked and what does not print
  // escaped.
  explicit ExchangeCalendarResponse(const Json& data, std::string_view secret = {});

  // An ISO-8601 date or date-time text as a date-time: offsets and "Z" give a fixed
  // offset, no offset gives a naive value, a date alone gives its midnight. nullopt for
  // null, empty text, anything that is not text, or text in another form. Never throws.
  static std::optional<DateTime> _parse_datetime(const Json& dt_str);
};

struct CalendarServiceOptions {
  // Backend REST base URL; "/market/status" is appended as is (no slash handling).
  // Null or empty: the settings' `backend_url` (read once, at construction).
  std::optional<std::string> backend_url{};
  // Sent as the X-Korvane-Token header. Null or empty: the settings' `api_token`.
  std::optional<std::string> api_token{};
  // Seconds an answer is reused; 0 computes afresh on every call.
  int cache_ttl_seconds = 300;
  // Source of "now" for the cache and the local answer; null: the system clock.
  std::shared_ptr<const common::datetime::Clock> clock{};
  // HTTP client for the backend request; null: a client of its own.
  std::shared_ptr<const common::http::HttpClient> http{};
  // Connect and total time-out of the backend request.
  std::chrono::milliseconds request_timeout{5000};
};

// Answers market-status questions for the present moment. Owned by its creator (the
// engine keeps one) or shared through get_calendar_service(). Thread-safe: one lock
// serialises status refreshes, so concurrent callers share one backend request per
// cache period; a refresh holds that lock for at most the request time-out.
class CalendarService {
 public:
  explicit CalendarService(CalendarServiceOptions options = {});
  CalendarService(const CalendarService&) = delete;
  CalendarService& operator=(const CalendarService&) = delete;

  // The current status. Within `cache_ttl` seconds of the last refresh (strictly less)
  // the very same record is returned without any request; otherwise, or when
  // `force_refresh` is true, the backend is asked and, failing that, the weekly calendar.
  // Throws only what the weekly calendar throws on the local path.
  std::shared_ptr<const ExchangeCalendarResponse> get_status(bool force_refresh = false);
  // get_status().is_open
  bool is_market_open();
  // get_status().can_trade
  bool can_trade_now();
  // get_status().can_paper_trade
  bool can_paper_trade_now();
  // Whether the last refresh was answered locally; false before the first status call.
  // Makes no status call and takes no lock.
  bool is_using_fallback() const { return _using_fallback.load(); }
  // The weekly exchange calendar's answer for now, as the fallback builds it: no request,
  // no lock, nothing cached. For callers that gave up waiting for get_status().
  std::shared_ptr<const ExchangeCalendarResponse> local_status() const { return local_answer(); }

  const std::optional<std::string>& backend_url() const { return backend_url_; }
  // A secret: never logged.
  const std::optional<std::string>& api_token() const { return api_token_; }
  // Whole seconds.
  int cache_ttl() const { return cache_ttl_; }
  // Connect and total time-out of the backend request.
  std::chrono::milliseconds request_timeout() const { return request_timeout_; }

 private:
  // The backend's answer, or nullopt with `why` set to a loggable reason.
  std::shared_ptr<const ExchangeCalendarResponse> ask_backend(std::string& why) const;
  std::shared_ptr<const ExchangeCalendarResponse> local_answer() const;

  const std::optional<std::string> backend_url_;
  const std::optional<std::string> api_token_;
  const int cache_ttl_;
  const std::shared_ptr<const common::datetime::Clock> clock_;
  const std::shared_ptr<const common::http::HttpClient> http_;
  const std::chrono::milliseconds request_timeout_;
  // The token may travel to backend_url_ (https, or http to a loopback host).
  const bool transport_allowed_;

  // Guarded by mutex_.
  mutable std::mutex mutex_;
  std::shared_ptr<const ExchangeCalendarResponse> _cache;
  common::datetime::Instant _cache_time{};
  bool backend_failing_ = false;        // a warning about the fallback has been logged
  bool insecure_url_logged_ = false;    // the refusal to send the token has been logged
  // Written under mutex_, read without it.
  std::atomic<bool> _using_fallback{false};
};

// The process-wide service, created on first use from the settings' URL and token
// and never replaced. Thread-safe. Throws what the construction throws (the next call
// tries again).
std::shared_ptr<CalendarService> get_calendar_service();

}  // namespace stelvo::utils::calendar_service
