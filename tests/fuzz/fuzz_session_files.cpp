// The session registry and the active-session pointer on any content: sessions, or none.
#include <exception>

#include "fuzz_support.hpp"
#include "stelvo/trader_core/execution/session_keeper.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace sk = stelvo::trader_core::execution::session_keeper;
  const auto text = stelvo::fuzz::as_text(data, size);
  try {
    sk::SessionKeeper keeper("fuzz-bot", stelvo::fuzz::scratch() / "sessions");
    stelvo::fuzz::write_bytes(keeper.sessions_file(), text);
    stelvo::fuzz::write_bytes(keeper.active_pointer(), text);
    (void)keeper.get_all_sessions();
    (void)keeper.get_latest_session();
    (void)keeper.get_active_session();
  } catch (const std::exception&) {
    // A refused file is an answer too; a crash or hang is not.
  }
  return 0;
}
