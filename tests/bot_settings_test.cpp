/*
 * Checks the settings record's defaults and equality, its mode's text form, and how get_store_path
 * picks a database file. The path tests first make a temporary folder, then install settings that
 * point into it, or none. They look at the disk as well as the returned path, since creating the
 * folder is part of the call's effect.
 */
#include "stelvo/bot_settings.hpp"

#include <unistd.h>

#include <concepts>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "stelvo/data/feed_mode.hpp"
#include "stelvo/platform/settings.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using stelvo::bot_settings::BotSettings;
using stelvo::bot_settings::BotSettingsMode;
using stelvo::platform::settings::ScopedSettings;
using stelvo::platform::settings::Settings;

// The record's mode is its own type: it cannot be compared with the system-wide mode.
static_assert(!std::equality_comparable_with<BotSettingsMode, stelvo::data::feed_mode::TradingMode>);

namespace {

// Sets package_dir alone; the tests expect data/store to appear below it.
std::shared_ptr<const Settings> settings_in(const fs::path& dir) {
  auto s = std::make_shared<Settings>();
  s->package_dir = dir;
  return s;
}

}  // namespace

TEST(BotSettings, DefaultsAndPositionalConstruction) {
  BotSettings d;
  EXPECT_FALSE(d.queue_orders);
  EXPECT_TRUE(d.check_exchange_calendar);
  EXPECT_EQ(d.bot_id, std::nullopt);
  EXPECT_EQ(d.user_id, "default");
  EXPECT_EQ(d.mode, BotSettingsMode::PAPER);
  EXPECT_FALSE(d.allow_short);

  // The same values by position and by name must agree. Designated initialisers have to follow
  // declaration order, so reordering the fields stops this from compiling.
  BotSettings p{true, false, "alpha", "u1", BotSettingsMode::BACKTEST, true};
  BotSettings n{.queue_orders = true,
                .check_exchange_calendar = false,
                .bot_id = "alpha",
                .user_id = "u1",
                .mode = BotSettingsMode::BACKTEST,
                .allow_short = true};
  EXPECT_EQ(p, n);
  // Changing one field alone must be enough to break equality.
  n.allow_short = false;
  EXPECT_NE(p, n);
  EXPECT_NE(BotSettings{}, p);
}

TEST(BotSettings, ModeEqualsItsUpperCaseTextOnly) {
  EXPECT_TRUE(BotSettingsMode::PAPER == "PAPER");
  EXPECT_TRUE("PAPER" == BotSettingsMode::PAPER);
  EXPECT_FALSE(BotSettingsMode::PAPER == "paper");
  EXPECT_FALSE(BotSettingsMode::PAPER == "BACKTEST");
  EXPECT_TRUE(BotSettingsMode::BACKTEST == "BACKTEST");
  EXPECT_EQ(stelvo::bot_settings::parse_bot_settings_mode("BACKTEST"), BotSettingsMode::BACKTEST);
  // An unknown mode text must throw rather than become a default.
  EXPECT_THROW(stelvo::bot_settings::parse_bot_settings_mode("LIVE"), std::invalid_argument);
}

TEST(BotSettings, StorePathChoosesArgumentThenRecordThenDefault) {
  stelvo::test::TempDir tmp;
  ScopedSettings scoped(settings_in(tmp.path()));
  const fs::path store = tmp.path() / "data" / "store";
  struct Case {
    const char* name;
    std::optional<std::string> record_id;
    std::optional<std::string> arg;
    const char* file;
  } cases[] = {
      {"nothing set", std::nullopt, std::nullopt, "default.db"},
      {"record id", "alpha", std::nullopt, "alpha.db"},
      {"argument wins", "alpha", "beta", "beta.db"},
      {"argument without record", std::nullopt, "beta", "beta.db"},
      {"empty argument falls back to record", "alpha", "", "alpha.db"},
      {"empty everywhere", "", "", "default.db"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The user id is not the default here, yet no expected file name depends on it.
    BotSettings s{.bot_id = c.record_id, .user_id = "someone-else"};
    EXPECT_EQ(fs::path(s.get_store_path(c.arg)), (store / c.file).lexically_normal());
  }
  EXPECT_TRUE(fs::is_directory(store));
  EXPECT_TRUE(fs::is_empty(store)) << "the store file itself is never created";
  // A second call finds the folder in place.
  EXPECT_NO_THROW(BotSettings{}.get_store_path());
}

TEST(BotSettings, StorePathIsRelativeToTheWorkingDirectoryWithoutSettings) {
  stelvo::test::TempDir tmp;
  ScopedSettings scoped(nullptr);
  struct InFolder {
    // This initialiser runs before the constructor body, so it holds the folder from before the
    // switch. The object is declared after tmp and so is destroyed first, which moves the process
    // out of the folder before tmp goes.
    fs::path previous = fs::current_path();
    explicit InFolder(const fs::path& dir) { fs::current_path(dir); }
    ~InFolder() { fs::current_path(previous); }
  } in(tmp.path());
  EXPECT_EQ(BotSettings{}.get_store_path(), "data/store/default.db");
  EXPECT_TRUE(fs::is_directory(tmp.path() / "data" / "store"));
}

TEST(BotSettings, StorePathRefusesIdsThatWouldLeaveTheStore) {
  stelvo::test::TempDir tmp;
  // The pkg folder is not created here, so its absence at the end shows that a refused id fails
  // before any folder is made.
  ScopedSettings scoped(settings_in(tmp.path() / "pkg"));
  struct Case {
    const char* id;
    const char* shown;  // as the message quotes it
  } cases[] = {{"../evil", "'../evil'"}, {"a/b", "'a/b'"},          {"..", "'..'"},
               {".", "'.'"},             {"tab\there", "'tab\\there'"}, {"/etc/passwd", "'/etc/passwd'"}};
  // Each id is tried as the argument and then as the record's own id, since both routes must
  // refuse it. In the tab row the id holds a real tab, while the message must show a backslash and
  // a t.
  for (const auto& [bad, shown] : cases) {
    SCOPED_TRACE(shown);
    try {
      BotSettings{}.get_store_path(std::string(bad));
      ADD_FAILURE() << "accepted " << shown;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(std::string("bot_id ") + shown), std::string::npos)
          << e.what();
    }
    try {
      BotSettings{.bot_id = bad}.get_store_path();
      ADD_FAILURE() << "accepted record id " << bad;
    } catch (const std::invalid_argument&) {
    }
  }
  EXPECT_FALSE(fs::exists(tmp.path() / "pkg")) << "nothing is created for a refused id";
}

TEST(BotSettings, StoreFolderBlockedByAFileIsAnError) {
  stelvo::test::TempDir tmp;
  // A regular file takes the name data, so data/store cannot be created below it and the error
  // must reach the caller.
  stelvo::test::write_file(tmp.path() / "data", "not a folder");
  ScopedSettings scoped(settings_in(tmp.path()));
  EXPECT_THROW(BotSettings{}.get_store_path(), fs::filesystem_error);
}
