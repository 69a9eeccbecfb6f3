// The universe: where the reference file is found, how it is read, checked and cached,
// and the lookups and resolution over it.
#include "stelvo/universe.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "stelvo/platform/errors.hpp"
#include "stelvo/universe_internal.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace uni = stelvo::universe;
using stelvo::test::LogCapture;
using stelvo::test::ScopedEnv;
using stelvo::test::TempDir;
using stelvo::test::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Every candidate directory is searched for this one name, so the expected paths and the files the
// tests write must use it too.
constexpr const char* kFile = "indices_sectors_constituents.json";

// The odd entries each feed a lookup case. "Cement" is a symbol, a sector and an index at once, to
// show which kind wins. "--" and "__" normalise to the empty string and must match nothing. "PSO"
// stands in a sector but not among the symbols, and the mixed list under "Commercial Banks" shows
// which entries are dropped.
const char* kReference = R"({
  "symbols": {"OGDC": {}, "PPL": {}, "LUCK": {}, "DGKC": {}, "HBL": {}, "MCB": {},
              "Cement": {}, "abc": {}, "KOHC": {}},
  "sectors": {
    "Cement": ["luck", "DGKC", "KOHC"],
    "Oil & Gas Exploration Companies": ["OGDC", "PPL"],
    "Commercial Banks": ["HBL", "MCB", "", null, 0, false, [], {}, " bop "],
    "Oil & Gas Marketing Companies": ["PSO"],
    "Banks": ["MEBL"],
    "--": ["JUNK"],
    "Fertilizer": {"ENGRO": 1, "FFC": 2},
    "Tiny": "AB",
    "Broken": 5,
    "Power": []
  },
  "indices": {
    "KMI-30": ["OGDC", "LUCK", "ENGRO"],
    "KSE-100": ["HBL", "OGDC", "PPL"],
    "Cement": ["ONLY_IF_INDEX"],
    "__": ["JUNK2"]
  }
})";

// Gives each test its own directory tree, and a module path inside it from which the candidate
// paths are derived. A test chooses what is found by writing the derived file, the override file
// or both. The module path and the cache outlive a fixture object, so they are set before each
// test and cleared after it.
class UniverseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.unset("KORVANE_UNIVERSE_JSON_PATH");
    // Three levels are needed so that the derived directories stay inside the temporary tree.
    // Counting up from the module's own directory a/b/c, D2 is a and D3 is the temporary directory
    // itself. The library file need not exist, as only its path is used.
    module_ = dir_.path() / "a" / "b" / "c" / "libstelvo.so";
    uni::set_module_file_for_tests(module_);
    uni::reset_cache_for_tests();
  }
  void TearDown() override {
    uni::set_module_file_for_tests(std::nullopt);
    uni::reset_cache_for_tests();
  }

  // D2/korvane-backend/data/<file>, the first derived candidate.
  fs::path derived() const { return dir_.path() / "a" / "korvane-backend" / "data" / kFile; }
  fs::path override_path() const { return dir_.path() / "override.json"; }
  void use_override(const fs::path& p) { env_.set("KORVANE_UNIVERSE_JSON_PATH", p.string()); }
  // Writes the override file and points the variable at it, but leaves the cache alone. A test
  // that has already loaded another file must reset the cache or force a reload before this one is
  // seen.
  void install(const std::string& text = kReference) {
    write_file(override_path(), text);
    use_override(override_path());
  }
  // Two writes in quick succession can get the same timestamp on a coarse file system. Moving the
  // time five seconds on makes the change certain to show.
  static void touch_later(const fs::path& p) {
    fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(5));
  }

  // Declared first and so destroyed last, after the environment guard.
  TempDir dir_;
  ScopedEnv env_;
  fs::path module_;
};

// None of these files is written, so the list is built without checking for existence, and a
// relative override is passed on as given.
TEST_F(UniverseTest, CandidatesInOrder) {
  use_override("rel/ref.json");
  const fs::path t = dir_.path();
  EXPECT_THAT(uni::_candidate_paths(),
              ElementsAre(fs::path("rel/ref.json"), t / "a/korvane-backend/data" / kFile,
                          t / "korvane-backend/data" / kFile, t / "a/app/data" / kFile,
                          fs::path("/app/data") / kFile));
  env_.set("KORVANE_UNIVERSE_JSON_PATH", "");  // empty: ignored
  EXPECT_EQ(uni::_candidate_paths().size(), 4u);
  // Close to the root, D2 and D3 do not exist; with D2 the root, the last two coincide.
  EXPECT_THAT(uni::candidate_paths_for("/x/lib.so"), ElementsAre(fs::path("/app/data") / kFile));
  EXPECT_THAT(uni::candidate_paths_for("/x/y/lib.so"),
              ElementsAre(fs::path("/korvane-backend/data") / kFile,
                          fs::path("/app/data") / kFile, fs::path("/app/data") / kFile));
}

