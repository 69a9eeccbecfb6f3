#include "stelvo/common/async.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "stelvo/common/logging.hpp"
#include "stelvo/common/numbers.hpp"

namespace stelvo::common::async {

namespace asio = boost::asio;
using asio::use_awaitable;

namespace {

std::shared_ptr<spdlog::logger> module_logger() {
  return common::logging::module_logger("stelvo.common.async");
}

constexpr auto kWaitForever = asio::steady_timer::time_point::max();

// What stopped a task: the order matters, an interrupt overrides a cancel.
enum StopKind : int { kNoStop = 0, kCancel = 1, kInterrupt = 2 };

std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const Interruption& e) {
    return e.what();
  } catch (...) {
    return "an exception of unknown type";
  }
}

// A cancellation of the task itself surfaces as our CancelledError from our own waits, and
// as operation_aborted from any other Asio operation it was suspended in.
bool is_cancellation(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const CancelledError&) {
    return true;
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace

Awaitable<void> check_cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw CancelledError("The task was cancelled.");
  }
}

Awaitable<void> reset_cancellation() { co_await asio::this_coro::reset_cancellation_state(); }

// ---------------------------------------------------------------------------------------
// StopEvent

namespace {

struct Waiter {
  explicit Waiter(const asio::any_io_executor& executor) : timer(executor, kWaitForever) {}
  asio::steady_timer timer;
  bool woken = false;  // guarded by the event's mutex
};

}  // namespace

struct StopEvent::State {
  mutable std::mutex mutex;
  bool set = false;
  // Only the waiting frames own their waiters (and so their timers): a waiter, and the timer
  // of its loop inside it, is never destroyed by set() on another thread, where the loop may
  // already be gone.
  std::vector<std::weak_ptr<Waiter>> waiters;
};

StopEvent::StopEvent() : state_(std::make_shared<State>()) {}
StopEvent::~StopEvent() = default;

void StopEvent::set() {
  // All under the lock: a waiting frame withdraws under it before it lets go of its waiter,
  // so every waiter found here stays alive (its loop too) until the wake-up is handed over.
  std::lock_guard lock(state_->mutex);
  if (state_->set) return;
  state_->set = true;
  for (const auto& entry : state_->waiters) {
    const auto waiter = entry.lock();
    if (!waiter) continue;
    waiter->woken = true;
    // A timer belongs to its executor's thread; dispatch runs at once when we are on it. The
    // hand-off holds no ownership: a loop destroyed before it runs destroys nothing of ours.
    asio::dispatch(waiter->timer.get_executor(), [weak = std::weak_ptr<Waiter>(waiter)] {
      if (auto w = weak.lock()) w->timer.cancel();
    });
  }
  state_->waiters.clear();
}

void StopEvent::clear() {
  std::lock_guard lock(state_->mutex);
  state_->set = false;
}

bool StopEvent::is_set() const {
  std::lock_guard lock(state_->mutex);
  return state_->set;
}

Awaitable<void> StopEvent::wait() {
  // Withdraws the waiter however this frame ends, also when its io_context destroys the
  // frame without resuming it, so a later set() never touches a timer of a loop that is
  // gone.
  struct WithdrawWaiter {
    std::shared_ptr<State> state;
    std::shared_ptr<Waiter> waiter;
    ~WithdrawWaiter() {
      std::lock_guard lock(state->mutex);
      std::erase_if(state->waiters, [this](const std::weak_ptr<Waiter>& entry) {
        return !entry.owner_before(waiter) && !waiter.owner_before(entry);
      });
    }
  };

  auto state = state_;  // the event may go away while we wait
  co_await check_cancelled();
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(state->mutex);
    if (state->set) co_return;
    state->waiters.push_back(waiter);
  }
  WithdrawWaiter withdraw{state, waiter};
  co_await waiter->timer.async_wait(asio::as_tuple(use_awaitable));
  bool woken = false;
  {
    std::lock_guard lock(state->mutex);
    woken = waiter->woken;
  }
  if (!woken) throw CancelledError("Waiting for a stop event was cancelled.");
}

// ---------------------------------------------------------------------------------------
// Task

