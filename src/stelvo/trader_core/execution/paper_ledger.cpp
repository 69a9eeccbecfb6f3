#include "stelvo/trader_core/execution/paper_ledger.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <string_view>

#include <sys/stat.h>

#include <fmt/format.h>

#include "stelvo/common/crash_points.hpp"
#include "stelvo/common/files.hpp"
#include "stelvo/common/numbers.hpp"
#include "stelvo/platform/engine_utils.hpp"
#include "stelvo/platform/errors.hpp"

namespace stelvo::trader_core::execution::paper_ledger {

namespace fs = std::filesystem;
using platform::engine_utils::log_line;
using platform::errors::TypeError;

namespace {

constexpr std::array<std::string_view, 8> kFields = {
    "user_id", "bot_id", "cash", "positions", "equity", "last_update", "account_id",
    "initial_capital"};

std::string kind_of(const Json& v) { return std::string(v.type_name()); }

std::string text_field(const Json& v, std::string_view key) {
  if (!v.is_string()) {
    throw TypeError(fmt::format("PaperLedgerState field '{}' must be text, got {}", key,
                                kind_of(v)));
  }
  return v.get<std::string>();
}

double number_field(const Json& v, std::string_view key) {
  if (!v.is_number()) {
    throw TypeError(fmt::format("PaperLedgerState field '{}' must be a number, got {}", key,
                                kind_of(v)));
  }
  return v.get<double>();
}

}  // namespace

Json PaperLedgerState::to_dict() const {
  Json d = Json::object();
  d["user_id"] = user_id;
  d["bot_id"] = bot_id;
  d["cash"] = cash;
  d["positions"] = positions;
  d["equity"] = equity;
  d["last_update"] = last_update;
  d["account_id"] = account_id ? Json(*account_id) : Json(nullptr);
  d["initial_capital"] = initial_capital ? Json(*initial_capital) : Json(nullptr);
  return d;
}

PaperLedgerState PaperLedgerState::from_dict(const Json& data) {
  if (!data.is_object()) {
    throw TypeError(fmt::format(
        "PaperLedgerState needs an object of field names, got {}", kind_of(data)));
  }
  for (const auto& [key, value] : data.items()) {
    if (std::find(kFields.begin(), kFields.end(), key) == kFields.end()) {
      throw TypeError(fmt::format("PaperLedgerState has no field named '{}'", key));
    }
  }
  auto required = [&](std::string_view key) -> const Json& {
    const auto it = data.find(std::string(key));
    if (it == data.end()) {
      throw TypeError(fmt::format("PaperLedgerState is missing the required field '{}'", key));
    }
    return *it;
  };
  PaperLedgerState s;
  s.user_id = text_field(required("user_id"), "user_id");
  s.bot_id = text_field(required("bot_id"), "bot_id");
  s.cash = number_field(required("cash"), "cash");
  const Json& positions = required("positions");
  if (!positions.is_object()) {
    throw TypeError(fmt::format(
        "PaperLedgerState field 'positions' must be an object, got {}", kind_of(positions)));
  }
  s.positions = positions;
  s.equity = number_field(required("equity"), "equity");
  s.last_update = text_field(required("last_update"), "last_update");
  if (auto it = data.find("account_id"); it != data.end() && !it->is_null()) {
    s.account_id = text_field(*it, "account_id");
  }
  if (auto it = data.find("initial_capital"); it != data.end() && !it->is_null()) {
    s.initial_capital = number_field(*it, "initial_capital");
  }
  return s;
}

PaperLedgerManager::PaperLedgerManager(PaperLedgerOptions options)
    : user_id_(std::move(options.user_id)),
      bot_id_(std::move(options.bot_id)),
      data_dir_(std::move(options.data_dir)),
      default_cash_(options.default_cash),
      clock_(std::move(options.clock)) {
  // The ids come from configuration and reach the file system: refuse anything
  // that could name a file outside data_dir.
  common::files::safe_path_component(user_id_, "user_id");
  common::files::safe_path_component(bot_id_, "bot_id");
  fs::create_directories(data_dir_);
  account_file_ = data_dir_ / (user_id_ + "-" + bot_id_ + ".json");
}

common::datetime::DateTime PaperLedgerManager::now() const {
  return clock_ ? platform::engine_utils::now_tz(*clock_) : platform::engine_utils::now_tz();
}

PaperLedgerState PaperLedgerManager::read_file() const {
  PaperLedgerState state =
      PaperLedgerState::from_dict(common::json::loads(common::files::read_text(account_file_)));
  // A NaN or infinite amount would spread through every later valuation and save.
  auto finite = [](double value, std::string_view what) {
    if (!std::isfinite(value)) {
      throw std::invalid_argument(
          fmt::format("the account's {} must be a finite number, got {}", what, value));
    }
  };
  finite(state.cash, "cash");
  for (const auto& [symbol, entry] : state.positions.items()) {
    if (!entry.is_object()) continue;
    if (const auto qty = entry.find("qty"); qty != entry.end() && qty->is_number()) {
      finite(qty->get<double>(), fmt::format("quantity of {}", symbol));
    }
  }
  return state;
}

std::optional<RefusedAccountFile> PaperLedgerManager::refusal() const {
  // Only an account file is judged (and kept aside); anything else in its place fails the
  // save.
  if (!fs::is_regular_file(account_file_)) return std::nullopt;
  // Ids with dashes can share a file name ("alice"/"x-1" and "alice-x"/"1" both give
  // "alice-x-1.json"): another bot's sound account is refused as an unreadable one is.
  try {
    const PaperLedgerState state = read_file();
    if (state.bot_id == bot_id_ && state.user_id == user_id_) return std::nullopt;
    return RefusedAccountFile{
        .foreign = true,
        .reason = fmt::format("it holds the account of user {} and bot {}", state.user_id,
                              state.bot_id)};
  } catch (const std::exception& e) {
    return RefusedAccountFile{.foreign = false, .reason = e.what()};
  }
}

fs::path PaperLedgerManager::move_aside(const RefusedAccountFile& refused) const {
  const auto stamp = now();
  const std::string base = fmt::format(
      "{}.{}-{:04}{:02}{:02}T{:02}{:02}{:02}", account_file_.filename().string(),
      refused.foreign ? "other-bot" : "corrupt", stamp.year(), stamp.month(), stamp.day(),
      stamp.hour(), stamp.minute(), stamp.second());
  fs::path aside = account_file_.parent_path() / base;
  for (int n = 2; fs::exists(aside); ++n) {
    aside = account_file_.parent_path() / fmt::format("{}-{}", base, n);
  }
  fs::rename(account_file_, aside);
  return aside;
}

void PaperLedgerManager::set_aside_if_not_ours() const {
  const auto refused = refusal();
  if (!refused) return;
  const fs::path aside = move_aside(*refused);
  log_line(fmt::format("[WARN] Moved {} account file {} aside to {}",
                       refused->foreign ? "another bot's" : "unreadable", account_file_.string(),
                       aside.string()));
}

std::optional<PaperLedgerState> PaperLedgerManager::load_account() const {
  if (!fs::exists(account_file_)) return std::nullopt;
  try {
    PaperLedgerState state = read_file();
    if (state.bot_id != bot_id_) {
      log_line(fmt::format(
          "[WARN] Loaded account state has bot_id={}, expected {}. State mismatch - returning "
          "None.",
          state.bot_id, bot_id_));
      return std::nullopt;
    }
    return state;
  } catch (const std::exception& e) {
    log_line(fmt::format("[WARN] Failed to load account state from {}: {}",
                         account_file_.string(), e.what()));
    return std::nullopt;
  }
}

std::optional<PaperLedgerManager::Written> PaperLedgerManager::identity() const {
  struct ::stat st {};
  if (::stat(account_file_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  Written w;
  w.device = static_cast<std::uint64_t>(st.st_dev);
  w.inode = static_cast<std::uint64_t>(st.st_ino);
  w.size = static_cast<std::uint64_t>(st.st_size);
  w.ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  return w;
}

std::pair<PaperLedgerState, bool> PaperLedgerManager::write_account(
    double cash, const LedgerPositions& positions, double equity,
    const SaveAccountOptions& options, bool flush) const {
  // The file this manager wrote last, still in place, needs no reading back: its values are
  // known and it is known to be readable.
  std::optional<Written> ours;
  if (written_) {
    const auto now_on_disk = identity();
    if (now_on_disk && now_on_disk->device == written_->device &&
        now_on_disk->inode == written_->inode && now_on_disk->size == written_->size &&
        now_on_disk->ctime_ns == written_->ctime_ns) {
      ours = written_;
    }
  }
  std::optional<std::string> stored_account_id;
  std::optional<double> stored_initial_capital;
  if (ours) {
    stored_account_id = ours->account_id;
    stored_initial_capital = ours->initial_capital;
  } else if (!options.initial_capital || !options.account_id) {
    if (const auto stored = load_account()) {
      stored_account_id = stored->account_id;
      stored_initial_capital = stored->initial_capital;
    }
  }

  PaperLedgerState state{
      .user_id = user_id_,
      .bot_id = bot_id_,
      .cash = cash,
      .positions = positions,
      .equity = equity,
      .last_update = now().isoformat(),
      .account_id = options.account_id ? options.account_id : stored_account_id,
      .initial_capital =
          options.initial_capital ? options.initial_capital : stored_initial_capital,
  };
  try {
    // Written to a temporary file and renamed over the old one: a crash mid-write
    // must never leave a truncated account that the next start would replace with
    // default cash.
    if (!ours) set_aside_if_not_ours();
    common::json::DumpOptions layout;
    layout.indent = 2;
    written_.reset();
    common::crash_points::reach("account file: before write");
    common::files::atomic_write(account_file_, common::json::dumps(state.to_dict(), layout),
                                flush ? common::files::Flush::yes : common::files::Flush::no);
    common::crash_points::reach("account file: after write");
    written_ = identity();
    if (written_) {
      written_->account_id = state.account_id;
      written_->initial_capital = state.initial_capital;
    }
  } catch (const std::exception& e) {
    log_line(fmt::format("[WARN] Failed to save account state to {}: {}",
                         account_file_.string(), e.what()));
    return {std::move(state), false};
  }
  return {std::move(state), true};
}

bool PaperLedgerManager::save_account(double cash, const LedgerPositions& positions,
                                      double equity, const SaveAccountOptions& options) const {
  return write_account(cash, positions, equity, options, false).second;
}

PaperLedgerState PaperLedgerManager::reset_account(std::optional<double> initial_cash) const {
  const double cash = initial_cash.value_or(default_cash_);
  SaveAccountOptions options;
  options.initial_capital = cash;
  PaperLedgerState state =
      write_account(cash, LedgerPositions::object(), cash, options, true).first;
  log_line(fmt::format("[INFO] Reset paper account for {}/{}: cash={}", user_id_, bot_id_,
                       common::numbers::format_thousands(cash, 0)));
  return state;
}

Json PaperLedgerManager::get_account_summary() const {
  Json summary = Json::object();
  if (auto state = load_account()) {
    summary["user_id"] = state->user_id;
    summary["cash"] = state->cash;
    summary["positions"] = state->positions;
    summary["equity"] = state->equity;
    summary["last_update"] = state->last_update;
    summary["exists"] = true;
  } else {
    summary["user_id"] = user_id_;
    summary["cash"] = default_cash_;
    summary["positions"] = Json::object();
    summary["equity"] = default_cash_;
    summary["exists"] = false;
  }
  return summary;
}

}  // namespace stelvo::trader_core::execution::paper_ledger
