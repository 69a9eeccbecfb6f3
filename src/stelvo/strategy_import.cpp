/*
 * Turns a strategy specification into a built strategy object. load_strategy returns a finished
 * object as it is, builds a class, and tries a text as a table key, then as an existing plug-in
 * file, then as a dotted module path. Plug-ins pass through open_plugin, which records a module in
 * a process-wide table and lets the library register its classes there; construct then builds the
 * chosen class. Built-ins read their named arguments through KwargReader, whose finish refuses
 * names that were not asked for. The strategy and module tables are shared statics without a lock,
 * so loads and registrations have to run one at a time.
 */
#include "stelvo/strategy_import.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "stelvo/common/text.hpp"
#include "stelvo/trader_core/strategies/band_revert.hpp"
#include "stelvo/trader_core/strategies/intraday.hpp"
#include "stelvo/trader_core/strategies/momentum.hpp"

namespace stelvo::strategy_import {

using platform::errors::FileNotFoundError;
using platform::errors::TypeError;
namespace strategies = trader_core::strategies;

namespace {

// Every load by file registers under this one name, so the table keeps the module of the latest
// such load, and a specification like "strategy_module.Foo" is looked up in it.
constexpr const char* kFileModuleName = "strategy_module";
constexpr const char* kPluginSuffix = ".so";
constexpr const char* kSearchPathVariable = "STELVO_STRATEGY_PATH";

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

const char* kind_of(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "None";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "int";
    case Json::value_t::number_float: return "float";
    case Json::value_t::string: return "str";
    case Json::value_t::array: return "list";
    default: return "dict";
  }
}

// ---- The built-ins, each from its named arguments ----

template <class T, class Read>
StrategyClass builtin(std::string name, Read read) {
  // The builder runs anew for each construction. finish has to follow read, as only then is it
  // known which names the class takes, and it precedes make_shared, so an unknown argument throws
  // before the object exists. name and read are captured by value because the builder is called
  // after this function has returned.
  return strategy_class<T>(name, [name, read](const Kwargs& kwargs) {
    KwargReader args(kwargs, name);
    auto params = read(args);
    args.finish();
    return std::make_shared<T>(std::move(params));
  });
}

// Keys are lower-case because load_strategy lowers the text before it looks here, and their order
// is the one list_strategies and the not-found message show. Each fallback below is the value used
// when the caller leaves the argument out.
void add_builtins(StrategyTable& table) {
  using namespace strategies::momentum;
  using namespace strategies::band_revert;
  using namespace strategies::intraday;
  table.insert_or_assign("sma_momentum", builtin<SMAMomentumStrategy>(
      "SMAMomentumStrategy", [](KwargReader& a) {
        return SMAMomentumParams{.ma_period = a.get("ma_period", 20),
                                 .symbol = a.get_optional_text("symbol")};
      }));
  table.insert_or_assign("dual_sma_momentum", builtin<DualSMAMomentumStrategy>(
      "DualSMAMomentumStrategy", [](KwargReader& a) {
        return DualSMAMomentumParams{.fast_period = a.get("fast_period", 12),
                                     .slow_period = a.get("slow_period", 26),
                                     .symbol = a.get_optional_text("symbol")};
      }));
  table.insert_or_assign("rsi_momentum", builtin<RSIMomentumStrategy>(
      "RSIMomentumStrategy", [](KwargReader& a) {
        // The type of the fallback picks the overload and with it the values accepted: 14 admits
        // integers alone, 30.0 any number. Writing 30 here would make a threshold of 30.5 an
        // error.
        return RSIMomentumParams{.period = a.get("period", 14),
                                 .lower_threshold = a.get("lower_threshold", 30.0),
                                 .upper_threshold = a.get("upper_threshold", 70.0)};
      }));
  table.insert_or_assign("macd_crossover", builtin<MACDCrossoverStrategy>(
      "MACDCrossoverStrategy", [](KwargReader& a) {
        return MACDCrossoverParams{.fast_period = a.get("fast_period", 12),
                                   .slow_period = a.get("slow_period", 26),
                                   .signal_period = a.get("signal_period", 9)};
      }));
  table.insert_or_assign("bollinger_band_revert", builtin<BollingerBandRevertStrategy>(
      "BollingerBandRevertStrategy", [](KwargReader& a) {
        return BollingerBandRevertParams{.period = a.get("period", 20),
                                         .std_dev = a.get("std_dev", 2.0),
                                         .symbol = a.get_optional_text("symbol")};
      }));
  table.insert_or_assign("vwap_reversion", builtin<VWAPReversionStrategy>(
      "VWAPReversionStrategy", [](KwargReader& a) {
        return VWAPReversionParams{.lookback = a.get("lookback", 30),
                                   .threshold_pct = a.get("threshold_pct", 0.8),
                                   .symbol = a.get_optional_text("symbol")};
      }));
  table.insert_or_assign("stochastic", builtin<StochasticStrategy>(
      "StochasticStrategy", [](KwargReader& a) {
        return StochasticParams{.k_period = a.get("k_period", 14),
                                .d_period = a.get("d_period", 3),
                                .lower_threshold = a.get("lower_threshold", 20.0),
                                .upper_threshold = a.get("upper_threshold", 80.0)};
      }));
  table.insert_or_assign("williams_r", builtin<WilliamsRStrategy>(
      "WilliamsRStrategy", [](KwargReader& a) {
        return WilliamsRParams{.period = a.get("period", 14),
                               .lower_threshold = a.get("lower_threshold", -80.0),
                               .upper_threshold = a.get("upper_threshold", -20.0)};
      }));
  table.insert_or_assign("cci", builtin<CCIStrategy>("CCIStrategy", [](KwargReader& a) {
    return CCIParams{.period = a.get("period", 20),
                     .lower_threshold = a.get("lower_threshold", -100.0),
                     .upper_threshold = a.get("upper_threshold", 100.0)};
  }));
  table.insert_or_assign("atr_breakout", builtin<ATRBreakoutStrategy>(
      "ATRBreakoutStrategy",
      [](KwargReader& a) { return ATRBreakoutParams{.period = a.get("period", 14)}; }));
  table.insert_or_assign("obv_momentum", builtin<OBVMomentumStrategy>(
      "OBVMomentumStrategy",
      [](KwargReader& a) { return OBVMomentumParams{.period = a.get("period", 20)}; }));
  table.insert_or_assign("opening_range_breakout", builtin<OpeningRangeBreakoutStrategy>(
      "OpeningRangeBreakoutStrategy", [](KwargReader& a) {
        return OpeningRangeBreakoutParams{.range_minutes = a.get("range_minutes", 30),
                                          .direction = a.get("direction", "both"),
                                          .session_end_time = a.get("session_end_time", "15:25")};
      }));
  table.insert_or_assign("gap_strategy", builtin<GapStrategy>("GapStrategy", [](KwargReader& a) {
    // The false fallback selects the flag overload, so the caller must pass true or false; 0 or 1
    // is refused.
    return GapParams{.gap_threshold_pct = a.get("gap_threshold_pct", 1.5),
                     .trade_fade = a.get("trade_fade", false)};
  }));
  // The key names the trend-or-reversion session VWAP class; it sets no direction.
  table.insert_or_assign("vwap_reversion_trend", builtin<VWAPIntradayStrategy>(
      "VWAPIntradayStrategy", [](KwargReader& a) {
        return VWAPIntradayParams{.threshold_pct = a.get("threshold_pct", 0.5),
                                  .direction = a.get("direction", "reversion")};
      }));
  table.insert_or_assign("time_of_day_momentum", builtin<TimeOfDayMomentumStrategy>(
      "TimeOfDayMomentumStrategy", [](KwargReader& a) {
        return TimeOfDayMomentumParams{.entry_time = a.get("entry_time", "14:30"),
                                       .exit_time = a.get("exit_time", "15:15"),
                                       .direction = a.get("direction", "long"),
                                       .lookback_bars = a.get("lookback_bars", 5)};
      }));
}

// ---- The module table ----

std::map<std::string, std::shared_ptr<const PluginModule>>& module_table() {
  // Created on first use and kept until the program ends. Entries are replaced but not removed; a
  // replaced module lives on while someone holds its shared pointer.
  static std::map<std::string, std::shared_ptr<const PluginModule>> table;
  return table;
}

// A caller's text (a specification, path, module or class name) as a message shows it
// inside the message's fixed wording: what does not print escaped, no quotes added.
std::string shown(std::string_view text) { return common::text::escaped(text); }

// Throws `error` with `cause` as its nested exception (std::rethrow_if_nested gives it back).
template <class Error>
[[noreturn]] void throw_with_cause(const Error& error, const std::string& cause) {
  try {
    // throw_with_nested wraps the exception being handled at that moment, so the cause is thrown
    // and caught first just to make it current.
    throw std::runtime_error(cause);
  } catch (const std::runtime_error&) {
    std::throw_with_nested(error);
  }
}

// Opens `file`, registers a new module named `name` in the module table (replacing the one
// before) and then runs the plug-in's registration into it. When the file is not a loadable
// plug-in, returns null and sets `why` to the dynamic loader's message or to a note that the
// registration function is missing. An error of the registration propagates unchanged and the
// module stays registered with what it added before the error. The library handle is never
// closed: classes from it may live in objects that outlive any later load.
std::shared_ptr<PluginModule> open_plugin(const std::filesystem::path& file,
                                          const std::string& name, std::string& why) {
  ::dlerror();
  // The dlerror call above clears an older error, so the text read after a failure belongs to this
  // dlopen. RTLD_NOW resolves symbols at once: a missing function fails here and not in the middle
  // of a run. RTLD_LOCAL keeps the plug-in's names from serving libraries loaded later. Both
  // callers pass a path with a "/", so the library search folders are not consulted. As the handle
  // stays open, loading the same file again gives the library already in memory and just repeats
  // its registration.
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* error = ::dlerror();
    why = error != nullptr ? shown(error) : "the dynamic loader gave no reason";
    return nullptr;
  }
  auto* registration = reinterpret_cast<RegisterStrategiesFn>(::dlsym(handle, kRegisterSymbol));
  if (registration == nullptr) {
    why = fmt::format("{} does not export the registration function {} (declare it with "
                      "STELVO_STRATEGY_PLUGIN)",
                      shown(file.string()), kRegisterSymbol);
    return nullptr;
  }
  auto module = std::make_shared<PluginModule>(name, file);
  module_table().insert_or_assign(name, module);
  registration(*module);
  return module;
}