struct Task::State {
  std::string name;
  asio::any_io_executor executor;
  asio::cancellation_signal signal;  // only touched on the executor's thread
  std::atomic<bool> done{false};
  std::atomic<int> stop_kind{kNoStop};
  std::exception_ptr error;       // set before `done`
  bool ended_by_stop = false;     // set before `done`
  StopEvent finished;
  DoneCallback on_done;
};

Task Task::spawn(const asio::any_io_executor& executor, std::string name, Awaitable<void> body,
                 DoneCallback on_done) {
  auto state = std::make_shared<State>();
  state->name = std::move(name);
  state->executor = executor;
  state->on_done = std::move(on_done);
  // Marks the task done when its io_context destroys the body unfinished (the loop went
  // away first), so a later cancel() does not reach for that loop.
  auto run = [](std::shared_ptr<State> state, Awaitable<void> body) -> Awaitable<void> {
    struct MarkAbandoned {
      State& state;
      const int exceptions = std::uncaught_exceptions();
      bool finished = false;
      ~MarkAbandoned() {
        if (!finished && std::uncaught_exceptions() == exceptions) state.done.store(true);
      }
    } abandoned{*state};
    co_await std::move(body);
    abandoned.finished = true;
  };
  asio::co_spawn(
      executor, detail::guarded(run(state, std::move(body))),
      asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr error) {
        if (error && state->stop_kind.load() != kNoStop && is_cancellation(error)) {
          state->ended_by_stop = true;
        } else if (error) {
          state->error = error;
        }
        state->done.store(true);
        state->finished.set();
        Task task(state);
        if (state->on_done) {
          try {
            state->on_done(task);
          } catch (const std::exception& e) {
            module_logger()->error("Done callback of task {} failed: {}", state->name, e.what());
          }
        } else if (state->error) {
          module_logger()->error("Task {} failed: {}", state->name, describe(state->error));
        }
      }));
  return Task(std::move(state));
}

const Task::State& Task::state() const {
  if (!state_) throw std::logic_error("This task handle is empty; it was never spawned.");
  return *state_;
}

const std::string& Task::name() const { return state().name; }
bool Task::done() const { return state().done.load(); }
bool Task::cancelled() const { return state().done.load() && state_->ended_by_stop; }
bool Task::interrupted() const { return state().stop_kind.load() == kInterrupt; }
std::exception_ptr Task::exception() const { return state().done.load() ? state_->error : nullptr; }

bool Task::cancel() { return request_stop(kCancel); }
bool Task::interrupt() { return request_stop(kInterrupt); }

bool Task::request_stop(int kind) {
  state();
  if (state_->done.load()) return false;
  int previous = state_->stop_kind.load();
  while (previous < kind && !state_->stop_kind.compare_exchange_weak(previous, kind)) {
  }
  auto state = state_;
  asio::dispatch(state->executor, [state] {
    if (!state->done.load()) state->signal.emit(asio::cancellation_type::terminal);
  });
  return true;
}

Awaitable<void> Task::join() const {
  auto state = state_;
  if (!state) throw std::logic_error("This task handle is empty; it was never spawned.");
  co_await state->finished.wait();
  if (state->error) std::rethrow_exception(state->error);
  if (state->stop_kind.load() == kInterrupt) {
    throw InterruptedError(fmt::format("Task {} was interrupted.", state->name));
  }
  if (state->ended_by_stop) {
    throw CancelledError(fmt::format("Task {} was cancelled.", state->name));
  }
}

// ---------------------------------------------------------------------------------------
// Sleepers

Awaitable<void> RealSleeper::sleep_for(Duration duration) {
  co_await check_cancelled();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::max(duration, Duration::zero()));
  auto [error] = co_await timer.async_wait(asio::as_tuple(use_awaitable));
  if (error == asio::error::operation_aborted) throw CancelledError("The sleep was cancelled.");
  if (error) throw boost::system::system_error(error, "Sleeping failed");
}

std::shared_ptr<Sleeper> real_sleeper() {
  static const std::shared_ptr<Sleeper> sleeper = std::make_shared<RealSleeper>();
  return sleeper;
}

struct VirtualSleeper::Sleep {
  explicit Sleep(const asio::any_io_executor& executor) : timer(executor, kWaitForever) {}
  asio::steady_timer timer;
  bool woken = false;
};

