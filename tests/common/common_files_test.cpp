#include "stelvo/common/files.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/no_wait.hpp"
#include "support/odd_entries.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace files = stelvo::common::files;
using stelvo::test::TempDir;

namespace {

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

// Caps the size of any file this process writes, so the next write past the cap
// fails with EFBIG, as on a full disk.
class FileSizeCap {
 public:
  explicit FileSizeCap(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit cap = saved_;
    cap.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &cap);
  }
  ~FileSizeCap() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_handler_);
  }

 private:
  rlimit saved_{};
  void (*previous_handler_)(int) = nullptr;
};

}  // namespace

TEST(AtomicWrite, ReplacesTheWholeFileAndLeavesNoTemporary) {
  // Flushed or not (unflushed, the names are exchanged and the old file removed).
  for (const auto flush : {files::Flush::yes, files::Flush::no}) {
    TempDir tmp;
    const fs::path p = tmp / "sub" / "state.json";
    files::atomic_write(p, "a much longer first version", flush);
    files::atomic_write(p, "new", flush);
    EXPECT_EQ(files::read_text(p), "new");
    EXPECT_EQ(names_in(tmp / "sub"), std::vector<std::string>{"state.json"});
  }
}

TEST(AtomicWrite, FailedWriteKeepsTheOldFileAndRemovesTheTemporary) {
  TempDir tmp;
  const fs::path p = tmp / "state.json";
  files::atomic_write(p, "old");
  try {
    FileSizeCap cap(4);
    files::atomic_write(p, std::string(100, 'x'));
    ADD_FAILURE() << "a write past the size cap succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(p.string()), std::string::npos) << e.what();
  }
  EXPECT_EQ(files::read_text(p), "old");
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"state.json"});
}

TEST(AtomicWrite, AFolderInTheWayIsAnErrorNamingThePath) {
  for (const auto flush : {files::Flush::yes, files::Flush::no}) {
    TempDir tmp;
    fs::create_directories(tmp / "state.json" / "inner");
    EXPECT_THROW(files::atomic_write(tmp / "state.json", "x", flush), std::runtime_error);
    EXPECT_TRUE(fs::is_directory(tmp / "state.json" / "inner"));
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"state.json"});
  }
}

TEST(AppendWithHeader, WritesTheHeaderOnceOnly) {
  TempDir tmp;
  const fs::path p = tmp / "logs" / "trades.csv";
  files::append_with_header(p, "a,b\n", "1,2\n");
  files::append_with_header(p, "a,b\n", "3,4\n");
  EXPECT_EQ(files::read_text(p), "a,b\n1,2\n3,4\n");
  // An empty file gets the header too.
  const fs::path empty = tmp / "empty.csv";
  stelvo::test::write_file(empty, "");
  files::append_with_header(empty, "h\n", "r\n");
  EXPECT_EQ(files::read_text(empty), "h\nr\n");
}