TEST_F(UniverseTest, OverrideWinsAndAMissingOverrideIsSkippedSilently) {
  write_file(derived(), R"({"symbols": {"DERIVED": 1}})");
  install(R"({"symbols": {"OVERRIDE": 1}})");
  LogCapture log(uni::kLoggerName);
  EXPECT_THAT(uni::list_symbols(), ElementsAre("OVERRIDE"));
  EXPECT_THAT(log.lines(), ElementsAre("info universe: loaded " + override_path().string() +
                                       " (1 symbols, 0 sectors, 0 indices)"));
  // Without this the cached override file, still unchanged, would go on answering and the new path
  // would not be tried.
  uni::reset_cache_for_tests();
  log.clear();
  use_override(dir_.path() / "missing.json");
  EXPECT_THAT(uni::list_symbols(), ElementsAre("DERIVED"));
  // Matching exactly one line is what proves the silence: a message about the missing override
  // would be a second element.
  EXPECT_THAT(log.lines(), ElementsAre(StartsWith("info universe: loaded " + derived().string())));
}

TEST_F(UniverseTest, RejectedCandidateLogsOnceAndTheNextIsTried) {
  struct Case {
    const char* name;
    std::string content;  // empty: make a directory
    const char* reason;
  };
  const Case cases[] = {
      {"directory", "", "directory"},
      {"not JSON", "{\"symbols\": ", "Invalid JSON"},
      {"array document", "[1, 2]", "array, not an object"},
      {"null member", R"({"sectors": null})", "'sectors' is null"},
      {"array member", R"({"sectors": ["Cement"]})", "'sectors' is array"},
      {"text member", R"({"indices": "KMI-30"})", "'indices' is string"},
      {"byte-order mark", "\xEF\xBB\xBF{}", "byte-order mark"},
      {"bad UTF-8", "{\"symbols\": {\"\xff\": 1}}", "UTF-8"},
  };
  write_file(derived(), R"({"symbols": {"GOOD": 1}})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // From the second case on, the good file is cached from the round before. It would be served
    // at once, with no log lines and without the bad candidate being opened.
    uni::reset_cache_for_tests();
    fs::path bad = dir_.path() / (std::string("bad-") + c.name);
    if (c.content.empty()) {
      fs::create_directories(bad);
    } else {
      write_file(bad, c.content);
    }
    use_override(bad);
    LogCapture log(uni::kLoggerName);
    EXPECT_THAT(uni::list_symbols(), ElementsAre("GOOD"));
    auto lines = log.lines();
    // Must stop the test on a mismatch, because the lines below index both elements.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], StartsWith("debug universe: failed reading " + bad.string() + ": "));
    EXPECT_THAT(lines[0], HasSubstr(c.reason));
    EXPECT_THAT(lines[1], StartsWith("info universe: loaded " + derived().string()));
  }
}

// The last candidate, /app/data, lies outside the temporary tree, so this test also needs that
// file to be absent from the machine.
TEST_F(UniverseTest, NoFileGivesTheEmptyUniverseAndWarnsEveryTime) {
  LogCapture log(uni::kLoggerName);
  EXPECT_THAT(uni::list_sectors(), IsEmpty());
  EXPECT_THAT(uni::get_index_symbols("KMI-30"), IsEmpty());
  EXPECT_FALSE(uni::is_known_symbol("OGDC"));
  EXPECT_EQ(uni::classify("OGDC"), std::nullopt);
  // Without reference data names still pass through, trimmed and upper-cased. " ogdc" gives OGDC,
  // "Cement" gives CEMENT, "OGDC " is then a duplicate and the empty entry is skipped.
  EXPECT_THAT(uni::resolve_universe({" ogdc", "Cement", "OGDC ", ""}), ElementsAre("OGDC", "CEMENT"));
  const std::string warning =
      "warning universe: reference JSON not found in any candidate path; returning empty universe";
  auto lines = log.lines();
  // A lower bound, since one query may try to load more than once. The five calls above each warn
  // at least once because an empty result is not cached.
  EXPECT_GE(lines.size(), 5u);
  for (const auto& l : lines) EXPECT_EQ(l, warning);
  EXPECT_EQ(uni::cached_path_for_tests(), std::nullopt);
}

