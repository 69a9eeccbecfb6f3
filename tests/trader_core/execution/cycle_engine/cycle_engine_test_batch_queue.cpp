// Signals waiting for the open: their execution at start-up and their round trip through the
// persistent signal store.
#include <memory>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "batch_fixture.hpp"
#include "stelvo/trader_core/execution/signal_store.hpp"

namespace stelvo::test::engine {
namespace {

using trader_core::execution::signal_store::SignalStore;
using trader_core::execution::signal_store::SignalStoreOptions;
using ::testing::HasSubstr;

// The signal price of 99.0 and the VWAP of 98.0 match none of the prices at which the tests below
// expect a fill, so a fill at 250.0 or 100.0 must come from the engine's own price lookup and not
// from the signal. No signal_id is set here; _save_signal_to_queue notes one in the snapshot it is
// given.
ce::SignalSnapshot queued(std::string symbol, std::optional<std::string> side, DateTime at,
                          std::int64_t qty = 400) {
  return {.symbol = std::move(symbol), .side = std::move(side), .strategy_signal = "BUY",
          .bias = "BUY", .generated_at = at, .signal_price = 99.0, .vwap = 98.0,
          .target_qty = qty, .note = "bias aligned with strategy", .delta_pct = 0.5,
          .batch_label = "20:00 PKT"};
}

class QueueTest : public BatchTest {
 protected:
  // Every engine made here shares the fixture's one store, so what one engine saves a second one
  // can load, as after a restart.
  BatchEngine& make_queue_engine() {
    auto& e = make_batch({"HBL"});
    e.signal_store = store;
    return e;
  }
  // Reads the row through a connection of its own, so a test sees what is in the database file and
  // not what the store reports. The answer is "status|executed_at|note". SQL joins anything with
  // NULL to NULL, hence the COALESCE: "failed||x" means that no execution time was recorded.
  std::string status_of(const std::string& id) {
    SQLite::Database db(store->db_path().string());
    SQLite::Statement q(db, "SELECT status || '|' || COALESCE(executed_at, '') || '|' || "
                            "COALESCE(note, '') FROM signal_store WHERE signal_id = ?");
    q.bind(1, id);
    return q.executeStep() ? q.getColumn(0).getString() : "missing";
  }

