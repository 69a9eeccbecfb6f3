/*
 * Fills the configuration record from JSON by field name. A single table pairs each name with a
 * setter, and the C++ type of the member selects the read overload that checks and converts the
 * value. from_json_text parses and passes on to from_json, which checks the shape and the keys and
 * then sends each pair through set on a default record. A value of the wrong kind ends in
 * wrong_kind, which throws the TypeError for all the readers.
 */
#include "stelvo/trader_core/execution/cycle_engine/engine_config.hpp"

#include <array>
#include <limits>

#include <fmt/format.h>

#include "stelvo/platform/errors.hpp"

namespace stelvo::trader_core::execution::cycle_engine {

namespace {

using common::json::Json;
using platform::errors::TypeError;

// Fields whose values are secrets: an error names their kind, never their value.
bool is_secret_field(std::string_view name) { return name == "api_token"; }

// Does not return, so a reader can call it as a guard and convert on the next line without an
// else.
[[noreturn]] void wrong_kind(std::string_view name, std::string_view wanted, const Json& value) {
  if (is_secret_field(name)) {
    throw TypeError(fmt::format("EngineConfig field '{}' needs {}, got {} (value not shown)", name,
                                wanted, value.type_name()));
  }
  throw TypeError(fmt::format("EngineConfig field '{}' needs {}, got {} ({})", name, wanted,
                              value.type_name(), common::json::dumps(value)));
}

void read(std::string_view name, const Json& v, int& out) {
  if (v.is_number_integer()) {
    // Held as long long for the range test: 3000000000 is refused here instead of being narrowed
    // by the cast below.
    const auto wide = v.get<long long>();
    if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max()) {
      wrong_kind(name, "a whole number that fits an int", v);
    }
    out = static_cast<int>(wide);
    return;
  }
  if (v.is_number_unsigned()) wrong_kind(name, "a whole number that fits an int", v);
  wrong_kind(name, "a whole number", v);
}

void read(std::string_view name, const Json& v, double& out) {
  // Whole numbers pass as well, so 1 given for a fraction is stored as 1.0.
  if (!v.is_number()) wrong_kind(name, "a number", v);
  out = v.get<double>();
}

void read(std::string_view name, const Json& v, bool& out) {
  if (!v.is_boolean()) wrong_kind(name, "true or false", v);
  out = v.get<bool>();
}

void read(std::string_view name, const Json& v, std::string& out) {
  if (!v.is_string()) wrong_kind(name, "text", v);
  out = v.get<std::string>();
}

void read(std::string_view name, const Json& v, std::filesystem::path& out) {
  if (!v.is_string()) wrong_kind(name, "a path as text", v);
  out = v.get<std::string>();
}

// The plain overloads must stay above this template. Its inner call passes types such as double,
// for which a reader declared further down in this namespace would not be found.
template <typename T>
void read(std::string_view name, const Json& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return;
  }
  // Read into a local first: if the inner read throws, the optional keeps what it held.
  T value{};
  read(name, v, value);
  out = std::move(value);
}

// A plain function pointer is enough because the setters capture nothing, which also lets the
// table be built at compile time.
struct Field {
  std::string_view name;
  void (*set)(EngineConfig&, std::string_view, const Json&);
};