TEST(AppendLine, EachRecordStartsOnALineOfItsOwn) {
  TempDir tmp;
  struct Case {
    const char* name;
    std::string before;
    const char* record;
    std::string after;
  } cases[] = {
      {"new file", "", "{\"a\": 1}", "{\"a\": 1}\n"},
      {"record with its newline", "{}\n", "{\"a\": 1}\n", "{}\n{\"a\": 1}\n"},
      {"unfinished last line", "{}\n{\"cut", "{\"a\": 1}", "{}\n{\"cut\n{\"a\": 1}\n"},
      {"fragment without any newline", "{\"cu", "{}", "{\"cu\n{}\n"},
      {"empty record", "x\n", "", "x\n\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = tmp / "logs" / ("stream" + std::to_string(n++) + ".jsonl");
    if (!c.before.empty()) stelvo::test::write_file(p, c.before);
    files::append_line(p, c.record);
    EXPECT_EQ(files::read_text(p), c.after);
  }
}

TEST(AppendLine, AWriteCutShortLeavesNoPartialLine) {
  TempDir tmp;
  const fs::path p = tmp / "trades.jsonl";
  files::append_line(p, "{}");
  try {
    FileSizeCap cap(8);
    files::append_line(p, "{\"symbol\": \"OGDC\"}");
    ADD_FAILURE() << "a write past the size cap succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(p.string()), std::string::npos) << e.what();
  }
  EXPECT_EQ(files::read_text(p), "{}\n");
  files::append_line(p, "{\"b\": 2}");
  EXPECT_EQ(files::read_text(p), "{}\n{\"b\": 2}\n");
}

// Every way a file is read or appended here refuses at once whatever is not a regular file
// (a FIFO with no peer, a link to a device, a folder, a socket), naming the path and what is
// there, and leaves it as it is; a regular file, through a link or not, is used.
TEST(OpenRegular, EveryReadAndAppendRefusesWhatIsNoRegularFileWithoutWaiting) {
  const std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> uses = {
      {"read_regular", [](const fs::path& p) { files::read_regular(p); }},
      {"open_regular to append", [](const fs::path& p) { files::open_regular(p, files::Access::append); }},
      {"append_text", [](const fs::path& p) { files::append_text(p, "x\n"); }},
      {"append_line", [](const fs::path& p) { files::append_line(p, "{}"); }},
      {"append_with_header", [](const fs::path& p) { files::append_with_header(p, "h\n", "r\n"); }},
  };
  for (const auto& entry : stelvo::test::entries_that_are_no_regular_file()) {
    for (const auto& [use, call] : uses) {
      SCOPED_TRACE(std::string(entry.kind) + " / " + use);
      TempDir tmp;
      const fs::path p = tmp / "entry";
      entry.make(p);
      const auto type_before = fs::status(p).type();
      try {
        stelvo::test::finishes_without_waiting([&] { call(p); }, {p, p.string() + ".target"});
        ADD_FAILURE() << "used";
      } catch (const files::NotRegularFile& e) {
        EXPECT_EQ(e.path(), p);
        EXPECT_EQ(e.what_is_there(), entry.kind);
        EXPECT_EQ(std::string(e.what()),
                  "'" + p.string() + "' is " + entry.kind + ", not a regular file");
      }
      EXPECT_EQ(fs::status(p).type(), type_before) << "left as it was";
    }
  }

  // A regular file, named directly or through a link, is read and appended to; nothing at
  // the path is nothing to read and a new file to append to.
  TempDir tmp;
  const fs::path real = tmp / "real.jsonl";
  const fs::path link = tmp / "link.jsonl";
  EXPECT_EQ(files::read_regular(real), std::nullopt);
  stelvo::test::make_dangling_link(tmp / "dangling");
  EXPECT_EQ(files::read_regular(tmp / "dangling"), std::nullopt);
  files::append_line(real, "{\"a\": 1}");
  fs::create_symlink(real, link);
  files::append_line(link, "{\"b\": 2}");
  EXPECT_EQ(files::read_regular(link), "{\"a\": 1}\n{\"b\": 2}\n");
  auto opened = files::open_regular(real, files::Access::read);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(::fcntl(opened->fd(), F_GETFL) & O_NONBLOCK, 0) << "blocking again once checked";
}

// The file is read a line at a time with no limit on its length, the last line with or
// without its line feed, lines longer than one read included.
TEST(OpenRegular, ForEachLineGivesEveryLineOnceWhateverItsLength) {
  TempDir tmp;
  // A deterministic spread of line lengths around the 64 KiB read size.
  std::vector<std::string> lines;
  std::uint32_t seed = 12345;
  for (int i = 0; i < 60; ++i) {
    seed = seed * 1103515245u + 12345u;
    const std::size_t len = (seed >> 8) % 3 == 0 ? (seed >> 4) % 150'000 : (seed >> 4) % 40;
    lines.push_back(std::string(len, static_cast<char>('a' + i % 26)));
  }
  for (const bool final_newline : {true, false}) {
    SCOPED_TRACE(final_newline);
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      text += lines[i];
      if (final_newline || i + 1 < lines.size()) text += '\n';
    }
    const fs::path p = tmp / (final_newline ? "ended.jsonl" : "cut.jsonl");
    stelvo::test::write_file(p, text);
    auto file = files::open_regular(p, files::Access::read);
    ASSERT_TRUE(file.has_value());
    std::vector<std::string> seen;
    const auto scan =
        file->for_each_line(1 << 20, [&](std::string_view line) { seen.emplace_back(line); });
    if (lines.back().empty() && !final_newline) lines.pop_back();
    EXPECT_EQ(seen, lines);
    EXPECT_EQ(scan.lines, static_cast<std::int64_t>(lines.size()));
    EXPECT_EQ(scan.too_long, 0);
  }
}

