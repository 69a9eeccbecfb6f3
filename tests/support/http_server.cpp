/*
 * Serves HTTP/1.1 on the listener's single thread, with one coroutine per accepted connection. A
 * session reads a request, turns it into an `HttpExchange`, has `answer` record it and ask the
 * handler, then acts on the reply: delay, hang, hand-made framing or an ordinary Beast response.
 * Only the ordinary response lets a connection go on to its next request. The handler, the
 * recorded requests and the connection count are shared with the test's threads under one mutex.
 */
#include "support/http_server.hpp"

#include <algorithm>
#include <cctype>
#include <exception>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "support/loopback_listener.hpp"

namespace stelvo::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {

// With this token an operation returns its error code as the first tuple element instead of
// throwing, so a peer that disconnects ends a session quietly.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

HttpExchange to_exchange(const bhttp::request<bhttp::string_body>& req) {
  HttpExchange ex;
  ex.method = std::string(req.method_string());
  ex.target = std::string(req.target());
  // Without a '?' `find` gives npos and `substr` keeps the whole target; "/bars?n=5" gives
  // "/bars".
  ex.path = ex.target.substr(0, ex.target.find('?'));
  ex.body = req.body();
  for (const auto& field : req) {
    std::string name = lower(std::string(field.name_string()));
    // `emplace` leaves an existing entry alone, so a repeated name, in whatever case, is appended:
    // "a" then "b" becomes "a, b".
    auto [it, inserted] = ex.headers.emplace(name, std::string(field.value()));
    if (!inserted) it->second += ", " + std::string(field.value());
  }
  return ex;
}

}  // namespace

std::string HttpExchange::header(const std::string& name) const {
  auto it = headers.find(lower(name));
  return it == headers.end() ? std::string() : it->second;
}

struct LoopbackHttpServer::Impl {
  // Declared first so it is destroyed last: pending coroutine frames (and the sockets
  // they own) go away with it, after the thread has stopped.
  LoopbackListener listener;

  mutable std::mutex mutex;  // guards handler and requests
  HttpHandler handler;
  std::vector<HttpExchange> requests;
  // Also written and read under `mutex`. It counts at accept, so a connection that never sends a
  // request is included.
  std::size_t connections = 0;

  void accept(tcp::socket socket) {
    {
      std::lock_guard lock(mutex);
      ++connections;
    }
    asio::co_spawn(listener.ioc(), session(std::move(socket)), asio::detached);
  }

  // Records the request and copies the handler under the lock, then calls the copy with the lock
  // released. A handler may therefore call `requests()` or `set_handler()` on this server without
  // deadlock, and a replacement takes effect from the next request.
  HttpReply answer(const HttpExchange& ex) {
    HttpHandler h;
    {
      std::lock_guard lock(mutex);
      requests.push_back(ex);
      h = handler;
    }
    auto plain = [](int status, std::string body) {
      HttpReply r;
      r.status = status;
      r.body = std::move(body);
      r.content_type = "text/plain";
      return r;
    };
    try {
      return h ? h(ex) : plain(404, "no handler");
    } catch (const std::exception& e) {
      return plain(500, e.what());
    }
  }

  // Writes the answer byte by byte as its framing fields say (Beast would frame it honestly),
  // then stays silent until the client closes.
  static asio::awaitable<void> write_framed(tcp::socket& socket,
                                            const bhttp::request<bhttp::string_body>& req,
                                            const HttpReply& reply) {
    // A HEAD answer carries the same header fields as the others but skips the body loop below.
    const bool head = req.method() == bhttp::verb::head;
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                      std::string(bhttp::obsolete_reason(bhttp::int_to_status(reply.status))) +
                      "\r\nServer: stelvo-loopback\r\n";
    if (!reply.content_type.empty()) out += "Content-Type: " + reply.content_type + "\r\n";
    for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
    if (reply.chunk_bytes > 0) out += "Transfer-Encoding: chunked\r\n";
    // A claimed length is sent even beside chunked encoding, so a test can produce both fields in
    // one answer.
    if (reply.claimed_length) {
      out += "Content-Length: " + std::to_string(*reply.claimed_length) + "\r\n";
    } else if (reply.chunk_bytes == 0) {
      out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    }
    out += "\r\n";
    auto [hec, hn] = co_await asio::async_write(socket, asio::buffer(out), kTuple);
    if (hec) co_return;
    if (!head) {
      for (std::size_t at = 0; at < reply.body.size();) {
        // In chunks of 4, a 10-byte body goes out as 4, 4 and 2 bytes; unchunked, the first pass
        // takes everything. An empty body skips the loop.
        const std::size_t n = reply.chunk_bytes > 0
                                  ? std::min(reply.chunk_bytes, reply.body.size() - at)
                                  : reply.body.size() - at;
        std::string bytes = reply.body.substr(at, n);
        // HTTP wants the chunk size in hexadecimal: 16 bytes are announced as "10".
        if (reply.chunk_bytes > 0) bytes = fmt::format("{:x}\r\n{}\r\n", n, bytes);
        auto [bec, bn] = co_await asio::async_write(socket, asio::buffer(bytes), kTuple);
        if (bec) co_return;  // the client gave up reading
        at += n;
      }
      if (reply.chunk_bytes > 0 && !reply.unending) {
        auto [eec, en] = co_await asio::async_write(socket, asio::buffer(std::string("0\r\n\r\n")),
                                                    kTuple);
        if (eec) co_return;
      }
    }
    // This read keeps the socket open, since returning would destroy it and the client would see
    // the end of the stream. It completes when the client closes or sends anything more.
    char byte = 0;
    co_await socket.async_read_some(asio::buffer(&byte, 1), kTuple);
  }