// The file of module `dotted` relative to a search folder: one folder per part, the last
// with the plug-in suffix. Every part must be a plain name, so no module path can reach a
// file outside the folders searched.
std::filesystem::path module_file(const std::string& dotted) {
  // For "pack.sub.mod" the parts are appended in turn and give pack/sub/mod.so. "a..b" and "a."
  // fail, since each yields an empty part.
  std::filesystem::path relative;
  std::string_view rest = dotted;
  while (true) {
    const auto dot = rest.find('.');
    const std::string_view part = rest.substr(0, dot);
    // The length 2 is given because the character list holds a NUL, which would end a plain C
    // string. A NUL in a name would also cut the path short at c_str().
    if (part.empty() || part == "." || part == ".." ||
        part.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
      throw ImportError(fmt::format(
          "No module named {}: each part of a module path must be a plain name, not empty, "
          "'.', '..' or a path, and {} is none",
          common::text::quoted(dotted), common::text::quoted(part)));
    }
    relative /= std::string(part);
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  relative += kPluginSuffix;
  return relative;
}

// Whether `file`, with symbolic links resolved, lies inside `dir`.
bool lies_under(const std::filesystem::path& file, const std::filesystem::path& dir) {
  // canonical needs an existing path, and its errors count as not inside, so what cannot be
  // resolved is refused.
  std::error_code ec;
  const auto real_file = std::filesystem::canonical(file, ec);
  if (ec) return false;
  const auto real_dir = std::filesystem::canonical(dir, ec);
  if (ec) return false;
  const auto inside = real_file.lexically_relative(real_dir);
  // With the folder /s, the file /s/a/b.so becomes a/b.so and is inside, while /t/b.so becomes
  // ../t/b.so and is not. The comparison goes by path parts, so /s2/b.so gives ../s2/b.so and is
  // not taken for a file under /s, as a plain prefix test would do.
  return !inside.empty() && *inside.begin() != ".." && !inside.is_absolute();
}

// The construction rule: a `Strategy` class gets `symbols` (a new empty list when absent or
// empty) beside the caller's arguments; any other class the caller's arguments alone.
LoadedStrategy construct(const StrategyClass& cls,
                         const std::optional<std::vector<std::string>>& symbols,
                         Kwargs kwargs) {
  if (cls.derives_strategy) {
    // Replaces a "symbols" entry among the caller's own arguments. Null arguments turn into an
    // object through operator[].
    kwargs["symbols"] = symbols ? Json(*symbols) : Json::array();
  }
  return cls.build(kwargs);
}

// A name already in the table is answered from there without a look at the disk, so a changed
// search path or file has no effect on it. Otherwise the first folder that holds the file decides:
// if that file leads outside or does not load, the error ends the search and later folders are not
// tried.
std::shared_ptr<const PluginModule> import_module(const std::string& dotted) {
  auto& table = module_table();
  if (const auto it = table.find(dotted); it != table.end()) return it->second;

  const std::filesystem::path relative = module_file(dotted);

  const char* search = std::getenv(kSearchPathVariable);
  std::string_view dirs = search != nullptr ? search : "";
  // An empty entry is skipped and does not mean the current folder: "/a::/b" searches /a, then /b.
  // An unset or empty variable skips the loop and ends in the error below.
  while (!dirs.empty()) {
    const auto colon = dirs.find(':');
    const std::string dir(dirs.substr(0, colon));
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    if (dir.empty()) continue;
    const std::filesystem::path candidate = std::filesystem::path(dir) / relative;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(candidate, ec)) continue;
    if (!lies_under(candidate, dir)) {
      throw ImportError(
          fmt::format("Module '{}' is not loaded: {} leads outside the search folder {}", shown(dotted),
                      shown(candidate.string()), shown(dir)));
    }
    std::string why;
    auto module = open_plugin(candidate, dotted, why);
    if (!module) {
      throw_with_cause(ImportError(fmt::format("Module '{}' could not be loaded from {}", shown(dotted),
                                               shown(candidate.string()))),
                       why);
    }
    return module;
  }
  throw ImportError(fmt::format(
      "No module named '{}' (modules are searched for as {} under the folders of {}{})", shown(dotted),
      shown(relative.string()), kSearchPathVariable, search == nullptr ? ", which is not set" : ""));
}

}  // namespace

