#include "stelvo/common/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "stelvo/common/text.hpp"

namespace stelvo::common::files {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(std::string_view what, const fs::path& path, int err) {
  throw std::runtime_error(
      fmt::format("Could not {} '{}': {}", what, path.string(), std::strerror(err)));
}

void ensure_parent(const fs::path& path) {
  auto parent = path.parent_path();
  if (parent.empty()) return;
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) fail("create the folder of", path, ec.value());
}

}  // namespace

void write_all(int fd, std::string_view data, const fs::path& path) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("write", path, errno);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

std::string kind_name(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "no regular file";
}

NotRegularFile::NotRegularFile(const fs::path& path, std::string what_is_there)
    : std::runtime_error(
          fmt::format("'{}' is {}, not a regular file", path.string(), what_is_there)),
      path_(path),
      what_is_there_(std::move(what_is_there)) {}

FileTooLarge::FileTooLarge(const fs::path& path, std::uintmax_t size, std::uintmax_t limit)
    : std::runtime_error(fmt::format("'{}' holds {} bytes or more, past the {} bytes it may hold",
                                     path.string(), size, limit)),
      path_(path),
      size_(size),
      limit_(limit) {}

RegularFile::RegularFile(RegularFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      max_bytes_(other.max_bytes_) {}

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    max_bytes_ = other.max_bytes_;
  }
  return *this;
}

RegularFile::~RegularFile() {
  if (fd_ >= 0) ::close(fd_);
}

void RegularFile::close() {
  const int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0) fail("close", path_, errno);
}

std::size_t RegularFile::read_some(std::string& to) {
  char buf[kReadBytes];
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n >= 0) {
      to.append(buf, static_cast<std::size_t>(n));
      return static_cast<std::size_t>(n);
    }
    if (errno != EINTR) fail("read", path_, errno);
  }
}

std::string RegularFile::read_all() {
  std::string text;
  while (read_some(text) != 0) {
    if (max_bytes_ && text.size() > *max_bytes_) throw FileTooLarge(path_, text.size(), *max_bytes_);
  }
  return text;
}

std::optional<RegularFile> open_regular(const fs::path& path, Access access,
                                        const OpenOptions& options) {
  int flags = O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (options.follow_links ? 0 : O_NOFOLLOW);
  switch (access) {
    case Access::read:
      flags |= O_RDONLY;
      break;
    case Access::append:
      flags |= O_WRONLY | O_APPEND | O_CREAT;
      break;
    case Access::read_append:
      flags |= O_RDWR | O_APPEND | O_CREAT;
      break;
  }
  const std::string_view purpose = access == Access::read ? "open for reading" : "open for appending";
  const int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT && access == Access::read) return std::nullopt;
    // A FIFO without a reader (ENXIO), a socket (ENXIO), a directory opened for writing
    // (EISDIR) and a link not followed (ELOOP) fail here: they are named for what they are.
    struct stat st {};
    const int looked = options.follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (looked == 0 && !S_ISREG(st.st_mode)) throw NotRegularFile(path, kind_name(st.st_mode));
    fail(purpose, path, err);
  }
  RegularFile file(fd, path);
  file.max_bytes_ = options.max_bytes;
  struct stat st {};
  if (::fstat(fd, &st) != 0) fail("inspect", path, errno);
  if (!S_ISREG(st.st_mode)) throw NotRegularFile(path, kind_name(st.st_mode));
  if (options.max_bytes && static_cast<std::uintmax_t>(st.st_size) > *options.max_bytes) {
    throw FileTooLarge(path, static_cast<std::uintmax_t>(st.st_size), *options.max_bytes);
  }
  // Reads and writes of a regular file never wait for a peer; the flag goes all the same,
  // so that the descriptor behaves as any other regular file's.
  if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) fail(purpose, path, errno);
  return file;
}

std::optional<std::string> non_regular_entry(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    fail("look at", path, errno);
  }
  if (S_ISREG(st.st_mode)) return std::nullopt;
  return kind_name(st.st_mode);
}

std::optional<std::string> read_regular(const fs::path& path) {
  auto file = open_regular(path, Access::read);
  if (!file) return std::nullopt;
  return file->read_all();
}

