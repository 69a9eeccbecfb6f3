// A process killed at any write step of any fill path neither loses nor invents money. A
// child process (this test program started again, told its part by STELVO_CRASH_CHILD) runs
// a script of bookings on a fresh folder: a public order, a batch
// signal fill, a replayed backend execution, a cash overwrite from the backend's account
// stream and a second order, and ends with _exit at one write step (before and after each
// portfolio commit, each trade-log line and each account-file write). The parent starts the
// engine again on the folder and checks the books; then the same for the next step.
// Start-up itself is killed the same way, at every write step of bringing the account file
// and the trade log in line with the database (adopting a changed file, rewriting a stale,
// unreadable, removed or renamed one, setting aside what is no file or is refused,
// completing the trade log), and so is a running save that finds a refused file. A kill at
// any point around a save, followed by a hand edit of the file, leaves the edit adopted.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "market_data_fixture.hpp"
#include "stelvo/common/crash_points.hpp"
#include "stelvo/common/files.hpp"
#include "stelvo/platform/backend_client.hpp"
#include "support/folder_birth.hpp"
#include "support/http_server.hpp"
#include "support/program_run.hpp"

namespace stelvo::test::engine::market {
namespace {

namespace bc = platform::backend_client;
namespace ps = platform::portfolio_service;
namespace fs = std::filesystem;
namespace crash_points = common::crash_points;

constexpr double kCent = 0.005;
constexpr double kStartCash = 1'000'000.0;
constexpr double kOverwrittenCash = 500'000.0;

// The child's side: every point reached is written to the steps file (before the exit, so
// the parent knows where the child stopped); the `stop_at`-th point ends the process.
int g_steps_fd = -1;
int g_stop_at = 0;
int g_reached = 0;
// The child's own fixture folder, removed before the child ends at its point: the parent
// never learns its name, and the folder under test lies elsewhere.
fs::path g_child_fixture_dir;

void note_step(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  (void)!::write(g_steps_fd, line.data(), line.size());
}

void stop_at_point(std::string_view point) {
  note_step(point);
  if (++g_reached != g_stop_at) return;
  std::error_code ignored;
  fs::remove_all(g_child_fixture_dir, ignored);
  ::_exit(0);
}

// One backend execution, answered on every request (the replay asks again after a restart).
class OneExecutionBackend {
 public:
  OneExecutionBackend()
      : server_([](const HttpExchange& request) {
          if (request.path != "/orders/executions") return HttpReply{.status = 404};
          const Json page = Json::array({Json{{"id", "x-1"},
                                              {"symbol", "OGDC"},
                                              {"side", "BUY"},
                                              {"quantity", 10},
                                              {"price", 50.0},
                                              {"executed_at", "2025-01-06T05:30:00Z"}}});
          return HttpReply{.body = page.dump()};
        }) {}
  std::string url() const { return server_.base_url(); }

 private:
  LoopbackHttpServer server_;
};

// What the steps file says the child did: the points reached in each step of the script.
struct Steps {
  std::map<std::string, std::vector<std::string>> by_op;  // "op 1" … "op 5", "start"
  std::size_t points = 0;
  bool finished = false;

  static Steps read(const fs::path& file) {
    Steps s;
    std::ifstream in(file);
    std::string line;
    std::string op = "start";
    while (std::getline(in, line)) {
      if (line.starts_with("op ")) {
        op = line;
      } else if (line == "done") {
        s.finished = true;
      } else {
        s.by_op[op].push_back(line);
        ++s.points;
      }
    }
    return s;
  }
  bool committed(const std::string& op) const {
    const auto it = by_op.find(op);
    if (it == by_op.end()) return false;
    for (const auto& p : it->second) {
      if (p == "portfolio: after commit") return true;
    }
    return false;
  }
};

class CrashPointTest : public MarketDataTest {
 protected:
  MarketEngine& engine_in(const fs::path& root, const std::string& user = "default") {
    fake = std::make_shared<FakeDataService>();
    sink = std::make_shared<IntradaySink>();
    auto config = std::make_shared<ce::EngineConfig>();
    config->user_id = user;
    config->log_dir = root / "logs";
    config->slippage_bps = 5.0;
    config->commission_pct_notional = 0.0015;
    config->initial_cash = kStartCash;
    ce::TradingEngineOptions opts{.data_service = fake,
                                  .config = config,
                                  .telemetry = sink,
                                  .clock = clock,
                                  .sleeper = sleeper,
                                  .user_data_dir = root / "user_data"};
    opts.market_stream = market_stream;
    engine.reset();
    engine = std::make_unique<MarketEngine>(std::vector<std::string>{"HBL"},
                                            std::make_shared<HoldStrategy>(), std::move(opts));
    engine->_local_tz = pkt_zone();
    engine->_today_date = clock->now_in(pkt_zone()).date();
    engine->config->backend_url = backend.url();
    engine->_backend_client = std::make_shared<const bc::Korvane>(
        bc::KorvaneOptions{.bot_id = "default", .api_token = "tok", .backend_url = backend.url()});
    return *engine;
  }

