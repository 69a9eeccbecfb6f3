/*
 * Runs a scriptable WebSocket peer on a listener thread and keeps a record of what clients did.
 * Each accepted socket goes through a session coroutine, which reads the upgrade request, then
 * holds it, refuses it or turns it into a connection with one reader and one writer coroutine.
 * Test calls do not touch a socket themselves: they post actions to the server thread, where the
 * writer takes them from the connection's queue. Settings and records are shared under one mutex,
 * and changes to the records signal a condition variable on which the wait functions sleep.
 */
#include "support/websocket_server.hpp"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "support/loopback_listener.hpp"

namespace stelvo::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace bws = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Completions hand back the error code as the first tuple element instead of throwing, so a
// vanished peer is an ordinary branch in the coroutines.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// A timer set to this point does not run out in practice, so a wait on it ends through
// cancellation or a new expiry.
constexpr auto kForever = asio::steady_timer::time_point::max();

// The lambda takes unsigned char because std::tolower is undefined for negative char values other
// than EOF.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Decodes form-style text, with "+" as a space. A "%" without two hex digits after it is kept as
// it stands: "%41+b%2" gives "A b%2".
std::string percent_decode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else if (text[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

enum class ActionKind { kText, kBinary, kRaw, kClose, kDrop };

// The payload is the message, the raw bytes or the close reason, depending on the kind; the code
// matters for kClose alone.
struct Action {
  ActionKind kind;
  std::string payload;
  int code = 1000;
};

}  // namespace

// Splits before decoding, so an encoded "&" or "=" stays inside its name or value. The first match
// wins: in "a=1&flag&a=2", "a" gives "1", "flag" gives an empty string and "b" gives nullopt.
std::optional<std::string> WsHandshake::query_param(const std::string& name) const {
  std::size_t start = 0;
  while (start <= query.size()) {
    const auto end = std::min(query.find('&', start), query.size());
    const std::string pair = query.substr(start, end - start);
    const auto eq = pair.find('=');
    if (percent_decode(pair.substr(0, eq)) == name) {
      return eq == std::string::npos ? std::string() : percent_decode(pair.substr(eq + 1));
    }
    start = end + 1;
  }
  return std::nullopt;
}

// Handshakes and connections are appended and not removed, so a connection's number stays valid
// after it closes. The mutex is not recursive: helpers that lock it must be called without it
// held.
struct LoopbackWebSocketServer::Impl {
  // Declared first so it is destroyed last: coroutine frames (and the sockets they own)
  // go away with it, after the thread has stopped.
  LoopbackListener listener;

  // One accepted connection. `record` is guarded by the server's mutex; the rest belongs
  // to the server thread.
  struct Conn {
    explicit Conn(tcp::socket socket) : ws(std::move(socket)), wake(ws.get_executor(), kForever) {}
    bws::stream<beast::tcp_stream> ws;
    asio::steady_timer wake;  // cancelled to wake the writer or a paused reader
    std::deque<Action> outgoing;
    bool paused = false;
    bool finished = false;
    WsConnectionRecord record;
  };

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  // Guarded by `mutex`.
  int refuse_status = 0;
  bool hold = false;
  bool start_paused = false;
  std::vector<std::string> greeting;
  std::vector<std::pair<std::string, std::string>> upgrade_headers;
  WsResponder responder;
  std::vector<WsHandshake> handshakes;
  std::vector<std::shared_ptr<Conn>> conns;


  void notify() { changed.notify_all(); }

  // A number of 0 or more returns that connection even if it has closed; a negative one searches
  // backwards for an open one. With 0 and 1 open and 2 closed, -1 gives connection 1. Takes the
  // mutex itself.
  std::shared_ptr<Conn> pick(int index) const {
    std::lock_guard lock(mutex);
    if (index >= 0) {
      if (static_cast<std::size_t>(index) >= conns.size()) {
        throw std::out_of_range("The loopback WebSocket server has no connection " + std::to_string(index) + ".");
      }
      return conns[static_cast<std::size_t>(index)];
    }
    for (auto it = conns.rbegin(); it != conns.rend(); ++it) {
      if ((*it)->record.open) return *it;
    }
    throw std::out_of_range("The loopback WebSocket server has no open connection.");
  }

  // Turns -1 into a fixed number, so that several later actions reach the same connection. The
  // lock is taken only after pick has released its own.
  int resolve(int index) const {
    auto conn = pick(index);
    std::lock_guard lock(mutex);
    return static_cast<int>(std::find(conns.begin(), conns.end(), conn) - conns.begin());
  }

  // A bad number throws here, on the caller's thread. The queue is changed only in the posted
  // handler, on the server thread, which is why it needs no lock; the captured pointer keeps the
  // connection alive until then.
  void enqueue(int index, Action action) {
    auto conn = pick(index);
    asio::post(listener.ioc(), [conn, action = std::move(action)]() mutable {
      conn->outgoing.push_back(std::move(action));
      conn->wake.cancel();
    });
  }


  asio::awaitable<void> session(tcp::socket socket) {
    beast::flat_buffer buffer;
    bhttp::request<bhttp::string_body> req;
    // A request that cannot be read leaves no handshake record.
    auto [rec, rn] = co_await bhttp::async_read(socket, buffer, req, kTuple);
    if (rec) co_return;

    WsHandshake hs;
    hs.target = std::string(req.target());
    // "/ws/market?token=abc" splits into path "/ws/market" and query "token=abc". Without a "?",
    // substr with npos takes the whole target as the path.
    const auto q = hs.target.find('?');
    hs.path = hs.target.substr(0, q);
    hs.query = q == std::string::npos ? std::string() : hs.target.substr(q + 1);
    // When a header name is repeated, its last value is the one kept.
    for (const auto& field : req) hs.headers[lower(std::string(field.name_string()))] = std::string(field.value());
    int refuse = 0;
    bool hold_it = false;
    std::vector<std::pair<std::string, std::string>> extra_headers;
    {
      // The settings are copied in one locked step, so a test that changes them meanwhile cannot
      // give this request a mix, and the lock is not held across a co_await.
      std::lock_guard lock(mutex);
      refuse = refuse_status;
      hold_it = hold;
      extra_headers = upgrade_headers;
      hs.accepted = refuse == 0 && !hold_it && bws::is_upgrade(req);
      handshakes.push_back(hs);
    }
    notify();

    // Holding comes before refusing: with both set, the request gets no answer and is recorded as
    // not accepted.
    if (hold_it) {
      char byte = 0;  // silent until the client gives up or the server stops
      co_await socket.async_read_some(asio::buffer(&byte, 1), kTuple);
      co_return;
    }
    if (!hs.accepted) {
      bhttp::response<bhttp::string_body> res;
      res.version(req.version());
      // Status 400 is for a request that was not a WebSocket upgrade while no refusal was set.
      res.result(static_cast<unsigned>(refuse != 0 ? refuse : 400));
      res.body() = "upgrade refused";
      res.keep_alive(false);
      res.prepare_payload();
      co_await bhttp::async_write(socket, res, kTuple);
      beast::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      co_return;
    }

    auto conn = std::make_shared<Conn>(std::move(socket));
    // Five seconds for the opening and closing handshakes, no idle limit and no pings from this
    // side, so a quiet connection is not ended by the server.
    conn->ws.set_option(bws::stream_base::timeout{std::chrono::seconds(5), bws::stream_base::none(), false});
    // 64 shifted left by 20 is 67,108,864 bytes, or 64 MiB, for one client message.
    conn->ws.read_message_max(64u << 20);
    // The stream stores this callback and the connection owns the stream, so a shared pointer here
    // would form a cycle and keep both alive.
    conn->ws.control_callback([this, raw = conn.get()](bws::frame_type kind, beast::string_view) {
      if (kind != bws::frame_type::ping) return;
      {
        std::lock_guard lock(mutex);
        ++raw->record.pings_received;
      }
      notify();
    });
    // Must be set before the accept, which applies it while building the upgrade answer.
    conn->ws.set_option(bws::stream_base::decorator([extra_headers](bws::response_type& res) {
      for (const auto& [name, value] : extra_headers) res.insert(name, value);
    }));
    // The request was already read above, so it is passed in rather than read from the socket
    // again. If the accept fails, the handshake stays listed but no connection is added.
    auto [aec] = co_await conn->ws.async_accept(req, kTuple);
    if (aec) co_return;
    // No lock is needed yet, as the connection is not in the shared list.
    conn->record.handshake = hs;
    {
      std::lock_guard lock(mutex);
      conn->paused = start_paused;
      // The greeting is queued before the connection becomes visible, so whatever a test sends
      // after seeing it comes later.
      for (const auto& text : greeting) conn->outgoing.push_back({ActionKind::kText, text});
      conns.push_back(conn);
    }
    notify();
    // The writer gets its own coroutine while this one goes on as the reader, so sending continues
    // while a read is pending.
    asio::co_spawn(listener.ioc(), writer(conn), asio::detached);
    co_await reader(conn);
  }

  // Runs on the server thread and may run twice for one connection, from the writer and then the
  // reader. An empty code leaves a stored one alone, so the client's close code is not lost.
  void mark_closed(Conn& conn, std::optional<int> client_code) {
    {
      std::lock_guard lock(mutex);
      conn.record.open = false;
      if (client_code) conn.record.client_close_code = client_code;
    }
    conn.finished = true;
    conn.wake.cancel();
    notify();
  }

  asio::awaitable<void> reader(std::shared_ptr<Conn> conn) {
    beast::flat_buffer buffer;
    for (;;) {
      while (conn->paused && !conn->finished) {
        conn->wake.expires_at(kForever);
        co_await conn->wake.async_wait(kTuple);
      }
      if (conn->finished) co_return;
      buffer.clear();
      auto [ec, n] = co_await conn->ws.async_read(buffer, kTuple);
      if (ec) {
        std::optional<int> code;
        // Only a finished closing handshake reports error::closed; after a dropped TCP connection
        // the code stays empty.
        if (ec == bws::error::closed) code = static_cast<int>(conn->ws.reason().code);
        mark_closed(*conn, code);
        co_return;
      }
      std::string message = beast::buffers_to_string(buffer.data());
      // The responder is copied under the lock but called without it, so it may call server
      // members that lock the mutex. It runs on the server thread, so blocking in it stalls every
      // connection.
      WsResponder respond;
      {
        std::lock_guard lock(mutex);
        conn->record.received.push_back(message);
        respond = responder;
      }
      notify();
      if (respond) {
        for (auto& answer : respond(message)) conn->outgoing.push_back({ActionKind::kText, std::move(answer)});
        conn->wake.cancel();
      }
    }
  }

  // The one place that sends messages, raw bytes and closes, in queue order, because a Beast
  // stream allows only one write at a time.
  asio::awaitable<void> writer(std::shared_ptr<Conn> conn) {
    for (;;) {
      while (conn->outgoing.empty()) {
        // Looked at only when the queue is empty, so actions already queued are still taken after
        // the connection is marked finished.
        if (conn->finished) co_return;
        conn->wake.expires_at(kForever);
        co_await conn->wake.async_wait(kTuple);
      }
      // Moved into the coroutine frame because the payload must stay valid during the write, while
      // the queue may change.
      Action action = std::move(conn->outgoing.front());
      conn->outgoing.pop_front();
      beast::error_code ec;
      switch (action.kind) {
        case ActionKind::kText:
        case ActionKind::kBinary: {
          conn->ws.text(action.kind == ActionKind::kText);
          auto [wec, wn] = co_await conn->ws.async_write(asio::buffer(action.payload), kTuple);
          ec = wec;
          break;
        }
        case ActionKind::kRaw: {
          // Goes to the TCP socket below the WebSocket layer, so the client parses these bytes as
          // frame data.
          auto [wec, wn] = co_await asio::async_write(beast::get_lowest_layer(conn->ws).socket(),
                                                      asio::buffer(action.payload), kTuple);
          ec = wec;
          break;
        }
        case ActionKind::kClose: {
          bws::close_reason why(static_cast<bws::close_code>(action.code), action.payload);
          auto [cec] = co_await conn->ws.async_close(why, kTuple);
          ec = cec;
          mark_closed(*conn, std::nullopt);
          break;
        }
        case ActionKind::kDrop: {
          beast::error_code ignored;  // dropping is the point; the peer may be gone already
          beast::get_lowest_layer(conn->ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
          // Closing the socket also ends a pending read with an error, which lets the reader
          // finish.
          beast::get_lowest_layer(conn->ws).socket().close(ignored);
          mark_closed(*conn, std::nullopt);
          break;
        }
      }
      if (ec && !conn->finished) mark_closed(*conn, std::nullopt);
    }
  }

  // The record of connection `index` (-1 newest) under the caller's lock, or null.
  const WsConnectionRecord* record_of(int index) const {
    if (conns.empty()) return nullptr;
    // Unlike pick, a negative number means the newest connection even if it has closed; otherwise
    // waiting for a close could not see it.
    if (index < 0) return &conns.back()->record;
    if (static_cast<std::size_t>(index) >= conns.size()) return nullptr;
    return &conns[static_cast<std::size_t>(index)]->record;
  }

  // The predicate runs with the mutex held, so it must use record_of and not pick, which would
  // lock again. On time-out the result is the predicate's last value.
  template <typename Pred>
  bool wait(std::chrono::milliseconds timeout, Pred pred) const {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, pred);
  }
};

LoopbackWebSocketServer::LoopbackWebSocketServer() : impl_(std::make_shared<Impl>()) {
  // The listener belongs to Impl, so its handler holds a plain pointer; a shared one would keep
  // Impl alive through itself.
  impl_->listener.start([impl = impl_.get()](tcp::socket socket) {
    asio::co_spawn(impl->listener.ioc(), impl->session(std::move(socket)), asio::detached);
  });
}

// Stopping first matters because the session coroutines use Impl through a plain pointer.
LoopbackWebSocketServer::~LoopbackWebSocketServer() { impl_->listener.stop(); }

unsigned short LoopbackWebSocketServer::port() const { return impl_->listener.port(); }

std::string LoopbackWebSocketServer::url(const std::string& path_and_query) const {
  return "ws://127.0.0.1:" + std::to_string(impl_->listener.port()) + path_and_query;
}

void LoopbackWebSocketServer::refuse_upgrades(int status) {
  std::lock_guard lock(impl_->mutex);
  impl_->refuse_status = status;
}

void LoopbackWebSocketServer::hold_upgrades(bool hold) {
  std::lock_guard lock(impl_->mutex);
  impl_->hold = hold;
}

void LoopbackWebSocketServer::set_upgrade_headers(
    std::vector<std::pair<std::string, std::string>> headers) {
  std::lock_guard lock(impl_->mutex);
  impl_->upgrade_headers = std::move(headers);
}

void LoopbackWebSocketServer::set_greeting(std::vector<std::string> messages) {
  std::lock_guard lock(impl_->mutex);
  impl_->greeting = std::move(messages);
}

void LoopbackWebSocketServer::set_responder(WsResponder responder) {
  std::lock_guard lock(impl_->mutex);
  impl_->responder = std::move(responder);
}

// Returns once the message is handed to the server thread, which may be before it is written.
void LoopbackWebSocketServer::send_text(const std::string& text, int connection) {
  impl_->enqueue(connection, {ActionKind::kText, text});
}

void LoopbackWebSocketServer::send_binary(const std::string& bytes, int connection) {
  impl_->enqueue(connection, {ActionKind::kBinary, bytes});
}

void LoopbackWebSocketServer::send_texts(const std::vector<std::string>& texts, int connection) {
  // Resolved once, so a connection opened during the loop does not receive part of the batch.
  // Without an open connection, -1 throws even for an empty list.
  const int index = impl_->resolve(connection);
  for (const auto& text : texts) impl_->enqueue(index, {ActionKind::kText, text});
}

void LoopbackWebSocketServer::send_raw(const std::string& bytes, int connection) {
  impl_->enqueue(connection, {ActionKind::kRaw, bytes});
}

void LoopbackWebSocketServer::close(int code, const std::string& reason, int connection) {
  impl_->enqueue(connection, {ActionKind::kClose, reason, code});
}

void LoopbackWebSocketServer::drop(int connection) { impl_->enqueue(connection, {ActionKind::kDrop, ""}); }

void LoopbackWebSocketServer::pause_reading(bool paused, int connection) {
  auto conn = impl_->pick(connection);
  // Posted like the send actions, so the flag changes only on the server thread and in order with
  // earlier calls.
  asio::post(impl_->listener.ioc(), [conn, paused] {
    conn->paused = paused;
    conn->wake.cancel();
  });
}

void LoopbackWebSocketServer::pause_new_connections(bool paused) {
  std::lock_guard lock(impl_->mutex);
  impl_->start_paused = paused;
}

std::vector<WsHandshake> LoopbackWebSocketServer::handshakes() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->handshakes;
}

