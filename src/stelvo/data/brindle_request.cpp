// The request core: throttle, attempts, retry waits and the envelope.
#include <cmath>
#include <exception>
#include <stdexcept>

#include <fmt/format.h>

#include "stelvo/data/brindle_detail.hpp"
#include "stelvo/data/brindle_service.hpp"
#include "stelvo/platform/errors.hpp"

namespace stelvo::data::brindle_service {

namespace errors = platform::errors;
namespace http = common::http;
using detail::logger;

namespace {

// The HTTP client returns statuses as values; this is the failure a status of 400 or above
// stands for, nested under the service's error as its cause.
class HttpStatusError : public std::runtime_error {
 public:
  // The URL goes into the message, so callers pass the form made for messages and not the one that
  // is sent.
  HttpStatusError(long status, const std::string& url)
      : std::runtime_error(fmt::format("HTTP status {} for GET {}", status, url)), status(status) {}
  long status;
};

// As raise never returns, _make_request can end with a call to it and needs no return value there.
[[noreturn]] void raise(const std::string& message) { throw errors::DataProviderError(message); }

// Raises `message` with the exception being handled nested as its cause.
[[noreturn]] void raise_nested(const std::string& message) {
  // Must be called from inside a catch block; elsewhere there is no current exception to nest and
  // the cause would be empty.
  std::throw_with_nested(errors::DataProviderError(message));
}

// A missing success member and any falsy value count as failure.
bool succeeded(const Json& body) {
  if (!body.is_object()) return false;
  auto it = body.find("success");
  return it != body.end() && !detail::is_empty(*it);
}

}  // namespace

// Waits for its turn, then makes up to max_retries attempts and returns the envelope's `data`.
// Only timeouts, 503 and 429 are tried again; every other failure is raised at once.
Json BrindleService::_make_request(const std::string& endpoint, const QueryParams& params,
                                   int max_retries) {
  const std::string url = base_url_ + endpoint;
  {
    // The lock is held during the sleep, so that waiting threads start one interval apart, and
    // released before sending, so that their exchanges can overlap. Retries do not pass here again
    // and keep to their own waits.
    std::lock_guard lock(_request_lock);
    // Before the first request there is no earlier start to measure from. Later, with an interval
    // of 0.5 s and 0.2 s elapsed, the wait is 0.3 s.
    if (!first_request_) {
      const double elapsed = monotonic_now() - _last_request_time;
      if (elapsed < _min_request_interval) sleep_for(_min_request_interval - elapsed);
    }
    first_request_ = false;
    // The clock is read again because the sleep has moved the start; the earlier reading would let
    // the next request go too soon.
    _last_request_time = monotonic_now();
  }

  const std::string shown = http::url_for_messages(url);
  for (int a = 0; a < max_retries; ++a) {
    // The last attempt raises instead of waiting, as no attempt would follow. With max_retries 3
    // that is a = 2.
    const bool last = a == max_retries - 1;
    http::Response response;
    try {
      http::Request request;
      request.url = url;
      request.query = params;
      request.connect_timeout = timeout_;
      request.timeout = timeout_;
      response = session_->send(request);
    } catch (const http::HttpTimeout&) {
      if (last) raise_nested(fmt::format("Request timeout for {}", endpoint));
      logger()->warn("Timeout for {}, retrying (attempt {}/{})", endpoint, a + 1, max_retries);
      sleep_for(1.0);
      continue;
    } catch (const std::exception& e) {
      raise_nested(fmt::format("Request failed for {}: {}", endpoint, e.what()));
    }

    const long status = response.status;
    if (status >= 400) {
      // Thrown only to be caught a line later: raise_nested needs an exception in progress, and
      // this makes the status the cause of the error raised.
      try {
        throw HttpStatusError(status, shown);
      } catch (const HttpStatusError& e) {
        if (status == 404) {
          logger()->warn("Data not found for {} (404)", endpoint);
          raise_nested(fmt::format("Data not found: {}", endpoint));
        }
        if (status == 503) {
          if (last) {
            logger()->error("Max retries exceeded for {} after {} attempts", endpoint, max_retries);
            raise_nested(fmt::format("Service unavailable (503) for {} after {} retries", endpoint,
                                     max_retries));
          }
          // The wait doubles with each attempt: 1 s, then 2 s.
          const double wait = std::ldexp(1.0, a);
          logger()->warn("Service unavailable (503) for {}, retrying in {:.1f}s (attempt {}/{})",
                         endpoint, wait, a + 1, max_retries);
          sleep_for(wait);
          continue;
        }
        if (status == 429) {
          if (last) raise_nested(fmt::format("Rate limit exceeded (429) for {}", endpoint));
          // Three times the wait of a 503, so 3 s, then 6 s.
          const double wait = 3.0 * std::ldexp(1.0, a);
          logger()->warn("Rate limit exceeded (429) for {}, waiting {:.0f}s", endpoint, wait);
          sleep_for(wait);
          continue;
        }
        raise_nested(fmt::format("Request failed for {}: {}", endpoint, e.what()));
      }
    }

    Json body;
    try {
      body = common::json::loads(response.body);
    } catch (const std::exception&) {
      raise_nested(fmt::format("Invalid JSON response from {}", endpoint));
    }
    // A body that is JSON but no object is treated like an envelope without success.
    if (!succeeded(body)) raise(fmt::format("API returned success=false for {}", endpoint));
    // succeeded has shown that the body is an object, so find applies. A missing `data` becomes an
    // empty object, while an explicit null is returned as null.
    auto data = body.find("data");
    return data == body.end() ? Json::object() : std::move(*data);
  }
  // Reached only when max_retries is 0 or less: every pass of the loop returns, raises or
  // continues, and the last one never continues.
  raise(fmt::format("Failed to fetch {} after {} attempts", endpoint, max_retries));
}

}  // namespace stelvo::data::brindle_service
