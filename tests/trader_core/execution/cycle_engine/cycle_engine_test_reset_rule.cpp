// The reset rule for a missing account file: a reset needs the last finished write of this
// file with every booking, a look beside the path that completed and found no copy, and the
// folder known to be the recorded one by device, inode and birth time.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "stelvo/trader_core/execution/cycle_engine/account_reset_rule.hpp"

namespace stelvo::trader_core::execution::cycle_engine {
namespace {

using common::files::FolderIdentity;
using paper_ledger::FolderLook;
using paper_ledger::SetAsideLook;
using platform::portfolio_service::AccountFileRecord;
using Reason = RewriteReason;

constexpr std::int64_t kBookings = 12;
const FolderIdentity kRecorded{.device = 8, .inode = 100, .birth_ns = 1'000};

std::string text_of(const MissingFileVerdict& v) {
  if (!v.rewrite) return "reset";
  switch (*v.rewrite) {
    case Reason::not_last_write:
      return "not last write";
    case Reason::moved_aside:
      return "moved aside";
    case Reason::could_not_look:
      return "could not look";
    case Reason::folder_not_recorded:
      return "folder not recorded";
    case Reason::folder_not_known:
      return "folder not known";
    case Reason::other_folder:
      return "other folder";
  }
  return "?";
}

// Every combination of the record, the look and the folder now. The record and the look
// decide first; where they allow a reset, the folder table below does.
TEST(AccountResetRule, EveryCombinationOfRecordLookAndFolder) {
  struct Record {
    const char* name;
    std::optional<AccountFileRecord> record;
    // The row of the folder table; none: the record alone rules a reset out.
    std::optional<int> folder_row;
  } records[] = {
      {"no record", std::nullopt, std::nullopt},
      {"another file's record",
       AccountFileRecord{"x-default.json", "d1", kBookings, kRecorded}, std::nullopt},
      {"a record of fewer bookings",
       AccountFileRecord{"default-default.json", "d1", kBookings - 1, kRecorded}, std::nullopt},
      {"a record of more bookings",
       AccountFileRecord{"default-default.json", "d1", kBookings + 1, kRecorded}, std::nullopt},
      {"a record of an earlier state (-1)",
       AccountFileRecord{"default-default.json", "d1", -1, kRecorded}, std::nullopt},
      {"the record with its folder in full",
       AccountFileRecord{"default-default.json", "d1", kBookings, kRecorded}, 0},
      {"the record without a folder",
       AccountFileRecord{"default-default.json", "d1", kBookings, std::nullopt}, 1},
      {"the record of a folder without a birth time",
       AccountFileRecord{"default-default.json", "d1", kBookings,
                         FolderIdentity{.device = 8, .inode = 100}},
       2},
  };
  struct Look {
    const char* name;
    SetAsideLook look;
  } looks[] = {
      {"found", {.kind = SetAsideLook::Kind::found, .path = "accounts/x.corrupt-1"}},
      {"none", {}},
      {"could not look", {.kind = SetAsideLook::Kind::could_not_look, .error = "EACCES"}},
  };
  struct Folder {
    const char* name;
    FolderLook now;
    bool known_in_full;  // a reset can follow a rewrite (when the look completes)
  } folders[] = {
      {"the same", {.identity = kRecorded}, true},
      {"the same device and inode, no birth time",
       {.identity = FolderIdentity{.device = 8, .inode = 100}}, false},
      {"the same device and inode, another birth time",
       {.identity = FolderIdentity{.device = 8, .inode = 100, .birth_ns = 2'000}}, true},
      {"another inode", {.identity = FolderIdentity{.device = 8, .inode = 101, .birth_ns = 1'000}},
       true},
      {"another device", {.identity = FolderIdentity{.device = 9, .inode = 100, .birth_ns = 1'000}},
       true},
      {"another inode, no birth time", {.identity = FolderIdentity{.device = 8, .inode = 101}},
       false},
      {"no folder there", {}, false},
      {"statx fails", {.error = "Could not examine the folder 'accounts': Function not implemented"},
       false},
  };
  // Rows: the record's folder (in full, none, without birth time); columns: `folders`.
  const std::vector<std::vector<std::string>> by_folder = {
      {"reset", "folder not known", "other folder", "other folder", "other folder",
       "other folder", "other folder", "folder not known"},
      {"folder not recorded", "folder not recorded", "folder not recorded", "folder not recorded",
       "folder not recorded", "folder not recorded", "folder not recorded",
       "folder not recorded"},
      {"folder not known", "folder not known", "folder not known", "other folder",
       "other folder", "other folder", "other folder", "folder not known"},
  };
  int resets = 0;
  for (const auto& r : records) {
    for (const auto& l : looks) {
      for (std::size_t f = 0; f < std::size(folders); ++f) {
        SCOPED_TRACE(std::string(r.name) + " / look: " + l.name + " / folder: " + folders[f].name);
        const MissingFileVerdict v = judge_missing_file({.file = "default-default.json",
                                                         .bookings = kBookings,
                                                         .last_write = r.record,
                                                         .look = l.look,
                                                         .folder = folders[f].now});
        std::string want;
        if (!r.folder_row) {
          want = "not last write";
        } else if (l.look.kind == SetAsideLook::Kind::found) {
          want = "moved aside";
        } else if (l.look.kind == SetAsideLook::Kind::could_not_look) {
          want = "could not look";
        } else {
          want = by_folder[*r.folder_row][f];
        }
        EXPECT_EQ(text_of(v), want);
        EXPECT_EQ(v.reset_can_follow,
                  folders[f].known_in_full && l.look.kind != SetAsideLook::Kind::could_not_look);
        resets += v.rewrite ? 0 : 1;
      }
    }
  }
  EXPECT_EQ(resets, 1) << "one combination of all: the record, no copy, the same folder";
}

// Over every pair of identities drawn from a small set (so that most fields agree), with
// and without birth times, nothing at the path and a failed statx: a reset comes only when
// the device, the inode and the birth time are all known and all the same.
TEST(AccountResetRule, NeverResetsUnlessTheFolderIsKnownToBeTheSame) {
  std::vector<std::optional<FolderIdentity>> identities;
  for (std::uint64_t device : {1u, 2u}) {
    for (std::uint64_t inode : {7u, 8u}) {
      for (std::optional<std::int64_t> birth :
           {std::optional<std::int64_t>{}, std::optional<std::int64_t>{5},
            std::optional<std::int64_t>{6}}) {
        identities.push_back(FolderIdentity{.device = device, .inode = inode, .birth_ns = birth});
      }
    }
  }
  std::vector<FolderLook> nows;
  for (const auto& id : identities) nows.push_back({.identity = id});
  nows.push_back({});
  nows.push_back({.error = "Could not examine the folder 'a': Operation not permitted"});
  identities.push_back(std::nullopt);
  int resets = 0;
  for (const auto& recorded : identities) {
    for (const auto& now : nows) {
      const MissingFileVerdict v = judge_missing_file(
          {.file = "f.json",
           .bookings = 3,
           .last_write = AccountFileRecord{"f.json", "d", 3, recorded},
           .look = {},
           .folder = now});
      const bool same = recorded && now.identity && recorded->birth_ns &&
                        now.identity->birth_ns && *recorded == *now.identity;
      EXPECT_EQ(!v.rewrite, same) << text_of(v);
      if (v.rewrite && recorded && now.identity && recorded->device == now.identity->device &&
          recorded->inode == now.identity->inode &&
          (!recorded->birth_ns || !now.identity->birth_ns)) {
        EXPECT_EQ(*v.rewrite, Reason::folder_not_known) << "device and inode alone cannot tell";
      }
      resets += v.rewrite ? 0 : 1;
    }
  }
  EXPECT_EQ(resets, 8) << "each identity with a birth time, against itself";
}

}  // namespace
}  // namespace stelvo::trader_core::execution::cycle_engine
