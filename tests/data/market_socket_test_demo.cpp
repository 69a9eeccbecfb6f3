// The demonstration program, run as a process against the loopback server.
#include <array>
#include <cstdio>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/websocket_server.hpp"

namespace stelvo::test {
namespace {

using ::testing::HasSubstr;

// Returns what the command printed and puts its wait status in status. If the pipe can't be
// opened, status keeps the caller's value, so the tests start it at -1 and a run that never began
// fails their check for 0.
std::string run(const std::string& command, int& status) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 4096> buffer{};
  while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) out += buffer.data();
  status = pclose(pipe);
  return out;
}

TEST(MarketSocketDemo, PrintsTicksConnectionChangesAndTheCachedPrices) {
  LoopbackWebSocketServer server;
  // UBL carries no change_percent, and the output below expects it as +0.00%.
  server.set_greeting({R"({"type": "market_ticks", "ticks": {"OGDC": {"price": 101.5, "change_percent": 1.234, "bid": 101.45, "ask": 101.55}}})",
                       R"({"type": "market_ticks", "ticks": {"HBL": {"price": 100, "change_percent": -0.75, "bid": 99.9, "ask": 100.1},
                                                             "UBL": {"price": 7, "bid": 6.9, "ask": 7.1}}})"});
  int status = -1;
  // The variable is set through env for the child alone, and 2>&1 is needed because the pipe
  // carries standard output only.
  const std::string out =
      run("env STELVO_PAPER_WS_BASE=" + server.url("") + " " +
              STELVO_MARKET_SOCKET_DEMO + " --wait-seconds 1 2>&1",
          status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_THAT(out, HasSubstr("🔌 Connected\n"));
  EXPECT_THAT(out, HasSubstr("📊 OGDC: Rs. 101.50 (+1.23%) [Bid: 101.45, Ask: 101.55]\n"));
  EXPECT_THAT(out, HasSubstr("📊 HBL: Rs. 100.00 (-0.75%) [Bid: 99.90, Ask: 100.10]\n"));
  EXPECT_THAT(out, HasSubstr("📊 UBL: Rs. 7.00 (+0.00%) [Bid: 6.90, Ask: 7.10]\n"));
  // The cached list is in symbol order, HBL before OGDC, although OGDC's tick was sent first.
  EXPECT_THAT(out, HasSubstr("\n\n📈 Cached Prices:\n  HBL: Rs. 100.00\n  OGDC: Rs. 101.50\n  UBL: Rs. 7.00\n"));
  // Cutting the output at the heading makes this a check of order: the disconnect has to be
  // printed after the cached prices.
  EXPECT_THAT(out.substr(out.find("Cached Prices")), HasSubstr("🔌 Disconnected\n"));
  ASSERT_TRUE(server.wait_for_connections(1));
  EXPECT_EQ(server.connection(0).handshake.path, "/ws/market");
  EXPECT_EQ(server.connection(0).handshake.query, "") << "the demonstration sends no credential";
}

TEST(MarketSocketDemo, AFailedStartStillListsAndStops) {
  LoopbackWebSocketServer server;
  server.refuse_upgrades(403);
  int status = -1;
  const std::string out = run("env STELVO_PAPER_WS_BASE=" + server.url("") + " " +
                                  STELVO_MARKET_SOCKET_DEMO + " --wait-seconds 0.1 2>&1",
                              status);
  // A refused connection is no failure of the program: it still exits with 0 and prints the
  // heading.
  EXPECT_EQ(status, 0) << out;
  EXPECT_THAT(out, HasSubstr("\n📈 Cached Prices:\n"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("Disconnected")));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("Connected\n")));
}

}  // namespace
}  // namespace stelvo::test
