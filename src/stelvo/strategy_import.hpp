// The registry of built-in strategies and the loader that turns a strategy given as an
// object, a class, a registry name, a plug-in file or a dotted module path into a strategy
// object.
//
// Classes are values here (`StrategyClass`): a name, whether the class derives from the
// user-level `Strategy` and from the internal `BaseStrategy`, and a factory that builds an
// instance from named arguments (a JSON object). A factory refuses a name the class does
// not declare with `TypeError`.
//
// Plug-ins. A strategy file is a shared library (".so") that exports one registration
// function, `stelvo_register_strategies` (declare it with STELVO_STRATEGY_PLUGIN), which
// binds names to classes in the module it is handed. Its registration runs each time the
// file is loaded. Libraries stay loaded for the life of the process, so objects built from
// a module that a later load replaced keep working. The plug-in is built against the
// library's headers and resolves every library symbol it uses in the program that loads
// it: link the program with ENABLE_EXPORTS and the modules the plug-in calls as whole
// archives (stelvo_plugin_host in cmake/stelvo_module.cmake; the README shows the recipe).
//
// Code is loaded only from a file or module path given to the loader. A dotted module path
// "a.b.MyStrategy" imports the module "a.b" from the file "a/b.so" under the folders named
// by the environment variable STELVO_STRATEGY_PATH (separated by ":"); while it is unset no
// folder is searched and every module import fails.
//
// Threads: the registry and the module table take no lock; register, load and import from
// one thread at a time (file loads share one module name and must not overlap).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "stelvo/common/json.hpp"
#include "stelvo/platform/errors.hpp"
#include "stelvo/platform/strategy.hpp"

namespace stelvo::strategy_import {

using common::json::Json;
using platform::strategy::BaseStrategy;
using platform::strategy::Strategy;

// A module that cannot be imported (no such module under the search path, or its file
// cannot be loaded).
class ImportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A name the module does not bind.
class AttributeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A built strategy object: an instance of `Strategy` (user), of `BaseStrategy` (base), of
// both (both pointers name the one object) or, built from a module path, of neither
// (`other`). Empty when nothing is held.
struct LoadedStrategy {
  std::shared_ptr<Strategy> user;
  std::shared_ptr<BaseStrategy> base;
  std::shared_ptr<void> other;
  std::string class_name;

  bool empty() const { return !user && !base && !other; }
  bool is_strategy_object() const { return user || base; }

  // Holds `object` under the pointers its class's bases allow.
  template <class T>
  static LoadedStrategy of(std::shared_ptr<T> object, std::string class_name) {
    LoadedStrategy out;
    out.class_name = std::move(class_name);
    if constexpr (std::is_base_of_v<Strategy, T>) out.user = object;
    if constexpr (std::is_base_of_v<BaseStrategy, T>) out.base = object;
    if constexpr (!std::is_base_of_v<Strategy, T> && !std::is_base_of_v<BaseStrategy, T>) {
      out.other = object;
    }
    return out;
  }
};

// Named construction arguments: a JSON object.
using Kwargs = Json;

// A strategy class as a value. A descriptor without a factory is not a class.
struct StrategyClass {
  std::string name;
  bool derives_strategy = false;
  bool derives_base = false;
  std::function<LoadedStrategy(const Kwargs& kwargs)> factory;

  bool is_class() const { return static_cast<bool>(factory); }
  // Builds an instance. Requires: is_class().
  LoadedStrategy build(const Kwargs& kwargs) const { return factory(kwargs); }
};

// The descriptor of `T`, built by `make(kwargs)` returning std::shared_ptr<T>.
template <class T, class Make>
StrategyClass strategy_class(std::string name, Make make) {
  StrategyClass out;
  out.name = name;
  out.derives_strategy = std::is_base_of_v<Strategy, T>;
  out.derives_base = std::is_base_of_v<BaseStrategy, T>;
  out.factory = [name, make = std::move(make)](const Kwargs& kwargs) {
    return LoadedStrategy::of<T>(make(kwargs), name);
  };
  return out;
}

// Reads named arguments for a constructor and refuses what the class does not declare.
//   KwargReader args(kwargs, "MyStrategy");
//   int period = args.get("period", 20);
//   args.finish();  // TypeError for any name not read
class KwargReader {
 public:
  // Throws TypeError when `kwargs` is neither null nor a JSON object.
  KwargReader(const Kwargs& kwargs, std::string class_name);

  // The argument `name` converted to the default's type, or `fallback` when absent.
  // Throws TypeError naming the argument when the value has another kind (an integer is
  // accepted for a real, not the other way round).
  int get(const std::string& name, int fallback);
  std::int64_t get(const std::string& name, std::int64_t fallback);
  double get(const std::string& name, double fallback);
  bool get(const std::string& name, bool fallback);
  std::string get(const std::string& name, const std::string& fallback);
  std::string get(const std::string& name, const char* fallback) {
    return get(name, std::string(fallback));
  }
  // Absent, or null, gives nullopt.
  std::optional<std::string> get_optional_text(const std::string& name);
  std::vector<std::string> get_texts(const std::string& name);