// ---- KwargReader ----

KwargReader::KwargReader(const Kwargs& kwargs, std::string class_name)
    : kwargs_(kwargs.is_null() ? Json::object() : kwargs), class_name_(std::move(class_name)) {
  if (!kwargs_.is_object()) {
    throw TypeError(fmt::format("{}() takes named arguments as an object, got {}", class_name_,
                                kind_of(kwargs_)));
  }
}

const Json* KwargReader::find(const std::string& name) {
  // Noted before the lookup, so an argument that may be left out counts as known to finish even
  // when it is absent. Null is returned for a missing name alone; a JSON null comes back as a
  // value, which the get overloads refuse as the wrong kind, while get_optional_text and get_texts
  // treat it as absent.
  read_.push_back(name);
  const auto it = kwargs_.find(name);
  return it == kwargs_.end() ? nullptr : &*it;
}

namespace {
[[noreturn]] void wrong_kind(const std::string& cls, const std::string& name, const char* want,
                             const Json& value) {
  // A ma_period of 20.5 reads: SMAMomentumStrategy() argument 'ma_period' must be an integer, got
  // float 20.5.
  throw TypeError(fmt::format("{}() argument '{}' must be {}, got {} {}", cls, name, want,
                              kind_of(value), shown(common::json::dump_lenient(value))));
}
}  // namespace

