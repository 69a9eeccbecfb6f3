// File helpers that keep data safe: atomic rewrites, appends that write a header
// once, files opened only when they are regular files (never waiting on a FIFO or a
// device), and the check every id passes before it becomes part of a path.
#pragma once

#include <cstdint>
#include <sys/types.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace stelvo::common::files {

// Replaces `path` with `content` so that readers see either the old or the new
// file, never a partial one: writes a temporary file in the same folder, flushes
// it to disk and renames it over `path`. Creates missing parent folders.
// Throws std::runtime_error naming the path when any step fails (the old file stays).
// `Flush::no` skips both flushes to disk: readers still see the old or the new file whole, and
// a killed process leaves one of them, but a power cut may take the rename back (for files
// whose durability comes from elsewhere, such as the paper account beside its database).
enum class Flush { yes, no };
void atomic_write(const std::filesystem::path& path, std::string_view content,
                  Flush flush = Flush::yes);

// Writes the whole of `data` to the open descriptor `fd` (a write cut short by a signal goes
// on). Throws std::runtime_error naming `path` when a write fails; `fd` stays open.
void write_all(int fd, std::string_view data, const std::filesystem::path& path);

// What a file mode names, in words: "a regular file", "a directory", "a symbolic link",
// "a FIFO", "a character device", "a block device", "a socket".
std::string kind_name(mode_t mode);

// Thrown where a regular file is wanted and something else stands at the path. The
// message names both: "'logs/trades.jsonl' is a FIFO, not a regular file".
class NotRegularFile : public std::runtime_error {
 public:
  NotRegularFile(const std::filesystem::path& path, std::string what_is_there);
  const std::filesystem::path& path() const noexcept { return path_; }
  // "a FIFO", "a directory", ... (see kind_name).
  const std::string& what_is_there() const noexcept { return what_is_there_; }

 private:
  std::filesystem::path path_;
  std::string what_is_there_;
};

// Thrown where a file holds more bytes than its reader takes (OpenOptions::max_bytes). The
// message names the path, the bytes found and the bound: "'a.json' holds 5000000 bytes or
// more, past the 4194304 bytes it may hold".
class FileTooLarge : public std::runtime_error {
 public:
  FileTooLarge(const std::filesystem::path& path, std::uintmax_t size, std::uintmax_t limit);
  const std::filesystem::path& path() const noexcept { return path_; }
  // The bytes found: the file's size, or what was read when it grew past the bound.
  std::uintmax_t size() const noexcept { return size_; }
  std::uintmax_t limit() const noexcept { return limit_; }

 private:
  std::filesystem::path path_;
  std::uintmax_t size_;
  std::uintmax_t limit_;
};

// How open_regular opens a file: `read` from the start; `append` write-only at the end, and
// `read_append` readable too (for a look at what the file ends with). Both appending ways
// create a missing file with mode 0644 (not its folders).
enum class Access { read, append, read_append };

// The rules of open_regular beyond its Access.
struct OpenOptions {
  // true: a symbolic link at the path is followed to what it names. false: a link is what
  // stands there, whatever it leads to, and is refused as "a symbolic link" (NotRegularFile)
  // unopened; a link that leads nowhere counts as a link too, not as nothing.
  bool follow_links = true;
  // The most bytes the file may hold; none: no bound. A larger file throws FileTooLarge at
  // the open (its size), and read_all throws it once it has read more (a file that grew).
  std::optional<std::uintmax_t> max_bytes{};
};

// A regular file open for reading or appending; closes its descriptor when it goes.
class RegularFile {
 public:
  RegularFile(RegularFile&& other) noexcept;
  RegularFile& operator=(RegularFile&& other) noexcept;
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;
  ~RegularFile();