// Lines past the limit are passed over and counted, the first by its number, and the reader
// never holds more than the limit and one read, over lines of every length around the limit
// and the read size, with and without a last line feed. Checked against a plain split.
TEST(OpenRegular, ForEachLinePassesOverLinesPastItsLimitAndHoldsNoMore) {
  TempDir tmp;
  std::uint64_t seed = 20240611;
  const auto next = [&seed](std::uint64_t below) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return (seed >> 33) % below;
  };
  const std::size_t read = files::RegularFile::kReadBytes;
  for (const std::size_t limit : {std::size_t{0}, std::size_t{1}, std::size_t{5}, std::size_t{100},
                                  read - 1, read, read + 1, 3 * read + 7}) {
    for (int round = 0; round < 12; ++round) {
      // Lengths near 0, near the limit, near multiples of the read size, and far past both.
      const std::size_t anchors[] = {0, limit, read, 2 * read, 5 * read};
      std::vector<std::string> lines;
      const int count = 1 + static_cast<int>(next(40));
      for (int i = 0; i < count; ++i) {
        const std::size_t anchor = anchors[next(std::size(anchors))];
        const std::size_t around = anchor + next(5);  // two below the anchor to two above
        const std::size_t len = around >= 2 ? around - 2 : 0;
        lines.push_back(std::string(len, static_cast<char>('a' + next(26))));
      }
      const bool final_newline = next(2) == 0;
      std::string text;
      for (std::size_t i = 0; i < lines.size(); ++i) {
        text += lines[i];
        if (final_newline || i + 1 < lines.size()) text += '\n';
      }
      if (!final_newline && lines.back().empty()) lines.pop_back();
      SCOPED_TRACE(testing::Message() << "limit " << limit << ", round " << round);
      std::vector<std::string> want;
      std::int64_t too_long = 0;
      std::int64_t first = 0;
      for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].size() <= limit) {
          want.push_back(lines[i]);
        } else if (++too_long == 1) {
          first = static_cast<std::int64_t>(i) + 1;
        }
      }
      const fs::path p = tmp / "lines.txt";
      stelvo::test::write_file(p, text);
      auto file = files::open_regular(p, files::Access::read);
      ASSERT_TRUE(file.has_value());
      std::vector<std::string> seen;
      const auto scan =
          file->for_each_line(limit, [&](std::string_view line) { seen.emplace_back(line); });
      EXPECT_EQ(seen, want);
      EXPECT_EQ(scan.lines, static_cast<std::int64_t>(lines.size()));
      EXPECT_EQ(scan.too_long, too_long);
      EXPECT_EQ(scan.first_too_long, first);
      EXPECT_LE(scan.held_bytes, limit + read) << "never more than the limit and one read";
    }
  }
}

// A sparse file of some gigabytes of zeros with no line feed is one line: it is read through
// and passed over, and the lines around it are read, while the reader holds no more than its
// limit and one read. In a child process whose address space allows a few hundred megabytes
// more than it has, the read still ends (before, the one line was held whole: gigabytes).
TEST(OpenRegular, ForEachLineReadsThroughGigabytesOfOneLineInBoundedMemory) {
  TempDir tmp;
  const fs::path p = tmp / "huge.jsonl";
  constexpr off_t kHole = off_t{3} << 30;
  stelvo::test::write_file(p, "first\nsecond\n");
  {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const off_t end = 14 + kHole;
    ASSERT_EQ(::ftruncate(fd, end), 0) << std::strerror(errno);
    const std::string tail = "\nlast\n";
    ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), end), static_cast<ssize_t>(tail.size()));
    ::close(fd);
  }
  const auto read_it = [&p] {
    auto file = files::open_regular(p, files::Access::read);
    std::vector<std::string> seen;
    auto scan = file->for_each_line(64 * 1024, [&](std::string_view l) { seen.emplace_back(l); });
    return std::make_pair(seen, scan);
  };
  const auto [seen, scan] = read_it();
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "second", "last"}));
  EXPECT_EQ(scan.lines, 4);
  EXPECT_EQ(scan.too_long, 1);
  EXPECT_EQ(scan.first_too_long, 3);
  EXPECT_LE(scan.held_bytes, 64 * 1024 + files::RegularFile::kReadBytes);

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define STELVO_TEST_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define STELVO_TEST_UNDER_SANITIZER 1
#endif
#endif
  // The child reads under a limit of its address space: a few hundred megabytes above what it
  // has mapped now, far below the file's size. A sanitizer reserves more address space than
  // any such limit allows; there the bytes held, above, are the bound.
