/*
 * Answers synchronous price questions from a market-stream client that runs on an event loop and
 * thread of the instance, with the toolkit's market-watch quote as fall-back. ensure_websocket
 * builds the client, the loop, the start task and the thread in that order; stop posts a coroutine
 * to the loop, waits for it through a promise, then ends the loop and joins the thread. The price
 * methods ask the client whenever ws_client_ is set, so that pointer, not ws_started_, decides
 * whether the stream is consulted. get_latest_prices starts the stream itself and needs no earlier
 * call.
 */
#include "stelvo/data/socket_quotes.hpp"

#include <future>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "stelvo/common/async.hpp"
#include "stelvo/common/logging.hpp"
#include "stelvo/common/text.hpp"
#include "stelvo/data/stream_values.hpp"
#include "stelvo/platform/engine_utils.hpp"

namespace stelvo::data::socket_quotes {

namespace async = common::async;
namespace values = stream_feed::values;
using common::text::upper;

namespace {

std::shared_ptr<spdlog::logger> module_logger() {
  return common::logging::module_logger("stelvo.data.socket_quotes");
}

// The number a market-watch value holds: thousands separators dropped from text.
double quote_number(const Json& value) {
  // "1,204.50" is converted as "1204.50". Whatever the conversion throws reaches the caller, and
  // get_current_price relies on that to move on to its next key.
  if (value.is_string()) {
    std::string text = value.get<std::string>();
    std::erase(text, ',');
    return values::to_float(Json(text));
  }
  return values::to_float(value);
}

// Runs on the client's own loop; a start that does not connect is reported.
async::Awaitable<void> start_client(std::shared_ptr<PSXMarketSocket> client, std::vector<std::string> symbols,
                                    std::shared_ptr<spdlog::logger> logger) {
  // Both tests are needed: a start that returns false while the client is running gives no
  // warning.
  const bool started = co_await client->start(std::move(symbols));
  if (!started && !client->is_running()) {
    logger->warn("WebSocket client did not connect; prices come from REST until it is restarted");
  }
}

// Ends a start still under way (cancelled on its connect), then stops the client.
async::Awaitable<void> stop_client(async::Task start_task, std::shared_ptr<PSXMarketSocket> client) {
  // The task and the client are taken by value, so the coroutine frame keeps both alive while it
  // is suspended.
  if (start_task.valid() && !start_task.done()) {
    start_task.cancel();
    try {
      // Waiting here keeps client->stop() from running in the middle of a start. Both handlers
      // swallow the outcome, because the stop below must follow however the start ended.
      co_await start_task.join();
    } catch (const async::Interruption&) {
      // the cancellation asked for
    } catch (const std::exception&) {
      // reported by the start task itself
    }
  }
  co_await client->stop();
}

}  // namespace

// No client, loop or thread exists yet; the first ensure_websocket makes them from the stored
// client options.
SocketQuotes::SocketQuotes(SocketQuotesOptions options)
    : ToolkitService(std::move(options.toolkit)),
      client_options_(std::move(options.client)),
      stop_timeout_(options.stop_timeout),
      logger_(module_logger()) {
  logger_->info("SocketQuotes initialized (WebSocket-first with REST fallback)");
}

// The thread has to be joined before the members go, since destroying a joinable std::thread
// terminates the program.
SocketQuotes::~SocketQuotes() {
  try {
    stop();
  } catch (...) {
    // a destructor never throws
  }
}

void SocketQuotes::ensure_websocket(const std::vector<std::string>& symbols) {
  if (ws_started_) {
    // The set also removes repeats within one call: with OGDC held, {"ogdc", "hbl", "HBL"} leaves
    // just HBL to add.
    std::set<std::string> fresh;
    for (const auto& s : symbols) {
      auto key = upper(s);
      if (!subscribed_symbols_.count(key)) fresh.insert(std::move(key));
    }
    if (fresh.empty()) return;
    if (ws_client_) {
      for (const auto& s : fresh) ws_client_->add_symbol(s);
    }
    subscribed_symbols_.insert(fresh.begin(), fresh.end());
    return;
  }
  try {
    auto client = std::make_shared<PSXMarketSocket>(client_options_);
    ws_client_ = client;
    auto loop = std::make_shared<boost::asio::io_context>();
    ws_loop_ = loop;
    std::vector<std::string> wanted;
    for (const auto& s : symbols) wanted.push_back(upper(s));
    auto logger = logger_;
    // The completion handler captures the logger and not the instance, so the loop's thread reads
    // no field of this object.
    ws_start_task_ = async::Task::spawn(loop->get_executor(), "socket quotes start", start_client(client, wanted, logger),
                       [logger](const async::Task& task) {
                         if (auto error = task.exception()) {
                           try {
                             std::rethrow_exception(error);
                           } catch (const std::exception& e) {
                             logger->warn("WebSocket client failed to start: {}", e.what());
                           }
                         }
                       });
    ws_thread_ = std::thread([loop] {
      // Without the work guard run() would return as soon as nothing was pending, and a stop
      // posted later would never be executed. The lambda holds its own reference to the loop.
      auto work = boost::asio::make_work_guard(*loop);
      loop->run();
    });
    // Set once the loop and thread exist, not once the client has connected; the start's result
    // comes later on the loop and is only logged.
    ws_started_ = true;
    subscribed_symbols_ = std::set<std::string>(wanted.begin(), wanted.end());
    logger_->info("✅ WebSocket client started for {} symbols", symbols.size());
  } catch (const std::exception& e) {
    logger_->warn("Failed to start WebSocket client: {}. Will use REST API fallback.", e.what());
    _shutdown_loop();
    ws_client_.reset();
    ws_started_ = false;
  }
}

std::optional<double> SocketQuotes::get_current_price(const std::string& symbol) {
  if (ws_client_) {
    if (auto price = ws_client_->get_price(upper(symbol))) return price;
  }
  try {
    const Json quote = get_market_watch_quote(symbol);
    if (quote.is_null() || quote.empty() || !quote.is_object()) return std::nullopt;
    // The lower-case key counts when its value is truthy, the upper-case one whenever it is
    // present and not null. {"current": 0, "CLOSE": "1,204.5"} gives nothing for the first two
    // names and 1204.5 for the third.
    for (const char* key : {"current", "price", "close", "last"}) {
      const Json* value = nullptr;
      auto it = quote.find(key);
      if (it != quote.end() && values::truthy(*it)) {
        value = &*it;
      } else {
        auto capital = quote.find(upper(key));
        if (capital != quote.end()) value = &*capital;
      }
      if (value == nullptr || value->is_null()) continue;
      try {
        return quote_number(*value);
      } catch (const std::exception&) {
        continue;  // unreadable: the next key
      }
    }
    return std::nullopt;
  } catch (const std::exception& e) {
    logger_->error("Failed to get price for {}: {}", symbol, e.what());
    return std::nullopt;
  }
}

Json SocketQuotes::_base_intraday(const std::string& symbol, const ds::IntradayQuery& query) {
  return ToolkitService::get_intraday(symbol, query);
}

Json SocketQuotes::get_intraday(const std::string& symbol, const ds::IntradayQuery& query) {
  Json data = _base_intraday(symbol, query);
  if (!ws_client_ || !data.is_array() || data.empty()) return data;
  const auto price = ws_client_->get_price(upper(symbol));
  if (!price || *price == 0.0) return data;
  Json& last = data.back();
  if (last.is_object()) {
    const char* close_key = last.contains("close") ? "close" : "Close";
    const char* time_key = last.contains("ts") ? "ts" : last.contains("time") ? "time" : "Date";
    // The contains tests matter because operator[] would insert a missing key, adding a field to a
    // record that had none.
    if (last.contains(close_key)) last[close_key] = *price;
    if (last.contains(time_key)) {
      last[time_key] = platform::engine_utils::now_tz().replace_zone(std::nullopt).isoformat();
    }
  }
  logger_->debug("Updated {} latest price with WebSocket: {}", symbol, *price);
  return data;
}

std::map<std::string, double> SocketQuotes::get_latest_prices(const std::vector<std::string>& symbols) {
  ensure_websocket(symbols);
  std::map<std::string, double> result;
  if (ws_client_) {
    const auto snapshot = ws_client_->get_cached_prices();
    for (const auto& s : symbols) {
      auto it = snapshot.find(upper(s));
      if (it != snapshot.end()) result[s] = it->second;
    }
  }
  // Symbols the snapshot answered are passed over; each of the others may cost a REST request.
  for (const auto& s : symbols) {
    if (result.count(s)) continue;
    auto price = get_current_price(s);
    if (price && *price != 0.0) result[s] = *price;
  }
  return result;
}

void SocketQuotes::stop() {
  // This makes a repeated stop harmless: there is no client, and _shutdown_loop finds nothing to
  // end.
  if (!ws_client_) {
    _shutdown_loop();
    return;
  }
  try {
    if (ws_loop_ && ws_thread_.joinable()) {
      // Shared, because after a time-out the handler on the loop can still complete the promise
      // when this function has moved on.
      auto done = std::make_shared<std::promise<void>>();
      auto finished = done->get_future();
      boost::asio::post(*ws_loop_, [loop = ws_loop_, client = ws_client_, start = ws_start_task_, done] {
        async::Task::spawn(loop->get_executor(), "socket quotes stop", stop_client(start, client),
                           [done](const async::Task& task) {
                             if (auto error = task.exception()) {
                               done->set_exception(error);
                             } else {
                               done->set_value();
                             }
                           });
      });
      if (finished.wait_for(stop_timeout_) == std::future_status::timeout) {
        // Thrown to reach the handler below, which logs it; the teardown after that runs either
        // way.
        throw async::TimeoutError(fmt::format("The WebSocket client did not stop within {} seconds.",
                                              std::chrono::duration<double>(stop_timeout_).count()));
      }
      finished.get();
    }
    logger_->info("WebSocket client stopped");
  } catch (const std::exception& e) {
    logger_->warn("Error stopping WebSocket client: {}", e.what());
  }
  _shutdown_loop();
  ws_client_.reset();
  ws_start_task_ = async::Task();
  ws_started_ = false;
}

void SocketQuotes::_shutdown_loop() {
  // The order is fixed: the work guard keeps run() going until stop(), so joining first would wait
  // forever.
  if (ws_loop_) ws_loop_->stop();
  if (ws_thread_.joinable()) ws_thread_.join();
  ws_loop_.reset();
}

}  // namespace stelvo::data::socket_quotes