  int fd() const noexcept { return fd_; }
  const std::filesystem::path& path() const noexcept { return path_; }
  // Reads from the current offset to the end, with no limit on the size but the open's
  // max_bytes (past it: FileTooLarge). Throws std::runtime_error naming the path when a read
  // fails.
  std::string read_all();
  // What for_each_line went through.
  struct LineScan {
    std::int64_t lines = 0;           // every line, those passed over included
    std::int64_t too_long = 0;        // lines longer than the limit, passed over
    std::int64_t first_too_long = 0;  // the number (from 1) of the first of them; 0: none
    std::size_t held_bytes = 0;       // the most the reader held at once, in bytes
  };
  // Calls `line(text)` for each line from the current offset on, without its "\n"; a last
  // line without one is passed as well. A line longer than `max_line_bytes` is passed over
  // and counted, never held whole: the reader holds at most `max_line_bytes` plus one read
  // (kReadBytes) at a time, however long the file or its lines. Throws std::runtime_error
  // naming the path when a read fails.
  template <typename Fn>
  LineScan for_each_line(std::size_t max_line_bytes, Fn&& line) {
    LineScan scan;
    std::string pending;
    // Room for the longest line kept and one read: the buffer never grows past it.
    if (max_line_bytes <= kMaxReservedBytes) pending.reserve(max_line_bytes + kReadBytes);
    bool skipping = false;    // inside a line already known to be too long
    std::size_t scanned = 0;  // the bytes of `pending` known to hold no "\n"
    const auto pass_over = [&scan] {
      ++scan.too_long;
      if (scan.first_too_long == 0) scan.first_too_long = scan.lines;
    };
    for (;;) {
      const std::size_t got = read_some(pending);
      scan.held_bytes = std::max(scan.held_bytes, pending.capacity());
      std::size_t start = 0;
      for (std::size_t nl; (nl = pending.find('\n', scanned)) != std::string::npos;
           start = scanned = nl + 1) {
        ++scan.lines;
        if (skipping || nl - start > max_line_bytes) {
          skipping = false;
          pass_over();
          continue;
        }
        line(std::string_view(pending).substr(start, nl - start));
      }
      pending.erase(0, start);
      scanned = pending.size();
      if (pending.size() > max_line_bytes) {
        // The rest of this line, up to its "\n", is read and dropped.
        skipping = true;
        pending.clear();
        scanned = 0;
      }
      if (got == 0) break;
    }
    if (skipping) {
      ++scan.lines;
      pass_over();
    } else if (!pending.empty()) {
      ++scan.lines;
      line(std::string_view(pending));
    }
    return scan;
  }
  // The most one read takes from the file.
  static constexpr std::size_t kReadBytes = 65536;
  // Closes the descriptor. Throws std::runtime_error naming the path when closing fails
  // (a delayed write error); the destructor closes silently.
  void close();

 private:
  friend std::optional<RegularFile> open_regular(const std::filesystem::path&, Access,
                                                 const OpenOptions&);
  RegularFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  // Appends up to kReadBytes of the file to `to`; returns the bytes read, 0 at the end.
  std::size_t read_some(std::string& to);
  // Line limits up to this reserve their whole buffer at once.
  static constexpr std::size_t kMaxReservedBytes = 16 * 1024 * 1024;

  int fd_ = -1;
  std::filesystem::path path_;
  std::optional<std::uintmax_t> max_bytes_{};
};

// Opens `path` without ever waiting and keeps it only when it is a regular file: the open
// is non-blocking (a FIFO with no peer, a terminal or a device never holds the caller), a
// symbolic link is followed to what it names unless `options` say otherwise, and the opened
// file is checked (fstat) before it is used; a regular file is then set back to blocking
// reads and writes.
// Returns nothing when `access` is `read` and nothing stands at `path` (a link that leads
// nowhere counts as nothing when links are followed).
// Throws NotRegularFile naming the path and what stands there when it is anything but a
// regular file (a FIFO, a directory, a device, a socket; a link when links are not
// followed); FileTooLarge past `options.max_bytes`; std::runtime_error naming the path and
// the system's error when it cannot be opened.
std::optional<RegularFile> open_regular(const std::filesystem::path& path, Access access,
                                        const OpenOptions& options = {});

