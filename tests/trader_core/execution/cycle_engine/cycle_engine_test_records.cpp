/*
 * Pins down two plain record types by value: a config that can be default-built, filled by
 * position or read from JSON, and a signal snapshot whose equality leaves one field out. The
 * config tests lean on the defaults checked first, since later ones edit a default-built record
 * and compare the whole of it. A refused JSON text must surface as a TypeError that names the
 * culprit. Each test builds its own records, so they share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "stelvo/platform/errors.hpp"
#include "stelvo/trader_core/execution/cycle_engine/engine_config.hpp"
#include "stelvo/trader_core/execution/cycle_engine/signal_snapshot.hpp"

namespace ce = stelvo::trader_core::execution::cycle_engine;
using ce::EngineConfig;
using ce::SignalSnapshot;
using stelvo::common::datetime::DateTime;
using stelvo::common::datetime::Zone;
using stelvo::common::json::Json;
using stelvo::platform::errors::TypeError;

TEST(EngineConfig, DefaultsAreTheDocumentedOnes) {
  const EngineConfig c;
  EXPECT_EQ(c.cycle_minutes, 15);
  EXPECT_EQ(c.lookback_days, 2);
  EXPECT_EQ(c.position_notional, 100000.0);
  EXPECT_FALSE(c.capital_allocation.has_value());
  EXPECT_EQ(c.min_lot, 1);
  EXPECT_FALSE(c.initial_cash.has_value());
  EXPECT_EQ(c.log_dir, std::filesystem::path("logs"));
  EXPECT_FALSE(c.backend_url.has_value());
  EXPECT_EQ(c.backend_endpoint, "/live/metrics");
  EXPECT_FALSE(c.api_token.has_value());
  EXPECT_FALSE(c.account_id.has_value());
  EXPECT_FALSE(c.use_jwt_auth);
  EXPECT_FALSE(c.require_token);
  EXPECT_EQ(c.bias_threshold_pct, 0.1);
  EXPECT_FALSE(c.use_cache);
  EXPECT_FALSE(c.verbose_warm_start);
  EXPECT_TRUE(c.record_warm_start_trades);
  EXPECT_FALSE(c.fast_sleep_seconds.has_value());
  EXPECT_EQ(c.slippage_bps, 0.0);
  EXPECT_EQ(c.commission_per_share, 0.0);
  EXPECT_EQ(c.commission_pct_notional, 0.0015);
  EXPECT_FALSE(c.warm_start);
  EXPECT_FALSE(c.reset_account);
  EXPECT_EQ(c.user_id, "default");
  EXPECT_FALSE(c.allow_short);
  EXPECT_FALSE(c.detailed_logs);
  EXPECT_FALSE(c.verbose);
  EXPECT_FALSE(c.metrics_path.has_value());
  EXPECT_FALSE(c.trades_path.has_value());
  EXPECT_EQ(c.price_log_threshold_pct, 0.25);
  EXPECT_EQ(c.unrealized_log_threshold, 250.0);
  EXPECT_TRUE(c.reset_session_metrics_on_warm_start);
  EXPECT_FALSE(c.local_mode);
  EXPECT_EQ(c.revaluation_interval, 30);
  EXPECT_TRUE(c.allow_immediate_execution);
}

TEST(EngineConfig, FieldsComeInRecordOrderAndPositionalInitFollowsIt) {
  const auto names = EngineConfig::field_names();
  // The defaults test above checks the fields in this same order, so index 6 is its seventh check
  // and 23 its twenty-fourth. Adding or moving a field means updating the count and these indexes.
  ASSERT_EQ(names.size(), 35u);
  EXPECT_EQ(names.front(), "cycle_minutes");
  EXPECT_EQ(names[6], "log_dir");
  EXPECT_EQ(names[23], "user_id");
  EXPECT_EQ(names.back(), "allow_immediate_execution");
  // Three values fill the first three fields and the rest keep their defaults, as min_lot shows. A
  // field inserted among those three would shift what such initialisers set.
  const EngineConfig positional{5, 3, 5000.0};
  EXPECT_EQ(positional.cycle_minutes, 5);
  EXPECT_EQ(positional.lookback_days, 3);
  EXPECT_EQ(positional.position_notional, 5000.0);
  EXPECT_EQ(positional.min_lot, 1);
}

TEST(EngineConfig, FromJsonSetsNamedFieldsAndKeepsTheRest) {
  // The whole number 250000 is accepted for a floating-point field, and null leaves an optional
  // field empty. The next test shows null refused where a value is required.
  const auto c = EngineConfig::from_json(Json{{"cycle_minutes", 5},
                                              {"initial_cash", 250000},
                                              {"backend_url", "https://api.example.com"},
                                              {"metrics_path", "out/m.csv"},
                                              {"capital_allocation", nullptr},
                                              {"warm_start", true}});
  EngineConfig want;
  want.cycle_minutes = 5;
  want.initial_cash = 250000.0;
  want.backend_url = "https://api.example.com";
  want.metrics_path = "out/m.csv";
  want.warm_start = true;
  // Comparing whole records also catches a field the JSON did not name but the reader changed.
  EXPECT_EQ(c, want);
  EXPECT_EQ(EngineConfig::from_json_text("{}"), EngineConfig{});
}

TEST(EngineConfig, FromJsonRefusesUnknownNamesAndWrongKindsNamingThem) {
  struct Case {
    const char* name;
    const char* text;
    // Text the error must contain: the quoted field name, or for input that is no object, the JSON
    // kind found, as there is no field to name.
    const char* named;
  } cases[] = {
      {"unknown name", R"({"cycle_minutes": 5, "token": "abc"})", "'token'"},
      {"fraction for an integer", R"({"cycle_minutes": 1.5})", "'cycle_minutes'"},
      {"text for a number", R"({"slippage_bps": "5"})", "'slippage_bps'"},
      {"number for a flag", R"({"warm_start": 1})", "'warm_start'"},
      {"null for a required value", R"({"user_id": null})", "'user_id'"},
      {"not an object", R"([1, 2])", "array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      (void)EngineConfig::from_json_text(c.text);
      // Reached only when nothing was thrown; without it, accepted input would pass the test
      // silently.
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const TypeError& e) {
      EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
    }
  }
}

TEST(EngineConfig, AWrongKindOfTokenIsRefusedWithoutQuotingIt) {
  for (const char* text : {R"({"api_token": 48213377})", R"({"api_token": ["tok-SECRET-4821"]})",
                           R"({"api_token": {"value": "tok-SECRET-4821"}})"}) {
    SCOPED_TRACE(text);
    try {
      (void)EngineConfig::from_json_text(text);
      ADD_FAILURE() << "no error";
    } catch (const TypeError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find("'api_token'"), std::string::npos) << what;
      // Looks for a fragment of the token, so a message quoting only part of it fails too.
      EXPECT_EQ(what.find("SECRET"), std::string::npos) << what;
      EXPECT_EQ(what.find("48213377"), std::string::npos) << what;
    }
  }
}

TEST(SignalSnapshot, DefaultsAndIdentifierOutsideEquality) {
  const auto at = DateTime::aware(Zone::named("Asia/Karachi"), 2025, 1, 6, 10, 15);
  SignalSnapshot s{"HBL", "BUY", "BUY", "BUY", at, 95.5, 95.1, 500};
  EXPECT_EQ(s.note, "");
  EXPECT_EQ(s.delta_pct, 0.0);
  EXPECT_FALSE(s.executed_at.has_value());
  EXPECT_FALSE(s.batch_label.has_value());
  EXPECT_FALSE(s.signal_id.has_value());

  SignalSnapshot stored = s;
  stored.signal_id = "default_HBL_2025-01-06T10:15:00+05:00";
  // Only signal_id differs here, so equality must ignore it. The copy then gains executed_at,
  // which does count.
  EXPECT_EQ(s, stored);
  stored.executed_at = at;
  EXPECT_NE(s, stored);
  SignalSnapshot no_side = s;
  no_side.side.reset();
  EXPECT_NE(s, no_side);
}