TEST_F(UniverseTest, CacheFollowsTheModificationTime) {
  install(R"({"symbols": {"ONE": 1}})");
  LogCapture log(uni::kLoggerName);
  auto first = uni::_load_reference();
  auto again = uni::_load_reference();
  EXPECT_EQ(first.get(), again.get());
  EXPECT_EQ(log.lines().size(), 1u);  // the second call read and logged nothing

  write_file(override_path(), R"({"symbols": {"TWO": 1}})");
  touch_later(override_path());
  EXPECT_THAT(uni::list_symbols(), ElementsAre("TWO"));
  EXPECT_EQ(log.lines().size(), 2u);

  // Both results are held while their addresses are compared, so the reloaded data cannot merely
  // reuse the memory of the old.
  auto before = uni::_load_reference();
  auto forced = uni::_load_reference(true);
  EXPECT_NE(forced.get(), before.get());
  EXPECT_EQ(log.lines().size(), 3u);  // forced: read again although unchanged

  // Once its file is gone the cached copy is no longer served. The search starts again and finds
  // no other candidate.
  fs::remove(override_path());
  log.clear();
  EXPECT_THAT(uni::list_symbols(), IsEmpty());
  EXPECT_THAT(log.lines(), ElementsAre(HasSubstr("returning empty universe")));
}

// The cache is checked only against the file it came from. A candidate of higher priority that
// appears later stays unseen until a reload is forced or the cached file changes.
TEST_F(UniverseTest, ANewerCandidateIsNotNoticedWhileTheCachedFileIsUnchanged) {
  write_file(derived(), R"({"symbols": {"DERIVED": 1}})");
  EXPECT_THAT(uni::list_symbols(), ElementsAre("DERIVED"));
  install(R"({"symbols": {"OVERRIDE": 1}})");
  EXPECT_THAT(uni::list_symbols(), ElementsAre("DERIVED"));
  // The result is dropped on purpose: the forced read also replaces the cache, which the plain
  // call below then uses.
  uni::_load_reference(true);
  EXPECT_THAT(uni::list_symbols(), ElementsAre("OVERRIDE"));
}

// Digits sort before capitals and capitals before small letters, so "Zinc" precedes "cement". A
// member left out of the file counts as empty, whereas one that is present but null gets the whole
// file rejected.
TEST_F(UniverseTest, ListingsSortByCodePointAndMissingMembersAreEmpty) {
  install(R"({"symbols": {"b": 1, "B": 1, "A": 1, "1X": 1, "a": 1},
             "sectors": {"cement": [], "Zinc": [], "Autos": []}})");
  EXPECT_THAT(uni::list_symbols(), ElementsAre("1X", "A", "B", "a", "b"));
  EXPECT_THAT(uni::list_sectors(), ElementsAre("Autos", "Zinc", "cement"));
  EXPECT_THAT(uni::list_indices(), IsEmpty());
}

TEST_F(UniverseTest, DuplicateNamesKeepFirstPlaceAndLastValue) {
  // The later list replaces the earlier one and is not joined to it, so "A" is gone.
  install(R"({"sectors": {"Cement": ["A"], "Steel": ["S"], "Cement": ["B"]}})");
  EXPECT_THAT(uni::list_sectors(), ElementsAre("Cement", "Steel"));
  EXPECT_THAT(uni::get_sector_symbols("cement"), ElementsAre("B"));
}

// Spaces, dashes and underscores are removed everywhere, but a tab only at the ends. Upper-casing
// can lengthen the text, as "ß" becomes "SS".
TEST(UniverseNormalize, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"KMI-30", "KMI30"},       {"kmi 30", "KMI30"},   {"KMI_30", "KMI30"},
      {"  kmi-30 \t", "KMI30"},  {"", ""},              {" -_ - ", ""},
      {"a\tb", "A\tB"},          {"Oil & Gas", "OIL&GAS"}, {"straße", "STRASSE"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(uni::_normalize(in), want) << in;
}

