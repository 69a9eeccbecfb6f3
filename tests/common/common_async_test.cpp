/*
 * Checks the coroutine tools of stelvo::common::async: sleepers, tasks, the stop event, time-outs
 * and hand-offs to worker threads. Most tests spawn or run a coroutine on an io_context whose time
 * is a FixedClock, which the virtual sleeper moves from deadline to deadline, so hours pass
 * without waiting. The clock stands still while a test only polls the loop, which is how a body is
 * brought to its first wait before it is cancelled or stopped. A cancellation is a request: it
 * takes effect when the loop next runs the body. Real time serves where worker threads or the real
 * sleeper are the subject.
 */
#include "stelvo/common/async.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

namespace async = stelvo::common::async;
namespace dt = stelvo::common::datetime;
using async::Awaitable;
using namespace std::chrono_literals;

namespace {

dt::Instant start_time() { return dt::DateTime::aware(dt::Zone::utc(), 2024, 3, 4, 9, 30).instant(); }

// A loop, a virtual clock and a sleeper on it: every test runs in virtual time.
struct VirtualLoop {
  // The order of the members matters: the sleeper is built from the clock, so the clock must come
  // first. Both share one FixedClock, so elapsed() sees the moves the sleeper makes.
  boost::asio::io_context io;
  std::shared_ptr<dt::FixedClock> clock = std::make_shared<dt::FixedClock>(start_time());
  async::VirtualSleeper sleeper{clock};

  // Virtual time since construction; start_time() gives the same instant at each call, so the
  // difference starts at zero.
  dt::Duration elapsed() const { return clock->now() - start_time(); }

  // Runs whatever is ready, without moving time. (An io_context that ran out of work is
  // stopped and must be restarted before it runs again.)
  void poll() {
    if (io.stopped()) io.restart();
    io.poll();
  }

  // Drives the loop until main ends and hands back its result or exception. Unlike poll(), it lets
  // the clock jump to the next deadline when a sleep is all that is left.
  template <typename T>
  T run(Awaitable<T> main) {
    return async::run_virtual(io, sleeper, std::move(main));
  }
};

}  // namespace

TEST(VirtualSleeper, WakesSleepersInDeadlineOrderWithTheClockAtEachDeadline) {
  VirtualLoop loop;
  std::vector<std::pair<std::string, dt::Duration>> woke;
  // Name and duration are taken by value, so the coroutine's frame keeps them across the wait. The
  // captures are reached through the lambda object, which must therefore outlive each coroutine
  // made from it.
  auto sleeper = [&](std::string name, dt::Duration d) -> Awaitable<void> {
    co_await loop.sleeper.sleep_for(d);
    woke.emplace_back(name, loop.elapsed());
  };
  auto all = [&]() -> Awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    // Spawned as c, b, a, b2, unlike the expected wake order, so a sleeper that merely kept the
    // spawn order would fail.
    std::vector<async::Task> tasks;
    // Same deadline for "b" and "b2": they wake in the order they fell asleep.
    for (auto [name, d] : std::vector<std::pair<std::string, dt::Duration>>{
             {"c", 30s}, {"b", 20s}, {"a", 10s}, {"b2", 20s}}) {
      tasks.push_back(async::Task::spawn(ex, name, sleeper(name, d)));
    }
    // The handles are joined one by one, so the run ends only after the slowest sleeper at 30 s
    // has recorded its wake.
    for (auto& t : tasks) co_await t.join();
  };
  loop.run(all());
  std::vector<std::pair<std::string, dt::Duration>> want{
      {"a", 10s}, {"b", 20s}, {"b2", 20s}, {"c", 30s}};
  EXPECT_EQ(woke, want);
  EXPECT_EQ(loop.sleeper.sleeping(), 0u);
}

TEST(VirtualSleeper, RunsADayOfQuarterHourCyclesWithoutWaiting) {
  VirtualLoop loop;
  int cycles = 0;
  auto schedule = [&]() -> Awaitable<void> {
    while (loop.elapsed() < 24h) {
      ++cycles;
      co_await loop.sleeper.sleep_for(15min);
    }
  };
  const auto real_start = std::chrono::steady_clock::now();
  loop.run(schedule());
  // 24 h / 15 min = 96: cycles start at 0:00, 0:15 and so on up to 23:45. The wake at exactly 24 h
  // fails the loop condition and starts no further cycle.
  EXPECT_EQ(cycles, 96);
  EXPECT_EQ(loop.elapsed(), 24h);
  // Nothing slept for real; the bound is loose so a slow machine never fails it.
  EXPECT_LT(std::chrono::steady_clock::now() - real_start, 10s);
}