// One token gives both the key text and the member access, so the two cannot drift apart.
#define STELVO_CONFIG_FIELD(f) \
  Field { #f, [](EngineConfig& c, std::string_view n, const Json& v) { read(n, v, c.f); } }

// Record order; kept beside the struct so a new field shows up in both places.
constexpr std::array<Field, 35> kFields = {{
    STELVO_CONFIG_FIELD(cycle_minutes),
    STELVO_CONFIG_FIELD(lookback_days),
    STELVO_CONFIG_FIELD(position_notional),
    STELVO_CONFIG_FIELD(capital_allocation),
    STELVO_CONFIG_FIELD(min_lot),
    STELVO_CONFIG_FIELD(initial_cash),
    STELVO_CONFIG_FIELD(log_dir),
    STELVO_CONFIG_FIELD(backend_url),
    STELVO_CONFIG_FIELD(backend_endpoint),
    STELVO_CONFIG_FIELD(api_token),
    STELVO_CONFIG_FIELD(account_id),
    STELVO_CONFIG_FIELD(use_jwt_auth),
    STELVO_CONFIG_FIELD(require_token),
    STELVO_CONFIG_FIELD(bias_threshold_pct),
    STELVO_CONFIG_FIELD(use_cache),
    STELVO_CONFIG_FIELD(verbose_warm_start),
    STELVO_CONFIG_FIELD(record_warm_start_trades),
    STELVO_CONFIG_FIELD(fast_sleep_seconds),
    STELVO_CONFIG_FIELD(slippage_bps),
    STELVO_CONFIG_FIELD(commission_per_share),
    STELVO_CONFIG_FIELD(commission_pct_notional),
    STELVO_CONFIG_FIELD(warm_start),
    STELVO_CONFIG_FIELD(reset_account),
    STELVO_CONFIG_FIELD(user_id),
    STELVO_CONFIG_FIELD(allow_short),
    STELVO_CONFIG_FIELD(detailed_logs),
    STELVO_CONFIG_FIELD(verbose),
    STELVO_CONFIG_FIELD(metrics_path),
    STELVO_CONFIG_FIELD(trades_path),
    STELVO_CONFIG_FIELD(price_log_threshold_pct),
    STELVO_CONFIG_FIELD(unrealized_log_threshold),
    STELVO_CONFIG_FIELD(reset_session_metrics_on_warm_start),
    STELVO_CONFIG_FIELD(local_mode),
    STELVO_CONFIG_FIELD(revaluation_interval),
    STELVO_CONFIG_FIELD(allow_immediate_execution),
}};

#undef STELVO_CONFIG_FIELD

// The count 35 is written out here, at kFields and at kNames, and must change in all of them. A
// count larger than the rows still compiles and leaves an entry with an empty name and a null
// setter.
constexpr std::array<std::string_view, kFields.size()> names_of(const std::array<Field, 35>& f) {
  std::array<std::string_view, 35> out{};
  for (std::size_t i = 0; i < f.size(); ++i) out[i] = f[i].name;
  return out;
}

constexpr std::array<std::string_view, 35> kNames = names_of(kFields);

}  // namespace

// The span views a constant array with static storage, so callers may keep it.
std::span<const std::string_view> EngineConfig::field_names() { return kNames; }

// Names match exactly, including case. If the value is refused, the field keeps its earlier value.
void EngineConfig::set(std::string_view name, const Json& value) {
  for (const auto& field : kFields) {
    if (field.name == name) {
      field.set(*this, name, value);
      return;
    }
  }
  throw TypeError(
      fmt::format("EngineConfig got an unexpected option '{}': it is not one of its fields", name));
}

EngineConfig EngineConfig::from_json(const Json& options) {
  if (!options.is_object()) {
    throw TypeError(fmt::format("EngineConfig options must be a JSON object, got {}",
                                options.type_name()));
  }
  EngineConfig config;
  // Unknown names are refused before any field is read, so nothing half-built escapes.
  for (const auto& [key, value] : options.items()) {
    bool known = false;
    for (const auto& n : kNames) known = known || n == key;
    if (!known) {
      throw TypeError(
          fmt::format("EngineConfig got an unexpected option '{}': it is not one of its fields", key));
    }
  }
  // Works on the local record, so a wrong kind in a later key discards the fields already set.
  // With {"cycle_minutes": 5} the result has 5 there and defaults elsewhere.
  for (const auto& [key, value] : options.items()) config.set(key, value);
  return config;
}

EngineConfig EngineConfig::from_json_text(std::string_view text) {
  return from_json(common::json::loads(text));
}

}  // namespace stelvo::trader_core::execution::cycle_engine
