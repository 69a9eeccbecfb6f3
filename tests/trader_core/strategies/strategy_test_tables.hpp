// Small tables and checks shared by the strategy tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "stelvo/common/series.hpp"
#include "stelvo/common/table.hpp"
#include "stelvo/platform/frames.hpp"
#include "support/expect_floats.hpp"

namespace stelvo::test_tables {

using common::table::Floats;
using common::table::Integers;
using common::table::Table;
inline constexpr double NA = common::series::kMissing;

inline Table with_close(Floats close) {
  Table t;
  t.set("close", std::move(close));
  return t;
}

inline Table with_columns(std::vector<std::pair<std::string, Floats>> columns) {
  Table t;
  for (auto& [name, values] : columns) t.set(name, std::move(values));
  return t;
}

// `n` times a quarter of an hour apart.
inline common::table::Times quarter_hours(std::size_t n) {
  common::table::Times out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(common::datetime::Instant{} + std::chrono::minutes(15 * i));
  }
  return out;
}

// Equal values, missing matching missing; names the column and the row of a difference.
inline void expect_floats(const Floats& got, const Floats& want, const std::string& what,
                          double tol = 1e-9) {
  test::expect_floats_near(got, want, what, tol);
}

// A bar history: a random walk with highs above and lows below the close, whole-share
// volumes, a missing close and a missing volume here and there.
inline platform::frames::BarFrame random_bars(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> step(0.0, 1.0);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  platform::frames::BarFrame bars;
  double p = 100.0;
  for (std::size_t i = 0; i < n; ++i) {
    p = std::max(1.0, p + step(gen));
    const double c = unit(gen) < 0.01 ? NA : p;
    const double v = unit(gen) < 0.01 ? NA : std::floor(unit(gen) * 1000);
    bars.push_back({.timestamp = common::datetime::Instant{} + std::chrono::minutes(15 * i),
                    .open = p,
                    .high = p + unit(gen),
                    .low = p - unit(gen),
                    .close = c,
                    .volume = v});
  }
  return bars;
}

}  // namespace stelvo::test_tables