TEST(VirtualSleeper, AdvanceWakesOnlyWhatIsDueAndLetsEachWokenSleeperGoOnFromItsWakeTime) {
  VirtualLoop loop;
  std::vector<dt::Duration> ticks;
  auto ticker = [&]() -> Awaitable<void> {
    for (;;) {
      co_await loop.sleeper.sleep_for(10s);
      ticks.push_back(loop.elapsed());
    }
  };
  auto task = async::Task::spawn(loop.io.get_executor(), "ticker", ticker());
  // Passes the deadlines at 10 s and 20 s, stopping the clock at each, then moves it on to 25 s,
  // where nothing is due.
  loop.sleeper.advance(loop.io, 25s);
  EXPECT_EQ(ticks, (std::vector<dt::Duration>{10s, 20s}));
  EXPECT_EQ(loop.elapsed(), 25s);
  // The ticker went back to sleep at 20 s, so its next deadline is 20 + 10 = 30 s. Had it resumed
  // only at the end of the advance, it would be 25 + 10 = 35 s.
  ASSERT_EQ(loop.sleeper.next_deadline(), start_time() + 30s);

  loop.sleeper.advance(loop.io, 5s);
  EXPECT_EQ(ticks, (std::vector<dt::Duration>{10s, 20s, 30s}));

  task.cancel();
  // Advancing by zero moves no time but runs the loop, which the cancelled body needs in order to
  // unwind and withdraw its deadline.
  loop.sleeper.advance(loop.io, 0s);
  EXPECT_TRUE(task.cancelled());
  EXPECT_EQ(loop.sleeper.sleeping(), 0u) << "a cancelled sleep must leave no deadline behind";
}

