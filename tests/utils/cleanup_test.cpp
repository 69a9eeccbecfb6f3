/*
 * Checks the deletion of files by wildcard pattern, and the default cleanup with its fixed
 * patterns, on real files in temporary folders. A test lays out a small tree, runs the call, then
 * compares the returned paths with what is left on disk. Default patterns are relative to the
 * working folder, so those tests run inside a guard that switches the folder and restores it. A
 * second guard makes deletion fail, and both guards end before the results are checked.
 */
#include "stelvo/utils/cleanup.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using stelvo::test::TempDir;
using stelvo::test::write_file;
using stelvo::utils::cleanup::remove_globs;
using stelvo::utils::cleanup::run_default_cleanup;

namespace {

using Paths = std::set<std::string>;

// A set drops order and repeats, so tests that care about either check the vector as well.
Paths as_set(const std::vector<std::string>& v) { return Paths(v.begin(), v.end()); }

// Runs the body with the process in `dir`, restoring the previous working folder.
class InFolder {
 public:
  // previous_ is set in the initialiser list, before the body switches folders. The working folder
  // belongs to the whole process, so nothing else may rely on it while the object lives.
  explicit InFolder(const fs::path& dir) : previous_(fs::current_path()) { fs::current_path(dir); }
  ~InFolder() { fs::current_path(previous_); }

 private:
  fs::path previous_;
};

// Callers pass paths whose folders do not exist yet and rely on write_file to create them.
void touch(const fs::path& p) { write_file(p, "x"); }

// Makes the files of a folder undeletable for the lifetime of the object: a
// read-only folder for ordinary users, the immutable flag for root (who ignores
// folder permissions). locked() is false where neither works.
class LockedFolder {
 public:
  explicit LockedFolder(const fs::path& dir) : dir_(dir) {
    if (::geteuid() != 0) {
      // Deleting a file needs write permission on its folder, not on the file itself; mode 0555
      // takes that away.
      locked_ = ::chmod(dir_.c_str(), 0555) == 0;
    } else {
      locked_ = set_immutable(true);
    }
  }
  // Has to run before the surrounding TempDir is destroyed, or the locked files could not be
  // removed with it.
  ~LockedFolder() {
    if (!locked_) return;
    if (::geteuid() != 0)
      ::chmod(dir_.c_str(), 0755);
    else
      set_immutable(false);
  }
  bool locked() const { return locked_; }

 private:
  // Reads the current flags, changes the one bit and writes them back, so the folder's other flags
  // survive. Returns false if the folder cannot be opened or either request fails, as on a file
  // system without such flags.
  bool set_immutable(bool on) {
    int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
  }
  fs::path dir_;
  bool locked_ = false;
};

// An absent entry gives v.size(), which would pass as "later" in an order check, so callers
// compare the contents first.
size_t position(const std::vector<std::string>& v, const std::string& s) {
  return size_t(std::find(v.begin(), v.end(), s) - v.begin());
}

}  // namespace

