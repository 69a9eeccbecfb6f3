// Trading client configuration: a small settings record for one bot (its owner,
// run mode and behaviour switches) and the location of the bot's local store file.
//
// Library surface for users' programs; the system itself neither creates nor
// reads the record.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace stelvo::bot_settings {

// The record's own run mode (not the system-wide TradingMode; there is no live
// member). Each member compares equal to its text.
enum class BotSettingsMode {
  BACKTEST,
  PAPER,
};

// "BACKTEST" or "PAPER" (frozen, upper case).
std::string to_string(BotSettingsMode mode);

// The member whose text is `text` (exact, upper case).
// Throws std::invalid_argument naming the text when no member has it.
BotSettingsMode parse_bot_settings_mode(std::string_view text);

// A member equals its own text and nothing else: PAPER == "PAPER", PAPER != "paper".
bool operator==(BotSettingsMode mode, std::string_view text);

std::ostream& operator<<(std::ostream& os, BotSettingsMode mode);

// Plain record: every field public, mutable and defaulted; no validation. Build it
// positionally in field order or with designated initialisers. Copyable; not for
// concurrent mutation.
struct BotSettings {
  // Queue orders taken while the market is closed. Carried for the caller.
  bool queue_orders = false;
  // Consult the exchange calendar before trading. Carried for the caller.
  bool check_exchange_calendar = true;
  std::optional<std::string> bot_id;
  std::optional<std::string> user_id = "default";
  BotSettingsMode mode = BotSettingsMode::PAPER;
  // Allow short selling. Carried for the caller.
  bool allow_short = false;

  bool operator==(const BotSettings&) const = default;

  // Path of the bot's store file, "<package_dir>/data/store/<id>.db", where
  // package_dir is the settings' `package_dir` (the working directory when the
  // settings are absent) and id is `bot_id` when non-empty, else this record's
  // `bot_id` when non-empty, else "default". Creates the store folder (with its
  // parents) on every call; never creates or opens the file.
  // Throws std::invalid_argument naming the id when it cannot safely name a file
  // (a path separator, "." or "..", a control character; nothing is created then),
  // and std::filesystem::filesystem_error when the folder cannot be created.
  std::string get_store_path(std::optional<std::string> bot_id = std::nullopt) const;
};

}  // namespace stelvo::bot_settings