#ifndef STELVO_TEST_UNDER_SANITIZER
  const pid_t child = ::fork();
  ASSERT_GE(child, 0) << std::strerror(errno);
  if (child == 0) {
    long pages = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
      std::fclose(statm);
    }
    if (pages <= 0) ::_exit(3);
    const rlim_t limit = static_cast<rlim_t>(pages) * ::sysconf(_SC_PAGESIZE) + (rlim_t{256} << 20);
    const rlimit cap{limit, limit};
    if (::setrlimit(RLIMIT_AS, &cap) != 0) ::_exit(4);
    try {
      const auto [lines, counted] = read_it();
      ::_exit(lines.size() == 3 && counted.too_long == 1 ? 0 : 1);
    } catch (const std::bad_alloc&) {
      ::_exit(2);
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: wrong lines; 2: out of memory; 3, 4: no limit set";
#endif
}

TEST(NonRegularEntry, NamesWhatStandsThereWithoutFollowingALink) {
  TempDir tmp;
  stelvo::test::write_file(tmp / "file", "x");
  stelvo::test::make_fifo(tmp / "fifo");
  stelvo::test::make_folder(tmp / "dir");
  fs::create_symlink(tmp / "file", tmp / "to-file");
  stelvo::test::make_dangling_link(tmp / "dangling");
  const std::vector<std::pair<const char*, std::optional<std::string>>> cases = {
      {"absent", std::nullopt},
      {"file", std::nullopt},
      {"fifo", "a FIFO"},
      {"dir", "a directory"},
      {"to-file", "a symbolic link"},
      {"dangling", "a symbolic link"},
  };
  for (const auto& [name, want] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(files::non_regular_entry(tmp / name), want);
  }
}

TEST(ReadText, MissingFileIsAnErrorNamingIt) {
  TempDir tmp;
  try {
    files::read_text(tmp / "absent.txt");
    ADD_FAILURE() << "read a missing file";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("absent.txt"), std::string::npos) << e.what();
  }
}

TEST(SafePathComponent, AcceptsPlainIdsAndRefusesPathTricks) {
  for (const std::string& ok :
       std::vector<std::string>{"alpha", "bot-1", "user.name", "a b", "...", "x..y",
                                "\xc3\xa9t\xc3\xa9", std::string(255, 'x')}) {
    SCOPED_TRACE(ok);
    EXPECT_EQ(files::safe_path_component(ok, "bot_id"), ok);
  }
  const std::string long_id(256, 'x');
  struct Bad {
    std::string id;
    const char* shown;  // as the message quotes it: control characters escaped
    const char* reason;
  } bad[] = {
      {"", "", "empty"},
      {".", ".", "folder link"},
      {"..", "..", "folder link"},
      {"../x", "../x", "separator"},
      {"a/b", "a/b", "separator"},
      {"/etc", "/etc", "separator"},
      {"a\\b", "a\\b", "separator"},
      {"tab\there", "tab\\there", "control character"},
      {std::string("nul\0x", 5), "nul\\x00x", "control character"},
      {"esc\x1b[31m", "esc\\x1b[31m", "control character"},
      {"del\x7f", "del\\x7f", "control character"},
      {long_id, long_id.c_str(), "it is 256 bytes long and a file name holds at most 255"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.reason);
    try {
      files::safe_path_component(b.id, "bot_id");
      ADD_FAILURE() << "accepted '" << b.id << "'";
    } catch (const std::invalid_argument& e) {
      std::string msg = e.what();
      EXPECT_NE(msg.find("bot_id '" + std::string(b.shown) + "'"), std::string::npos) << msg;
      EXPECT_NE(msg.find(b.reason), std::string::npos) << msg;
    }
  }
}

