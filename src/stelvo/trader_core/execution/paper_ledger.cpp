#include "stelvo/trader_core/execution/paper_ledger.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "stelvo/common/crash_points.hpp"
#include "stelvo/common/files.hpp"
#include "stelvo/common/numbers.hpp"
#include "stelvo/common/text.hpp"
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

std::string shown(const Json& v) { return common::text::escaped(common::json::dump_lenient(v)); }

std::string too_big(std::uintmax_t size) {
  return fmt::format("it holds {} bytes or more, past the {} bytes an account file may hold",
                     size, kMaxAccountFileBytes);
}

// The folder a file at `path` lies in ("." for a bare name).
fs::path folder_of(const fs::path& path) {
  return path.parent_path().empty() ? fs::path(".") : path.parent_path();
}

// The longest file name the folder `dir` holds.
std::size_t name_limit(const fs::path& dir) {
  const long limit = ::pathconf(dir.c_str(), _PC_NAME_MAX);
  return limit > 0 ? static_cast<std::size_t>(limit) : common::files::kMaxFileNameBytes;
}

// `name` followed by `suffix`, `name` cut at a UTF-8 character boundary so that the whole
// holds at most `limit` bytes. Throws std::runtime_error when no part of `name` fits.
std::string fitted_name(std::string_view name, std::string_view suffix, std::size_t limit) {
  std::size_t keep = name.size();
  if (keep + suffix.size() > limit) {
    keep = suffix.size() < limit ? limit - suffix.size() : 0;
    // A continuation byte (10xxxxxx) is never the first kept away.
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  }
  if (keep == 0) {
    throw std::runtime_error(fmt::format("a name ending in {} does not fit the folder's "
                                         "limit of {} bytes",
                                         suffix, limit));
  }
  return std::string(name.substr(0, keep)) + std::string(suffix);
}

constexpr std::string_view kAsideKinds[] = {"corrupt", "other-bot"};

// Whether `entry` is a set-aside name of the account file `name` in a folder whose names
// hold at most `limit` bytes: "{name}.{kind}-{YYYYmmddTHHMMSS}[-n]", {name} cut to fit.
bool is_aside_name(std::string_view entry, std::string_view name, std::size_t limit) {
  const auto digits = [](std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  for (const std::string_view kind : kAsideKinds) {
    const std::string marker = fmt::format(".{}-", kind);
    const std::size_t at = entry.rfind(marker);
    if (at == std::string_view::npos) continue;
    const std::string_view stamp = entry.substr(at + marker.size());
    if (stamp.size() < 15 || !digits(stamp.substr(0, 8)) || stamp[8] != 'T' ||
        !digits(stamp.substr(9, 6))) {
      continue;
    }
    if (stamp.size() > 15 && (stamp[15] != '-' || !digits(stamp.substr(16)))) continue;
    try {
      if (fitted_name(name, entry.substr(at), limit) == entry) return true;
    } catch (const std::runtime_error&) {
    }
  }
  return false;
}

// Removes the temporary copy `path` after a failure; what to add to that failure's message
// when the copy stays (empty when it went).
std::string removed_copy(const fs::path& path) {
  if (::unlink(path.c_str()) == 0) return "";
  return fmt::format("; the temporary copy {} could not be removed: {}", path.string(),
                     std::strerror(errno));
}

// Writes `text` to a new file in `dir` under a temporary name and returns that name. Throws
// std::runtime_error naming the file when that fails (the file is removed, or the message says
// it could not be).
fs::path write_temporary(const fs::path& dir, std::string_view text) {
  std::string name = (dir / ".set-aside-XXXXXX").string();
  const int fd = ::mkstemp(name.data());
  if (fd < 0) {
    throw std::runtime_error(
        fmt::format("could not create {}: {}", name, std::strerror(errno)));
  }
  try {
    common::files::write_all(fd, text, name);
  } catch (const std::exception& e) {
    ::close(fd);
    throw std::runtime_error(e.what() + removed_copy(name));
  }
  if (::close(fd) != 0) {
    const int err = errno;
    throw std::runtime_error(fmt::format("could not write {}: {}", name, std::strerror(err)) +
                             removed_copy(name));
  }
  return name;
}

// The names of the entries in `dir`. Throws std::runtime_error naming the folder when it
// cannot be listed, part-way included.
std::vector<std::string> list_names(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) {
    throw std::runtime_error(
        fmt::format("Could not list the folder '{}': {}", dir.string(), ec.message()));
  }
  return names;
}

