/*
 * Checks the order id generators by the text they return. UUID ids go through a validator that
 * returns an empty string on success or the first problem found, and are collected in sets to
 * expose repeats, on one thread and on several. Timestamped ids are checked against a fixed clock
 * for exact digits, then against the system clock by bracketing.
 */
#include "stelvo/utils/order_tags.hpp"

#include <cctype>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tags = stelvo::utils::order_tags;
namespace dt = stelvo::common::datetime;

namespace {

bool lower_hex(char c) { return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f'); }

// Canonical lower-case version-4 UUID text, or the reason it is not.
std::string uuid_v4_problem(const std::string& id) {
  // Runs first so that the fixed indexes 14 and 19 below are in range.
  if (id.size() != 36) return "length " + std::to_string(id.size());
  for (size_t i = 0; i < id.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? id[i] != '-' : !lower_hex(id[i])) return "bad character at " + std::to_string(i);
  }
  if (id[14] != '4') return "not version 4";
  if (std::string("89ab").find(id[19]) == std::string::npos) return "not the RFC 4122 variant";
  return "";
}

}  // namespace

TEST(OrderTags, OrderIdIsAFreshCanonicalV4Uuid) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = tags::generate_order_id();
    ASSERT_EQ(uuid_v4_problem(id), "") << id;
    ASSERT_TRUE(seen.insert(id).second) << "repeated " << id;
  }
}

TEST(OrderTags, IdsFromManyThreadsNeverRepeat) {
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::vector<std::string>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&ids, t] {
      // Each thread appends only to its own inner vector, and the outer one is already full size,
      // so no lock is needed.
      for (int i = 0; i < kEach; ++i) ids[t].push_back(tags::generate_order_id());
    });
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& v : ids) all.insert(v.begin(), v.end());
  // Duplicates collapse in the set, so one repeat would give 1999 instead of 2000.
  EXPECT_EQ(all.size(), size_t(kThreads * kEach));
}

TEST(OrderTags, TimestampedIdUsesUtcNotExchangeTime) {
  // 09:30 at the exchange is 04:30 UTC.
  dt::FixedClock clock(dt::DateTime::aware(dt::Zone::named("Asia/Karachi"), 2024, 3, 4, 9, 30));
  std::string a = tags::generate_order_id_with_timestamp(clock);
  std::string b = tags::generate_order_id_with_timestamp(clock);
  // 14 digits, a dash and 8 hex characters make 23.
  ASSERT_EQ(a.size(), 23u) << a;
  EXPECT_EQ(a.substr(0, 15), "20240304043000-");
  for (size_t i = 15; i < a.size(); ++i) EXPECT_TRUE(lower_hex(a[i])) << a;
  EXPECT_EQ(b.substr(0, 15), a.substr(0, 15));
  EXPECT_NE(a, b) << "same second, different suffix";
}

TEST(OrderTags, TimestampedIdReadsTheSystemClock) {
  auto stamp = [](dt::Instant i) {
    auto u = dt::DateTime::from_instant(i, dt::Zone::utc());
    // Keeps "2024-03-04T04:30:00" and drops any fraction or offset.
    return u.isoformat().substr(0, 19);
  };
  auto before = dt::SystemClock().now();
  std::string id = tags::generate_order_id_with_timestamp();
  auto after = dt::SystemClock().now();
  std::string s = id.substr(0, 14);
  std::string iso = s.substr(0, 4) + "-" + s.substr(4, 2) + "-" + s.substr(6, 2) + "T" +
                    s.substr(8, 2) + ":" + s.substr(10, 2) + ":" + s.substr(12, 2);
  // Fixed-width, zero-padded fields make string order match time order; equality covers calls
  // within one second.
  EXPECT_LE(stamp(before), iso);
  EXPECT_LE(iso, stamp(after));
}
