// The one opener of every store's database: what it refuses to open because of what stands
// at the database's path or beside it, without ever waiting on a FIFO, and what it opens.
#include "stelvo/common/sqlite.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/no_wait.hpp"
#include "support/odd_entries.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace sqlite = stelvo::common::sqlite;
using stelvo::test::finishes_without_waiting;
using stelvo::test::TempDir;
using testing::HasSubstr;

namespace {

std::string refusal(const fs::path& entry, const std::string& kind) {
  return entry.string() + " is " + kind +
         ", and only a regular file (or nothing) may stand there; move it away and start again";
}

// Opens `db`, stores a row and reads it back; the error's message when it throws.
std::optional<std::string> open_and_use(const fs::path& db) {
  try {
    SQLite::Database conn = sqlite::open(db, 1000);
    conn.exec("CREATE TABLE IF NOT EXISTS t (v INTEGER); INSERT INTO t VALUES (7)");
    SQLite::Statement q(conn, "SELECT COUNT(*) FROM t");
    q.executeStep();
    if (q.getColumn(0).getInt() < 1) return "the row was not stored";
    return std::nullopt;
  } catch (const sqlite::EntryNotRegular& e) {
    return std::string(e.what());
  } catch (const std::exception& e) {
    return std::string("another failure: ") + e.what();
  }
}

// The FIFOs under `dir`, links' targets included.
std::vector<fs::path> fifos_under(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_fifo()) out.push_back(entry.path());
  }
  return out;
}

}  // namespace

// Whatever stands at the database's path or at its journal, write-ahead log or shared-memory
// index and is no regular file refuses the open before SQLite touches anything: named, left
// as it was, and never waited on (a FIFO at "-journal" used to hold the open for ever).
// At the database's path a link is followed and named by what it leads to; beside it a link
// counts as a link.
TEST(SqliteOpen, AnEntryThatIsNoRegularFileRefusesTheOpenNamingItWithoutWaiting) {
  for (const char* place : {"", "-journal", "-wal", "-shm"}) {
    for (const auto& odd : stelvo::test::entries_that_are_no_regular_file()) {
      const std::string side(place);
      SCOPED_TRACE((side.empty() ? std::string("the database") : side) + ": " + odd.kind);
      TempDir tmp;
      const fs::path db = tmp / "store.db";
      if (!side.empty()) {
        // A database in use: the side entry appears beside a file with rows.
        ASSERT_EQ(open_and_use(db), std::nullopt);
      }
      const fs::path entry = db.string() + side;
      odd.make(entry);
      const auto before = fs::symlink_status(entry).type();
      const std::string kind = side.empty() || !fs::is_symlink(entry) ? odd.kind : "a symbolic link";
      const auto message = finishes_without_waiting([&] { return open_and_use(db); },
                                                    fifos_under(tmp.path()));
      EXPECT_EQ(message, refusal(entry, kind));
      EXPECT_EQ(fs::symlink_status(entry).type(), before) << "left as it was";
      if (side.empty()) continue;
      // Once the entry is gone, the database opens with its rows.
      fs::remove(entry);
      EXPECT_EQ(open_and_use(db), std::nullopt);
    }
  }
}

// Regular files are used wherever they stand: the database named directly or through a
// chain of links (a relative link read from its own folder), a link that leads nowhere (SQLite
// makes the file it names), and journal files that are already there. The journal files of
// a linked database are looked for where SQLite keeps them: beside the file the links lead to.
TEST(SqliteOpen, RegularFilesAndLinksToThemAreOpenedAndTheirJournalsLookedForBesideTheTarget) {
  TempDir tmp;
  fs::create_directories(tmp / "real");
  fs::create_directories(tmp / "links");
  const fs::path target = tmp / "real" / "book.db";
  ASSERT_EQ(open_and_use(target), std::nullopt);
  fs::create_symlink("../real/book.db", tmp / "links" / "first.db");
  fs::create_symlink("first.db", tmp / "links" / "second.db");
  EXPECT_EQ(open_and_use(tmp / "links" / "second.db"), std::nullopt);

  // A FIFO beside the link is not where SQLite looks; one beside the target refuses.
  stelvo::test::make_fifo(tmp / "links" / "second.db-journal");
  EXPECT_EQ(open_and_use(tmp / "links" / "second.db"), std::nullopt);
  const fs::path journal = tmp / "real" / "book.db-journal";
  stelvo::test::make_fifo(journal);
  const auto message = finishes_without_waiting(
      [&] { return open_and_use(tmp / "links" / "second.db"); }, fifos_under(tmp.path()));
  EXPECT_EQ(message, refusal(tmp / "links" / "../real/book.db-journal", "a FIFO"));
  fs::remove(journal);

  // Nothing at the link's end yet: SQLite makes the file there.
  fs::create_symlink("../real/later.db", tmp / "links" / "later.db");
  EXPECT_EQ(open_and_use(tmp / "links" / "later.db"), std::nullopt);
  EXPECT_TRUE(fs::is_regular_file(tmp / "real" / "later.db"));

  // Empty regular journal files are SQLite's to use.
  const fs::path plain = tmp / "plain.db";
  for (const char* side : {"-journal", "-wal", "-shm"}) {
    stelvo::test::write_file(plain.string() + side, "");
  }
  EXPECT_EQ(open_and_use(plain), std::nullopt);
}

// A store names itself and the operation in front of the refusal, as for any failure to
// open its file.
TEST(SqliteOpen, AStoreNamesItselfInFrontOfTheRefusal) {
  TempDir tmp;
  const fs::path db = tmp / "store.db";
  stelvo::test::make_fifo(db.string() + "-wal");
  try {
    finishes_without_waiting(
        [&] {
          return sqlite::with_connection(db, 1000, "Test store", "read its rows",
                                         [](SQLite::Database&) { return 0; });
        },
        {db.string() + "-wal"});
    ADD_FAILURE() << "opened";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Test store " + db.string() + " failed to read its rows: " +
                                         refusal(db.string() + "-wal", "a FIFO"));
  }
  EXPECT_FALSE(fs::exists(db)) << "nothing was made";
}