// Renames `from` to `to` as renameat2 with RENAME_NOREPLACE does: 0, else the error number.
int rename_noreplace(const fs::path& from, const fs::path& to, const SaveHooks& hooks) {
  if (hooks.rename_noreplace) return hooks.rename_noreplace(from, to);
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0 ? 0
                                                                                           : errno;
}

// Moves `from` to `to` on a file system without the no-replace rename (NFS, CIFS), never over
// an entry at `to`: 0, else the error number (EEXIST: `to` is taken). Throws
// std::runtime_error naming both when the move is left half-done and cannot be undone.
int move_without_noreplace(const fs::path& from, const fs::path& to) {
  struct ::stat st {};
  if (::lstat(from.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) {
    // A folder cannot be linked. An empty folder of our own claims the name, and the folder
    // is renamed onto it: a rename replaces an empty folder, and this one is ours. (A bare
    // rename after a look would replace an empty folder that appeared at the name since.)
    if (::mkdir(to.c_str(), 0700) != 0) return errno;
    if (::rename(from.c_str(), to.c_str()) == 0) return 0;
    const int err = errno;
    if (::rmdir(to.c_str()) != 0) {
      throw std::runtime_error(fmt::format(
          "could not rename {} to {}: {}; the empty folder made there to claim the name could "
          "not be removed: {}",
          from.string(), to.string(), std::strerror(err), std::strerror(errno)));
    }
    return err;
  }
  // Anything else is linked (a link never replaces an entry), then unlinked from its name.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  if (::unlink(from.c_str()) == 0) return 0;
  // Both names hold it: the second goes again, so that the next save does not link it anew.
  std::string message = fmt::format("could not remove {} after linking it to {}: {}",
                                    from.string(), to.string(), std::strerror(errno));
  if (::unlink(to.c_str()) != 0) {
    message += fmt::format("; {} stays too: {}", to.string(), std::strerror(errno));
  }
  throw std::runtime_error(message);
}

}  // namespace

std::vector<SavedPosition> read_positions(const Json& positions) {
  if (!positions.is_object()) {
    throw std::invalid_argument(
        fmt::format("the positions are {}, not an object", shown(positions)));
  }
  std::vector<SavedPosition> out;
  out.reserve(positions.size());
  for (const auto& [symbol, entry] : positions.items()) {
    const std::string name = common::text::escaped(symbol);
    if (symbol.empty()) throw std::invalid_argument("a saved position has an empty symbol");
    if (!entry.is_object()) {
      throw std::invalid_argument(fmt::format(
          "saved position {} is {}, not a record with qty and avg_cost", name, shown(entry)));
    }
    SavedPosition p{.symbol = symbol};
    if (const auto q = entry.find("qty"); q != entry.end()) {
      // Integers are compared as integers (2^53 + 1 would round to 2^53 as a double).
      constexpr auto kMax = static_cast<std::uint64_t>(kMaxQuantity);
      std::optional<std::int64_t> qty;
      if (q->is_number_unsigned()) {
        const std::uint64_t n = q->get<std::uint64_t>();
        if (n <= kMax) qty = static_cast<std::int64_t>(n);
      } else if (q->is_number_integer()) {
        const std::int64_t n = q->get<std::int64_t>();
        if (n >= -static_cast<std::int64_t>(kMax) && n <= static_cast<std::int64_t>(kMax)) qty = n;
      } else if (q->is_number_float()) {
        const double v = q->get<double>();
        if (std::trunc(v) == v && std::abs(v) <= kMaxQuantity) qty = static_cast<std::int64_t>(v);
      }
      if (!qty) {
        throw std::invalid_argument(fmt::format(
            "the quantity of {} must be a whole number within ±{:.0f}, got {}", name,
            kMaxQuantity, shown(*q)));
      }
      p.qty = *qty;
    }
    if (const auto c = entry.find("avg_cost"); c != entry.end()) {
      if (!c->is_number() || !std::isfinite(c->get<double>())) {
        throw std::invalid_argument(fmt::format(
            "the avg_cost of {} must be a finite number, got {}", name, shown(*c)));
      }
      p.avg_cost = c->get<double>();
    }
    if (!(std::abs(static_cast<double>(p.qty) * p.avg_cost) <= kMaxAmount)) {
      throw std::invalid_argument(fmt::format(
          "the position {} of {} at {} is worth more than {:.0f} either way", name, p.qty,
          p.avg_cost, kMaxAmount));
    }
    out.push_back(std::move(p));
  }
  return out;
}

