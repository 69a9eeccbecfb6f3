// The paper account file on any content: an account, or no account with a warning; a save
// over it never fails hard.
#include <exception>

#include "fuzz_support.hpp"
#include "stelvo/trader_core/execution/paper_ledger.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace pl = stelvo::trader_core::execution::paper_ledger;
  const auto dir = stelvo::fuzz::scratch() / "accounts";
  std::filesystem::remove_all(dir);
  pl::PaperLedgerManager ledger({.user_id = "fuzz", .bot_id = "bot", .data_dir = dir});
  stelvo::fuzz::write_bytes(ledger.account_file(), stelvo::fuzz::as_text(data, size));
  try {
    (void)ledger.load_account();
    (void)ledger.get_account_summary();
  } catch (const std::exception&) {
    stelvo::fuzz::fail();  // the store fails soft: a bad file loads as no account
  }
  ledger.save_account(1.0, pl::LedgerPositions::object(), 1.0);
  return 0;
}
