// The rule that decides what a missing account file means at start-up, when the portfolio
// database holds the bot's book: the user removed it to start the book over (a reset), or
// the engine cannot tell that it was removed (the file is written from the database).
//
// A removal resets the book only when the engine can tell it was one: the last finished
// write names this file and holds every booking, no set-aside file beside the path holds
// that write's text (it was not moved aside), and the folder at the path is the one that
// write was made in by device, inode and birth time (not one made anew, nor a link to
// another). Device and inode alone cannot tell: a file system may give a removed folder's
// inode to the next folder made, and the engine makes the accounts folder itself at
// start-up. So where the file system gives no birth time (NFS, ext4 with 128-byte inodes),
// or statx fails (ENOSYS, EPERM under a seccomp profile), no removal resets the book; the
// way to start over there is to remove the account file and the portfolio database (with
// its -wal and -shm) while the bot is stopped. A pure function: no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "stelvo/platform/portfolio_service.hpp"
#include "stelvo/trader_core/execution/paper_ledger.hpp"

namespace stelvo::trader_core::execution::cycle_engine {

// What start-up knows when nothing stands at the account file's path.
struct MissingAccountFile {
  std::string file{};          // the account file's name (no folder)
  std::int64_t bookings = 0;   // the bookings the database has counted
  // The last finished write of the account file (or the file last found or adopted as the
  // book); none when there is none or it was forgotten.
  std::optional<platform::portfolio_service::AccountFileRecord> last_write{};
  // The look beside the path for a set-aside copy of that write's text.
  paper_ledger::SetAsideLook look{};
  // The folder at the path now.
  paper_ledger::FolderLook folder{};
};

// Why a missing account file is written from the database rather than the book reset.
enum class RewriteReason {
  not_last_write,       // the last finished write is not of this file with every booking
  moved_aside,          // a set-aside file beside the path holds that write's text
  could_not_look,       // the look beside the path did not complete
  folder_not_recorded,  // the record of that write holds no folder (made before folders
                        // were kept, or statx failed then)
  folder_not_known,     // the same device and inode, but no birth time on one side, or the
                        // folder cannot be examined now: whether it is the same is unknown
  other_folder,         // another folder: device, inode or birth time differ, or none stands
                        // at the path
};

struct MissingFileVerdict {
  // None: the book is reset. Else why the file is written from the database instead.
  std::optional<RewriteReason> rewrite{};
  // Whether removing the file once it is written can reset the book on this machine: the
  // folder's identity is known in full now (device, inode and birth time), which the write
  // records, and the look beside the path completed. When false, the way to start over is
  // to remove the database as well.
  bool reset_can_follow = false;

  bool operator==(const MissingFileVerdict&) const = default;
};

// Decides what the missing account file `facts` describe means. The record is weighed
// first, then the look, then the folder; of the folder's reasons, a folder known to differ
// (device or inode, or nothing there) is `other_folder` whatever the birth times say.
MissingFileVerdict judge_missing_file(const MissingAccountFile& facts);

}  // namespace stelvo::trader_core::execution::cycle_engine