  // Built from the base fixture's dir and clock, which exist by then because a base class is
  // constructed before the members of the derived one.
  std::shared_ptr<SignalStore> store = std::make_shared<SignalStore>(SignalStoreOptions{
      .db_path = dir.path() / "signals.db", .clock = clock});
  // 6 January 2025, 11:00 at +05:00, which is the time the stored rows show as executed_at.
  const DateTime now = pkt(6, 11);
};

TEST_F(QueueTest, AnEmptyQueuePrintsNothing) {
  auto& e = make_queue_engine();
  platform::console::CaptureConsole out;
  e._process_queued_signals(now);
  EXPECT_EQ(out.text(), "");
}

TEST_F(QueueTest, QueuedSignalsAreFilledAtTheOpenAndLeaveTheQueue) {
  auto& e = make_queue_engine();
  // HBL has a last seen price and needs no window, while OGDC has none and must be loaded. That is
  // why loads holds OGDC alone further down.
  e._last_seen_price["HBL"] = 250.0;
  e.windows["OGDC"] = window({90.0, 100.0});
  // Thirty hours before 11:00 on the 6th is 05:00 on the 5th, old enough for the age warning. The
  // OGDC signal is exactly 24 hours old and gets none.
  e._queued_signals.push_back(queued("HBL", "BUY", now - std::chrono::hours(30)));
  auto stored = queued("OGDC", "BUY", now - std::chrono::hours(24), 500);
  // Saving has to come before the push: the queue holds copies, and only a copy that carries the
  // signal_id lets the engine mark the stored row. HBL is never saved, so no "Marked signal" line
  // appears for it.
  e._save_signal_to_queue(stored);
  ASSERT_TRUE(stored.signal_id);
  e._queued_signals.push_back(stored);

  platform::console::CaptureConsole lines;
  e._process_queued_signals(now);

  EXPECT_EQ(lines.text(),
            "Processing 2 queued signal(s) from previous session...\n"
            "[HBL] Warning: Signal is 30.0 hours old (generated at 2025-01-05 05:00:00)\n"
            "[HBL] Queued BUY signal executed successfully.\n"
            "[OGDC] Queued BUY signal executed successfully.\n"
            "[SignalStore] Marked signal " + *stored.signal_id + " as executed\n"
            "Processed 2 queued signal(s).\n");
  EXPECT_TRUE(e._queued_signals.empty());
  EXPECT_EQ(e.loads, (std::vector<std::string>{"OGDC"}));
  ASSERT_EQ(e.fills.size(), 2u);
  EXPECT_EQ(e.fills[0].price, 250.0);
  EXPECT_EQ(e.fills[0].cycle_end, now);
  EXPECT_EQ(e.fills[1].price, 100.0);
  // The second fill sees the cash left by the first: 400 * 250.0 = 100,000 and another 10.0 less.
  // Cash read once for the whole queue would fail here.
  EXPECT_EQ(e.fills[1].cash_seen, e.fills[0].cash_seen - 400 * 250.0 - 10.0);
  // A price taken from a loaded window is noted as the last seen price.
  EXPECT_EQ(e._last_seen_price.at("OGDC"), 100.0);
  EXPECT_EQ(status_of(*stored.signal_id), "executed|2025-01-06T11:00:00+05:00|bias aligned with strategy");

  const auto events = system_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["event"], "queued_signal_executed");
  EXPECT_EQ(events[0]["message"], "HBL queued BUY signal executed");
  EXPECT_EQ(events[0]["context"], (Json{{"symbol", "HBL"}, {"side", "BUY"}, {"qty", 400}}));
}

TEST_F(QueueTest, SignalsWithoutAPriceStayQueued) {
  auto& e = make_queue_engine();
  // Each symbol lacks a price in its own way: PPL has no window at all, KEL's load fails, PSO has
  // a noted price of zero and FFC's window ends in NaN.
  e.load_failures["KEL"] = "feed down";
  e._last_seen_price["PSO"] = 0.0;
  e.windows["FFC"] = window({100.0, std::nan("")});
  for (const char* s : {"PPL", "KEL", "PSO", "FFC"}) {
    e._queued_signals.push_back(queued(s, "BUY", now - std::chrono::hours(1)));
  }
  e._process_queued_signals(now);

  EXPECT_TRUE(console.contains("[PPL] No data available for queued signal. Skipping.\n"));
  EXPECT_TRUE(console.contains("[KEL] Error loading data for queued signal: feed down. Skipping.\n"));
  EXPECT_TRUE(console.contains("[PSO] Price 0 is not a positive number; queued signal skipped.\n"));
  EXPECT_TRUE(console.contains("[FFC] Price nan is not a positive number; queued signal skipped.\n"));
  // The closing count is printed only when a signal has left the queue. The opening line says
  // "Processing", which this text does not match.
  EXPECT_FALSE(console.contains("Processed"));
  EXPECT_TRUE(e.fills.empty());
  EXPECT_EQ(e._queued_signals.size(), 4u);
  // The NaN must not be noted either, since a noted price is used in place of loading the window
  // again.
  EXPECT_FALSE(e._last_seen_price.contains("FFC"));
}

// A last trade far from the rest of its window is no price to fill a queued signal at: the
// signal stays queued, and fills at the open once a real price comes.
TEST_F(QueueTest, AFarLastTradeKeepsTheSignalQueued) {
  auto& e = make_queue_engine();
  // The last trade is about a thousand times its neighbours, so it is positive and finite but
  // still refused.
  e.windows["OGDC"] = window({99.0, 99.5, 99.2, 98800.0});
  e._queued_signals.push_back(queued("OGDC", "BUY", now - std::chrono::hours(1)));
  e._process_queued_signals(now);
  EXPECT_TRUE(console.contains("[OGDC] Price 98800.0 is not confirmed near the market; queued signal skipped.\n"))
      << console.text();
  EXPECT_TRUE(e.fills.empty());
  EXPECT_EQ(e._queued_signals.size(), 1u);
  // Had 98800.0 been noted, the second pass below would have found it there and never loaded the
  // corrected window.
  EXPECT_FALSE(e._last_seen_price.contains("OGDC"));

  e.windows["OGDC"] = window({99.0, 99.5, 99.2, 99.6});
  e._process_queued_signals(now);
  ASSERT_EQ(e.fills.size(), 1u);
  EXPECT_EQ(e.fills[0].price, 99.6);
}

// Adds nothing to FakeIntraday, which shows that a service of that kind alone offers the engine no
// latest-price lookup.
struct RestOnly : FakeIntraday {};

TEST_F(QueueTest, StreamModeAsksTheFeedForTheLatestPrice) {
  auto& e = make_queue_engine();
  e._using_websocket = true;
  e._queued_signals.push_back(queued("HBL", "BUY", now));

  e.service = std::make_shared<RestOnly>();
  e._process_queued_signals(now);
  EXPECT_TRUE(console.contains("[HBL] WebSocket service does not provide price lookup. Skipping.\n"));

  e.service = service;
  // A latest price of zero counts as no price in stream mode, so the message differs from the "not
  // a positive number" one of the window path.
  service->latest_prices["HBL"] = 0.0;
  e._process_queued_signals(now);
  EXPECT_TRUE(console.contains("[HBL] No WebSocket price available for queued signal. Skipping.\n"));
  EXPECT_FALSE(e._last_seen_price.contains("HBL"));
  EXPECT_EQ(e._queued_signals.size(), 1u);

  service->latest_prices["HBL"] = 251.0;
  e._process_queued_signals(now);
  EXPECT_EQ(e._last_seen_price.at("HBL"), 251.0);
  ASSERT_EQ(e.fills.size(), 1u);
  EXPECT_EQ(e.fills[0].price, 251.0);
  EXPECT_TRUE(e._queued_signals.empty());
  // Stream mode does not fall back to loading a window, not even in the two passes that found no
  // price.
  EXPECT_TRUE(e.loads.empty());
}

// A fill that traded nothing is processed (it leaves the queue) but must not be recorded as
// executed: the store keeps it as failed, with the fill's reason.
TEST_F(QueueTest, AFillThatTradedNothingIsMarkedFailedWithItsReason) {
  auto& e = make_queue_engine();
  // 400 shares of OGDC at 1e9 would cost 4e11, which the account cannot pay, while HBL has a
  // usable price but no side. Both signals therefore reach the fill and trade nothing, for
  // different reasons.
  e._last_seen_price = {{"HBL", 250.0}, {"OGDC", 1e9}};
  auto no_side = queued("HBL", std::nullopt, now);
  auto too_dear = queued("OGDC", "BUY", now);
  e._save_signal_to_queue(no_side);
  e._save_signal_to_queue(too_dear);
  // The queue is filled after both saves, so that its copies carry the ids under which the rows
  // are marked.
  e._queued_signals = {no_side, too_dear};

  e._process_queued_signals(now);

  EXPECT_TRUE(e._queued_signals.empty());
  EXPECT_TRUE(console.contains("Processed 2 queued signal(s).\n"));
  EXPECT_FALSE(console.contains("executed successfully"));
  // The empty middle field is the execution time, which a failed signal never gets. The reason is
  // added after the existing note and does not replace it.
  EXPECT_EQ(status_of(*no_side.signal_id), "failed||bias aligned with strategy | Failed: no_signal");
  EXPECT_EQ(status_of(*too_dear.signal_id),
            "failed||bias aligned with strategy | Failed: insufficient_cash");
  EXPECT_TRUE(system_events().empty());
}

TEST_F(QueueTest, AFailingFillLeavesTheSignalQueuedAndTheRestGoOn) {
  auto& e = make_queue_engine();
  e._last_seen_price = {{"HBL", 250.0}, {"OGDC", 100.0}};
  e.fill_failures["HBL"] = "fill crashed";
  // HBL stands first, so the OGDC fill shows that the loop goes on after the exception.
  e._queued_signals = {queued("HBL", "BUY", pkt(5, 20)), queued("OGDC", "BUY", pkt(5, 20))};

  e._process_queued_signals(now);

  EXPECT_TRUE(console.contains("Error processing queued signal for HBL: fill crashed. Continuing...\n"));
  EXPECT_TRUE(console.contains("Processed 1 queued signal(s).\n"));
  ASSERT_EQ(e._queued_signals.size(), 1u);
  EXPECT_EQ(e._queued_signals[0].symbol, "HBL");
  // The signal is given the current price and time before its fill is tried, and keeps them when
  // the fill throws: 99.0 has become 250.0 and the time of the evening before has become now.
  EXPECT_EQ(e._queued_signals[0].signal_price, 250.0);
  EXPECT_EQ(e._queued_signals[0].generated_at, now);
}

// One stored signal whose time cannot be compared with the clock must not keep the others
// from the open.
TEST_F(QueueTest, ASignalWithAnUncomparableTimeIsMarkedFailedAndTheRestGoOn) {
  auto& e = make_queue_engine();
  e._last_seen_price = {{"HBL", 250.0}, {"OGDC", 100.0}};
  // A time without a zone has no defined distance from the zoned clock, so neither its age nor its
  // order can be worked out.
  auto naive = queued("HBL", "BUY", DateTime::naive(2025, 1, 5, 20));
  e._save_signal_to_queue(naive);
  // The signal enters the queue through the store, which shows that the missing zone survives the
  // round trip and that the loaded copy has the id needed to mark its row.
  e._load_queued_signals_from_storage();
  ASSERT_EQ(e._queued_signals.size(), 1u);
  EXPECT_FALSE(e._queued_signals[0].generated_at.is_aware());
  e._queued_signals.push_back(queued("OGDC", "BUY", pkt(5, 20)));

  e._process_queued_signals(now);

  EXPECT_TRUE(console.contains("[HBL] Queued signal generated_at 2025-01-05T20:00:00 cannot be "
                               "compared with 2025-01-06T11:00:00+05:00; marking it failed.\n"));
  EXPECT_TRUE(e._queued_signals.empty());
  ASSERT_EQ(e.fills.size(), 1u);
  EXPECT_EQ(e.fills[0].symbol, "OGDC");
  EXPECT_THAT(status_of(*naive.signal_id), HasSubstr("failed||"));
  EXPECT_THAT(status_of(*naive.signal_id), HasSubstr("cannot be compared"));
}

TEST_F(QueueTest, SavingASignalStoresItsFieldsAndNotesTheId) {
  auto& e = make_queue_engine();
  auto s = queued("HBL", std::nullopt, pkt(6, 20, 15));
  // Side and batch label are both absent here; they must come back as absent and not as empty
  // strings.
  s.batch_label.reset();
  e._save_signal_to_queue(s);
  // The id is built from a "default" prefix, the symbol and generated_at with its offset.
  EXPECT_EQ(s.signal_id, "default_HBL_2025-01-06T20:15:00+05:00");

  const auto rows = store->get_queued_signals();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].side, std::nullopt);
  EXPECT_EQ(rows[0].batch_label, std::nullopt);
  EXPECT_EQ(rows[0].generated_at, s.generated_at);
  EXPECT_EQ(rows[0].target_qty, 400);
  EXPECT_EQ(rows[0].note, "bias aligned with strategy");
  EXPECT_EQ(rows[0].delta_pct, 0.5);

  // Without a store the save does not throw. It warns, and the missing signal_id tells the caller
  // that nothing was kept.
  e.signal_store.reset();
  auto lost = queued("OGDC", "BUY", now);
  e._save_signal_to_queue(lost);
  EXPECT_EQ(lost.signal_id, std::nullopt);
  EXPECT_TRUE(console.contains(
      "⚠️ Failed to save signal to persistent storage: the engine holds no signal store\n"));
}