int KwargReader::get(const std::string& name, int fallback) {
  // The cast picks the 64-bit overload; without it this method would call itself without end.
  return static_cast<int>(get(name, static_cast<std::int64_t>(fallback)));
}

std::int64_t KwargReader::get(const std::string& name, std::int64_t fallback) {
  const Json* v = find(name);
  if (v == nullptr) return fallback;
  // 20 passes, but 20.0 is held as a float and is refused.
  if (!v->is_number_integer()) wrong_kind(class_name_, name, "an integer", *v);
  return v->get<std::int64_t>();
}

double KwargReader::get(const std::string& name, double fallback) {
  const Json* v = find(name);
  if (v == nullptr) return fallback;
  // Integers count as numbers here: 2 is read as 2.0.
  if (!v->is_number()) wrong_kind(class_name_, name, "a number", *v);
  return v->get<double>();
}

bool KwargReader::get(const std::string& name, bool fallback) {
  const Json* v = find(name);
  if (v == nullptr) return fallback;
  if (!v->is_boolean()) wrong_kind(class_name_, name, "a flag", *v);
  return v->get<bool>();
}

std::string KwargReader::get(const std::string& name, const std::string& fallback) {
  const Json* v = find(name);
  if (v == nullptr) return fallback;
  if (!v->is_string()) wrong_kind(class_name_, name, "text", *v);
  return v->get<std::string>();
}