TEST(Task, CancelRaisesCancelledErrorAtTheSleepThroughPerItemGuards) {
  struct Case {
    const char* name;
    bool real_time;
  } cases[] = {{"virtual sleeper", false}, {"real sleeper", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualLoop loop;
    // Both cases go through one shared pointer type. The virtual sleeper is a member of the loop,
    // so its pointer gets a deleter that does nothing; the pointer must not be used after the loop
    // is gone.
    std::shared_ptr<async::Sleeper> sleeper =
        c.real_time ? async::real_sleeper()
                    : std::shared_ptr<async::Sleeper>(&loop.sleeper, [](async::Sleeper*) {});
    std::vector<std::string> seen;
    auto body = [&]() -> Awaitable<void> {
      // The inner guard stands for a loop that survives the failure of a single item.
      // CancelledError has to pass it, so it must not derive from std::exception; only the outer
      // handler may see it.
      try {
        for (;;) {
          try {
            seen.push_back("waiting");
            co_await sleeper->sleep_for(1h);  // an hour: only cancellation can end it here
          } catch (const std::exception& e) {
            seen.push_back(std::string("swallowed: ") + e.what());  // must never happen
          }
        }
      } catch (const async::CancelledError&) {
        seen.push_back("cancelled");
        // Throwing it on is what makes the task end as cancelled. A body that absorbs the error
        // and returns counts as ended normally.
        throw;
      }
    };
    auto task = async::Task::spawn(loop.io.get_executor(), "sleepy", body());
    loop.poll();  // the task starts and falls asleep
    ASSERT_FALSE(task.done());
    EXPECT_TRUE(task.cancel());
    auto joined = [&]() -> Awaitable<void> { co_await task.join(); };
    // This call is given no virtual sleeper, so it cannot move the virtual clock. The hour's sleep
    // must end through the cancellation alone, and the elapsed time stays zero in both cases.
    EXPECT_THROW(async::run_until_complete(loop.io, joined()), async::CancelledError);
    EXPECT_EQ(seen, (std::vector<std::string>{"waiting", "cancelled"}));
    EXPECT_TRUE(task.done());
    EXPECT_TRUE(task.cancelled());
    // A cancellation is not reported as a failure: exception() stays null, and cancelled() is what
    // tells the two apart.
    EXPECT_EQ(task.exception(), nullptr);
    EXPECT_FALSE(task.cancel()) << "cancelling an ended task does nothing";
    EXPECT_EQ(loop.elapsed(), 0s);
  }
}

// Regression: Asio's default throws operation_aborted, a std::exception, at every co_await
// after a cancellation; a guarded loop swallowed it and spun forever.
TEST(Task, CancelRequestedOutsideAWaitReachesTheNextWaitingPointPastTheGuards) {
  VirtualLoop loop;
  // Declared before the lambdas because one_cycle cancels through this handle. It must be assigned
  // before the loop runs the body, since cancel() on an empty handle throws.
  async::Task task;
  int cycles = 0;
  int swallowed = 0;
  auto one_cycle = [&]() -> Awaitable<void> {
    ++cycles;
    if (cycles == 2) task.cancel();  // e.g. stop() called from inside a cycle
    co_return;
  };
  auto body = [&]() -> Awaitable<void> {
    // The limit of three keeps a regression finite: if the guard did swallow the cancellation at
    // each pass, the loop would end and the checks below would fail instead of hanging.
    while (swallowed < 3) {
      try {
        co_await one_cycle();
        co_await one_cycle();  // a nested await after the request must still run
      } catch (const std::exception&) {
        ++swallowed;
      }
      co_await loop.sleeper.sleep_for(1s);
    }
  };
  task = async::Task::spawn(loop.io.get_executor(), "cycles", body());
  loop.sleeper.advance(loop.io, 1min);
  EXPECT_TRUE(task.cancelled());
  EXPECT_EQ(swallowed, 0);
  EXPECT_EQ(cycles, 2);
  // The body ended at its first sleep, before any time had passed, yet advance() still moves the
  // clock by the whole minute it was asked for.
  EXPECT_EQ(loop.elapsed(), 1min);
}

TEST(Task, CancelBeforeTheTaskStartsStillCancelsItsFirstWait) {
  VirtualLoop loop;
  bool reached_end = false;
  auto body = [&]() -> Awaitable<void> {
    co_await loop.sleeper.sleep_for(1s);
    reached_end = true;
  };
  auto task = async::Task::spawn(loop.io.get_executor(), "early", body());
  // The loop has not run yet, so the request arrives before the body's first line. It must be
  // remembered until the sleep, which it then ends.
  task.cancel();
  // Five seconds is well past the one-second sleep, so a lost request would show as reached_end
  // being true.
  loop.sleeper.advance(loop.io, 5s);
  EXPECT_TRUE(task.cancelled());
  EXPECT_FALSE(reached_end);
}

TEST(Task, AbsorbedCancellationCanAwaitCleanUpAfterResettingAndEndsNormally) {
  VirtualLoop loop;
  std::vector<std::string> steps;
  auto body = [&]() -> Awaitable<void> {
    try {
      co_await loop.sleeper.sleep_for(1h);
    } catch (const async::CancelledError&) {
      steps.push_back("cancelled");
    }
    // Without the reset the next wait would raise again at once.
    co_await async::reset_cancellation();
    // This wait must last its full time: the hour is cut off at 0 s and the clean-up adds 2 s,
    // which is the elapsed time expected at the end.
    co_await loop.sleeper.sleep_for(2s);
    steps.push_back("cleaned up");
  };
  auto task = async::Task::spawn(loop.io.get_executor(), "absorbing", body());
  loop.poll();
  task.cancel();
  auto joined = [&]() -> Awaitable<void> { co_await task.join(); };
  loop.run(joined());
  EXPECT_EQ(steps, (std::vector<std::string>{"cancelled", "cleaned up"}));
  // cancelled() tells how the body ended, not whether cancel() was called; this body returned
  // normally.
  EXPECT_FALSE(task.cancelled());
  EXPECT_EQ(loop.elapsed(), 2s);
}

TEST(Task, JoinRethrowsTheBodyFailureAndDoneCallbackSeesIt) {
  VirtualLoop loop;
  std::string reported;
  auto body = []() -> Awaitable<void> {
    // The co_await also makes this lambda a coroutine. Without it the throw would leave body()
    // directly, before any task existed to carry the failure.
    co_await async::check_cancelled();
    throw std::runtime_error("feed for OGDC broke");
  };
  // The callback receives the task itself and reads the failure from exception(). It must have run
  // by the time join() reports, because the text is checked right after the run.
  auto task = async::Task::spawn(loop.io.get_executor(), "feed", body(),
                                 [&](const async::Task& t) {
                                   try {
                                     std::rethrow_exception(t.exception());
                                   } catch (const std::exception& e) {
                                     reported = t.name() + ": " + e.what();
                                   }
                                 });
  auto joined = [&]() -> Awaitable<void> { co_await task.join(); };
  try {
    loop.run(joined());
    FAIL() << "join should rethrow the body's failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "feed for OGDC broke");
  }
  EXPECT_EQ(reported, "feed: feed for OGDC broke");
  EXPECT_FALSE(task.cancelled());
}

TEST(Task, InterruptEndsTheBodyAsACancellationAndJoinRaisesInterruptedError) {
  VirtualLoop loop;
  bool body_saw_cancel = false;
  auto body = [&]() -> Awaitable<void> {
    try {
      co_await loop.sleeper.sleep_for(1h);
    } catch (const async::CancelledError&) {
      body_saw_cancel = true;  // absorbed, as the engine's loops do
    }
  };
  auto task = async::Task::spawn(loop.io.get_executor(), "run", body());
  loop.poll();
  EXPECT_TRUE(task.interrupt());
  auto joined = [&]() -> Awaitable<void> { co_await task.join(); };
  // The body absorbed the cancellation and returned normally, which after a plain cancel() would
  // make join() return quietly. After interrupt() the joiner is still told.
  EXPECT_THROW(loop.run(joined()), async::InterruptedError);
  EXPECT_TRUE(body_saw_cancel);
  EXPECT_TRUE(task.interrupted());
}

// Regression: an owner that outlives its loop (an engine stopped after the loop is gone)
// used to reach into the destroyed loop through the task and the event's waiters.
TEST(Task, StoppingAfterTheLoopIsGoneTouchesNothingOfIt) {
  // The event and the task handle are declared outside the block so that both outlive the
  // io_context, while the suspended coroutine is destroyed with it.
  auto stop = std::make_shared<async::StopEvent>();
  async::Task task;
  {
    boost::asio::io_context io;
    auto waiting = [stop]() -> Awaitable<void> { co_await stop->wait(); };
    task = async::Task::spawn(io.get_executor(), "listener", waiting());
    // Starts the body and leaves it waiting on the event, so there is a registered waiter when the
    // loop goes away.
    io.poll();
    ASSERT_FALSE(task.done());
  }
  // The body never ran to its end, but its loop is gone and it can never resume, so the task
  // counts as done and cancel() has nothing to request.
  EXPECT_TRUE(task.done());
  EXPECT_FALSE(task.cancel());
  stop->set();
  EXPECT_TRUE(stop->is_set());
}

TEST(Task, EmptyHandleRefusesUse) {
  async::Task task;
  EXPECT_FALSE(task.valid());
  EXPECT_THROW(task.done(), std::logic_error);
  EXPECT_THROW(task.cancel(), std::logic_error);
}

TEST(StopEvent, SetEndsEveryStopAwareSleepAtOnce) {
  VirtualLoop loop;
  async::StopEvent stop;
  std::vector<std::pair<bool, dt::Duration>> ends;
  auto waiter = [&](dt::Duration d) -> Awaitable<void> {
    // The result tells why the sleep ended: true for the stop event, false when the time ran out.
    bool stopped = co_await async::sleep_for(loop.sleeper, d, stop);
    ends.emplace_back(stopped, loop.elapsed());
  };
  auto stopper = [&]() -> Awaitable<void> {
    co_await loop.sleeper.sleep_for(5s);
    stop.set();
  };
  auto all = [&]() -> Awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto a = async::Task::spawn(ex, "a", waiter(1h));
    auto b = async::Task::spawn(ex, "b", waiter(2h));
    auto c = async::Task::spawn(ex, "c", waiter(3s));  // runs out before the stop
    auto s = async::Task::spawn(ex, "stopper", stopper());
    for (auto* t : {&a, &b, &c, &s}) co_await t->join();
  };
  loop.run(all());
  // The 3 s sleep runs out first; the stop at 5 s then ends the 1 h and 2 h sleeps together. Those
  // two entries are equal, so the order between them is not checked.
  std::vector<std::pair<bool, dt::Duration>> want{{false, 3s}, {true, 5s}, {true, 5s}};
  EXPECT_EQ(ends, want);
  EXPECT_EQ(loop.sleeper.sleeping(), 0u) << "stopped sleeps must withdraw their deadlines";
  EXPECT_EQ(loop.elapsed(), 5s);

  // Already set: no sleeping at all.
  auto again = [&]() -> Awaitable<bool> { co_return co_await async::sleep_for(loop.sleeper, 1h, stop); };
  EXPECT_TRUE(loop.run(again()));
  EXPECT_EQ(loop.elapsed(), 5s);

  stop.clear();
  EXPECT_FALSE(stop.is_set());
  // With the event cleared the sleep runs its full hour again and reports false, which takes the
  // clock from 5 s to 1 h 5 s.
  EXPECT_FALSE(loop.run(again()));
  EXPECT_EQ(loop.elapsed(), 1h + 5s);
}