  asio::awaitable<void> session(tcp::socket socket) {
    // Lives across requests because a read may take in bytes of the next request, which the
    // following pass must find here.
    beast::flat_buffer buffer;
    for (;;) {
      bhttp::request<bhttp::string_body> req;
      auto [rec, rn] = co_await bhttp::async_read(socket, buffer, req, kTuple);
      if (rec) co_return;  // peer closed or sent garbage: drop the connection

      HttpReply reply = answer(to_exchange(req));
      if (reply.delay.count() > 0) {
        // The timer suspends only this coroutine, so the thread goes on serving other connections.
        asio::steady_timer timer(socket.get_executor(), reply.delay);
        co_await timer.async_wait(kTuple);
      }
      if (reply.hang) {
        // Stay silent until the client gives up (or the server stops).
        char byte = 0;
        co_await socket.async_read_some(asio::buffer(&byte, 1), kTuple);
        co_return;
      }

      if (reply.claimed_length || reply.chunk_bytes > 0) {
        co_await write_framed(socket, req, reply);
        co_return;
      }

      bhttp::response<bhttp::string_body> res;
      res.version(req.version());
      res.result(static_cast<unsigned>(reply.status));
      res.set(bhttp::field::server, "stelvo-loopback");
      if (!reply.content_type.empty()) res.set(bhttp::field::content_type, reply.content_type);
      for (const auto& [name, value] : reply.headers) res.insert(name, value);
      res.body() = std::move(reply.body);
      // Set after the version, because Beast expresses keep-alive differently for HTTP/1.0 and
      // 1.1.
      res.keep_alive(req.keep_alive());
      // Derives Content-Length from the body, so it has to follow the body assignment.
      res.prepare_payload();
      auto [wec, wn] = co_await bhttp::async_write(socket, res, kTuple);
      if (wec || !res.keep_alive()) {
        beast::error_code ignored;  // the peer may already be gone; nothing to report
        // Closing only the sending side tells the client that the answer is complete; the socket
        // itself closes when the coroutine returns.
        socket.shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
      }
    }
  }
};

LoopbackHttpServer::LoopbackHttpServer(HttpHandler handler) : impl_(std::make_unique<Impl>()) {
  // The handler is in place before `start` launches the thread, so the first request already finds
  // it. The raw pointer in the callback stays valid because the destructor joins that thread
  // before `impl_` is released.
  impl_->handler = std::move(handler);
  impl_->listener.start([impl = impl_.get()](tcp::socket socket) { impl->accept(std::move(socket)); });
}

// The thread has to end before `Impl` is destroyed: the listener is its last member to go, and a
// session still running would use a mutex and handler already gone.
LoopbackHttpServer::~LoopbackHttpServer() { impl_->listener.stop(); }

unsigned short LoopbackHttpServer::port() const { return impl_->listener.port(); }

std::string LoopbackHttpServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->listener.port());
}

std::vector<HttpExchange> LoopbackHttpServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::size_t LoopbackHttpServer::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests.size();
}

std::size_t LoopbackHttpServer::connection_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

void LoopbackHttpServer::set_handler(HttpHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handler = std::move(handler);
}

}  // namespace stelvo::test
