// The asynchronous runtime the services run on: named tasks on one io_context, stop
// events, sleeping through an injectable `Sleeper` (real time, or virtual time driven by a
// `FixedClock` so tests run whole schedules without waiting), time-outs, hand-off of
// blocking calls to worker threads, and the exceptions that end a wait from outside.
//
// Everything here is Boost.Asio C++20 coroutines: an asynchronous operation returns
// `Awaitable<T>` and runs on the io_context of whoever awaits it. Headers that only name
// such signatures include "stelvo/common/async_fwd.hpp" instead of this one.
//
// Cancellation. `Task::cancel()` raises `CancelledError` at the task's next waiting point:
// every wait of this module and `check_cancelled()`. An Asio operation of another kind
// that is under way ends with operation_aborted, one started after the request is not
// cancelled, so loops that wait on other operations call `check_cancelled()` each turn.
// The request is sticky: every later waiting point raises it again, until the task calls
// `reset_cancellation()` to go on awaiting (for clean-up after absorbing it). Start
// coroutines through `Task::spawn`, `run_until_complete` or `run_virtual`, which set this
// behaviour up; a bare `co_spawn` keeps Asio's own, which throws operation_aborted at
// every co_await after a cancellation.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "stelvo/common/async_fwd.hpp"
#include "stelvo/common/datetime.hpp"

namespace stelvo::common::async {

using Duration = datetime::Duration;

// Base of the exceptions that end a task's work from outside. Deliberately not a
// std::exception: the per-item guards of the system (`catch (const std::exception&)`
// around one symbol, one message, one cycle) must let a cancellation or an interrupt
// through, so the whole task unwinds. Catch these by their own type where a task decides
// how it ends.
class Interruption {
 public:
  explicit Interruption(std::string message) : message_(std::move(message)) {}
  virtual ~Interruption() = default;
  const char* what() const noexcept { return message_.c_str(); }

 private:
  std::string message_;
};

// Raised at a waiting point of a task whose cancellation was requested, and by joining a
// task that ended cancelled.
class CancelledError : public Interruption {
 public:
  using Interruption::Interruption;
};

// An operator interrupt (Ctrl-C): raised by joining a task that was interrupted, even when
// the task absorbed the request and returned. Inside the interrupted task the waiting
// points raise CancelledError, so its clean-up runs exactly as for a cancellation.
class InterruptedError : public Interruption {
 public:
  using Interruption::Interruption;
};

// The deadline of `with_timeout` passed before the operation finished. An ordinary
// failure (std::runtime_error): callers catch it like any other.
class TimeoutError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws CancelledError when the calling task's cancellation was requested. A waiting
// point for loops that otherwise never wait.
Awaitable<void> check_cancelled();

// Forgets a cancellation request of the calling task, so it may await its clean-up after
// catching CancelledError. Later cancel() calls work as before.
Awaitable<void> reset_cancellation();

// A handle on a named coroutine running on an executor. Copies share one task. The task
// runs whether or not a handle is kept.
// Thread-safety: done(), cancel() and interrupt() may be called from any thread; the rest
// belongs to the executor's thread.
class Task {
 public:
  // Called once on the executor's thread when the task has ended, however it ended.
  using DoneCallback = std::function<void(const Task&)>;

  // An empty handle; `valid()` is false. Every other member requires a valid handle and
  // throws std::logic_error on an empty one.
  Task() = default;

  // Starts `body` on `executor` (it begins when the executor next runs). When the body
  // fails with an exception and no `on_done` was given, the failure is logged at error
  // level on the "stelvo.common.async" logger with the task's name, so no failure goes
  // unseen; with `on_done`, reporting is the callback's job.
  static Task spawn(const boost::asio::any_io_executor& executor, std::string name,
                    Awaitable<void> body, DoneCallback on_done = {});

