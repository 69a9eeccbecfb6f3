/*
 * Turns the facts gathered about a missing account file into a verdict. judge_missing_file weighs
 * the last write's record, then the look beside the path, and only when both pass lets
 * folder_differs compare the folders. The first test that fails supplies the reason; if none
 * fails, no reason is set and the book is reset.
 */
#include "stelvo/trader_core/execution/cycle_engine/account_reset_rule.hpp"

namespace stelvo::trader_core::execution::cycle_engine {

namespace {

// Why the folder now may not be taken for the recorded one; none: it is the same.
std::optional<RewriteReason> folder_differs(
    const std::optional<common::files::FolderIdentity>& recorded,
    const paper_ledger::FolderLook& now) {
  if (!recorded) return RewriteReason::folder_not_recorded;
  if (!now.error.empty()) return RewriteReason::folder_not_known;
  if (!now.identity) return RewriteReason::other_folder;
  if (now.identity->device != recorded->device || now.identity->inode != recorded->inode) {
    return RewriteReason::other_folder;
  }
  // Device and inode are equal by now, so a missing birth time leaves the answer open instead of
  // proving another folder.
  if (!now.identity->birth_ns || !recorded->birth_ns) return RewriteReason::folder_not_known;
  if (*now.identity->birth_ns != *recorded->birth_ns) return RewriteReason::other_folder;
  return std::nullopt;
}

}  // namespace

MissingFileVerdict judge_missing_file(const MissingAccountFile& facts) {
  using Look = paper_ledger::SetAsideLook::Kind;
  MissingFileVerdict verdict;
  // Worked out apart from the reason, so a verdict can ask for a rewrite and still be true here.
  verdict.reset_can_follow = facts.folder.error.empty() && facts.folder.identity &&
                             facts.folder.identity->birth_ns &&
                             facts.look.kind != Look::could_not_look;
  const auto& record = facts.last_write;
  if (!record || record->file != facts.file || record->bookings != facts.bookings) {
    verdict.rewrite = RewriteReason::not_last_write;
  } else if (facts.look.kind == Look::found) {
    verdict.rewrite = RewriteReason::moved_aside;
  } else if (facts.look.kind == Look::could_not_look) {
    verdict.rewrite = RewriteReason::could_not_look;
  } else {
    verdict.rewrite = folder_differs(record->folder, facts.folder);
  }
  return verdict;
}

}  // namespace stelvo::trader_core::execution::cycle_engine
