/*
 * Reads loosely typed JSON values from the service into plain text, numbers and times for the
 * client's other source files. The functions keep no state of their own and can be called in any
 * order. They differ in how they treat bad input: member answers null and epoch_ms answers 0,
 * while to_double and iso_utc throw std::invalid_argument. Bar times pass through epoch_ms first
 * and, divided by 1000, through iso_utc.
 */
#include "stelvo/data/brindle_detail.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>
#include "stelvo/common/redact.hpp"

#include "stelvo/common/datetime.hpp"
#include "stelvo/common/logging.hpp"
#include "stelvo/common/numbers.hpp"
#include "stelvo/common/text.hpp"

namespace stelvo::data::brindle_service::detail {

namespace dt = common::datetime;

namespace {
constexpr const char* kLoggerName = "stelvo.data.brindle_service";
constexpr double kSecondsBelow = 1e12;  // epoch values below this are seconds, not ms
}  // namespace

std::shared_ptr<spdlog::logger> logger() { return common::logging::module_logger(kLoggerName); }

std::string upper(std::string_view text) { return common::text::ascii_upper(text); }

std::string lower(std::string_view text) { return common::text::ascii_lower(text); }

std::string trim(std::string_view text) { return std::string(common::text::ascii_trim(text)); }

// Returns a copy. A null member and a missing one look the same here; a caller that must tell them
// apart asks contains, as the snapshot does for "keyPeople".
Json member(const Json& record, std::string_view key) {
  if (!record.is_object()) return nullptr;
  auto it = record.find(key);
  return it == record.end() ? Json(nullptr) : *it;
}

bool is_empty(const Json& v) {
  if (v.is_null()) return true;
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number_integer()) return v.get<std::int64_t>() == 0;
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() == 0;
  if (v.is_number_float()) return v.get<double>() == 0.0;
  if (v.is_string() || v.is_array() || v.is_object()) return v.empty();
  return false;
}

// Zero and false also give way to the fallback, so this does not suit a member where 0 is a real
// value.
Json or_else(const Json& value, Json fallback) { return is_empty(value) ? fallback : value; }

std::string shown(const Json& value) {
  return common::redact::shown_json(value, common::redact::kShownLimit, {});
}

double to_double(const Json& value, std::string_view what) {
  if (value.is_number()) return value.get<double>();
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_string())
    if (auto d = common::numbers::parse_double(value.get<std::string>())) return *d;
  throw std::invalid_argument(
      fmt::format("{} must be a number, got {}", what, shown(value)));
}

std::string iso_utc(double epoch_seconds) {
  // NaN compares false with both bounds, so the finite test is needed to reject it. The upper
  // bound is exclusive, being the first second of year 10000.
  if (!std::isfinite(epoch_seconds) || epoch_seconds < -62135596800.0 ||
      epoch_seconds >= 253402300800.0)
    throw std::invalid_argument(
        fmt::format("time {} seconds since the epoch lies outside the years 1 to 9999",
                    common::numbers::repr(epoch_seconds)));
  return dt::DateTime::from_timestamp(epoch_seconds, dt::Zone::utc()).isoformat();
}

std::int64_t epoch_ms(const Json& value) {
  auto scale = [](double n) -> std::int64_t {
    // Checked before the cast, which is undefined for a double outside the int64 range.
    if (!std::isfinite(n) || std::fabs(n) >= 9e15) return 0;
    auto whole = static_cast<std::int64_t>(std::trunc(n));
    // The magnitude decides the unit, so negative times work too: 1700000000.9 gives
    // 1700000000000, and -5 gives -5000.
    return std::fabs(n) < kSecondsBelow ? whole * 1000 : whole;
  };
  if (value.is_boolean()) return 0;
  if (value.is_number()) return scale(value.get<double>());
  if (!value.is_string()) return 0;
  const std::string text = trim(value.get<std::string>());
  if (text.empty()) return 0;
  if (std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); })) {
    // Eighteen digits always fit in an int64, so stoll cannot throw. Leading zeros count towards
    // the length.
    if (text.size() > 18) return 0;
    auto n = std::stoll(text);
    return n < static_cast<std::int64_t>(kSecondsBelow) ? n * 1000 : n;
  }
  if (auto d = common::numbers::parse_double(text); d && std::isfinite(*d)) return scale(*d);
  auto parsed = dt::DateTime::try_parse(text);
  if (!parsed) return 0;
  dt::Instant at = parsed->is_aware() ? parsed->instant()
                                      : dt::Instant(parsed->local().time_since_epoch());
  // Floors, so a time before 1970 moves to the earlier millisecond, whereas numbers are truncated
  // toward zero.
  return std::chrono::floor<std::chrono::milliseconds>(at).time_since_epoch().count();
}

}  // namespace stelvo::data::brindle_service::detail