  // The script of bookings, one of each fill path.
  void script(const fs::path& root) {
    auto& e = engine_in(root);
    note_step("op 1");
    e.execute_order("HBL", "BUY", 100, {.price = 100.0});
    note_step("op 2");
    ce::SignalSnapshot signal{.symbol = "HBL",
                              .side = "SELL",
                              .strategy_signal = "SELL",
                              .bias = "SELL",
                              .generated_at = clock->now_in(pkt_zone()),
                              .signal_price = 101.0,
                              .vwap = 101.0,
                              .target_qty = 40};
    Json batch = Json::object();
    std::map<std::string, std::int64_t> positions{{"HBL", 100}};
    std::map<std::string, double> cash{{"value", e.portfolio->cash()}};
    e._execute_signal(signal, batch, clock->now_in(pkt_zone()), positions, cash);
    note_step("op 3");
    run(e._sync_positions_with_backend());
    note_step("op 4");
    e._apply_cash_update(kOverwrittenCash);
    note_step("op 5");
    e.execute_order("HBL", "SELL", 60, {.price = 102.0});
    note_step("done");
  }

  // The child's part, when this process is one: runs it and ends the process. A child is this
  // test program started again on the test that started it, with the variable below set
  // ("<stop_at>:<part>:<folder>", the part "script" or "start <user id>"), so it begins with
  // no thread of the parent's behind it.
  static constexpr const char* kChildVariable = "STELVO_CRASH_CHILD";
  void SetUp() override {
    MarketDataTest::SetUp();
    const char* role = std::getenv(kChildVariable);
    if (role == nullptr) return;
    const std::string text(role);
    const auto first = text.find(':');
    const auto second = text.find(':', first + 1);
    const int stop_at = std::stoi(text.substr(0, first));
    const std::string part = text.substr(first + 1, second - first - 1);
    const fs::path root = text.substr(second + 1);
    g_steps_fd = ::open((root / "steps.log").c_str(),
                        O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    g_stop_at = stop_at;
    g_reached = 0;
    g_child_fixture_dir = dir.path();
    crash_points::hook.store(&stop_at_point);
    int code = 0;
    try {
      run_part(part, root);
    } catch (const std::exception& e) {
      note_step(std::string("error ") + e.what());
      code = 3;
    }
    std::error_code ignored;
    fs::remove_all(dir.path(), ignored);  // the child's own fixture folder
    ::_exit(code);
  }

  // A child's part: "script", "edit" (an order saved, then a second one) or "start <user
  // id>"; a test class adds parts of its own.
  virtual void run_part(const std::string& part, const fs::path& root) {
    if (part == "script") {
      script(root);
    } else if (part == "edit") {
      auto& e = engine_in(root);
      e.execute_order("HBL", "BUY", 100, {.price = 100.0});
      note_step("op 2");
      e.execute_order("HBL", "BUY", 10, {.price = 100.0});
      note_step("done");
    } else if (part.starts_with("start ")) {
      engine_in(root, part.substr(std::string_view("start ").size()));
      note_step("done");
    } else {
      throw std::invalid_argument("unknown child part " + part);
    }
  }

  // Runs `part` (see run_part) in a child that stops at the `stop_at`-th
  // point (never when 0).
  Steps run_child(const fs::path& root, int stop_at, const std::string& part = "script") {
    fs::create_directories(root);
    const fs::path steps_file = root / "steps.log";
    const auto* test = testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter =
        std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    RunningProgram child(
        this_program(), {filter}, {},
        child_environment({std::string(kChildVariable) + "=" + std::to_string(stop_at) + ":" +
                           part + ":" + root.string()}));
    const int status = child.finish();
    EXPECT_EQ(status, 0) << "child output:\n" << child.out() << child.err();
    return Steps::read(steps_file);
  }

  // The restart's checks, on the engine started again on `root`.
  void check_restart(const fs::path& root, const Steps& steps) {
    auto& e = engine_in(root);
    const auto trades = e.portfolio->get_booked_trades();

    // Every committed fill is booked, no other.
    std::size_t committed_fills = 0;
    for (const char* op : {"op 1", "op 2", "op 3", "op 5"}) {
      if (steps.committed(op)) ++committed_fills;
    }
    EXPECT_EQ(trades.size(), committed_fills);

    // Cash: the start (or the overwrite) plus what each booked trade moved, to the cent.
    const bool overwritten = steps.committed("op 4");
    double cash = overwritten ? kOverwrittenCash : kStartCash;
    std::map<std::string, std::int64_t> net;
    std::size_t index = 0;
    const std::size_t before_overwrite = overwritten ? 3 : 0;
    for (const auto& t : trades) {
      net[t.symbol] += t.side == "BUY" ? t.quantity : -t.quantity;
      if (index++ < before_overwrite) continue;
      cash += t.side == "BUY" ? -(t.cost + t.fees) : t.cost - t.fees;
    }
    const auto book = e.portfolio->get_summary();
    EXPECT_NEAR(book.cash, cash, kCent);

    // Positions are the trades' net quantities.
    std::map<std::string, std::int64_t> held;
    for (const auto& p : book.positions) held[p.symbol] = p.qty;
    std::erase_if(net, [](const auto& kv) { return kv.second == 0; });
    EXPECT_EQ(held, net);

    // The account file is the database's account.
    const auto file = e.account_manager->load_account();
    if (trades.empty() && !overwritten) {
      if (file) {
        EXPECT_NEAR(file->cash, kStartCash, kCent);
      }
    } else {
      ASSERT_TRUE(file.has_value());
      EXPECT_EQ(file->cash, book.cash);
      std::map<std::string, std::int64_t> saved;
      for (const auto& [symbol, entry] : file->positions.items()) {
        saved[symbol] = entry["qty"].get<std::int64_t>();
      }
      EXPECT_EQ(saved, held);
    }
    EXPECT_EQ(e.portfolio->unsaved_bookings(), 0);

    // trades.jsonl holds each booked trade once, in booking order.
    std::vector<Json> lines;
    const fs::path log = root / "logs/streams/default/trades.jsonl";
    if (fs::exists(log)) {
      std::ifstream in(log);
      std::string line;
      while (std::getline(in, line)) lines.push_back(common::json::loads(line));
    }
    ASSERT_EQ(lines.size(), trades.size());
    for (std::size_t i = 0; i < trades.size(); ++i) {
      EXPECT_EQ(lines[i]["symbol"], trades[i].symbol) << i;
      EXPECT_EQ(lines[i]["side"], trades[i].side) << i;
      EXPECT_EQ(lines[i]["quantity"], trades[i].quantity) << i;
      EXPECT_EQ(lines[i]["price"].get<double>(), trades[i].price) << i;
    }

    // The backend execution is booked exactly once, whether or not it was before the crash.
    run(e._sync_positions_with_backend());
    std::size_t replayed = 0;
    for (const auto& t : e.portfolio->get_booked_trades()) replayed += t.symbol == "OGDC";
    EXPECT_EQ(replayed, 1u);
    EXPECT_EQ(e.portfolio->get_position("OGDC")->qty, 10);
    engine.reset();
  }

  OneExecutionBackend backend;
};

// Each booked trade's line appears exactly once, and no other line.
void expect_each_trade_line_once(const fs::path& log, const std::vector<ps::Trade>& trades) {
  std::vector<Json> lines;
  if (fs::exists(log)) {
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) lines.push_back(common::json::loads(line));
  }
  EXPECT_EQ(lines.size(), trades.size());
  for (std::size_t i = 0; i < trades.size(); ++i) {
    const auto& t = trades[i];
    std::size_t found = 0;
    for (const auto& l : lines) {
      const auto ts = common::datetime::DateTime::try_parse(l["timestamp"].get<std::string>());
      found += ts && ts->instant() == t.ts.instant() && l["symbol"] == t.symbol &&
               l["side"] == t.side && l["quantity"] == t.quantity &&
               l["price"].get<double>() == t.price;
    }
    EXPECT_EQ(found, 1u) << "trade " << i << " " << t.side << " " << t.quantity << " "
                         << t.symbol;
  }
}

// One start-up case: a folder made ready by an earlier run, the user id of the start, and the
// book every start after it must show.
struct StartupCase {
  const char* name;
  std::string user = "default";
  std::function<void(const fs::path&, MarketEngine&)> prepare;
  // Empty: the database's book as the earlier run left it.
  std::optional<std::pair<double, std::map<std::string, std::int64_t>>> book{};
  // Run after the start, in the same process (a save during the run).
  std::function<void(const fs::path&, MarketEngine&)> then{};
};

class StartupCrashTest : public CrashPointTest {
 protected:
  // The earlier run: two orders (their trade lines and account saves written), then what the
  // case does to the folder. Returns the database's book.
  std::pair<double, std::map<std::string, std::int64_t>> prepare(const fs::path& root,
                                                                 const StartupCase& c) {
    auto& e = engine_in(root);
    e.execute_order("HBL", "BUY", 100, {.price = 100.0});
    e.execute_order("HBL", "SELL", 30, {.price = 101.0});
    c.prepare(root, e);
    std::pair<double, std::map<std::string, std::int64_t>> book;
    const auto summary = e.portfolio->get_summary();
    book.first = summary.cash;
    for (const auto& p : summary.positions) book.second[p.symbol] = p.qty;
    engine.reset();
    return book;
  }

