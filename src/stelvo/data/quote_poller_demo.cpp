/*
 * Runs a queue over ten fixed symbols for a set time while a callback writes each fresh price to
 * the stream, then writes the queue's statistics. The queue lives in run_demo's coroutine frame
 * and its callback refers to the caller's stream, so the polling task is stopped both after a
 * normal run and after a failed wait.
 */
#include "stelvo/data/quote_poller_demo.hpp"

#include <fmt/format.h>

#include "stelvo/common/async.hpp"
#include "stelvo/common/numbers.hpp"

namespace stelvo::data::quote_poller_demo {

namespace qp = quote_poller;

namespace {

// Text is unwrapped first so that it prints without JSON quotes.
std::string value_text(const common::json::Json& v) {
  if (v.is_number_float()) return common::numbers::repr(v.get<double>());
  return v.is_string() ? v.get<std::string>() : common::json::dump_lenient(v);
}

}  // namespace

const std::vector<std::string>& portfolio() {
  static const std::vector<std::string> symbols = {"OGDC", "HBL",  "UBL",   "MCB", "PPL",
                                                   "LUCK", "FFC",  "EFERT", "PSO", "HUBC"};
  return symbols;
}

std::string format_price_line(const PriceUpdate& update) {
  return fmt::format("📊 {}: Rs. {:.2f} ({:+.2f}%)", update.symbol, update.price,
                     update.change_percent);
}

common::async::Awaitable<void> run_demo(std::shared_ptr<platform::data_service::HasPrice> data_service,
                                        std::ostream& out, DemoOptions options) {
  // The same sleeper times the queue's pauses and the run itself, so both advance together in
  // virtual time.
  auto sleeper = options.sleeper ? options.sleeper : common::async::real_sleeper();
  qp::PriceFetcherQueue fetcher(std::move(data_service),
                                {.max_rpm = 100,
                                 .safety_buffer = 1.1,
                                 .batch_size = 1,
                                 .cache_ttl_seconds = 30,
                                 .sleeper = sleeper,
                                 .clock = options.clock,
                                 .monotonic = options.monotonic});
  fetcher.register_callback(
      [&out](const PriceUpdate& update) { out << format_price_line(update) << '\n'; });
  fetcher.set_tickers(portfolio(), qp::FetchPriority::HIGH);
  co_await fetcher.start();
  // co_await is not allowed in a catch handler, so the exception is carried out of it and rethrown
  // once the queue has stopped.
  std::exception_ptr failure;
  try {
    co_await sleeper->sleep_for(options.run_time);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // The queue lives in this frame: its task must end before the frame does.
    co_await common::async::reset_cancellation();
    co_await fetcher.stop();
    std::rethrow_exception(failure);
  }
  out << "\n📈 Statistics:\n";
  // A snapshot taken before the stop.
  const auto stats = fetcher.get_stats();
  for (const auto& [key, value] : stats.items()) out << "  " << key << ": " << value_text(value) << '\n';
  co_await fetcher.stop();
}

}  // namespace stelvo::data::quote_poller_demo
