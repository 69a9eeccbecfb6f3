// A loopback WebSocket server for tests: listens on 127.0.0.1 on a free port, accepts
// upgrades (or refuses them), and lets the test script what each connection receives and
// read back what the clients sent. Beast stays in the .cpp.
//
// What a test can do with it:
// - look at every upgrade request (target, path, query, headers), refused ones included;
// - send text or binary messages, an oversized one, raw bytes that break the framing
//   ("garbage"), a clean close with a code, or an abrupt drop of the TCP connection;
// - have messages sent as soon as a connection opens, or in answer to each client
//   message (a responder);
// - play a slow or dead peer: hold upgrade requests unanswered, or stop reading (then
//   protocol pings go unanswered and the client's writes back up);
// - wait, with a real-time limit, for connections, client messages and closes.
//
//   LoopbackWebSocketServer server;
//   ... client connects to server.url("/ws/market?token=abc") ...
//   server.wait_for_connections(1);
//   server.send_text(R"({"type": "ping", "timestamp": 42})");
//   server.wait_for_received(1);   // the client's pong
//
// The server runs on its own thread from construction to destruction; every public
// member may be called from any thread. Connections are numbered from 0 in the order
// they were accepted; operations without a number act on the newest open connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace stelvo::test {

// One upgrade request as the server read it.
struct WsHandshake {
  std::string target;  // path and query, as sent
  std::string path;    // target without its query
  std::string query;   // after "?", as sent (still percent-encoded); "" when none
  std::map<std::string, std::string> headers;  // names lower-cased
  bool accepted = false;

  // Value of the query parameter `name`, percent-decoded; nullopt when absent.
  std::optional<std::string> query_param(const std::string& name) const;
};

// What happened on one accepted connection.
struct WsConnectionRecord {
  WsHandshake handshake;
  std::vector<std::string> received;  // text and binary messages from the client, in order
  std::size_t pings_received = 0;     // protocol pings (seen while the server reads)
  bool open = true;
  // Close code the client sent, when it closed with a handshake.
  std::optional<int> client_close_code;
};

// Answers a client message with messages to send back (possibly none).
using WsResponder = std::function<std::vector<std::string>(const std::string& message)>;

class LoopbackWebSocketServer {
 public:
  LoopbackWebSocketServer();
  // Stops at once, dropping every connection.
  ~LoopbackWebSocketServer();
  LoopbackWebSocketServer(const LoopbackWebSocketServer&) = delete;
  LoopbackWebSocketServer& operator=(const LoopbackWebSocketServer&) = delete;

  unsigned short port() const;
  // "ws://127.0.0.1:<port>" followed by `path_and_query`.
  std::string url(const std::string& path_and_query = "/") const;

  // --- Upgrade behaviour (applies to later connections) ---
  // Refuse upgrades with this HTTP status (401, 403, ...); 0 accepts again.
  void refuse_upgrades(int status);
  // Read upgrade requests but never answer them (the client's handshake time-out).
  void hold_upgrades(bool hold);
  // Header lines added to the upgrade answers of later connections, in order (an extension
  // the client never offered, say); empty adds none.
  void set_upgrade_headers(std::vector<std::pair<std::string, std::string>> headers);
  // Messages sent on every new connection right after the upgrade, in order.
  void set_greeting(std::vector<std::string> messages);
  // Called on the server thread with each client message; its answers go back at once.
  void set_responder(WsResponder responder);

  // --- Acting on a connection (-1: the newest open one; throws std::out_of_range when
  // there is none) ---
  void send_text(const std::string& text, int connection = -1);
  void send_binary(const std::string& bytes, int connection = -1);
  // Several text messages back to back, in order.
  void send_texts(const std::vector<std::string>& texts, int connection = -1);
  // Bytes written straight to the TCP stream, outside any WebSocket frame.
  void send_raw(const std::string& bytes, int connection = -1);
  // A closing handshake started by the server.
  void close(int code = 1000, const std::string& reason = "", int connection = -1);
  // Shuts the TCP connection without a closing handshake.
  void drop(int connection = -1);
  // Stops (true) or resumes (false) reading from the connection. A read already under
  // way still takes its message; the next one waits. A peer that does not read answers
  // no protocol pings.
  void pause_reading(bool paused, int connection = -1);
  // Later connections start with reading paused (true) or not (false, the default).
  void pause_new_connections(bool paused);

  // --- What happened ---
  std::vector<WsHandshake> handshakes() const;  // every upgrade request, refused ones too
  std::vector<WsConnectionRecord> connections() const;
  WsConnectionRecord connection(int index = -1) const;  // -1: the newest
  std::size_t connection_count() const;
  std::size_t open_connection_count() const;

  // Each waits until the condition holds or `timeout` passes; returns whether it holds.
  bool wait_for_connections(std::size_t count,
                            std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  bool wait_for_received(std::size_t count, int connection = -1,
                         std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  bool wait_for_pings(std::size_t count, int connection = -1,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  bool wait_for_closed(int connection = -1,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Runs `io` (the test's own loop) until `done()` holds or `timeout` of real time passes;
// returns whether `done()` holds. For waiting on events that arrive from a peer.
bool run_io_until(boost::asio::io_context& io, const std::function<bool()>& done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace stelvo::test