TEST(RemoveGlobs, WildcardsWithinOneName) {
  // "?" stands for exactly one character, so "x?.log" leaves x10.log alone. In "x[]a].log" the "]"
  // right after the "[" is a member of the class, which then holds "]" and "a"; of the files
  // present it matches xa.log.
  struct Case {
    const char* pattern;
    Paths removed;
  } cases[] = {
      {"x?.log", {"x1.log", "x2.log", "xa.log", "x[.log"}},
      {"x[0-9].log", {"x1.log", "x2.log"}},
      {"x[!0-9].log", {"xa.log", "x[.log"}},
      {"x[]a].log", {"xa.log"}},
      {"x[9-0].log", {}},  // a reversed range is empty
      {"x*.log", {"x1.log", "x2.log", "xa.log", "x10.log", "x[.log"}},
      {"x[.log", {"x[.log"}},  // "[" without "]" is an ordinary character
      {"*1*", {"x1.log", "x10.log"}},
      {"*.tmp", {"a.tmp"}},  // names starting with "." need a pattern starting with "."
      {".*.tmp", {".hidden.tmp"}},
      {"x1.log", {"x1.log"}},
      {"nothing-*", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    // A new folder for each pattern, since the case before has deleted some of the files.
    TempDir tmp;
    for (const char* f : {"x1.log", "x2.log", "xa.log", "x10.log", "x[.log", "a.tmp",
                          ".hidden.tmp", "keep.txt"})
      touch(tmp / f);
    Paths want;
    for (const auto& r : c.removed) want.insert((tmp.path() / r).string());
    auto got = remove_globs({(tmp.path() / c.pattern).string()});
    EXPECT_EQ(as_set(got), want);
    for (const auto& r : c.removed) EXPECT_FALSE(fs::exists(tmp / r)) << r;
    EXPECT_TRUE(fs::exists(tmp / "keep.txt"));
  }
}

TEST(RemoveGlobs, DoubleStarWalksTheTreeButNeverFollowsFolderLinks) {
  TempDir tmp;
  const fs::path root = tmp / "tree";
  const fs::path outside = tmp / "outside";
  touch(root / "a.tmp");
  touch(root / "sub" / "b.tmp");
  touch(root / "sub" / "deep" / "c.tmp");
  touch(root / "sub" / "keep.txt");
  // "**" does not enter folders whose names start with a dot, so this file has to survive.
  touch(root / ".git" / "hidden-dir.tmp");
  touch(root / "folder.tmp" / "inside.txt");
  touch(outside / "victim.tmp");
  touch(outside / "inner" / "victim2.tmp");
  touch(outside / "target.txt");
  fs::create_directory_symlink(outside, root / "linked");
  fs::create_directory_symlink(outside, root / "sub" / "linked-deeper");
  fs::create_symlink(outside / "target.txt", root / "file-link.tmp");
  fs::create_symlink(root / "missing", root / "dangling.tmp");

  const std::string r = root.string();
  // The second pattern would reach victim2.tmp through the link "linked" if a wildcard accepted
  // linked folders. It must add nothing to the result.
  auto got = remove_globs({r + "/**/*.tmp", r + "/*/inner/*.tmp"});
  EXPECT_EQ(as_set(got), (Paths{r + "/a.tmp", r + "/file-link.tmp", r + "/sub/b.tmp",
                                r + "/sub/deep/c.tmp"}));
  // Parents before children: the zero-level matches come first.
  EXPECT_LT(position(got, r + "/a.tmp"), position(got, r + "/sub/b.tmp"));
  EXPECT_LT(position(got, r + "/sub/b.tmp"), position(got, r + "/sub/deep/c.tmp"));

  EXPECT_TRUE(fs::exists(outside / "victim.tmp"));
  EXPECT_TRUE(fs::exists(outside / "inner" / "victim2.tmp"));
  EXPECT_TRUE(fs::exists(outside / "target.txt")) << "only the link itself is deleted";
  EXPECT_TRUE(fs::is_symlink(root / "linked"));
  EXPECT_TRUE(fs::exists(root / ".git" / "hidden-dir.tmp"));
  EXPECT_TRUE(fs::is_directory(root / "folder.tmp")) << "a matching folder stays";
  EXPECT_TRUE(fs::exists(root / "folder.tmp" / "inside.txt"));
  EXPECT_TRUE(fs::is_symlink(root / "dangling.tmp")) << "not a regular file";
  EXPECT_TRUE(fs::exists(root / "sub" / "keep.txt"));
}

TEST(RemoveGlobs, ALinkNamedInTheFixedPartIsFollowedAsWritten) {
  TempDir tmp;
  touch(tmp / "real" / "a.tmp");
  fs::create_directory_symlink(tmp / "real", tmp / "alias");
  auto got = remove_globs({(tmp / "alias" / "*.tmp").string()});
  // The returned path keeps the spelling of the pattern, through alias, while the file disappears
  // from the real folder.
  EXPECT_EQ(got, std::vector<std::string>{(tmp / "alias" / "a.tmp").string()});
  EXPECT_FALSE(fs::exists(tmp / "real" / "a.tmp"));
}

TEST(RemoveGlobs, EachFileIsListedOnceAndEmptyInputsDoNothing) {
  TempDir tmp;
  touch(tmp / "a.tmp");
  const std::string t = tmp.path().string();
  EXPECT_TRUE(remove_globs({}).empty());
  EXPECT_TRUE(remove_globs({"", t + "/", t + "/none-*.tmp"}).empty());
  EXPECT_TRUE(fs::exists(tmp / "a.tmp")) << "a pattern ending in / names folders only";
  // Three patterns match the same file, the last because "**" also stands for no folder at all.
  // The first match deletes and lists it, and the others add nothing.
  auto got = remove_globs({t + "/*.tmp", t + "/a.*", t + "/**/a.tmp"});
  EXPECT_EQ(got, std::vector<std::string>{t + "/a.tmp"});
}

TEST(RemoveGlobs, AFileThatCannotBeDeletedIsSkipped) {
  TempDir tmp;
  touch(tmp / "locked" / "a.tmp");
  touch(tmp / "open" / "b.tmp");
  std::vector<std::string> got;
  {
    LockedFolder lock(tmp / "locked");
    if (!lock.locked()) GTEST_SKIP() << "this file system cannot make a folder undeletable";
    // The pattern reaches both folders. The failure in "locked" must neither stop the run nor put
    // its file in the result, which lists just what was really deleted.
    got = remove_globs({(tmp / "*" / "*.tmp").string()});
  }
  EXPECT_EQ(got, std::vector<std::string>{(tmp / "open" / "b.tmp").string()});
  EXPECT_TRUE(fs::exists(tmp / "locked" / "a.tmp"));
}

TEST(RunDefaultCleanup, RemovesGeneratedFilesBelowTheWorkingFolderOnly) {
  TempDir tmp;
  // Compiled files sit directly in a __pycache__ folder and one level deeper, and both go. top.csv
  // stays because CSV files are cleaned below logs and data, not at the top.
  for (const char* f : {"a.tmp", "sub/x.cache", "__pycache__/m.pyc", "pkg/__pycache__/n.pyc",
                        "pkg/__pycache__/inner/o.pyc", "top.csv", "pkg/keep.json", "notes.txt"})
    touch(tmp / f);
  std::vector<std::string> got;
  {
    InFolder in(tmp.path());
    got = run_default_cleanup();
  }
  // Relative patterns give relative paths, each deleted file listed once.
  std::vector<std::string> sorted = got;
  // Sorting makes the comparison independent of the order of patterns and folders, and unlike a
  // set it still exposes a file listed twice.
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"__pycache__/m.pyc", "a.tmp",
                                              "pkg/__pycache__/inner/o.pyc",
                                              "pkg/__pycache__/n.pyc", "sub/x.cache"}));
  EXPECT_TRUE(fs::is_directory(tmp / "pkg" / "__pycache__" / "inner")) << "folders stay";
  for (const char* kept : {"top.csv", "pkg/keep.json", "notes.txt"})
    EXPECT_TRUE(fs::exists(tmp / kept)) << kept;
}