// Nothing when nothing or a regular file stands at `path`; else what stands there, in
// words ("a FIFO", "a directory", "a symbolic link", ...). A link is not followed: it
// counts as a link, whatever it leads to. Opens nothing. Throws std::runtime_error naming
// the path when it cannot be looked at.
std::optional<std::string> non_regular_entry(const std::filesystem::path& path);

// The whole of the regular file at `path`, with no limit on its size; nothing when nothing
// stands there. Throws as open_regular does, and std::runtime_error when a read fails.
std::optional<std::string> read_regular(const std::filesystem::path& path);

// Appends `text` to `path` (created with its folders when missing).
// Throws NotRegularFile when something other than a regular file stands at `path`;
// std::runtime_error naming the path when the write fails.
void append_text(const std::filesystem::path& path, std::string_view text);

// Appends one record line to a JSON-lines (or other line-per-record) file, created with its
// folders when missing. A newline is added to `record` when it has none. When the file's
// last line is unfinished (a crash or a full disk cut a write short), the record starts on
// a line of its own instead of being glued to the fragment. A write that fails part-way is
// cut back off, so no partial line is left behind. Appends through this function hold an
// exclusive lock on the file. Throws NotRegularFile when something other than a regular
// file stands at `path`; std::runtime_error naming the path on any other failure.
void append_line(const std::filesystem::path& path, std::string_view record);

// Appends `text`, first writing `header` when the file is missing or empty. Throws as
// append_text does.
void append_with_header(const std::filesystem::path& path, std::string_view header,
                        std::string_view text);

// Whole file as text, read as read_regular reads it. Throws std::runtime_error naming the
// path when nothing is there or it cannot be read, NotRegularFile when it is no regular file.
std::string read_text(const std::filesystem::path& path);

// An exclusive advisory lock (flock) on a lock file, held until the object holding it is
// destroyed (a move hands it over). Holders conflict whether they live in other processes or
// in this one, so one lock file guards a resource against every other holder. The lock file
// is left in place when the lock goes: removing a lock file others may open would let a
// second holder lock a new file of the same name.
class FileLock {
 public:
  // Takes the lock on `path` without waiting, creating the file (and not its folders) when
  // missing. Returns nothing when another holder has it; throws std::runtime_error naming
  // the path when the file cannot be opened or locked for any other reason.
  static std::optional<FileLock> try_take(const std::filesystem::path& path);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The longest file name the supported file systems hold, in bytes.
inline constexpr std::size_t kMaxFileNameBytes = 255;

// Returns `id` when it can safely name one folder or file: not empty, not "." or
// "..", at most kMaxFileNameBytes bytes, no "/" or "\\", no NUL or other control character.
// Otherwise throws std::invalid_argument naming `what` and the value, e.g. "bot_id '../x' cannot be
// used in a file path: it contains a path separator".
const std::string& safe_path_component(const std::string& id, std::string_view what = "id");

// What tells a folder from another one made later under the same path (after the first was
// removed, or with a link now pointing elsewhere): its device and inode, and its birth time
// where the file system gives one (an inode number may be given out again).
struct FolderIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::optional<std::int64_t> birth_ns{};  // nanoseconds since the epoch

  bool operator==(const FolderIdentity&) const = default;
};

// The identity of the folder at `path`, a link followed (statx); none when nothing, or
// something other than a folder, stands there. Throws std::runtime_error naming the path and
// the cause when it cannot be examined (statx refused: ENOSYS, or EPERM under a seccomp
// profile; no access). Without a birth time from the file system (NFS, ext4 with 128-byte
// inodes), `birth_ns` is none: the device and inode alone cannot tell a folder from one made
// anew, since a file system may give the inode of a removed folder to the next one.
std::optional<FolderIdentity> folder_identity(const std::filesystem::path& path);

}  // namespace stelvo::common::files