std::vector<WsConnectionRecord> LoopbackWebSocketServer::connections() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<WsConnectionRecord> out;
  for (const auto& c : impl_->conns) out.push_back(c->record);
  return out;
}

WsConnectionRecord LoopbackWebSocketServer::connection(int index) const {
  // pick is called before locking, as it takes the mutex itself. It is skipped for -1 because it
  // would pass over a closed connection, while here the newest counts in either state.
  auto conn = index >= 0 ? impl_->pick(index) : nullptr;
  std::lock_guard lock(impl_->mutex);
  if (conn) return conn->record;
  if (impl_->conns.empty()) throw std::out_of_range("The loopback WebSocket server has no connection.");
  return impl_->conns.back()->record;
}

std::size_t LoopbackWebSocketServer::connection_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->conns.size();
}

std::size_t LoopbackWebSocketServer::open_connection_count() const {
  std::lock_guard lock(impl_->mutex);
  return static_cast<std::size_t>(std::count_if(impl_->conns.begin(), impl_->conns.end(),
                                                [](const auto& c) { return c->record.open; }));
}

bool LoopbackWebSocketServer::wait_for_connections(std::size_t count, std::chrono::milliseconds timeout) const {
  return impl_->wait(timeout, [&] { return impl_->conns.size() >= count; });
}