void atomic_write(const fs::path& path, std::string_view content, Flush flush) {
  ensure_parent(path);
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  fs::path tmp = path;
  tmp += fmt::format(".tmp-{:x}", rng());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) fail("create", tmp, errno);
  try {
    write_all(fd, content, tmp);
  } catch (const std::runtime_error&) {
    ::close(fd);
    ::unlink(tmp.c_str());  // a half-written temp must not linger
    throw;
  }
  if (flush == Flush::yes && ::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    fail("flush", tmp, err);
  }
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    fail("close", tmp, err);
  }
  if (flush == Flush::no) {
    // ext4 flushes the data of a file renamed over another one before the rename returns
    // (its guard for programs that skip fsync), which costs a disk wait. Exchanging the two
    // names and removing the old file afterwards skips that guard; the path holds one whole
    // file or the other throughout. Only a regular file is exchanged; anything else (no
    // file yet, a folder in the way) goes the way of a rename, as does a folder whose file
    // system has no exchange.
    struct stat target {};
    if (::lstat(path.c_str(), &target) == 0 && S_ISREG(target.st_mode) &&
        ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
      ::unlink(tmp.c_str());
      return;
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    fail("replace", path, err);
  }
  if (flush == Flush::no) return;
  // Make the rename itself durable; a failure here leaves a complete file either way.
  auto parent = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  int dfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

void append_text(const fs::path& path, std::string_view text) {
  ensure_parent(path);
  auto file = open_regular(path, Access::append);
  write_all(file->fd(), text, path);
  file->close();
}

void append_line(const fs::path& path, std::string_view record) {
  ensure_parent(path);
  auto file = open_regular(path, Access::read_append);
  const int fd = file->fd();
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) fail("lock", path, errno);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) fail("inspect", path, errno);
  const off_t before = st.st_size;
  std::string line;
  line.reserve(record.size() + 2);
  if (before > 0) {
    char last = '\n';
    if (::pread(fd, &last, 1, before - 1) != 1) fail("read the end of", path, errno);
    if (last != '\n') line.push_back('\n');
  }
  line.append(record);
  if (line.empty() || line.back() != '\n') line.push_back('\n');

  try {
    write_all(fd, line, path);
  } catch (const std::runtime_error&) {
    // Take back what part of the line got written; the lock keeps other appends out.
    if (::ftruncate(fd, before) != 0) {
      // Nothing more can be done: the next append starts on a new line all the same.
    }
    throw;
  }
  file->close();
}

void append_with_header(const fs::path& path, std::string_view header, std::string_view text) {
  std::error_code ec;
  bool empty = !fs::exists(path, ec) || fs::file_size(path, ec) == 0;
  if (empty) {
    std::string both;
    both.reserve(header.size() + text.size());
    both.append(header);
    both.append(text);
    append_text(path, both);
  } else {
    append_text(path, text);
  }
}

std::string read_text(const fs::path& path) {
  auto text = read_regular(path);
  if (!text) fail("read", path, ENOENT);
  return std::move(*text);
}

std::optional<FileLock> FileLock::try_take(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) fail("open the lock file", path, errno);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EINTR) continue;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::nullopt;
    fail("lock", path, err);
  }
  return FileLock(fd);
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// Closing the only descriptor of the lock's open file lets the lock go.
FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

const std::string& safe_path_component(const std::string& id, std::string_view what) {
  auto refuse = [&](std::string_view why) {
    // What does not print is shown escaped: a raw NUL would cut the message short and a
    // raw escape sequence or direction override would reach the terminal or the log as is.
    throw std::invalid_argument(fmt::format("{} '{}' cannot be used in a file path: {}", what,
                                            text::escaped(id), why));
  };
  if (id.empty()) refuse("it is empty");
  if (id == "." || id == "..") refuse("it names a folder link");
  // Longer ids would fail later with an operating-system error far from their source.
  if (id.size() > kMaxFileNameBytes) {
    refuse(fmt::format("it is {} bytes long and a file name holds at most {}", id.size(),
                       kMaxFileNameBytes));
  }
  for (unsigned char c : id) {
    if (c == '/' || c == '\\') refuse("it contains a path separator");
    if (c < 0x20 || c == 0x7f) refuse("it contains a control character");
  }
  return id;
}

std::optional<FolderIdentity> folder_identity(const fs::path& path) {
  struct ::statx st {};
  if (::statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT, STATX_TYPE | STATX_INO | STATX_BTIME,
              &st) != 0) {
    // Nothing there, or a file where a folder on the way should be: no folder.
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    fail("examine the folder", path, errno);
  }
  if ((st.stx_mask & (STATX_TYPE | STATX_INO)) != (STATX_TYPE | STATX_INO)) {
    throw std::runtime_error(fmt::format("Could not examine the folder '{}': the file system "
                                         "gives no type or inode for it",
                                         path.string()));
  }
  if (!S_ISDIR(st.stx_mode)) return std::nullopt;
  FolderIdentity id;
  id.device = static_cast<std::uint64_t>(makedev(st.stx_dev_major, st.stx_dev_minor));
  id.inode = st.stx_ino;
  if ((st.stx_mask & STATX_BTIME) != 0) {
    id.birth_ns = static_cast<std::int64_t>(st.stx_btime.tv_sec) * 1'000'000'000 +
                  st.stx_btime.tv_nsec;
  }
  return id;
}

}  // namespace stelvo::common::files