std::optional<std::string> KwargReader::get_optional_text(const std::string& name) {
  const Json* v = find(name);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_string()) wrong_kind(class_name_, name, "text or null", *v);
  return v->get<std::string>();
}

std::vector<std::string> KwargReader::get_texts(const std::string& name) {
  const Json* v = find(name);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_array()) wrong_kind(class_name_, name, "a list of texts", *v);
  std::vector<std::string> out;
  for (const auto& item : *v) {
    // One wrong element refuses the whole list, and the message shows the list, not the element.
    if (!item.is_string()) wrong_kind(class_name_, name, "a list of texts", *v);
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Has to come after the last get, as a name not yet asked for counts as unexpected. {"ma_perod":
// 5} therefore throws and does not quietly run with the fallback of 20.
void KwargReader::finish() const {
  for (const auto& [key, value] : kwargs_.items()) {
    if (std::find(read_.begin(), read_.end(), key) == read_.end()) {
      throw TypeError(fmt::format("{}.__init__() got an unexpected keyword argument {}",
                                  class_name_, common::text::quoted(key)));
    }
  }
}

// ---- Registry ----

const StrategyClass* StrategyTable::find(const std::string& key) const {
  // Compares exactly, entry by entry. The pointer leads into the table, and a later
  // insert_or_assign for the same key changes what it points to.
  for (const auto& [k, cls] : entries_) {
    if (k == key) return &cls;
  }
  return nullptr;
}

void StrategyTable::insert_or_assign(const std::string& key, StrategyClass cls) {
  // A known key keeps its place and gets the new class; a new one goes to the end, so keys() lists
  // them in order of first insertion.
  for (auto& [k, existing] : entries_) {
    if (k == key) {
      existing = std::move(cls);
      return;
    }
  }
  entries_.emplace_back(key, std::move(cls));
}

std::vector<std::string> StrategyTable::keys() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& [k, cls] : entries_) out.push_back(k);
  return out;
}