TEST(StopEvent, SetFromAnotherThreadWakesTheWaiter) {
  boost::asio::io_context io;
  auto stop = std::make_shared<async::StopEvent>();
  std::thread setter;
  auto main = [&]() -> Awaitable<void> {
    // The thread holds its own share of the event. set() may come before or after the wait begins,
    // and the wait has to end in either case.
    setter = std::thread([stop] { stop->set(); });
    co_await stop->wait();
  };
  async::run_until_complete(io, main());
  // A std::thread that is destroyed while still joinable terminates the program, so it is joined
  // before the checks.
  setter.join();
  EXPECT_TRUE(stop->is_set());
}

TEST(StopEvent, CancellingAWaiterLeavesTheEventUsable) {
  VirtualLoop loop;
  async::StopEvent stop;
  auto waiting = async::Task::spawn(loop.io.get_executor(), "waiter", stop.wait());
  loop.poll();
  waiting.cancel();
  // Lets the first waiter unwind and leave the event before the second one registers. A waiter
  // left behind would be met by the later set().
  loop.poll();
  EXPECT_TRUE(waiting.cancelled());
  EXPECT_FALSE(stop.is_set());
  auto second = async::Task::spawn(loop.io.get_executor(), "second", stop.wait());
  loop.poll();
  stop.set();
  loop.poll();
  EXPECT_TRUE(second.done());
  EXPECT_FALSE(second.cancelled());
}

