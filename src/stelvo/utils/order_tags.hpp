// Unique order ID generation: random UUID text, or a UTC time stamp followed by a
// short random suffix.
#pragma once

#include <string>

#include "stelvo/common/datetime.hpp"

namespace stelvo::utils::order_tags {

// A fresh version-4 UUID in canonical text: 36 characters, lower-case hex digits
// in groups 8-4-4-4-12 joined by "-", drawn from the operating system's random
// source. Thread-safe.
std::string generate_order_id();

// "<UTC yyyymmddHHMMSS>-<first 8 hex digits of a fresh v4 UUID>", 23 characters,
// e.g. "20240304043000-3f2a9c1e". Ids made in the same UTC second differ only in
// the 32-bit suffix; nothing else guards against a repeat. Thread-safe.
std::string generate_order_id_with_timestamp();
// The same, with the time taken from `clock`.
std::string generate_order_id_with_timestamp(const common::datetime::Clock& clock);

}  // namespace stelvo::utils::order_tags