StrategyTable& BUILTIN_STRATEGIES() {
  // Filled once, on the first call, and shared afterwards, so what register_strategy adds is seen
  // by later loads.
  static StrategyTable table = [] {
    StrategyTable t;
    add_builtins(t);
    return t;
  }();
  return table;
}

std::vector<std::string> list_strategies() { return BUILTIN_STRATEGIES().keys(); }

void register_strategy(const std::string& name, const StrategyClass& strategy_class) {
  if (!strategy_class.is_class()) {
    throw std::invalid_argument("strategy_class must be a class");
  }
  if (!strategy_class.derives_strategy && !strategy_class.derives_base) {
    throw std::invalid_argument("strategy_class must inherit from Strategy or BaseStrategy");
  }
  // Lowered, as load_strategy does with the text it is given. An existing key is replaced:
  // registering "CCI" takes the place of the built-in "cci".
  BUILTIN_STRATEGIES().insert_or_assign(lower(name), strategy_class);
}

// ---- Loading ----

const StrategyClass* PluginModule::find(const std::string& name) const {
  // Case counts here, unlike for names in the strategy table.
  const auto it = names_.find(name);
  return it == names_.end() ? nullptr : &it->second;
}

std::shared_ptr<const PluginModule> loaded_module(const std::string& name) {
  const auto& table = module_table();
  const auto it = table.find(name);
  return it == table.end() ? nullptr : it->second;
}

// The order of the text tests settles what a text means: "CCI" finds the built-in, "./my.so" the
// file if it exists, and "pack.mod.Cls" the class Cls of module pack.mod. A missing file falls
// through to the module rule because of its dot: "foo.so" is then sought as class "so" of module
// "foo", and the error speaks of a module, not a file.
LoadedStrategy load_strategy(const StrategySpec& spec,
                             const std::optional<std::vector<std::string>>& symbols,
                             Kwargs kwargs) {
  if (const auto* object = std::get_if<LoadedStrategy>(&spec)) {
    // A finished object is handed back as it is; symbols and kwargs have no effect on it.
    if (object->is_strategy_object()) return *object;
    throw std::invalid_argument(fmt::format("Invalid strategy specification: {}",
                                            object->empty() ? "NoneType" : object->class_name));
  }
  if (const auto* cls = std::get_if<StrategyClass>(&spec)) {
    if (!cls->derives_strategy && !cls->derives_base) {
      throw std::invalid_argument("Strategy class must inherit from Strategy or BaseStrategy");
    }
    return construct(*cls, symbols, std::move(kwargs));
  }
  if (const auto* text = std::get_if<std::string>(&spec)) {
    auto& table = BUILTIN_STRATEGIES();
    if (const StrategyClass* cls = table.find(lower(*text))) {
      // symbols is not passed on: the built-in readers do not ask for it, so their finish would
      // refuse it as unexpected.
      return cls->build(kwargs);
    }
    std::error_code ec;
    const std::filesystem::path path(*text);
    if (std::filesystem::exists(path, ec) && path.extension() == kPluginSuffix) {
      std::optional<std::string> class_name;
      // class_name is meant for the loader and is taken out of the arguments, since a class that
      // checks its names with finish would refuse it. Null counts as not given. The value is
      // copied before erase destroys the original.
      if (kwargs.is_object() && kwargs.contains("class_name")) {
        const Json value = kwargs["class_name"];
        kwargs.erase("class_name");
        if (!value.is_null()) {
          if (!value.is_string()) {
            throw TypeError(
                fmt::format("class_name must be text, got {}", shown(common::json::dump_lenient(value))));
          }
          class_name = value.get<std::string>();
        }
      }
      return load_strategy_from_file(path, symbols, class_name, std::move(kwargs));
    }
    if (text->find('.') != std::string::npos) {
      return load_strategy_from_module(*text, symbols, std::move(kwargs));
    }
    const std::vector<std::string> names = table.keys();
    throw std::invalid_argument(fmt::format("Strategy '{}' not found. Available built-in strategies: {}",
                                            shown(*text), common::text::quoted_list(names)));
  }
  // A path object is refused although the same path as text is accepted; load_strategy_from_file
  // takes it directly.
  const char* type = std::holds_alternative<std::filesystem::path>(spec) ? "PosixPath"
                     : std::holds_alternative<std::int64_t>(spec)       ? "int"
                                                                          : "float";
  throw std::invalid_argument(fmt::format("Invalid strategy specification: {}", type));
}

