/*
 * Turns a run mode into text and back, and works out where a bot's store file lies. Parsing,
 * comparison with a text and stream output all go through to_string, so the spelling of a member
 * is kept in its one switch.
 */
#include "stelvo/bot_settings.hpp"

#include <filesystem>
#include <stdexcept>

#include <fmt/format.h>

#include "stelvo/common/files.hpp"
#include "stelvo/platform/settings.hpp"

namespace stelvo::bot_settings {

namespace fs = std::filesystem;

std::string to_string(BotSettingsMode mode) {
  switch (mode) {
    case BotSettingsMode::BACKTEST: return "BACKTEST";
    case BotSettingsMode::PAPER: return "PAPER";
  }
  // Reached only by a value cast from a number that no member has, which is why the message gives
  // the number.
  throw std::invalid_argument(
      fmt::format("{} is not a valid BotSettingsMode", static_cast<int>(mode)));
}

BotSettingsMode parse_bot_settings_mode(std::string_view text) {
  // A new member must join this list too, or its text is refused here even though to_string knows
  // it.
  for (BotSettingsMode mode : {BotSettingsMode::BACKTEST, BotSettingsMode::PAPER})
    if (to_string(mode) == text) return mode;
  throw std::invalid_argument(fmt::format(
      "'{}' is not a valid BotSettingsMode; expected 'BACKTEST' or 'PAPER'", text));
}

bool operator==(BotSettingsMode mode, std::string_view text) { return to_string(mode) == text; }

std::ostream& operator<<(std::ostream& os, BotSettingsMode mode) { return os << to_string(mode); }

std::string BotSettings::get_store_path(std::optional<std::string> bot_id_arg) const {
  auto settings = platform::settings::settings();
  const fs::path package_dir = settings ? settings->package_dir : fs::path(".");
  const fs::path store_dir = (package_dir / "data" / "store").lexically_normal();
  std::string id = "default";
  // An empty id counts as absent: argument "" with a record id of "b1" gives b1.db.
  if (bot_id_arg && !bot_id_arg->empty())
    id = *bot_id_arg;
  else if (bot_id && !bot_id->empty())
    id = *bot_id;
  // The id becomes a file name; "../x" or "a/b" must not reach outside the store.
  common::files::safe_path_component(id, "bot_id");
  fs::create_directories(store_dir);
  return (store_dir / (id + ".db")).string();
}

}  // namespace stelvo::bot_settings