TEST(FileLock, OneHolderAtATimeUntilTheLockIsLetGo) {
  TempDir dir;
  const fs::path path = dir / "book.db.lock";
  auto first = files::FileLock::try_take(path);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(fs::exists(path));
  // A second holder in this process is refused like one in another process.
  EXPECT_FALSE(files::FileLock::try_take(path).has_value());
  // A move hands the lock over without letting it go.
  auto moved = std::move(*first);
  first.reset();
  EXPECT_FALSE(files::FileLock::try_take(path).has_value());
  {
    const auto drop = std::move(moved);
  }
  auto again = files::FileLock::try_take(path);
  EXPECT_TRUE(again.has_value());
  // The lock file stays: removing it would let a second holder lock a new file.
  again.reset();
  EXPECT_TRUE(fs::exists(path));
}

TEST(FileLock, AFileThatCannotBeOpenedIsAnErrorNamingIt) {
  TempDir dir;
  const fs::path path = dir / "missing" / "book.db.lock";
  try {
    files::FileLock::try_take(path);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << e.what();
  }
}

// A folder is known again under its path; one made anew there, or another reached by a link,
// is not.
TEST(FolderIdentity, TellsAFolderFromOneMadeAnewOrLinkedInItsPlace) {
  TempDir tmp;
  const fs::path folder = tmp / "accounts";
  fs::create_directory(folder);
  const auto first = files::folder_identity(folder);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(files::folder_identity(folder), first);
  EXPECT_EQ(files::folder_identity(tmp.path() / "accounts/."), first);
  // The first folder is kept elsewhere (its inode is not free to be given out again within
  // the same tick of the file system's clock, which would make the two the same).
  fs::rename(folder, tmp / "kept");
  fs::create_directory(folder);
  const auto anew = files::folder_identity(folder);
  EXPECT_EQ(files::folder_identity(tmp / "kept"), first) << "a rename keeps the folder";
  ASSERT_TRUE(anew.has_value());
  EXPECT_NE(anew, first);
  fs::create_directory(tmp / "elsewhere");
  fs::remove(folder);
  fs::create_directory_symlink("elsewhere", folder);
  EXPECT_EQ(files::folder_identity(folder), files::folder_identity(tmp / "elsewhere"));
  EXPECT_NE(files::folder_identity(folder), anew);
  std::ofstream(tmp / "file") << "x";
  EXPECT_FALSE(files::folder_identity(tmp / "file").has_value());
  EXPECT_FALSE(files::folder_identity(tmp / "missing").has_value());
}

// Not following a link, a link is what stands at the path, whatever it leads to (nothing
// included), and is refused unopened; a FIFO is refused without waiting; a regular file opens.
TEST(OpenRegular, NotFollowingALinkRefusesEveryLinkAndOpensOnlyARegularFile) {
  const files::OpenOptions unfollowed{.follow_links = false};
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* refused_as;  // nullptr: opened
  } cases[] = {
      {"a regular file", [](const fs::path& p) { stelvo::test::write_file(p, "x"); }, nullptr},
      {"a link to a regular file", stelvo::test::make_link_to_file, "a symbolic link"},
      {"a link to nothing", stelvo::test::make_dangling_link, "a symbolic link"},
      {"a link to a FIFO", stelvo::test::make_link_to_fifo, "a symbolic link"},
      {"a link to /dev/zero", stelvo::test::make_link_to_device, "a symbolic link"},
      {"a FIFO", stelvo::test::make_fifo, "a FIFO"},
      {"a folder", stelvo::test::make_folder, "a directory"},
      {"a socket", stelvo::test::make_socket, "a socket"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path p = tmp / "entry";
    c.make(p);
    const auto type_before = fs::symlink_status(p).type();
    stelvo::test::finishes_without_waiting(
        [&] {
          try {
            auto file = files::open_regular(p, files::Access::read, unfollowed);
            ASSERT_TRUE(file.has_value());
            EXPECT_EQ(c.refused_as, nullptr) << "opened";
            EXPECT_EQ(file->read_all(), "x");
          } catch (const files::NotRegularFile& e) {
            ASSERT_NE(c.refused_as, nullptr) << e.what();
            EXPECT_EQ(e.what_is_there(), c.refused_as);
            EXPECT_EQ(std::string(e.what()),
                      "'" + p.string() + "' is " + c.refused_as + ", not a regular file");
          }
        },
        {p, p.string() + ".target"});
    EXPECT_EQ(fs::symlink_status(p).type(), type_before) << "left as it was";
  }
  TempDir tmp;
  EXPECT_EQ(files::open_regular(tmp / "missing", files::Access::read, unfollowed), std::nullopt);
}