TEST_F(QueueTest, LoadingAppendsTheStoredSignalsInTheirOrder) {
  auto& e = make_queue_engine();
  {
    platform::console::CaptureConsole out;
    e._load_queued_signals_from_storage();
    EXPECT_EQ(out.text(), "");
  }

  // Three signals are saved and this one is marked executed before the load, which leaves HBL of
  // 20:00 and PPL of 21:00 to come back.
  auto later = queued("OGDC", "SELL", pkt(5, 20, 30));
  auto earlier = queued("HBL", "BUY", pkt(5, 20));
  earlier.batch_label.reset();
  e._save_signal_to_queue(later);
  e._save_signal_to_queue(earlier);
  store->mark_executed(*later.signal_id, pkt(6, 9));  // executed rows are not loaded
  auto third = queued("PPL", "BUY", pkt(5, 21));
  e._save_signal_to_queue(third);
  // A signal already in memory stays at the front; the two loaded ones follow it, which makes
  // three.
  e._queued_signals = {queued("KEL", "BUY", now)};

  platform::console::CaptureConsole lines;
  e._load_queued_signals_from_storage();
  EXPECT_EQ(lines.text(),
            "Loading 2 queued signal(s) from persistent storage...\n"
            "✅ Loaded 2 queued signal(s) from storage\n");
  ASSERT_EQ(e._queued_signals.size(), 3u);
  EXPECT_EQ(e._queued_signals[1].signal_id, earlier.signal_id);
  EXPECT_EQ(e._queued_signals[1].batch_label, std::nullopt);
  EXPECT_EQ(e._queued_signals[1].executed_at, std::nullopt);
  EXPECT_EQ(e._queued_signals[2].signal_id, third.signal_id);
  ce::SignalSnapshot want = third;
  EXPECT_EQ(e._queued_signals[2], want);
}