TEST(RunDefaultCleanup, CleansLogsAndTopLevelDataExports) {
  TempDir tmp;
  // Below logs, CSV files go at any depth, here down to logs/x/y. In data only the top level is
  // cleaned, so data/sub/e.csv stays.
  for (const char* f : {"logs/a.csv", "logs/x/y/b.csv", "logs/keep.log", "data/c.csv",
                        "data/d.json", "data/sub/e.csv", "data/f.txt"})
    touch(tmp / f);
  std::vector<std::string> got;
  {
    InFolder in(tmp.path());
    got = run_default_cleanup();
  }
  // The six patterns run in order: logs first, data exports last.
  EXPECT_EQ(as_set(got), (Paths{"logs/a.csv", "logs/x/y/b.csv", "data/c.csv", "data/d.json"}));
  // The set above would hide repeats; four entries for four files rule them out.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_LT(position(got, "logs/x/y/b.csv"), position(got, "data/c.csv"));
  // Within data, the CSV export is deleted before the JSON one.
  EXPECT_LT(position(got, "data/c.csv"), position(got, "data/d.json"));
  for (const char* kept : {"logs/keep.log", "data/sub/e.csv", "data/f.txt"})
    EXPECT_TRUE(fs::exists(tmp / kept)) << kept;
}
