// The package's configuration object: exchange time zone, cycle alignment,
// market-hours bounds, backend URLs and token.
//
// One process-wide object, read-only for the system. It may be absent (null):
// readers with a default treat a null object like one lacking the member. A
// member that is "missing" is an empty optional here.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace stelvo::platform::settings {

// The session's opening and closing time of day that the clock functions and the
// cycle grid use (09:00 to 15:30 unless configured).
struct ExchangeCalendarBounds {
  int open_hour = 9;     // 0..23
  int open_minute = 0;   // 0..59
  int close_hour = 15;   // 0..23
  int close_minute = 30; // 0..59
  bool operator==(const ExchangeCalendarBounds&) const = default;
};

class Settings {
 public:
  virtual ~Settings() = default;

  // IANA name of the exchange zone.
  std::optional<std::string> timezone = "Asia/Karachi";
  // Cycle alignment grid in whole minutes (at least 1 where it is used).
  std::optional<int> alignment_minutes = 15;
  // Session bounds for the clock functions and the cycle grid.
  std::optional<ExchangeCalendarBounds> exchange_calendar = ExchangeCalendarBounds{};
  // Base URL of the backend's REST interface; none by default (local mode).
  std::optional<std::string> backend_url;
  // Backend API token; a secret: never printed or logged.
  std::optional<std::string> api_token;
  // WebSocket bases of the paper-trading and live backends, without a trailing "/".
  std::string paper_ws_base = "ws://127.0.0.1:8000";
  std::string live_ws_base = "ws://127.0.0.1:8000";
  // Folder that per-bot store paths are relative to (the working directory by default).
  std::filesystem::path package_dir = ".";
  // Absolute path of the market toolkit shared library; none by default (not available).
  std::optional<std::filesystem::path> toolkit_library;

  // The backend's WebSocket base for paper trading (true) or live (false).
  virtual std::string resolve_backend_ws_base(bool paper) const;

  // Defaults overridden from the environment: STELVO_TIMEZONE, STELVO_ALIGNMENT_MINUTES,
  // STELVO_BACKEND_URL, STELVO_API_TOKEN, STELVO_PAPER_WS_BASE, STELVO_LIVE_WS_BASE,
  // STELVO_PACKAGE_DIR,
  // STELVO_TOOLKIT_LIBRARY (when not blank). Throws std::invalid_argument naming a variable whose value is not
  // a whole number where one is needed.
  static Settings from_environment();
};

// The process-wide settings; built from the environment on first use. May be null
// after `set_settings(nullptr)`. Thread-safe.
std::shared_ptr<const Settings> settings();
// Replaces the process-wide settings (tests and program start-up).
void set_settings(std::shared_ptr<const Settings> s);

// Scoped replacement of the process-wide settings for tests.
class ScopedSettings {
 public:
  explicit ScopedSettings(std::shared_ptr<const Settings> s) : previous_(settings()) {
    set_settings(std::move(s));
  }
  ~ScopedSettings() { set_settings(previous_); }
  ScopedSettings(const ScopedSettings&) = delete;
  ScopedSettings& operator=(const ScopedSettings&) = delete;

 private:
  std::shared_ptr<const Settings> previous_;
};

}  // namespace stelvo::platform::settings