LoadedStrategy load_strategy_from_file(const std::filesystem::path& file_path,
                                       const std::optional<std::vector<std::string>>& symbols,
                                       const std::optional<std::string>& class_name,
                                       Kwargs kwargs) {
  std::error_code ec;
  // weakly_canonical resolves links and ".." but allows a missing end, so the message for an
  // absent file can still show the full path.
  std::filesystem::path resolved = std::filesystem::weakly_canonical(
      std::filesystem::absolute(file_path, ec), ec);
  if (ec) resolved = std::filesystem::absolute(file_path);
  const std::string shown_path = shown(resolved.string());
  if (!std::filesystem::exists(resolved, ec)) {
    throw FileNotFoundError(fmt::format("Strategy file not found: {}", shown_path));
  }

  std::string why;
  auto module = open_plugin(resolved, kFileModuleName, why);
  if (!module) {
    throw_with_cause(std::invalid_argument(fmt::format("Could not load strategy from {}", shown_path)),
                     why);
  }

  // Points into the class map of module, which has to stay in scope until construct has used it.
  const StrategyClass* chosen = nullptr;
  if (class_name && !class_name->empty()) {
    chosen = module->find(*class_name);
    if (chosen == nullptr) {
      throw std::invalid_argument(fmt::format("Class '{}' not found in {}", shown(*class_name), shown_path));
    }
  } else {
    // Classes that are no strategies are passed over, so a file with one strategy and some helpers
    // needs no class_name. Names are counted, not classes: one class registered under two names is
    // ambiguous too.
    for (const auto& [name, cls] : module->names()) {
      if (!cls.is_class() || !(cls.derives_strategy || cls.derives_base)) continue;
      if (chosen != nullptr) {
        throw std::invalid_argument(fmt::format(
            "Multiple strategy classes found in {}. Specify class_name parameter.", shown_path));
      }
      chosen = &cls;
    }
    if (chosen == nullptr) {
      throw std::invalid_argument(fmt::format(
          "No strategy class found in {}. Define a class that inherits from Strategy or "
          "BaseStrategy.",
          shown_path));
    }
  }
  return construct(*chosen, symbols, std::move(kwargs));
}

LoadedStrategy load_strategy_from_module(const std::string& module_path,
                                         const std::optional<std::vector<std::string>>& symbols,
                                         Kwargs kwargs) {
  // The last dot parts module from class: "pack.sub.Trend" gives module "pack.sub" and class
  // "Trend". With "mod." the class name is empty, so the module is imported first and the lookup
  // decides.
  const auto dot = module_path.rfind('.');
  if (dot == std::string::npos) {
    throw std::invalid_argument(fmt::format("Invalid module path: {}", shown(module_path)));
  }
  const std::string module_name = module_path.substr(0, dot);
  const std::string class_name = module_path.substr(dot + 1);
  const auto module = import_module(module_name);
  const StrategyClass* cls = module->find(class_name);
  if (cls == nullptr) {
    throw AttributeError(
        fmt::format("module '{}' has no attribute '{}'", shown(module_name), shown(class_name)));
  }
  return construct(*cls, symbols, std::move(kwargs));
}

}  // namespace stelvo::strategy_import
