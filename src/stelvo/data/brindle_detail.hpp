// Helpers shared by the source files of the Brindle client; not part of its interface.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

#include "stelvo/common/json.hpp"

namespace stelvo::data::brindle_service::detail {

using common::json::Json;

// The module logger, looked up by name on each use so tests can attach a sink.
std::shared_ptr<spdlog::logger> logger();

std::string upper(std::string_view text);
std::string lower(std::string_view text);
std::string trim(std::string_view text);

// The member `key` of `record`, null when `record` is no object or lacks it.
Json member(const Json& record, std::string_view key);
// A member that is absent, null, zero, false, "", [] or {}.
bool is_empty(const Json& value);
// The member when it is not empty, else `fallback`.
Json or_else(const Json& value, Json fallback);

// A value the service sent, as a message names it: an excerpt of its compact form, cut at a
// character boundary, with what does not print escaped.
std::string shown(const Json& value);

// A JSON number, boolean or numeric text as a double.
// Throws std::invalid_argument naming `what` for anything else.
double to_double(const Json& value, std::string_view what);

// "2023-11-14T22:13:20+00:00" for epoch seconds, with ".ffffff" only when the time has a
// fraction (rounded to the microsecond).
// Throws std::invalid_argument for a time outside the years 1 to 9999.
std::string iso_utc(double epoch_seconds);

// Epoch milliseconds of a bar or tick time: numbers (and digit or number text) below 1e12
// are seconds, others milliseconds, fractions truncated; ISO text with its offset applied;
// anything else 0.
std::int64_t epoch_ms(const Json& value);

}  // namespace stelvo::data::brindle_service::detail