  // A copy of the folder is a folder of its own: the database's record of the folder the
  // account file was last written in is brought to the copy, which stands for the same one.
  static void same_folder(const fs::path& root) {
    const auto folder = common::files::folder_identity(root / "user_data/accounts");
    ASSERT_TRUE(folder.has_value());
    SQLite::Database db((root / "user_data/portfolios/default.db").string(),
                        SQLite::OPEN_READWRITE);
    SQLite::Statement q(db,
                        "UPDATE account SET account_folder_device = ?, account_folder_inode = ?, "
                        "account_folder_birth = ? WHERE account_folder_inode IS NOT NULL");
    q.bind(1, static_cast<std::int64_t>(folder->device));
    q.bind(2, static_cast<std::int64_t>(folder->inode));
    if (folder->birth_ns) {
      q.bind(3, *folder->birth_ns);
    } else {
      q.bind(3);
    }
    q.exec();
  }

  void check_start(const fs::path& root, const StartupCase& c,
                   const std::pair<double, std::map<std::string, std::int64_t>>& want) {
    auto& e = engine_in(root, c.user);
    const auto book = e.portfolio->get_summary();
    EXPECT_NEAR(book.cash, want.first, kCent);
    std::map<std::string, std::int64_t> held;
    for (const auto& p : book.positions) held[p.symbol] = p.qty;
    EXPECT_EQ(held, want.second);

    const auto file = e.account_manager->load_account();
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->cash, book.cash);
    std::map<std::string, std::int64_t> saved;
    for (const auto& [symbol, entry] : file->positions.items()) {
      saved[symbol] = entry["qty"].get<std::int64_t>();
    }
    EXPECT_EQ(saved, held);
    EXPECT_EQ(e.portfolio->unsaved_bookings(), 0);