bool LoopbackWebSocketServer::wait_for_received(std::size_t count, int connection,
                                                std::chrono::milliseconds timeout) const {
  return impl_->wait(timeout, [&] {
    // Looked up on every check: the connection may not exist yet, and with -1 a newer one takes
    // over the count as soon as it opens.
    const auto* r = impl_->record_of(connection);
    return r != nullptr && r->received.size() >= count;
  });
}

bool LoopbackWebSocketServer::wait_for_pings(std::size_t count, int connection,
                                             std::chrono::milliseconds timeout) const {
  return impl_->wait(timeout, [&] {
    const auto* r = impl_->record_of(connection);
    return r != nullptr && r->pings_received >= count;
  });
}

bool LoopbackWebSocketServer::wait_for_closed(int connection, std::chrono::milliseconds timeout) const {
  return impl_->wait(timeout, [&] {
    const auto* r = impl_->record_of(connection);
    return r != nullptr && !r->open;
  });
}

// The condition is tested before the time, so one that already holds succeeds even with a zero
// time-out.
bool run_io_until(asio::io_context& io, const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // An io_context that ran out of work stays stopped and would run nothing more until restarted.
    if (io.stopped()) io.restart();
    // Slices of at most 10 ms let a condition changed by another thread be noticed without an
    // event on this loop. With 25 ms and no events, the waits are about 10, 10 and 5 ms.
    io.run_one_for(std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(10)));
  }
  return true;
}

}  // namespace stelvo::test
