// A loopback HTTP/1.1 server for tests: listens on 127.0.0.1 on a free port, answers
// every request through a handler the test supplies, and records what it received.
// Beast stays in the .cpp so test programs that do not serve HTTP compile fast.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace stelvo::test {

// One request as the server received it.
struct HttpExchange {
  std::string method;
  std::string target;  // path and query, as sent
  std::string path;    // target without its query
  std::string body;
  std::map<std::string, std::string> headers;  // names lower-cased; repeats joined with ", "

  // Value of header `name` (any case), "" when absent.
  std::string header(const std::string& name) const;
};

// What the handler wants sent back.
struct HttpReply {
  int status = 200;
  std::string body{};
  // Sent as Content-Type unless empty.
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers{};
  // Never answer: the connection stays open and silent until the client gives up or
  // the server stops (for time-out tests).
  bool hang = false;
  // Wait this long before answering (for slow-peer and time-out tests; other connections
  // are served meanwhile).
  std::chrono::milliseconds delay{0};
  // How the body is framed, for tests of how a client reads answers. With any of these the
  // connection is not reused: after the answer the server stays silent until the client
  // gives up or the server stops.
  // Sent as Content-Length in place of the body's own length (a HEAD gets the head only).
  std::optional<std::uint64_t> claimed_length{};
  // Above 0: the body goes out in chunks of this many bytes (Transfer-Encoding: chunked).
  std::size_t chunk_bytes = 0;
  // With chunk_bytes: the last, empty chunk never follows (an answer that never ends).
  bool unending = false;
};

using HttpHandler = std::function<HttpReply(const HttpExchange&)>;

// Runs on its own thread from construction to destruction. The handler runs on that
// thread; an exception from it becomes a 500 answer whose body is the exception text.
// All public members may be called from any thread.
class LoopbackHttpServer {
 public:
  explicit LoopbackHttpServer(HttpHandler handler);
  // Stops at once, closing open connections, hanging ones included.
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  unsigned short port() const;
  // "http://127.0.0.1:<port>"
  std::string base_url() const;
  // Every request received so far, oldest first (recorded before the handler runs).
  std::vector<HttpExchange> requests() const;
  std::size_t request_count() const;
  // TCP connections accepted so far (shows whether a client reuses its connections).
  std::size_t connection_count() const;
  void set_handler(HttpHandler handler);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace stelvo::test