    expect_each_trade_line_once(root / "logs/streams/default/trades.jsonl",
                                e.portfolio->get_booked_trades());
    engine.reset();
  }

  // The start-up cases, the same in the test and in each child it starts.
  std::vector<StartupCase> cases() {
    static const std::string account = "user_data/accounts/default-default.json";
    return {
        {.name = "a file changed outside the engine is adopted whole",
         .prepare =
             [&](const fs::path& root, MarketEngine&) {
               write_file(root / account,
                          R"({"user_id": "default", "bot_id": "default", "cash": 123456.0,
                   "positions": {"HBL": {"qty": 50, "avg_cost": 99.0}}, "equity": 128406.0,
                   "last_update": "2025-01-06T10:00:00+05:00", "account_id": null,
                   "initial_capital": null})");
             },
         .book = std::pair<double, std::map<std::string, std::int64_t>>{123456.0, {{"HBL", 50}}}},
        {.name = "bookings the file and the log lack are written from the database",
         .prepare =
             [&](const fs::path&, MarketEngine& e) {
               // Booked, then the process stopped before the line and the save.
               e.portfolio->record_trade({.ts = clock->now_in(pkt_zone()),
                                          .symbol = "OGDC",
                                          .side = "BUY",
                                          .quantity = 10,
                                          .price = 50.0});
               e.portfolio->apply_cash_adjustment(-250.0);
             }},
        {.name = "an unreadable file is set aside and rewritten",
         .prepare = [&](const fs::path& root, MarketEngine&) { write_file(root / account, "{"); }},
        {.name = "another bot's file is set aside and rewritten",
         .prepare =
             [&](const fs::path& root, MarketEngine&) {
               write_file(root / account,
                          R"({"user_id": "default", "bot_id": "other", "cash": 5.0,
                   "positions": {}, "equity": 5.0, "last_update": "2025-01-06T10:00:00+05:00"})");
             }},
        {.name = "a removed file resets the whole book",
         .prepare = [&](const fs::path& root, MarketEngine&) { fs::remove(root / account); },
         .book = std::pair<double, std::map<std::string, std::int64_t>>{kStartCash, {}}},
        {.name = "a file moved aside by another bot is written from the database, no reset",
         .prepare =
             [&](const fs::path& root, MarketEngine&) {
               fs::rename(root / account,
                          (root / account).string() + ".other-bot-20250106T100000");
             }},
        {.name = "a directory in place of the file is set aside and the book kept",
         .prepare =
             [&](const fs::path& root, MarketEngine&) {
               fs::remove(root / account);
               fs::create_directory(root / account);
             }},
        {.name = "a dangling link in place of the file is set aside and the book kept",
         .prepare =
             [&](const fs::path& root, MarketEngine&) {
               fs::remove(root / account);
               fs::create_symlink((root / account).string() + ".gone", root / account);
             }},
        {.name = "a file changed outside to negative cash is refused and kept aside",
         .prepare =
             [&](const fs::path& root, MarketEngine&) {
               write_file(root / account,
                          R"({"user_id": "default", "bot_id": "default", "cash": -5.0,
                   "positions": {}, "equity": -5.0, "last_update": "2025-01-06T10:00:00+05:00"})");
             }},
        {.name = "a file refused during a run is kept aside by the save, the book kept",
         .prepare = [](const fs::path&, MarketEngine&) {},
         .then =
             [&](const fs::path& root, MarketEngine& e) {
               write_file(root / account, "{");
               e.save_paper_account(e.portfolio->get_summary());
             }},
        {.name = "a new user id's file is written from the database",
         .user = "alice",
         .prepare = [](const fs::path&, MarketEngine&) {}},
        {.name = "a trade line missing in the middle is appended once",
         .prepare =
             [&](const fs::path& root, MarketEngine& e) {
               e.execute_order("HBL", "BUY", 10, {.price = 102.0});
               const fs::path log = root / "logs/streams/default/trades.jsonl";
               std::ifstream in(log);
               std::string line, kept;
               for (int n = 0; std::getline(in, line); ++n) {
                 if (n != 1) kept += line + "\n";
               }
               in.close();
               write_file(log, kept);
             }},
    };
  }

  // A start on a prepared folder, then the case's own work: "case <index>".
  void run_part(const std::string& part, const fs::path& root) override {
    if (!part.starts_with("case ")) return CrashPointTest::run_part(part, root);
    const auto all = cases();
    const auto& c = all.at(std::stoul(part.substr(std::string_view("case ").size())));
    auto& e = engine_in(root, c.user);
    if (c.then) c.then(root, e);
    note_step("done");
  }
};