TEST_F(QueueTest, StoredNullsAndLargeQuantitiesLoadAsTheyWereKept) {
  auto& e = make_queue_engine();
  auto a = queued("HBL", "BUY", pkt(5, 20));
  auto b = queued("OGDC", std::nullopt, pkt(5, 21));
  // Five thousand million is beyond 2^32 = 4,294,967,296, so a 32-bit step anywhere between
  // snapshot and column would change it.
  auto c = queued("PPL", "BUY", pkt(5, 22), 5'000'000'000);
  // The loop goes over pointers so that the ids are noted in a, b and c themselves, which are
  // compared with the loaded signals later.
  for (auto* s : {&a, &b, &c}) e._save_signal_to_queue(*s);
  {
    SQLite::Database db(store->db_path().string(), SQLite::OPEN_READWRITE);
    // Written with plain SQL because a snapshot's note is a string and cannot be saved as NULL.
    // Such a row loads with an empty note.
    db.exec("UPDATE signal_store SET note = NULL WHERE symbol IN ('HBL', 'OGDC')");
  }
  platform::console::CaptureConsole lines;
  e._load_queued_signals_from_storage();
  EXPECT_TRUE(lines.contains("✅ Loaded 3 queued signal(s) from storage\n"));
  ASSERT_EQ(e._queued_signals.size(), 3u);
  a.note = "";
  b.note = "";
  EXPECT_EQ(e._queued_signals[0], a);
  EXPECT_EQ(e._queued_signals[1], b);
  EXPECT_EQ(e._queued_signals[2], c);
  EXPECT_EQ(e._queued_signals[2].target_qty, 5'000'000'000);

  e.signal_store.reset();
  e._load_queued_signals_from_storage();
  EXPECT_TRUE(lines.contains(
      "⚠️ Failed to load queued signals from storage: the engine holds no signal store\n"));
}

TEST_F(QueueTest, ARestoredSignalIsMarkedExecutedWhenFilledAtTheOpen) {
  {
    // This engine only saves. The second one, made on the same store, stands for the process after
    // a restart and knows the signal only by loading it.
    auto& first = make_queue_engine();
    auto s = queued("HBL", "BUY", pkt(5, 20));
    first._save_signal_to_queue(s);
  }
  auto& e = make_queue_engine();
  e._load_queued_signals_from_storage();
  e._last_seen_price["HBL"] = 250.0;
  e._process_queued_signals(now);

  EXPECT_TRUE(store->get_queued_signals().empty());
  // Without an argument the query returns rows still waiting, so the executed row has to be asked
  // for by its status.
  const auto executed = store->get_queued_signals("executed");
  ASSERT_EQ(executed.size(), 1u);
  EXPECT_EQ(executed[0].executed_at, now);
}

}  // namespace
}  // namespace stelvo::test::engine
