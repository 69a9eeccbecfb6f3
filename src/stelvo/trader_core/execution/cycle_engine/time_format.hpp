// strftime-style formatting of the engine's date-times for console lines.
#pragma once

#include <string>
#include <string_view>

#include "stelvo/common/datetime.hpp"

namespace stelvo::trader_core::execution::cycle_engine {

// `when` formatted with the strftime pattern `fmt` on its own wall clock (no conversion).
// "%Z" gives the zone's abbreviation at that instant from the tz database ("PKT"), "UTC"
// or "UTC+05:00" for a fixed offset, and empty text for a naive value; "%S" gives whole
// seconds. Other directives are those of the C++ date library.
std::string strftime(const common::datetime::DateTime& when, std::string_view fmt);

// The abbreviation "%Z" prints for `when`; empty for a naive value.
std::string zone_abbreviation(const common::datetime::DateTime& when);

}  // namespace stelvo::trader_core::execution::cycle_engine