// With a bound, a file holds at most that many bytes: one that holds more is refused at the
// open, naming its size, and one that grows past the bound after the open is refused by
// read_all; up to the bound, the whole text is read. Over sizes on both sides of the bound.
TEST(OpenRegular, ABoundRefusesEveryFileThatHoldsMoreAndReadsEveryOtherWhole) {
  TempDir tmp;
  const fs::path p = tmp / "bounded";
  std::mt19937 gen(50);
  for (int round = 0; round < 200; ++round) {
    // Small bounds, and sizes right at the bound one round in four.
    const std::uintmax_t bound = gen() % 3 == 0 ? gen() % 16 : 1 + gen() % 200'000;
    const std::uintmax_t size =
        round % 4 == 0 ? bound + gen() % 2 - (bound > 0 && gen() % 2 == 0 ? 1 : 0)
                       : gen() % (3 * bound + 2);
    SCOPED_TRACE(testing::Message() << "size " << size << ", bound " << bound);
    std::string text(size, 'a');
    for (std::size_t i = 0; i < text.size(); i += 997) text[i] = static_cast<char>('a' + i % 26);
    stelvo::test::write_file(p, text);
    try {
      auto file = files::open_regular(p, files::Access::read, {.max_bytes = bound});
      ASSERT_TRUE(file.has_value());
      EXPECT_LE(size, bound) << "opened";
      EXPECT_EQ(file->read_all(), text);
    } catch (const files::FileTooLarge& e) {
      EXPECT_GT(size, bound);
      EXPECT_EQ(e.size(), size);
      EXPECT_EQ(e.limit(), bound);
      EXPECT_EQ(std::string(e.what()), "'" + p.string() + "' holds " + std::to_string(size) +
                                           " bytes or more, past the " + std::to_string(bound) +
                                           " bytes it may hold");
    }
  }
  // Grown past the bound after the open: the read stops with the error, whatever it read.
  stelvo::test::write_file(p, std::string(100, 'a'));
  auto file = files::open_regular(p, files::Access::read, {.max_bytes = 150'000});
  ASSERT_TRUE(file.has_value());
  std::ofstream(p, std::ios::app) << std::string(200'000, 'b');
  EXPECT_THROW(file->read_all(), files::FileTooLarge);
}

// A folder that cannot be examined is an error naming it, never taken for no folder: only
// nothing (or a file) at the path is no folder.
TEST(FolderIdentity, AFolderThatCannotBeExaminedIsAnErrorNamingIt) {
  TempDir tmp;
  fs::create_directory_symlink(tmp / "loop-b", tmp / "loop-a");
  fs::create_directory_symlink(tmp / "loop-a", tmp / "loop-b");
  struct Case {
    const char* name;
    fs::path path;
    const char* cause;
  } cases[] = {
      {"a link loop", tmp / "loop-a", "Too many levels of symbolic links"},
      {"a name past the limit", tmp / std::string(300, 'n'), "File name too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      files::folder_identity(c.path);
      ADD_FAILURE() << "examined";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()),
                "Could not examine the folder '" + c.path.string() + "': " + c.cause);
    }
  }
  std::ofstream(tmp / "file") << "x";
  EXPECT_EQ(files::folder_identity(tmp / "file" / "below"), std::nullopt);
  EXPECT_EQ(files::folder_identity(tmp / "gone" / "below"), std::nullopt);
  EXPECT_TRUE(files::folder_identity(tmp.path()).has_value());
}