  bool valid() const { return state_ != nullptr; }
  const std::string& name() const;
  // True once the body has ended (returned, failed or was cancelled).
  bool done() const;
  // True when the task ended with the CancelledError of a cancel() or interrupt() request.
  // A body that catches it and returns ends normally, not cancelled.
  bool cancelled() const;
  // True when interrupt() was requested.
  bool interrupted() const;
  // The body's failure; null while it runs, after success and after a cancellation.
  std::exception_ptr exception() const;

  // Requests cancellation: the body sees CancelledError at its next waiting point.
  // Returns false (and does nothing) when the task has already ended.
  bool cancel();
  // Like cancel(), but the task then reports InterruptedError to whoever joins it.
  bool interrupt();

  // Waits until the task has ended, without affecting it. Rethrows the body's failure;
  // throws CancelledError when it ended cancelled and InterruptedError when it was
  // interrupted (unless it failed otherwise). Cancelling the joiner cancels only the join.
  Awaitable<void> join() const;

  bool operator==(const Task& other) const { return state_ == other.state_; }

 private:
  struct State;
  explicit Task(std::shared_ptr<State> state) : state_(std::move(state)) {}
  const State& state() const;
  bool request_stop(int kind);

  std::shared_ptr<State> state_;
};

// A one-way flag that coroutines wait on; set() wakes every waiter at once.
// Owned by whoever creates it (usually through a shared_ptr, so a task and its stopper
// can both hold it). set(), clear() and is_set() are thread-safe; wait() runs on the
// waiter's executor.
class StopEvent {
 public:
  StopEvent();
  ~StopEvent();
  StopEvent(const StopEvent&) = delete;
  StopEvent& operator=(const StopEvent&) = delete;

  // Sets the flag and wakes every current waiter. Setting a set event does nothing.
  void set();
  // Clears the flag; later waits wait again.
  void clear();
  bool is_set() const;
  // Returns at once when set, else when set() is called. Throws CancelledError when the
  // waiting task is cancelled first.
  Awaitable<void> wait();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Sleeping, injected into every service that waits for time to pass, so tests can put a
// virtual clock in its place.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  // Suspends the caller for `duration` of this sleeper's time; zero or less only lets other
  // ready work run. Throws CancelledError when the calling task is cancelled meanwhile.
  virtual Awaitable<void> sleep_for(Duration duration) = 0;
};

// Sleeps in real time on a steady timer. Stateless; one instance may serve every task.
class RealSleeper final : public Sleeper {
 public:
  Awaitable<void> sleep_for(Duration duration) override;
};

// The process-wide real sleeper, for callers that are given none.
std::shared_ptr<Sleeper> real_sleeper();

// Sleeps in virtual time read from a FixedClock. A sleep ends only when the time is moved
// through this object (wake_next, advance, run_virtual), never by itself, so a test runs
// a day of schedule in milliseconds. Sleepers wake in deadline order, ties in the order
// they fell asleep, with the clock standing at their deadline.
// Must outlive every sleep on it. Not thread-safe: use it from the io_context's thread
// (or, for advance and wake_next, from the test between runs of the loop).
class VirtualSleeper final : public Sleeper {
 public:
  // Requires: clock is not null.
  explicit VirtualSleeper(std::shared_ptr<datetime::FixedClock> clock);
  ~VirtualSleeper() override;
  VirtualSleeper(const VirtualSleeper&) = delete;
  VirtualSleeper& operator=(const VirtualSleeper&) = delete;

  Awaitable<void> sleep_for(Duration duration) override;

  const std::shared_ptr<datetime::FixedClock>& clock() const { return clock_; }
  // Number of coroutines asleep now.
  std::size_t sleeping() const { return sleeps_.size(); }
  // The earliest deadline of a sleeping coroutine, if any.
  std::optional<datetime::Instant> next_deadline() const;

