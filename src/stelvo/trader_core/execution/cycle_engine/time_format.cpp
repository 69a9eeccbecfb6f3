#include "stelvo/trader_core/execution/cycle_engine/time_format.hpp"

#include <chrono>
#include <sstream>

#include <date/date.h>
#include <date/tz.h>

namespace stelvo::trader_core::execution::cycle_engine {

std::string zone_abbreviation(const common::datetime::DateTime& when) {
  if (!when.is_aware()) return "";
  return when.zone()->abbreviation_at(when.instant());
}

std::string strftime(const common::datetime::DateTime& when, std::string_view fmt) {
  // %Z is expanded here because the wall-clock value carries no zone for the date library.
  std::string pattern;
  pattern.reserve(fmt.size());
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] == '%' && i + 1 < fmt.size()) {
      if (fmt[i + 1] == 'Z') {
        for (char c : zone_abbreviation(when)) {
          pattern += c;
          if (c == '%') pattern += '%';
        }
      } else {
        pattern += fmt[i];
        pattern += fmt[i + 1];
      }
      ++i;
      continue;
    }
    pattern += fmt[i];
  }
  // Whole seconds: the date library would print the microseconds after "%S".
  const auto wall = date::floor<std::chrono::seconds>(when.local());
  return date::format(pattern.c_str(), wall);
}

}  // namespace stelvo::trader_core::execution::cycle_engine