VirtualSleeper::VirtualSleeper(std::shared_ptr<datetime::FixedClock> clock)
    : clock_(std::move(clock)) {
  if (!clock_) throw std::invalid_argument("VirtualSleeper needs a clock, got a null pointer.");
}

VirtualSleeper::~VirtualSleeper() = default;

Awaitable<void> VirtualSleeper::sleep_for(Duration duration) {
  co_await check_cancelled();
  auto executor = co_await asio::this_coro::executor;
  if (duration <= Duration::zero()) {
    co_await asio::post(executor, use_awaitable);
    co_return;
  }
  auto sleep = std::make_shared<Sleep>(executor);
  const Key key{clock_->now() + duration, next_order_++};
  sleeps_.emplace(key, sleep);
  co_await sleep->timer.async_wait(asio::as_tuple(use_awaitable));
  if (sleep->woken) co_return;
  sleeps_.erase(key);
  throw CancelledError("The sleep was cancelled.");
}

std::optional<datetime::Instant> VirtualSleeper::next_deadline() const {
  if (sleeps_.empty()) return std::nullopt;
  return sleeps_.begin()->first.first;
}

bool VirtualSleeper::wake_next() {
  if (sleeps_.empty()) return false;
  const datetime::Instant deadline = sleeps_.begin()->first.first;
  if (deadline > clock_->now()) clock_->set(deadline);
  while (!sleeps_.empty() && sleeps_.begin()->first.first == deadline) {
    auto sleep = sleeps_.begin()->second;
    sleeps_.erase(sleeps_.begin());
    sleep->woken = true;
    sleep->timer.cancel();
  }
  return true;
}

namespace {

void run_ready(asio::io_context& io) {
  if (io.stopped()) io.restart();
  io.poll();
}

}  // namespace

void VirtualSleeper::advance(asio::io_context& io, Duration duration) {
  const datetime::Instant target = clock_->now() + duration;
  run_ready(io);
  for (auto next = next_deadline(); next && *next <= target; next = next_deadline()) {
    wake_next();
    run_ready(io);
  }
  if (clock_->now() < target) clock_->set(target);
}

Awaitable<bool> sleep_for(Sleeper& sleeper, Duration duration, StopEvent& stop) {
  co_await check_cancelled();
  if (stop.is_set()) co_return true;
  auto [first, error] = co_await detail::race(sleeper.sleep_for(duration), stop.wait());
  if (error) std::rethrow_exception(error);
  co_return first == 1;
}

// ---------------------------------------------------------------------------------------
// Driving a loop to completion

namespace detail {

std::string timeout_message(Duration timeout) {
  const double seconds = std::chrono::duration<double>(timeout).count();
  return fmt::format("The operation did not finish within its time-out of {} seconds.",
                     numbers::repr(seconds));
}

Awaitable<std::pair<std::size_t, std::exception_ptr>> race(Awaitable<void> first,
                                                           Awaitable<void> second) {
  // The children below start with fresh cancellation states: a request that came before
  // would never reach them.
  co_await check_cancelled();
  auto executor = co_await asio::this_coro::executor;
  auto [order, first_error, second_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, guarded(std::move(first)), asio::deferred),
          asio::co_spawn(executor, guarded(std::move(second)), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), use_awaitable);
  const std::size_t winner = order[0];
  co_return std::pair{winner, winner == 0 ? first_error : second_error};
}

std::atomic<int>& blocking_in_flight() {
  static std::atomic<int> count{0};
  return count;
}

void drive(asio::io_context& io, VirtualSleeper* sleeper, const std::function<bool()>& done) {
  while (!done()) {
    if (io.stopped()) io.restart();
    if (sleeper != nullptr) {
      if (io.poll() > 0 || done()) continue;
      // Nothing is ready: move virtual time on, unless a worker thread still owes an
      // answer, which real time will bring.
      if (blocking_in_flight().load() == 0 && sleeper->wake_next()) continue;
    }
    if (io.run_one() == 0 && !done()) {
      throw std::logic_error(
          "The event loop ran out of work before the awaited operation finished.");
    }
  }
}

}  // namespace detail

}  // namespace stelvo::common::async