TEST_F(StartupCrashTest, AKillAtAnyWriteStepOfStartUpLosesAndInventsNothing) {
  STELVO_SKIP_WITHOUT_FOLDER_BIRTH_TIMES(dir.path());
  const auto all = cases();
  for (std::size_t index = 0; index < all.size(); ++index) {
    const auto& c = all[index];
    SCOPED_TRACE(c.name);
    const fs::path ready = dir.path() / c.name / "ready";
    const auto database_book = prepare(ready, c);
    const auto want = c.book ? *c.book : database_book;
    const auto start_in = [&](const fs::path& root, int stop_at) {
      fs::copy(ready, root, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
      same_folder(root);
      return run_child(root, stop_at, "case " + std::to_string(index));
    };
    const Steps full = start_in(dir.path() / c.name / "full", 0);
    ASSERT_TRUE(full.finished);
    ASSERT_GE(full.points, 2u) << "start-up wrote nothing";
    {
      SCOPED_TRACE("no crash");
      check_start(dir.path() / c.name / "full", c, want);
    }
    for (int k = 1; k <= static_cast<int>(full.points); ++k) {
      const fs::path root = dir.path() / c.name / ("stop-" + std::to_string(k));
      const Steps steps = start_in(root, k);
      ASSERT_FALSE(steps.finished) << "point " << k;
      SCOPED_TRACE(testing::Message() << "stopped at point " << k << " of " << full.points << " ("
                                      << steps.by_op.at("start").back() << ")");
      check_start(root, c, want);
    }
  }
}

TEST_F(CrashPointTest, AKillAtAnyWriteStepOfAnyFillPathLosesAndInventsNothing) {
  // A run to the end counts the points and checks the books of a clean run.
  const Steps full = run_child(dir.path() / "full", 0);
  ASSERT_TRUE(full.finished);
  for (const char* op : {"op 1", "op 2", "op 3", "op 4", "op 5"}) {
    ASSERT_TRUE(full.committed(op)) << op << " booked nothing";
  }
  ASSERT_GE(full.points, 20u);
  {
    SCOPED_TRACE("no crash");
    check_restart(dir.path() / "full", full);
  }
  for (int k = 1; k <= static_cast<int>(full.points); ++k) {
    const fs::path root = dir.path() / ("stop-" + std::to_string(k));
    const Steps steps = run_child(root, k);
    ASSERT_FALSE(steps.finished) << "point " << k;
    SCOPED_TRACE(testing::Message() << "stopped at point " << k << " of " << full.points);
    check_restart(root, steps);
  }
}

TEST_F(CrashPointTest, AnEditAfterAKillAtAnyPointAroundASaveIsAdopted) {
  // An order saved, then a second order killed at each of its points; the user then edits
  // the file. The edit is the book (the second booking, if it was made, is dropped).
  const fs::path full_root = dir.path() / "edit-full";
  const Steps full = run_child(full_root, 0, "edit");
  ASSERT_TRUE(full.finished);
  const std::size_t around = full.by_op.at("op 2").size();
  ASSERT_GE(around, 4u);
  for (std::size_t k = full.points - around + 1; k <= full.points; ++k) {
    const fs::path root = dir.path() / ("edit-" + std::to_string(k));
    const Steps steps = run_child(root, static_cast<int>(k), "edit");
    ASSERT_FALSE(steps.finished);
    SCOPED_TRACE(testing::Message() << "stopped at point " << k << " ("
                                    << steps.by_op.at("op 2").back() << ")");
    write_file(root / "user_data/accounts/default-default.json",
               R"({"user_id": "default", "bot_id": "default", "cash": 123456.0,
                 "positions": {"HBL": {"qty": 50, "avg_cost": 99.0}}, "equity": 128406.0,
                 "last_update": "2025-01-06T10:00:00+05:00", "account_id": null,
                 "initial_capital": null})");
    auto& e = engine_in(root);
    EXPECT_NEAR(e.portfolio->get_summary().cash, 123'456.0, kCent);
    ASSERT_TRUE(e.portfolio->get_position("HBL").has_value());
    EXPECT_EQ(e.portfolio->get_position("HBL")->qty, 50);
    engine.reset();
  }
}

}  // namespace
}  // namespace stelvo::test::engine::market