// An exact match on normalised names is sought over all sectors first, then containment in either
// direction, in file order. "Bank" becomes BANK, which lies in both COMMERCIALBANKS and BANKS, so
// the earlier sector answers. "Banks" equals BANKS and goes there although COMMERCIALBANKS comes
// first. Names that normalise to empty must be left out, since an empty string is contained in
// every other.
TEST_F(UniverseTest, SectorLookup) {
  install();
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"cement", {"LUCK", "DGKC", "KOHC"}},
      {"  CEMENT ", {"LUCK", "DGKC", "KOHC"}},
      // Contained in two names: the first in file order.
      {"Oil & Gas", {"OGDC", "PPL"}},
      // An exact match beats an earlier partial one.
      {"Banks", {"MEBL"}},
      {"Bank", {"HBL", "MCB", " BOP "}},  // empty entries left out, blanks kept
      // The query contains a whole sector name.
      {"Cement and more", {"LUCK", "DGKC", "KOHC"}},
      {"Fertilizer", {"ENGRO", "FFC"}},  // an object gives its member names
      {"tiny", {"A", "B"}},              // a text gives its characters
      {"Power", {}},
      {"Textiles", {}},
      // A name made only of dashes matches nothing, also for an empty query.
      {"", {}},
      {"--", {}},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(uni::get_sector_symbols(name), want) << name;
  // Caught by hand to check the message, which gives the sector as spelled in the file, not as
  // queried.
  try {
    uni::get_sector_symbols("broken");
    FAIL() << "a number was taken for a list";
  } catch (const stelvo::platform::errors::TypeError& e) {
    EXPECT_THAT(e.what(), HasSubstr("'Broken'"));
  }
}

TEST_F(UniverseTest, IndexLookupIsExactOnly) {
  install();
  EXPECT_THAT(uni::get_index_symbols("kmi 30"), ElementsAre("OGDC", "LUCK", "ENGRO"));
  // KMI is part of KMI30 and would have matched under the sector rule.
  EXPECT_THAT(uni::get_index_symbols("KMI"), IsEmpty());
  EXPECT_THAT(uni::get_index_symbols(""), IsEmpty());  // "__" normalises to empty
}

// Both sides are normalised, so "ABC" finds the key "abc". Only the symbols member counts, which
// is why "PSO" is unknown. Classification needs a full match: "Oil" is part of two sector names
// and still has no kind.
TEST_F(UniverseTest, KnownSymbolsAndClassification) {
  install();
  EXPECT_TRUE(uni::is_known_symbol(" o-g_d c "));
  EXPECT_TRUE(uni::is_known_symbol("ABC"));
  EXPECT_FALSE(uni::is_known_symbol("PSO"));
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"ogdc", "symbol"}, {"Cement", "symbol"},  // a ticker before a sector of that name
      {"commercial banks", "sector"}, {"KSE_100", "index"}, {"Oil", std::nullopt},
      {"", std::nullopt}, {"   ", std::nullopt}, {"nothing", std::nullopt},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(uni::classify(name), want) << name;
}

TEST_F(UniverseTest, ResolveUniverse) {
  install(R"({
    "symbols": {"OGDC": 1, "PPL": 1, "HBL": 1},
    "sectors": {"Oil": ["ppl", "OGDC", "MARI"], "Empty": [], "Both": ["FROM_SECTOR"]},
    "indices": {"KSE-100": ["HBL", "OGDC", "SYS"], "Both": ["FROM_INDEX"]}
  })");
  struct Case {
    const char* name;
    std::vector<std::string> in;
    std::vector<std::string> want;
  };
  // In the second case OGDC is kept, "oil" adds PPL and MARI but not OGDC again, and "kse 100"
  // adds HBL and SYS. MARI and SYS are not listed symbols, so members are not filtered. Duplicates
  // are judged on the resulting text, not the normalised form: "KMI-30" and "KMI30" both stay,
  // while "xyz" and "XYZ" become one. Sector names must match in full here, unlike in the sector
  // lookup.
  const Case cases[] = {
      {"nothing", {}, {}},
      {"ticker, sector, index",
       {"OGDC", "oil", "kse 100"},
       {"OGDC", "PPL", "MARI", "HBL", "SYS"}},
      {"blank entries skipped", {"", "   ", " hbl "}, {"HBL"}},
      {"unknown names pass through once", {"xyz", "XYZ", "KMI-30", "KMI30"},
       {"XYZ", "KMI-30", "KMI30"}},
      {"dashes only", {"--"}, {"--"}},
      {"sector before index", {"both"}, {"FROM_SECTOR"}},
      {"empty sector adds nothing", {"Empty", "PPL"}, {"PPL"}},
      {"partial sector name passes through", {"Oi"}, {"OI"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(uni::resolve_universe(c.in), c.want);
  }
  EXPECT_THAT(uni::resolve_universe(), IsEmpty());
}

}  // namespace
