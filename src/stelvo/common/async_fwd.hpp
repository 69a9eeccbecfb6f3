// Light forward declarations of the asynchronous runtime, for headers that only name
// coroutine signatures (`Awaitable<void> start();`) or hold tasks and stop events by
// handle. Including this costs no Asio parse; the `.cpp` that awaits includes
// "stelvo/common/async.hpp".
#pragma once

#include <memory>

namespace boost::asio {
class any_io_executor;
class io_context;
class thread_pool;
// Asio gives the executor parameter its default (any_io_executor) in its own header; the
// alias below names it explicitly, so both declarations agree.
template <typename T, typename Executor>
class awaitable;
}  // namespace boost::asio

namespace stelvo::common::async {

// The result type of every asynchronous operation: a coroutine on the engine's one
// io_context.
template <typename T>
using Awaitable = boost::asio::awaitable<T, boost::asio::any_io_executor>;

class Task;
class StopEvent;
class Sleeper;
class RealSleeper;
class VirtualSleeper;
class CancelledError;
class InterruptedError;
class TimeoutError;

}  // namespace stelvo::common::async
