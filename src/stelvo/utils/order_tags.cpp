#include "stelvo/utils/order_tags.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>

namespace stelvo::utils::order_tags {

namespace {

std::string new_uuid_text() {
  // The generator is not thread-safe; one per thread, seeded by the operating system.
  thread_local boost::uuids::random_generator generator;
  return boost::uuids::to_string(generator());
}

}  // namespace

std::string generate_order_id() { return new_uuid_text(); }

std::string generate_order_id_with_timestamp() {
  return generate_order_id_with_timestamp(common::datetime::SystemClock());
}

std::string generate_order_id_with_timestamp(const common::datetime::Clock& clock) {
  // Always UTC, never the exchange's or the machine's zone.
  const auto utc = common::datetime::DateTime::from_instant(clock.now(),
                                                            common::datetime::Zone::utc());
  return fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}-{}", utc.year(), utc.month(), utc.day(),
                     utc.hour(), utc.minute(), utc.second(), new_uuid_text().substr(0, 8));
}

}  // namespace stelvo::utils::order_tags