std::string text_digest(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), md, &len, EVP_sha1(), nullptr) != 1) {
    throw std::runtime_error("the SHA-1 digest of the account file text failed");
  }
  std::string hex;
  hex.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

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
      clock_(std::move(options.clock)),
      probes_(std::move(options.probes)) {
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

PaperLedgerState PaperLedgerManager::parse(std::string_view text) {
  PaperLedgerState state = PaperLedgerState::from_dict(common::json::loads(std::string(text)));
  // A NaN, infinite or absurd amount would spread through every later valuation and save.
  if (!(std::abs(state.cash) <= kMaxAmount)) {
    throw std::invalid_argument(fmt::format(
        "the account's cash must be a finite number within ±{:.0f}, got {}", kMaxAmount,
        state.cash));
  }
  double equity = state.cash;
  for (const auto& p : read_positions(state.positions)) {
    equity += static_cast<double>(p.qty) * p.avg_cost;
  }
  if (!std::isfinite(equity)) {
    throw std::invalid_argument("the account's cash and positions add up to no finite equity");
  }
  return state;
}

// What opening a path as the account file is opened found.
struct PaperLedgerManager::Opened {
  AccountFileEntry::Kind kind = AccountFileEntry::Kind::missing;
  std::string what;                 // Kind::other: what it is
  std::optional<std::string> text;  // Kind::regular: the bytes, when read whole
  std::string error;                // Kind::regular: why they were not read
  bool too_large = false;           // Kind::regular: past kMaxAccountFileBytes
};

PaperLedgerManager::Opened PaperLedgerManager::open_unfollowed(const fs::path& path) const {
  Opened found;
  // Looked at first, not following a link: only a regular file is ever opened (opening a
  // FIFO would let a writer waiting on it go on). Throws when the path cannot be examined.
  if (auto other = common::files::non_regular_entry(path)) {
    found.kind = AccountFileEntry::Kind::other;
    found.what = std::move(*other);
    return found;
  }
  const auto fail = [&](std::string error, bool too_large) {
    found.kind = AccountFileEntry::Kind::regular;
    found.error = std::move(error);
    found.too_large = too_large;
    return found;
  };
  std::optional<common::files::RegularFile> file;
  try {
    file = probes_.open_file
               ? probes_.open_file(path)
               : common::files::open_regular(
                     path, common::files::Access::read,
                     {.follow_links = false, .max_bytes = kMaxAccountFileBytes});
    if (!file) return found;  // gone since the look
    found.kind = AccountFileEntry::Kind::regular;
    found.text = file->read_all();
  } catch (const common::files::NotRegularFile& e) {
    // Swapped in since the look (a link, a FIFO): not waited on, not read.
    found.kind = AccountFileEntry::Kind::other;
    found.what = e.what_is_there();
    found.text.reset();
  } catch (const common::files::FileTooLarge& e) {
    return fail(too_big(e.size()), true);
  } catch (const std::exception& e) {
    return fail(e.what(), false);
  }
  return found;
}

AccountFileEntry PaperLedgerManager::inspect() const {
  AccountFileEntry entry;
  Opened found = open_unfollowed(account_file_);
  entry.kind = found.kind;
  entry.what = std::move(found.what);
  if (entry.kind != AccountFileEntry::Kind::regular) return entry;
  if (!found.text) {
    entry.refused = RefusedAccountFile{.foreign = false, .reason = std::move(found.error)};
    return entry;
  }
  std::optional<std::string> text = std::move(found.text);
  entry.digest = text_digest(*text);
  entry.text = std::move(text);
  // Ids with dashes can share a file name ("alice"/"x-1" and "alice-x"/"1" both give
  // "alice-x-1.json"): another bot's sound account is refused as an unreadable one is.
  try {
    PaperLedgerState state = parse(*entry.text);
    if (state.bot_id == bot_id_ && state.user_id == user_id_) {
      entry.account = std::move(state);
    } else {
      entry.refused = RefusedAccountFile{
          .foreign = true,
          .reason = fmt::format("it holds the account of user {} and bot {}",
                                common::text::escaped(state.user_id),
                                common::text::escaped(state.bot_id))};
    }
  } catch (const std::exception& e) {
    // The reader's message may quote the file's text (a key, a value): shown escaped.
    entry.refused =
        RefusedAccountFile{.foreign = false, .reason = common::text::escaped(e.what())};
  }
  return entry;
}

fs::path PaperLedgerManager::aside_name(bool foreign, int& n, const SaveHooks& hooks) const {
  const auto stamp = now();
  const std::string kind = fmt::format(
      ".{}-{:04}{:02}{:02}T{:02}{:02}{:02}", kAsideKinds[foreign ? 1 : 0], stamp.year(),
      stamp.month(), stamp.day(), stamp.hour(), stamp.minute(), stamp.second());
  const fs::path dir = account_file_.parent_path();
  const std::size_t limit = name_limit(folder_of(account_file_));
  const std::string name = account_file_.filename().string();
  for (;; ++n) {
    const std::string suffix = n >= 2 ? fmt::format("{}-{}", kind, n) : kind;
    const fs::path aside = dir / fitted_name(name, suffix, limit);
    int err = 0;
    if (hooks.look_up_name) {
      err = hooks.look_up_name(aside);
    } else {
      struct ::stat st {};
      if (::lstat(aside.c_str(), &st) != 0) err = errno;
    }
    if (err == ENOENT) return aside;
    if (err != 0) {
      throw std::runtime_error(fmt::format("could not look up the set-aside name {}: {}",
                                           aside.string(), std::strerror(err)));
    }
  }
}

PaperLedgerManager::Placed PaperLedgerManager::place_aside(const fs::path& source, bool foreign,
                                                           bool link,
                                                           const SaveHooks& hooks) const {
  Placed placed;
  for (int n = 1;; ++n) {
    placed.tried = aside_name(foreign, n, hooks);
    int err = 0;
    if (link) {
      err = ::link(source.c_str(), placed.tried.c_str()) == 0 ? 0 : errno;
    } else {
      err = rename_noreplace(source, placed.tried, hooks);
      if (err == EINVAL || err == ENOSYS) err = move_without_noreplace(source, placed.tried);
    }
    if (err == 0) {
      placed.path = placed.tried;
      return placed;
    }
    if (err != EEXIST) {
      placed.error = err;
      return placed;
    }
    // Taken since the look (another process): the next name.
  }
}

fs::path PaperLedgerManager::move_aside(bool foreign, const SaveHooks& hooks) const {
  const Placed placed = place_aside(account_file_, foreign, false, hooks);
  if (!placed.path) {
    throw std::runtime_error(fmt::format("could not rename {} to {}: {}", account_file_.string(),
                                         placed.tried.string(), std::strerror(placed.error)));
  }
  return *placed.path;
}

KeptAside PaperLedgerManager::keep_aside(const RefusedAccountFile& refused,
                                         const AccountFileEntry& entry,
                                         const SaveHooks& hooks) const {
  if (!entry.digest.empty()) {
    for (const auto& [digest, path] : kept_) {
      if (digest != entry.digest) continue;
      try {
        const Opened there = open_unfollowed(path);
        if (there.text && text_digest(*there.text) == digest) return {path, true};
      } catch (const std::exception&) {
        // Gone or not to be examined: kept again.
      }
    }
  }
  Placed placed = place_aside(account_file_, refused.foreign, true, hooks);
  if (!placed.path) {
    if (!entry.text) {
      throw std::runtime_error(fmt::format("could not link {} to {}: {}", account_file_.string(),
                                           placed.tried.string(), std::strerror(placed.error)));
    }
    // No link can be made (a file system without them, an immutable file): a copy, written
    // under a temporary name and put in place by the same rule.
    const fs::path copy = write_temporary(folder_of(account_file_), *entry.text);
    try {
      placed = place_aside(copy, refused.foreign, false, hooks);
    } catch (const std::exception& e) {
      throw std::runtime_error(e.what() + removed_copy(copy));
    }
    if (!placed.path) {
      throw std::runtime_error(fmt::format("could not put a copy of {} in place as {}: {}",
                                           account_file_.string(), placed.tried.string(),
                                           std::strerror(placed.error)) +
                               removed_copy(copy));
    }
  }
  if (!entry.digest.empty()) kept_.emplace_back(entry.digest, *placed.path);
  return {*placed.path, false};
}

SetAsideLook PaperLedgerManager::find_set_aside(std::string_view digest) const {
  if (digest.empty()) return {};
  const fs::path dir = folder_of(account_file_);
  const std::size_t limit = name_limit(dir);
  const std::string name = account_file_.filename().string();
  std::vector<std::string> names;
  try {
    names = probes_.list_folder ? probes_.list_folder(dir) : list_names(dir);
  } catch (const std::exception& e) {
    return {.kind = SetAsideLook::Kind::could_not_look, .error = e.what()};
  }
  std::vector<fs::path> named;
  for (const auto& entry : names) {
    if (is_aside_name(entry, name, limit)) named.push_back(dir / entry);
  }
  std::sort(named.begin(), named.end());
  // A file that cannot be read might hold the text: the look is then incomplete, unless
  // another file holds it.
  std::string unread;
  for (const auto& path : named) {
    try {
      const Opened there = open_unfollowed(path);
      if (there.text) {
        if (text_digest(*there.text) == digest) {
          return {.kind = SetAsideLook::Kind::found, .path = path};
        }
      } else if (there.kind == AccountFileEntry::Kind::regular && !there.too_large &&
                 unread.empty()) {
        // (A file past the bound is no text the engine's own start would load.)
        unread = there.error;
      }
    } catch (const std::exception& e) {
      if (unread.empty()) unread = e.what();
    }
  }
  if (!unread.empty()) return {.kind = SetAsideLook::Kind::could_not_look, .error = unread};
  return {};
}

FolderLook PaperLedgerManager::look_at_folder() const {
  const fs::path dir = folder_of(account_file_);
  try {
    return {.identity = probes_.folder_identity ? probes_.folder_identity(dir)
                                                : common::files::folder_identity(dir)};
  } catch (const std::exception& e) {
    return {.error = e.what()};
  }
}

std::optional<common::files::FolderIdentity> PaperLedgerManager::folder() const {
  return look_at_folder().identity;
}

void PaperLedgerManager::log_set_aside(const SaveOutcome& outcome) const {
  if (!outcome.aside || outcome.aside_earlier) return;
  if (!outcome.aside_what.empty()) {
    log_line(fmt::format("[WARN] Moved {} found in place of the account file {} aside to {}",
                         outcome.aside_what, account_file_.string(), outcome.aside->string()));
    return;
  }
  log_line(fmt::format("[WARN] Moved {} account file {} aside to {}",
                       outcome.aside_foreign ? "another bot's" : "unreadable",
                       account_file_.string(), outcome.aside->string()));
}

std::optional<PaperLedgerState> PaperLedgerManager::load_account() const {
  const auto fail = [&](std::string_view why) {
    log_line(fmt::format("[WARN] Failed to load account state from {}: {}",
                         account_file_.string(), why));
    return std::nullopt;
  };
  AccountFileEntry entry;
  try {
    entry = inspect();
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  switch (entry.kind) {
    case AccountFileEntry::Kind::missing:
      return std::nullopt;
    case AccountFileEntry::Kind::other:
      return fail(fmt::format("it is {}, not a file", entry.what));
    case AccountFileEntry::Kind::regular:
      break;
  }
  if (entry.account) return std::move(entry.account);
  if (!entry.refused->foreign) return fail(entry.refused->reason);
  // A sound account of another bot or user.
  PaperLedgerState state = parse(*entry.text);
  if (state.bot_id != bot_id_) {
    log_line(fmt::format(
        "[WARN] Loaded account state has bot_id={}, expected {}. State mismatch - returning "
        "None.",
        common::text::escaped(state.bot_id), bot_id_));
    return std::nullopt;
  }
  return state;  // another user's: the caller compares the user id
}

std::optional<PaperLedgerManager::Written> PaperLedgerManager::identity() const {
  struct ::stat st {};
  if (::lstat(account_file_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  Written w;
  w.device = static_cast<std::uint64_t>(st.st_dev);
  w.inode = static_cast<std::uint64_t>(st.st_ino);
  w.size = static_cast<std::uint64_t>(st.st_size);
  w.ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  return w;
}

std::pair<PaperLedgerState, SaveOutcome> PaperLedgerManager::write_account(
    double cash, const LedgerPositions& positions, double equity,
    const SaveAccountOptions& options, bool flush, const SaveHooks& hooks) const {
  SaveOutcome outcome;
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
  std::optional<AccountFileEntry> found;
  std::string look_error;
  if (!ours) {
    try {
      found = inspect();
    } catch (const std::exception& e) {
      look_error = e.what();
    }
  }
  std::optional<std::string> stored_account_id;
  std::optional<double> stored_initial_capital;
  if (ours) {
    stored_account_id = ours->account_id;
    stored_initial_capital = ours->initial_capital;
  } else if (found && found->account) {
    stored_account_id = found->account->account_id;
    stored_initial_capital = found->account->initial_capital;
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
    if (!look_error.empty()) throw std::runtime_error(look_error);
    // Written to a temporary file and renamed over the old one: a crash mid-write
    // must never leave a truncated account that the next start would replace with
    // default cash. What is in the way is kept aside first, and the path is never left
    // empty on a regular file: a failed write leaves it in place.
    if (found && (found->kind == AccountFileEntry::Kind::other || found->refused)) {
      if (hooks.found_other) hooks.found_other();
      if (found->kind == AccountFileEntry::Kind::other) {
        // Never opened: a FIFO would block, a device read without end.
        outcome.aside = move_aside(false, hooks);
        outcome.aside_what = found->what;
        outcome.aside_reason = fmt::format("it is {}, not a file", found->what);
      } else {
        const KeptAside kept = keep_aside(*found->refused, *found, hooks);
        outcome.aside = kept.path;
        outcome.aside_earlier = kept.earlier;
        outcome.aside_reason = found->refused->reason;
        outcome.aside_foreign = found->refused->foreign;
      }
      common::crash_points::reach("account file: after set-aside");
    }
    common::json::DumpOptions layout;
    layout.indent = 2;
    const std::string text = common::json::dumps(state.to_dict(), layout);
    written_.reset();
    if (hooks.before_write) hooks.before_write(text);
    common::crash_points::reach("account file: before write");
    common::files::atomic_write(account_file_, text,
                                flush ? common::files::Flush::yes : common::files::Flush::no);
    common::crash_points::reach("account file: after write");
    outcome.folder = folder();
    written_ = identity();
    if (written_) {
      written_->account_id = state.account_id;
      written_->initial_capital = state.initial_capital;
    }
  } catch (const std::exception& e) {
    log_line(fmt::format("[WARN] Failed to save account state to {}: {}",
                         account_file_.string(), e.what()));
    return {std::move(state), std::move(outcome)};
  }
  outcome.written = true;
  return {std::move(state), std::move(outcome)};
}

bool PaperLedgerManager::save_account(double cash, const LedgerPositions& positions,
                                      double equity, const SaveAccountOptions& options,
                                      const SaveHooks& hooks) const {
  const SaveOutcome outcome = save(cash, positions, equity, options, hooks);
  log_set_aside(outcome);
  return outcome.written;
}

SaveOutcome PaperLedgerManager::save(double cash, const LedgerPositions& positions,
                                     double equity, const SaveAccountOptions& options,
                                     const SaveHooks& hooks) const {
  return write_account(cash, positions, equity, options, false, hooks).second;
}

PaperLedgerState PaperLedgerManager::reset_account(std::optional<double> initial_cash) const {
  const double cash = initial_cash.value_or(default_cash_);
  SaveAccountOptions options;
  options.initial_capital = cash;
  auto [state, outcome] = write_account(cash, LedgerPositions::object(), cash, options, true, {});
  log_set_aside(outcome);
  log_line(fmt::format("[INFO] Reset paper account for {}/{}: cash={}", user_id_, bot_id_,
                       common::numbers::format_thousands(cash, 0)));
  return std::move(state);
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
