// A loopback REST peer for the market-data clients: answers GET requests from small JSON
// files under one folder, with switches that make chosen paths fail (an HTTP status, a
// time-out, a slow answer, a body that is not JSON) for a number of requests.
//
// The path /ticks/REG/OGDC is answered by the file <root>/ticks/REG/OGDC.json, sent as it
// stands (the Brindle files hold the service's whole {"success": ..., "data": ...}
// envelope); a path without a file answers 404 with {"success": false, "error": ...}.
// Routes set in code take precedence over files. The query string never selects the file;
// tests read it from `requests()`.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "stelvo/common/json.hpp"
#include "support/http_server.hpp"

namespace stelvo::test {

// What a failing path does instead of its normal answer.
struct RestFault {
  // Answer with this status (404, 429, 503, 500, ...) and `body`.
  int status = 500;
  std::string body = R"({"success": false, "error": "injected"})";
  // Never answer (the client runs into its time-out).
  bool hang = false;
  // Answer normally, but only after this long.
  std::chrono::milliseconds delay{0};
  // Answer 200 with a body that is not JSON.
  bool garbage = false;
};

class LoopbackRestFixture {
 public:
  // The folder of the canned Brindle service answers.
  static std::filesystem::path brindle_data();

  // Serves the files under `root` (none: only routes set in code).
  explicit LoopbackRestFixture(std::optional<std::filesystem::path> root = brindle_data());
  LoopbackRestFixture(const LoopbackRestFixture&) = delete;
  LoopbackRestFixture& operator=(const LoopbackRestFixture&) = delete;

  // "http://127.0.0.1:<port>"
  std::string base_url() const { return server_.base_url(); }

  // Answers `path` with `body` and `status` from now on (over any file).
  void set_body(const std::string& path, std::string body, int status = 200);
  // Answers `path` with the envelope {"success": true, "data": <data>}.
  void set_data(const std::string& path, const common::json::Json& data);
  // Makes `path` ("*" for every path) answer with `fault` for the next `times` requests
  // (negative: until cleared), then normally again. Faults of one path queue up in order.
  void fail(const std::string& path, RestFault fault, int times = -1);
  // Drops every fault and every route set in code.
  void reset();

  std::vector<HttpExchange> requests() const { return server_.requests(); }
  // Requests to `path` (without query) so far.
  std::size_t count(const std::string& path) const;
  std::size_t request_count() const { return server_.request_count(); }
  std::size_t connection_count() const { return server_.connection_count(); }

 private:
  struct Pending {
    RestFault fault;
    int left;  // negative: forever
  };
  HttpReply answer(const HttpExchange& ex);
  std::optional<RestFault> take_fault(const std::string& key);

  const std::optional<std::filesystem::path> root_;
  mutable std::mutex mutex_;  // guards routes_ and faults_
  std::map<std::string, HttpReply> routes_;
  std::map<std::string, std::vector<Pending>> faults_;
  LoopbackHttpServer server_;  // last: its thread calls answer() until it is destroyed
};

}  // namespace stelvo::test
