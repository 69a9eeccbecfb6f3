// The one WebSocket client of the code base: Boost.Beast over the project's Asio loop,
// plain (ws://) and TLS (wss://), kept out of this header.
//
// Every connection has deadlines for opening the TCP connection and for the TLS and
// WebSocket handshakes, verifies TLS peers and host names (with SNI), limits the size of
// one incoming message, sends protocol-level pings at a fixed interval and, when asked,
// gives up on a peer that does not answer them or that sends nothing at all for a while. A stop event given in the options ends
// every pending and later operation with CancelledError, as a task cancellation does.
// Error texts name the URL without its query string or user info, so a credential in
// the query never reaches a log or an exception message.
//
//   WebSocketClient ws({.ping_interval = 30s});
//   co_await ws.connect("wss://backend.example/ws/market?token=...");
//   while (auto text = co_await ws.read()) handle(*text);   // nullopt: closed cleanly
//
// Thread-safety: one client belongs to the io_context thread that connects it. One read
// may be pending at a time; sends and pings are queued, so several coroutines may send.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "stelvo/common/async_fwd.hpp"

namespace stelvo::common::websocket {

using async::Awaitable;

// A connection that could not be opened, broke, or was refused by the peer. The message
// names the URL without its query string.
class WebSocketError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct WebSocketOptions {
  // Time for name lookup and the TCP connect.
  std::chrono::milliseconds connect_timeout{10'000};
  // Time for the TLS handshake and, separately, for the WebSocket upgrade.
  std::chrono::milliseconds handshake_timeout{10'000};
  // A protocol ping is sent after each interval, answered or not; zero or less sends none.
  std::chrono::milliseconds ping_interval{30'000};
  // After a ping, the time the peer has to answer with a pong (or any frame); when it
  // passes, the connection is dropped and the pending read fails. Pings go on at their
  // interval while a deadline runs, also when it is longer than the interval. Zero or less
  // waits forever.
  std::chrono::milliseconds pong_timeout{0};
  // Time without any frame at all from the peer (message, ping, pong, close) after which
  // the connection counts as stalled: it is dropped and the pending read fails. Measured
  // in quarters of this time, so a stall is seen after this time and less than a quarter
  // more. Zero or less watches nothing. This watches the connection, not what it carries:
  // a peer that answers pings but sends no message is never stalled.
  std::chrono::milliseconds stall_timeout{0};
  // Time the closing handshake may take before the socket is simply shut.
  std::chrono::milliseconds close_timeout{5'000};
  // Largest incoming message in bytes; a bigger one fails the read and drops the
  // connection (close code 1009). Requires: > 0.
  std::size_t max_message_bytes = 1 << 20;
  // A PEM file of further trusted certificate authorities for wss:// (a private CA);
  // the system's trust store is always used as well. Empty: none.
  std::string ca_file{};
  // When given and set, every pending and later operation ends with
  // async::CancelledError and the socket is shut without a closing handshake.
  std::shared_ptr<async::StopEvent> stop{};
  // Sleeps the ping interval, the pong deadline and the stall watch; null: real time.
  std::shared_ptr<async::Sleeper> sleeper{};
};

// Why a connection ended, as far as the client saw it.
struct CloseInfo {
  // The close code the peer sent (1000 normal), or 0 when the connection ended without
  // a closing handshake (dropped, failed, stopped).
  int code = 0;
  std::string reason{};
};

class WebSocketClient {
 public:
  // Throws std::invalid_argument when max_message_bytes is 0.
  explicit WebSocketClient(WebSocketOptions options = {});
  // Shuts the socket if it is still open (no closing handshake).
  ~WebSocketClient();
  WebSocketClient(const WebSocketClient&) = delete;
  WebSocketClient& operator=(const WebSocketClient&) = delete;

  // Opens the connection to `url` ("ws://host[:port]/path?query" or "wss://…"), query
  // sent as given. Throws std::invalid_argument for another scheme or a URL without a
  // host, std::logic_error when already connected, WebSocketError when the peer cannot be
  // reached, the TLS peer is not trusted, the upgrade is refused, its answer claims an
  // extension (the client offers none, compression included) or a deadline passes.
  Awaitable<void> connect(std::string url);

  // The next text or binary message, as its bytes. nullopt when the peer closed the
  // connection with a closing handshake (see close_info()). Throws WebSocketError when the
  // connection broke (dropped socket, protocol error, message over the size limit, no
  // pong in time, a stall) and std::logic_error when not connected.
  Awaitable<std::optional<std::string>> read();

  // Sends one text message. Throws WebSocketError when the connection is not open or the
  // write fails.
  Awaitable<void> send_text(std::string text);

  // Closing handshake with `code` (1000 normal), bounded by close_timeout, then the socket
  // is shut. Does nothing when the connection is not open. Never throws WebSocketError: a
  // peer that is already gone is what a close wants.
  Awaitable<void> close(int code = 1000, std::string reason = {});

  // Connected and neither closed nor broken.
  bool is_open() const;
  // Set once the connection has ended.
  std::optional<CloseInfo> close_info() const;
  // The URL of the connection as messages may show it (no query, no user info).
  const std::string& shown_url() const;
  // Protocol pongs received (for the peer's liveness; tests read it).
  std::size_t pongs_received() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// True when a credential may travel to `url`: wss, or plain ws to a loopback host.
bool may_send_credentials(std::string_view url);

}  // namespace stelvo::common::websocket
