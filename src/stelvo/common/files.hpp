// File helpers that keep data safe: atomic rewrites, appends that write a header
// once, and the check every id passes before it becomes part of a path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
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

// Appends `text` to `path` (created with its folders when missing).
// Throws std::runtime_error naming the path when the write fails.
void append_text(const std::filesystem::path& path, std::string_view text);

// Appends one record line to a JSON-lines (or other line-per-record) file, created with its
// folders when missing. A newline is added to `record` when it has none. When the file's
// last line is unfinished (a crash or a full disk cut a write short), the record starts on
// a line of its own instead of being glued to the fragment. A write that fails part-way is
// cut back off, so no partial line is left behind. Appends through this function hold an
// exclusive lock on the file. Throws std::runtime_error naming the path on failure.
void append_line(const std::filesystem::path& path, std::string_view record);

// Appends `text`, first writing `header` when the file is missing or empty.
void append_with_header(const std::filesystem::path& path, std::string_view header,
                        std::string_view text);

// Whole file as text. Throws platform FileNotFoundError-compatible
// std::runtime_error naming the path when it cannot be read.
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

// The identity of the folder at `path`, a link followed; none when it cannot be examined or
// is no folder.
std::optional<FolderIdentity> folder_identity(const std::filesystem::path& path);

}  // namespace stelvo::common::files
