// `stelvo-paper` as a real process against a loopback market stream and a loopback backend:
// ticks close bars, the built-in strategy trades on them, one SIGINT (or SIGTERM) ends the
// run cleanly, and the session files are on disk. The token reaches the two peers and nothing else.
#include <fcntl.h>
#include <sys/stat.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "paper_process.hpp"
#include "stelvo/common/json.hpp"
#include "support/http_server.hpp"
#include "support/odd_entries.hpp"
#include "support/temp_dir.hpp"
#include "support/websocket_server.hpp"

namespace stelvo::cli::sim_trading {
namespace {

namespace fs = std::filesystem;
using common::json::Json;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

// After one stop signal: the program ended through the run's clean-up with status 0 and
// without the stop message of a second signal, closed the stream, and wrote the session's
// end (the registry's second line and the session record carry the end time). Returns the
// registry's lines.
std::vector<Json> expect_clean_stop(PaperProcess& paper, test::LoopbackWebSocketServer& market,
                                    const fs::path& bot_dir) {
  const auto status = paper.wait_exit(std::chrono::seconds(60));
  EXPECT_TRUE(status.has_value()) << "ended by the signal\n" << paper.out() << paper.err();
  if (!status) return {};
  EXPECT_EQ(*status, 0) << paper.out() << paper.err();
  EXPECT_THAT(paper.out(), HasSubstr("Gracefully stopping WebSocket engine"));
  EXPECT_THAT(paper.out(), HasSubstr("Trading session stopped"));
  EXPECT_THAT(paper.out(), Not(HasSubstr("Paper trading stopped by user.")));
  EXPECT_THAT(paper.err(), Not(HasSubstr("Paper trading failed")));
  EXPECT_TRUE(market.wait_for_closed(0)) << "the stream was closed on the way out";

  std::vector<Json> registry;
  for (const auto& line : lines_of(bot_dir / "sessions.jsonl")) registry.push_back(Json::parse(line));
  EXPECT_EQ(registry.size(), 2u);
  if (registry.size() != 2u) return registry;
  EXPECT_EQ(registry[0]["session_id"], registry[1]["session_id"]);
  EXPECT_TRUE(registry[0]["end_time"].is_null());
  EXPECT_FALSE(registry[1]["end_time"].is_null());
  const Json info = Json::parse(
      bytes_of(bot_dir / registry[1]["session_id"].get<std::string>() / "session_info.json"));
  EXPECT_FALSE(info["end_time"].is_null());
  return registry;
}

TEST(PaperRun, ClosedBarsTradeTheStrategyAndOneInterruptEndsTheRunWithItsFiles) {
  const std::string token = "tok-E2E-7f3c9a1b55";
  const std::string bot = "paper-sma_momentum";
  test::TempDir dir;

  std::mutex seen_mutex;
  std::set<std::string> unknown_paths;
  test::LoopbackHttpServer backend([&](const test::HttpExchange& request) {
    if (request.method == "GET" && request.path == "/market/status") {
      return test::HttpReply{.body = market_status_body()};
    }
    const std::string bot_path = "/bots/" + bot;
    if (request.method == "POST" &&
        (request.path == bot_path + "/logs" || request.path == bot_path + "/telemetry" ||
         request.path == bot_path + "/portfolio")) {
      return test::HttpReply{.body = R"({"status":"ok"})"};
    }
    const std::lock_guard lock(seen_mutex);
    unknown_paths.insert(request.method + " " + request.path);
    return test::HttpReply{.status = 404, .body = R"({"detail":"Not Found"})"};
  });
  test::LoopbackWebSocketServer market;

  // Only what a user sets: the token, the backend and its market stream, fast cycles.
  auto env = user_env(dir.path(), market);
  env.insert(env.end(), {"STELVO_API_KEY_ID=" + token, "STELVO_BACKEND_URL=" + backend.base_url(),
                         "KORVANE_ALLOW_FAST_CYCLE=1"});
  PaperProcess paper({"--strategy", "sma_momentum", "--symbols", "hbl", "--config",
                      R"({"ma_period": 3})", "--cycle-minutes", "1"},
                     env, dir.path());
  auto says = [&](const std::string& text) { return paper.out().find(text) != std::string::npos; };
  ASSERT_TRUE(paper.wait_for([&] { return says("Waiting for ticks and bar close events"); },
                             std::chrono::seconds(60)))
      << paper.out() << paper.err();

  // The market stream was opened with the token, as the stream expects it.
  ASSERT_TRUE(market.wait_for_connections(1));
  const auto handshake = market.connection(0).handshake;
  EXPECT_EQ(handshake.path, "/ws/market");
  EXPECT_EQ(handshake.query_param("token"), token);

  // One tick a minute: each one closes the bar of the minute before. Down, up (the moving
  // average is crossed upwards: a buy), down (a sell), up again (a second buy, still held).
  const std::vector<double> prices = {100, 99, 98, 97, 96, 98, 100, 102, 100, 97, 94, 96, 99, 102, 104};
  const std::int64_t minute_ms = 60'000;
  const auto first_tick = first_tick_ms(prices.size());
  if (!first_tick) GTEST_SKIP() << "a quarter of an hour of ticks does not fit into the PSX day yet";
  const std::int64_t first_ms = *first_tick;
  for (std::size_t m = 0; m < prices.size(); ++m) {
    market.send_text(tick_message(first_ms + static_cast<std::int64_t>(m) * minute_ms, prices[m]));
  }
  const std::size_t closes = prices.size() - 1;
  // The engine's line for each closed bar (the stream provider logs one of its own).
  const std::string engine_close = "| Source: WebSocket (aggregated from ticks)";
  ASSERT_TRUE(paper.wait_for([&] { return count_of(paper.out(), engine_close) >= closes; },
                             std::chrono::seconds(60)))
      << paper.out() << paper.err();
  // The strategy ran on the closed bars and traded on them.
  EXPECT_GE(count_of(paper.out(), "✅ [strategy_bar_close] BUY "), 2u) << paper.out();
  EXPECT_GE(count_of(paper.out(), "✅ [strategy_bar_close] SELL "), 1u) << paper.out();

  // One interrupt: the facade ends the run through its clean-up, the program exits with 0
  // and without the stop message of a second interrupt.
  paper.interrupt();
  // Session files in the bot's folder under the log directory.
  const fs::path bot_dir = dir.path() / "logs" / bot;
  const auto registry = expect_clean_stop(paper, market, bot_dir);
  ASSERT_EQ(registry.size(), 2u);
  const Json& ended = registry[1];
  EXPECT_EQ(ended["mode"], "paper-live");
  EXPECT_EQ(ended["symbols"], Json::array({"HBL"}));
  EXPECT_EQ(Json::parse(bytes_of(bot_dir / "active_session.json"))["session_id"],
            ended["session_id"]);

  // The strategy's trades are in the bot's trade log, and the paper account saved on the way
  // out holds what the last buy bought.
  const auto trade_log = lines_of(dir.path() / "logs" / "streams" / bot / "trades.jsonl");
  std::vector<std::string> sides;
  for (const auto& line : trade_log) {
    const Json trade = Json::parse(line);
    EXPECT_EQ(trade["symbol"], "HBL");
    sides.push_back(trade["side"].get<std::string>());
  }
  ASSERT_EQ(sides, (std::vector<std::string>{"BUY", "SELL", "BUY"}));
  std::vector<fs::path> accounts;
  for (const auto& entry : fs::directory_iterator(dir.path() / "user_data" / "accounts")) {
    accounts.push_back(entry.path());
  }
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_THAT(accounts[0].filename().string(), ::testing::EndsWith("-" + bot + ".json"));
  const Json account = Json::parse(bytes_of(accounts[0]));
  EXPECT_EQ(account["positions"]["HBL"]["qty"], Json::parse(trade_log.back())["quantity"]);

  // The metrics and trades CSV files: created with their header, no row in the live mode.
  std::vector<fs::path> csv_files;
  for (const auto& entry : fs::directory_iterator(dir.path() / "logs" / "paper_cli")) {
    csv_files.push_back(entry.path());
  }
  std::sort(csv_files.begin(), csv_files.end());
  ASSERT_EQ(csv_files.size(), 2u);
  EXPECT_THAT(csv_files[0].filename().string(), ::testing::EndsWith("-metrics.csv"));
  EXPECT_THAT(csv_files[1].filename().string(), ::testing::EndsWith("-trades.csv"));
  for (const auto& file : csv_files) {
    EXPECT_THAT(file.filename().string(), ::testing::StartsWith(bot + "-"));
    EXPECT_EQ(lines_of(file).size(), 1u) << file << ": only the header";
  }

  // The backend was asked for the market status and sent the trade log, each request with
  // the token in its header; nothing else was asked of it.
  bool status_asked = false;
  bool logs_pushed = false;
  for (const auto& request : backend.requests()) {
    EXPECT_EQ(request.header("X-Korvane-Token"), token) << request.method << " " << request.path;
    EXPECT_EQ(request.target.find(token), std::string::npos) << "never in a URL";
    status_asked = status_asked || request.path == "/market/status";
    logs_pushed = logs_pushed || request.path == "/bots/" + bot + "/logs";
  }
  EXPECT_TRUE(status_asked);
  EXPECT_TRUE(logs_pushed);
  {
    const std::lock_guard lock(seen_mutex);
    EXPECT_TRUE(unknown_paths.empty()) << *unknown_paths.begin();
  }

  // The token is in no output and no file the run left behind.
  EXPECT_EQ(paper.out().find(token), std::string::npos);
  EXPECT_EQ(paper.err().find(token), std::string::npos);
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    if (!entry.is_regular_file()) continue;
    ++files;
    EXPECT_EQ(bytes_of(entry.path()).find(token), std::string::npos) << entry.path();
  }
  EXPECT_GT(files, 6u) << "the run wrote its files under the working directory";
}

// SIGTERM, as a service manager or a container runtime sends it, ends the run as the first
// interrupt does: through its clean-up, with the session's end written and status 0.
TEST(PaperRun, SigtermEndsTheRunCleanlyWithTheSessionClosed) {
  const std::string bot = "paper-sma_momentum";
  test::TempDir dir;
  test::LoopbackWebSocketServer market;
  auto env = user_env(dir.path(), market);
  env.push_back("KORVANE_ALLOW_FAST_CYCLE=1");
  PaperProcess paper({"--strategy", "sma_momentum", "--symbols", "hbl", "--token", "tok-term",
                      "--cycle-minutes", "1"},
                     env, dir.path());
  ASSERT_TRUE(paper.wait_for(
      [&] { return paper.out().find("Waiting for ticks and bar close events") != std::string::npos; },
      std::chrono::seconds(60)))
      << paper.out() << paper.err();

  paper.terminate();
  expect_clean_stop(paper, market, dir.path() / "logs" / bot);
}

// The portfolio database's journal and lock entries must be regular files (or absent): a
// FIFO or a folder there fails the start with status 1, naming it. A run whose every
// database write failed ends with status 1 however it was stopped.
TEST(PaperRun, ADatabaseThatCannotBeWrittenEndsTheRunWithStatus1) {
  const std::string bot = "paper-sma_momentum";
  test::TempDir dir;
  test::LoopbackWebSocketServer market;
  const std::vector<std::string> args{"--strategy", "sma_momentum", "--symbols", "hbl",
                                      "--token", "tok-db", "--cycle-minutes", "15"};
  // As the program names it: relative to its working folder.
  const std::string named_db = "user_data/portfolios/" + bot + ".db";
  const fs::path db = dir.path() / named_db;
  // Runs until it waits for ticks, then one interrupt; returns the status.
  const auto interrupted_run = [&](PaperProcess& paper) -> std::optional<int> {
    EXPECT_TRUE(paper.wait_for(
        [&] { return paper.out().find("Waiting for ticks and bar close events") != std::string::npos; },
        std::chrono::seconds(60)))
        << paper.out() << paper.err();
    paper.interrupt();
    return paper.wait_exit(std::chrono::seconds(60));
  };
  {
    PaperProcess first(args, user_env(dir.path(), market), dir.path());
    ASSERT_EQ(interrupted_run(first), 0) << first.out() << first.err();
  }
  ASSERT_TRUE(fs::exists(db));

  struct Case {
    const char* name;
    const char* suffix;
    std::function<void(const fs::path&)> make;
    const char* what;
  } cases[] = {
      // SQLite opened the journal blocking: the start hung, holding the bot's lock.
      {"a FIFO as the rollback journal", "-journal", test::make_fifo, "a FIFO"},
      {"a FIFO as the write-ahead log", "-wal", test::make_fifo, "a FIFO"},
      {"a FIFO as the shared-memory file", "-shm", test::make_fifo, "a FIFO"},
      {"a folder as the lock", ".lock", test::make_folder, "a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path side = db.string() + c.suffix;
    fs::remove(side);
    c.make(side);
    PaperProcess run(args, user_env(dir.path(), market), dir.path());
    const auto status = run.wait_exit(std::chrono::seconds(60));
    ASSERT_TRUE(status.has_value()) << run.out() << run.err();
    EXPECT_EQ(*status, 1) << run.out() << run.err();
    EXPECT_EQ(run.err().find("Paper trading failed: "), 0u) << run.err();
    EXPECT_THAT(run.err(),
                HasSubstr(named_db + c.suffix + " is " + c.what + ", and only a regular file"));
    fs::remove_all(side);
  }

  // Every write refused (as a full disk or a broken journal refuses them): the run goes on
  // to its stop, then fails. The refusal is a trigger on the account row, which every
  // write of the book stores.
  {
    SQLite::Database sql(db.string(), SQLite::OPEN_READWRITE);
    sql.exec("CREATE TRIGGER refuse BEFORE UPDATE ON account "
             "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
  }
  PaperProcess refused(args, user_env(dir.path(), market), dir.path());
  const auto status = interrupted_run(refused);
  ASSERT_TRUE(status.has_value()) << refused.out() << refused.err();
  EXPECT_EQ(*status, 1) << refused.out() << refused.err();
  EXPECT_EQ(refused.err().find("Paper trading failed: every write to the portfolio database " +
                               named_db + " failed ("),
            0u)
      << refused.err();
  EXPECT_THAT(refused.err(), HasSubstr("the last with: disk I/O error"));
  EXPECT_THAT(refused.out(), HasSubstr("Trading session stopped")) << "the stop ran first";

  // The disk fills up after the first write of the run: it is stored, every later one fails,
  // and the run fails naming how many of how many (before, it ended with status 0).
  {
    SQLite::Database sql(db.string(), SQLite::OPEN_READWRITE);
    sql.exec("DROP TRIGGER refuse; "
             "CREATE TABLE room (writes INTEGER); INSERT INTO room VALUES (1); "
             "CREATE TRIGGER fill_up BEFORE UPDATE ON account WHEN (SELECT writes FROM room) < 1 "
             "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END; "
             "CREATE TRIGGER use_room AFTER UPDATE ON account "
             "BEGIN UPDATE room SET writes = writes - 1; END");
  }
  PaperProcess filled(args, user_env(dir.path(), market), dir.path());
  const auto filled_status = interrupted_run(filled);
  ASSERT_TRUE(filled_status.has_value()) << filled.out() << filled.err();
  EXPECT_EQ(*filled_status, 1) << filled.out() << filled.err();
  std::smatch counts;
  const std::string filled_err = filled.err();
  ASSERT_TRUE(std::regex_search(
      filled_err, counts,
      std::regex("^Paper trading failed: ([0-9]+) of ([0-9]+) writes to the portfolio database " +
                 named_db + " failed \\(the last with: database or disk is full\\), so the "
                 "database lacks what they held of this run\n")))
      << filled_err;
  EXPECT_EQ(std::stoi(counts[2]) - std::stoi(counts[1]), 1) << "the first write was stored";
  EXPECT_THAT(filled.out(), HasSubstr("Trading session stopped")) << "the stop ran first";
}

TEST(PaperRun, ExitStatusesOfRealRuns) {
  const std::string token = "tok-E2E-0c61d2aa90";
  test::TempDir dir;
  test::LoopbackWebSocketServer market;
  market.refuse_upgrades(401);
  // A backend that knows nothing: the market status falls back to the local calendar.
  test::LoopbackHttpServer backend([](const test::HttpExchange&) {
    return test::HttpReply{.status = 404, .body = R"({"detail":"Not Found"})"};
  });
  // Without a backend URL the run is local, and the market stream is its only peer.
  auto env_for = [&](bool backed) {
    auto env = user_env(dir.path(), market);
    if (backed) env.push_back("STELVO_BACKEND_URL=" + backend.base_url());
    return env;
  };
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string err;  // a part of standard error
    bool failure_prefix;
    bool backed = false;
  };
  const std::vector<std::string> base{"--strategy", "sma_momentum", "--symbols", "HBL",
                                      "--token", token};
  auto with = [&](std::vector<std::string> more) {
    auto args = base;
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  const std::vector<Case> cases = {
      {"a number option that is no number", with({"--capital", "lots"}), 2, "--capital", false},
      {"no symbol", {"--strategy", "sma_momentum", "--symbols", ",", "--token", token}, 1,
       "At least one symbol must be provided.", false},
      {"configuration text that is no JSON", with({"--config", "{nope"}), 1,
       "Invalid JSON config string: ", false},
      {"the strategy's own value check",
       {"--strategy", "dual_sma_momentum", "--symbols", "HBL", "--token", token, "--config",
        R"({"fast_period": 30, "slow_period": 10})"},
       1, "fast_period must be < slow_period", false},
      {"a cycle the facade refuses", with({"--cycle-minutes", "5"}), 1,
       "cycle_minutes=5 is shorter than the PSX bar interval (15m)", false},
      {"the market stream refuses a local run", base, 1, "Paper trading failed: ", true},
      {"the market stream refuses a backed run", base, 1, "refused the upgrade", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PaperProcess run(c.args, env_for(c.backed), dir.path());
    const auto status = run.wait_exit(std::chrono::seconds(60));
    ASSERT_TRUE(status.has_value()) << run.out() << run.err();
    EXPECT_EQ(*status, c.status) << run.out() << run.err();
    EXPECT_THAT(run.err(), HasSubstr(c.err));
    EXPECT_EQ(run.err().find("Paper trading failed"), c.failure_prefix ? 0u : std::string::npos)
        << run.err();
    EXPECT_EQ(run.out().find(token), std::string::npos);
    EXPECT_EQ(run.err().find(token), std::string::npos);
  }
  // A local run asks for the stream without a token; a backed one sends its token there.
  const auto handshakes = market.handshakes();
  ASSERT_EQ(handshakes.size(), 2u);
  EXPECT_FALSE(handshakes[0].query_param("token").has_value());
  EXPECT_EQ(handshakes[1].query_param("token"), token);
}

// The start lines name the backend by the one rule for URLs: a password that reads as a port
// before a host with "_" in it, a query with "@" after such a host, and such a host alone. Each
// of these backends is refused before anything is sent, so the run ends with status 1.
TEST(PaperRun, TheStartLinesNameTheBackendWithoutItsSecrets) {
  const std::string token = "tok-E2E-5b8e01c4d2";
  test::TempDir dir;
  test::LoopbackWebSocketServer market;
  market.refuse_upgrades(401);
  struct Case {
    std::string url;
    std::string line;  // a line of standard output
  };
  const std::vector<Case> cases = {
      {"http://u:12/ab@my_host/x", "Backend URL: http://my_host/x\n"},
      {"http://stelvo_backend:9/api?email=me@corp.example/x&token=QRYSEC",
       "Backend URL: http://\n"},
      {"http://stelvo_backend:8000/api", "Backend URL: http://stelvo_backend:8000/api\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto env = user_env(dir.path(), market);
    env.push_back("STELVO_BACKEND_URL=" + c.url);
    PaperProcess run({"--strategy", "sma_momentum", "--symbols", "HBL", "--token", token}, env,
                     dir.path());
    const auto status = run.wait_exit(std::chrono::seconds(60));
    ASSERT_TRUE(status.has_value()) << run.out() << run.err();
    EXPECT_EQ(*status, 1) << run.out() << run.err();
    EXPECT_THAT(run.out(), HasSubstr(c.line));
    EXPECT_EQ(run.err().find("Paper trading failed: "), 0u) << run.err();
    for (const std::string& secret : {std::string("12/ab"), std::string("QRYSEC"),
                                      std::string("corp.example"), token}) {
      EXPECT_EQ(run.out().find(secret), std::string::npos) << secret << "\n" << run.out();
      EXPECT_EQ(run.err().find(secret), std::string::npos) << secret << "\n" << run.err();
    }
  }
}

}  // namespace
}  // namespace stelvo::cli::sim_trading

namespace stelvo::cli::sim_trading {
namespace {

// A command line's words as a POSIX shell splits them ('...' and "..." quote; no escapes).
std::vector<std::string> shell_words(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  char quote = 0;
  for (const char c : line) {
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        word += c;
      }
    } else if (c == '\'' || c == '"') {
      quote = c;
      in_word = true;
    } else if (c == ' ') {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(word);
  return words;
}

// The README's example: its `export` lines and its `stelvo-paper` command line, run as they
// stand there. The placeholder token is filled in and the stream address points at the
// loopback market stream; nothing else is added.
TEST(PaperRun, TheReadmesExampleRunsAsWritten) {
  std::vector<std::string> exports;
  std::string command;
  for (const auto& line : lines_of(STELVO_README)) {
    if (line.rfind("    export ", 0) == 0) {
      exports.push_back(line.substr(11, line.find("  #") == std::string::npos
                                            ? std::string::npos
                                            : line.find("  #") - 11));
    } else if (line.rfind("    stelvo-paper ", 0) == 0) {
      command = line.substr(4);
      break;
    } else if (line.rfind("    ", 0) != 0) {
      exports.clear();  // only the exports of the command's own block
    }
  }
  ASSERT_FALSE(command.empty()) << "README.md shows no stelvo-paper command line";
  const auto words = shell_words(command);
  ASSERT_EQ(words.at(0), "stelvo-paper");

  const std::string token = "tok-README-51d0e7";
  test::TempDir dir;
  test::LoopbackWebSocketServer market;
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + dir.path().string(),
                                  "NO_COLOR=1", "STELVO_PACKAGE_DIR=" + dir.path().string()};
  bool stream_set = false;
  for (const auto& assignment : exports) {
    const std::string name = assignment.substr(0, assignment.find('='));
    std::string value = shell_words(assignment.substr(name.size() + 1)).at(0);
    if (name == "STELVO_PAPER_WS_BASE") {
      value = market.url("");
      stream_set = true;
    } else if (value.front() == '<') {
      value = token;
    }
    env.push_back(name + "=" + value);
  }
  EXPECT_TRUE(stream_set) << "the example names the market stream it needs";

  PaperProcess paper(std::vector<std::string>(words.begin() + 1, words.end()), env, dir.path());
  ASSERT_TRUE(paper.wait_for(
      [&] { return paper.out().find("Waiting for ticks and bar close events") != std::string::npos; },
      std::chrono::seconds(60)))
      << paper.out() << paper.err();
  ASSERT_TRUE(market.wait_for_connections(1));
  EXPECT_EQ(market.connection(0).handshake.path, "/ws/market");
  // A local run: the stream is asked without the token.
  EXPECT_FALSE(market.connection(0).handshake.query_param("token").has_value());

  paper.interrupt();
  const auto status = paper.wait_exit(std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value()) << paper.out() << paper.err();
  EXPECT_EQ(*status, 0) << paper.out() << paper.err();
  EXPECT_THAT(paper.out(), HasSubstr("Trading session stopped"));
  EXPECT_EQ(paper.out().find(token), std::string::npos);
  EXPECT_EQ(paper.err().find(token), std::string::npos);
}

}  // namespace
}  // namespace stelvo::cli::sim_trading