TEST(WithTimeout, ReturnsTheResultWhenTheOperationWins) {
  VirtualLoop loop;
  auto quick = [&]() -> Awaitable<int> {
    co_await loop.sleeper.sleep_for(1s);
    co_return 42;
  };
  auto main = [&]() -> Awaitable<int> {
    co_return co_await async::with_timeout(quick(), 5s, loop.sleeper);
  };
  EXPECT_EQ(loop.run(main()), 42);
  EXPECT_EQ(loop.elapsed(), 1s);
  // A deadline left at 5 s would keep a sleeper registered and could pull the virtual clock on to
  // it in a later run.
  EXPECT_EQ(loop.sleeper.sleeping(), 0u) << "the losing time-out must be withdrawn";
}

TEST(WithTimeout, CancelsTheSlowOperationAndThrowsTimeoutErrorNamingTheLimit) {
  VirtualLoop loop;
  bool operation_cancelled = false;
  auto slow = [&]() -> Awaitable<void> {
    try {
      co_await loop.sleeper.sleep_for(1min);
    } catch (const async::CancelledError&) {
      operation_cancelled = true;
      // Recorded and thrown on, so the operation ends as cancelled; with_timeout turns that into
      // TimeoutError for its caller.
      throw;
    }
  };
  auto main = [&]() -> Awaitable<void> { co_await async::with_timeout(slow(), 5s, loop.sleeper); };
  try {
    loop.run(main());
    FAIL() << "expected a time-out";
  } catch (const async::TimeoutError& e) {
    EXPECT_STREQ(e.what(), "The operation did not finish within its time-out of 5.0 seconds.");
  }
  EXPECT_TRUE(operation_cancelled);
  // The clock stops at the 5 s limit and not at the operation's own minute, so its sleep was
  // really withdrawn.
  EXPECT_EQ(loop.elapsed(), 5s);
}