  // Moves the clock to the earliest deadline (never backwards) and wakes every coroutine
  // due at it; they run when their io_context next runs. Returns false when none sleeps.
  bool wake_next();
  // Advances the clock by `duration`, waking the sleepers due by then in deadline order
  // and running `io`'s ready work after each wake, so a woken coroutine's next sleep
  // counts from its own wake time. Ends with the clock at the start time plus `duration`.
  // Requires: not called from inside io.run() of the same io_context.
  void advance(boost::asio::io_context& io, Duration duration);

 private:
  struct Sleep;
  using Key = std::pair<datetime::Instant, std::uint64_t>;  // deadline, then arrival order

  const std::shared_ptr<datetime::FixedClock> clock_;
  std::map<Key, std::shared_ptr<Sleep>> sleeps_;
  std::uint64_t next_order_ = 0;
};

// Sleeps for `duration` or until `stop` is set, whichever comes first. Returns true when
// the stop event ended the sleep (at once when it is already set), false when the time
// ran out. Throws CancelledError when the calling task is cancelled.
Awaitable<bool> sleep_for(Sleeper& sleeper, Duration duration, StopEvent& stop);

namespace detail {

std::string timeout_message(Duration timeout);
// Hand-offs to worker threads still running; virtual-time driving waits for them rather
// than jumping the clock past their answer.
std::atomic<int>& blocking_in_flight();
// Runs `io` until `done()` holds. With a sleeper, whenever nothing is ready to run (and
// no worker-thread answer is pending) the sleeper's clock jumps to its next deadline.
void drive(boost::asio::io_context& io, VirtualSleeper* sleeper,
           const std::function<bool()>& done);

// Every coroutine this module starts runs through here. Asio by default throws
// operation_aborted (a std::exception) at any co_await once its coroutine is cancelled;
// a per-item guard would swallow that and loop on. Switched off, a cancellation reaches
// the code only as CancelledError from the waiting points of this module.
template <typename T>
Awaitable<T> guarded(Awaitable<T> operation) {
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  co_return co_await std::move(operation);
}

// Runs `first` and `second` side by side; when either ends, however it ends, the other is
// cancelled and waited for. Returns 0 or 1 for the one that ended first, with its
// failure (null when it succeeded).
Awaitable<std::pair<std::size_t, std::exception_ptr>> race(Awaitable<void> first,
                                                           Awaitable<void> second);

template <typename T>
struct Outcome {
  bool done = false;
  std::exception_ptr error;
  std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
};

template <typename T>
Awaitable<void> store_outcome(Awaitable<T> operation, std::shared_ptr<Outcome<T>> outcome) {
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  if constexpr (std::is_void_v<T>) {
    co_await std::move(operation);
  } else {
    outcome->value.emplace(co_await std::move(operation));
  }
}

// The outcome is shared with the coroutine, so nothing dangles should the driving stop
// before the coroutine ends.
template <typename T>
T run_with(boost::asio::io_context& io, VirtualSleeper* sleeper, Awaitable<T> main) {
  auto outcome = std::make_shared<Outcome<T>>();
  boost::asio::co_spawn(io, store_outcome(std::move(main), outcome),
                        [outcome](std::exception_ptr error) {
                          outcome->done = true;
                          outcome->error = error;
                        });
  drive(io, sleeper, [&outcome] { return outcome->done; });
  if (outcome->error) std::rethrow_exception(outcome->error);
  if constexpr (!std::is_void_v<T>) return std::move(*outcome->value);
}

template <typename T>
Awaitable<void> store_into(Awaitable<T> operation, std::optional<T>& result) {
  result.emplace(co_await std::move(operation));
}

struct BlockingScope {
  BlockingScope() { ++blocking_in_flight(); }
  ~BlockingScope() { --blocking_in_flight(); }
  BlockingScope(const BlockingScope&) = delete;
  BlockingScope& operator=(const BlockingScope&) = delete;
};

// What a worker of run_blocking hands back. Shared by the worker and its caller, so either
// may be gone first; `answered` is set after the result is in place, and its lock orders
// the writes before the caller's reads.
template <typename T>
struct Handoff {
  StopEvent answered;
  std::exception_ptr error;
  std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
};

}  // namespace detail

// Awaits `operation`, but for at most `timeout` of `sleeper`'s time; when the time runs out
// first the operation is cancelled (it sees CancelledError at its waiting point, and is
// waited for) and TimeoutError is thrown, naming the time-out in seconds. Otherwise
// returns the operation's result or rethrows its failure at once.
template <typename T>
Awaitable<T> with_timeout(Awaitable<T> operation, Duration timeout, Sleeper& sleeper) {
  if constexpr (std::is_void_v<T>) {
    auto [first, error] = co_await detail::race(std::move(operation), sleeper.sleep_for(timeout));
    if (error) std::rethrow_exception(error);
    if (first == 1) throw TimeoutError(detail::timeout_message(timeout));
  } else {
    std::optional<T> result;
    auto [first, error] =
        co_await detail::race(detail::store_into(std::move(operation), result),
                              sleeper.sleep_for(timeout));
    if (error) std::rethrow_exception(error);
    if (first == 1) throw TimeoutError(detail::timeout_message(timeout));
    co_return std::move(*result);
  }
}

// with_timeout in real time.
template <typename T>
Awaitable<T> with_timeout(Awaitable<T> operation, Duration timeout) {
  auto sleeper = real_sleeper();
  co_return co_await with_timeout(std::move(operation), timeout, *sleeper);
}

// Runs the blocking call `fn` on a thread of `pool` and resumes the caller on its own
// executor with fn's result; fn's exception is rethrown in the caller. The call itself
// cannot be interrupted, but its caller need not wait for it: a caller cancelled meanwhile
// (by `with_timeout` at its deadline, for one) leaves at once with CancelledError, and the
// worker's late result or failure is dropped. So `fn` must own everything it uses (capture
// by value or shared_ptr, never references to the caller's frame).
// Requires: `pool` outlives the worker's call (a thread_pool's destructor waits for it).
template <typename F>
Awaitable<std::invoke_result_t<F&>> run_blocking(boost::asio::thread_pool& pool, F fn) {
  using Result = std::invoke_result_t<F&>;
  auto handoff = std::make_shared<detail::Handoff<Result>>();
  // Counted while this caller waits: virtual-time driving must not jump the clock past an
  // answer that is on its way. The count drops on the caller's own thread when the wait
  // ends, however it ends, so the driving loop sees it at once.
  detail::BlockingScope waiting;
  boost::asio::post(pool, [handoff, f = std::move(fn)]() mutable {
    try {
      if constexpr (std::is_void_v<Result>) {
        f();
      } else {
        handoff->value.emplace(f());
      }
    } catch (...) {
      handoff->error = std::current_exception();
    }
    handoff->answered.set();
  });
  co_await handoff->answered.wait();
  if (handoff->error) std::rethrow_exception(handoff->error);
  if constexpr (!std::is_void_v<Result>) co_return std::move(*handoff->value);
}

// Runs `main` on `io` until it finishes and returns its result or rethrows its failure.
// For synchronous entry points and tests. Other tasks on `io` run meanwhile and are left
// where they stand when `main` ends.
// Requires: not called from inside io.run() of the same io_context.
template <typename T>
T run_until_complete(boost::asio::io_context& io, Awaitable<T> main) {
  return detail::run_with(io, nullptr, std::move(main));
}

// Like run_until_complete, in the virtual time of `sleeper`: whenever no work is ready on
// `io` the clock jumps to the next deadline and wakes those sleepers.
template <typename T>
T run_virtual(boost::asio::io_context& io, VirtualSleeper& sleeper, Awaitable<T> main) {
  return detail::run_with(io, &sleeper, std::move(main));
}

}  // namespace stelvo::common::async