  // Throws TypeError "{class}.__init__() got an unexpected keyword argument '{name}'" for
  // the first argument not read.
  void finish() const;

 private:
  const Json* find(const std::string& name);
  Json kwargs_;
  std::string class_name_;
  std::vector<std::string> read_;
};

// ---- Registry ----

// The registry table, in insertion order (the order is part of the contract).
class StrategyTable {
 public:
  const StrategyClass* find(const std::string& key) const;
  // Adds `key` at the end, or replaces the class of an existing key in its place.
  void insert_or_assign(const std::string& key, StrategyClass cls);
  std::vector<std::string> keys() const;
  std::size_t size() const { return entries_.size(); }

 private:
  std::vector<std::pair<std::string, StrategyClass>> entries_;
};

// The process-wide table, filled with the fifteen built-ins on first use.
StrategyTable& BUILTIN_STRATEGIES();

// The table's keys in table order, as a new list.
std::vector<std::string> list_strategies();

// Stores `strategy_class` under `name` lower-cased (nothing else changed, blanks kept).
// Throws std::invalid_argument "strategy_class must be a class" for a descriptor without a
// factory, and "strategy_class must inherit from Strategy or BaseStrategy" for a class that
// derives from neither; nothing is stored then.
void register_strategy(const std::string& name, const StrategyClass& strategy_class);

// ---- Loading ----

// What load_strategy accepts: an object, a class, text, or values it refuses by type (a
// path value, a number).
using StrategySpec =
    std::variant<LoadedStrategy, StrategyClass, std::string, std::filesystem::path, std::int64_t,
                 double>;

// Resolves `spec` in this order: a strategy object is returned as is; a class is built
// (a `Strategy` class with `symbols`, others without); text is a registry name
// (lower-cased), else an existing file ending in ".so" (load_strategy_from_file; a
// "class_name" in `kwargs` becomes that function's parameter), else a module path when it
// holds ".", else std::invalid_argument "Strategy '{spec}' not found. Available built-in
// strategies: [...]". Any other value: std::invalid_argument "Invalid strategy
// specification: {type}". Errors of the constructors and of loading pass through.
LoadedStrategy load_strategy(const StrategySpec& spec,
                             const std::optional<std::vector<std::string>>& symbols = std::nullopt,
                             Kwargs kwargs = Json::object());

// Loads the plug-in at `file_path` as the module "strategy_module" and builds its strategy
// class: the one named `class_name` when given and not empty, else the only bound name
// whose class derives from Strategy or BaseStrategy. Throws FileNotFoundError "Strategy
// file not found: {path}" when nothing is there, and std::invalid_argument for a file that
// is no loadable plug-in, a missing class_name, several or no strategy classes (messages
// name the resolved path). "Could not load strategy from {path}" carries the reason as its
// nested exception (std::rethrow_if_nested): the dynamic loader's message, such as a
// symbol the program lacks, or a note that the registration function is missing; so does
// ImportError for a module file that cannot be loaded. Errors of the plug-in's
// registration pass through.
LoadedStrategy load_strategy_from_file(
    const std::filesystem::path& file_path,
    const std::optional<std::vector<std::string>>& symbols = std::nullopt,
    const std::optional<std::string>& class_name = std::nullopt, Kwargs kwargs = Json::object());

// Imports the module of "a.b.ClassName" (see the search path above; an imported module is
// reused) and builds ClassName by the construction rule. Throws std::invalid_argument
// "Invalid module path: {path}" without a ".", ImportError when the module cannot be
// imported, AttributeError when it binds no such name.
LoadedStrategy load_strategy_from_module(
    const std::string& module_path,
    const std::optional<std::vector<std::string>>& symbols = std::nullopt,
    Kwargs kwargs = Json::object());

// ---- Plug-in modules ----

// A loaded module: the names a plug-in bound, each to a class.
class PluginModule {
 public:
  explicit PluginModule(std::string name, std::filesystem::path file = {})
      : name_(std::move(name)), file_(std::move(file)) {}
  // Binds `name` to `cls` (a later binding of the same name replaces it).
  void add(const std::string& name, StrategyClass cls) { names_.insert_or_assign(name, std::move(cls)); }
  // Names in ascending order with their classes.
  const std::map<std::string, StrategyClass>& names() const { return names_; }
  const StrategyClass* find(const std::string& name) const;
  const std::string& name() const { return name_; }
  const std::filesystem::path& file() const { return file_; }

 private:
  std::string name_;
  std::filesystem::path file_;
  std::map<std::string, StrategyClass> names_;
};

// The module registered under `name` in the process-wide table, or null.
std::shared_ptr<const PluginModule> loaded_module(const std::string& name);

// The registration function a plug-in exports.
using RegisterStrategiesFn = void (*)(PluginModule& module);
inline constexpr const char* kRegisterSymbol = "stelvo_register_strategies";

}  // namespace stelvo::strategy_import

// Declares a plug-in's registration function: STELVO_STRATEGY_PLUGIN(module) { module.add(...); }
#define STELVO_STRATEGY_PLUGIN(module_param)                                                    \
  extern "C" __attribute__((visibility("default"))) void stelvo_register_strategies(            \
      ::stelvo::strategy_import::PluginModule& module_param)