TEST(WithTimeout, PassesTheOperationsOwnFailureThrough) {
  boost::asio::io_context io;
  auto failing = []() -> Awaitable<std::string> {
    co_await async::check_cancelled();
    throw std::invalid_argument("symbol must not be empty, got ''");
  };
  auto main = [&]() -> Awaitable<std::string> {
    co_return co_await async::with_timeout(failing(), 10s);  // real time; ends at once
  };
  EXPECT_THROW(async::run_until_complete(io, main()), std::invalid_argument);
}

TEST(RunBlocking, ReturnsTheResultFromAWorkerThreadAndPropagatesItsException) {
  boost::asio::io_context io;
  boost::asio::thread_pool pool(1);
  const auto loop_thread = std::this_thread::get_id();

  // Having no default constructor, this type proves that run_blocking can carry a result without
  // first creating an empty one to fill in.
  struct NoDefault {
    explicit NoDefault(std::thread::id id) : worker(id) {}
    std::thread::id worker;
  };
  auto value = [&]() -> Awaitable<NoDefault> {
    auto result = co_await async::run_blocking(pool, [] { return NoDefault(std::this_thread::get_id()); });
    EXPECT_EQ(std::this_thread::get_id(), loop_thread) << "the caller resumes on its own thread";
    co_return result;
  };
  // The result holds the id of the thread that made it, which must be the pool's and not the one
  // running the loop.
  EXPECT_NE(async::run_until_complete(io, value()).worker, loop_thread);

  auto failing = [&]() -> Awaitable<void> {
    co_await async::run_blocking(pool, []() -> void {
      throw std::runtime_error("database file /tmp/x.db is locked");
    });
  };
  try {
    async::run_until_complete(io, failing());
    FAIL() << "the worker's exception should reach the caller";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "database file /tmp/x.db is locked");
  }
  pool.join();
}

TEST(RunBlocking, VirtualTimeWaitsForTheWorkersAnswerInsteadOfJumping) {
  VirtualLoop loop;
  boost::asio::thread_pool pool(1);
  std::vector<std::string> order;
  auto publisher = [&]() -> Awaitable<void> {
    // While the worker is busy the loop has nothing ready, and the timer's deadline is the only
    // one pending. The virtual run must count the hand-off as work in progress, or it would jump a
    // second ahead and the timer could come first.
    co_await async::run_blocking(pool, [&] { order.push_back("published"); });
    order.push_back("after publish");
  };
  auto timer = [&]() -> Awaitable<void> {
    co_await loop.sleeper.sleep_for(1s);
    order.push_back("one second later");
  };
  auto main = [&]() -> Awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto p = async::Task::spawn(ex, "publisher", publisher());
    auto t = async::Task::spawn(ex, "timer", timer());
    co_await p.join();
    co_await t.join();
  };
  loop.run(main());
  EXPECT_EQ(order, (std::vector<std::string>{"published", "after publish", "one second later"}));
  pool.join();
}

namespace {

// A time-out around a hand-off ends at its deadline although the worker is still busy; the
// worker's late answer is dropped. (Real time: the worker is held on a latch that the test
// opens afterwards, bounded so that a caller that waits for the worker fails instead of
// hanging.)
TEST(RunBlocking, ATimeOutAroundAHandOffEndsAtItsDeadline) {
  boost::asio::io_context io;
  boost::asio::thread_pool pool(1);
  auto open = std::make_shared<std::promise<void>>();
  std::shared_future<void> opened = open->get_future().share();
  auto answered = std::make_shared<std::atomic<bool>>(false);
  auto main = [&]() -> Awaitable<int> {
    // The latch and the flag are captured by value as shared state, because the worker is still
    // using them after main() has ended with the time-out.
    auto handoff = async::run_blocking(pool, [opened, answered] {
      opened.wait_for(std::chrono::seconds(10));
      answered->store(true);
      return 7;
    });
    co_return co_await async::with_timeout(std::move(handoff), std::chrono::milliseconds(50));
  };
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(async::run_until_complete(io, main()), async::TimeoutError);
  // The bound lies between the 50 ms limit and the 10 s the worker may hold on: a caller that
  // waited for the worker would exceed it, while a slow machine has ample room.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_FALSE(answered->load()) << "the caller left before the worker answered";
  // Opened only after the check above, so the worker cannot have answered before it. The join then
  // waits for the late answer, whose result 7 nobody receives.
  open->set_value();
  pool.join();
  EXPECT_TRUE(answered->load());
}

}  // namespace
