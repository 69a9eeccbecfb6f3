/*
 * Chooses the reply to each request from queued faults, then routes set in code, then JSON files
 * under the root. The test fills the two maps while the server's thread reads them through
 * answer(), so both are touched only under mutex_. The request log belongs to the server. A fault
 * either replaces the reply or, when it carries a delay, holds back the normal one.
 */
#include "support/rest_fixture.hpp"

#include "support/temp_dir.hpp"

namespace stelvo::test {

namespace fs = std::filesystem;

fs::path LoopbackRestFixture::brindle_data() {
  return fs::path(STELVO_TEST_SUPPORT_DIR) / "rest_data" / "brindle";
}

LoopbackRestFixture::LoopbackRestFixture(std::optional<fs::path> root)
    : root_(std::move(root)), server_([this](const HttpExchange& ex) { return answer(ex); }) {}

void LoopbackRestFixture::set_body(const std::string& path, std::string body, int status) {
  std::lock_guard lock(mutex_);
  routes_[path] = HttpReply{.status = status, .body = std::move(body)};
}

void LoopbackRestFixture::set_data(const std::string& path, const common::json::Json& data) {
  common::json::Json envelope = {{"success", true}, {"data", data}};
  // set_body takes the lock itself; holding it here too would lock a non-recursive mutex twice.
  set_body(path, common::json::dumps(envelope));
}

void LoopbackRestFixture::fail(const std::string& path, RestFault fault, int times) {
  std::lock_guard lock(mutex_);
  faults_[path].push_back({std::move(fault), times});
}

void LoopbackRestFixture::reset() {
  std::lock_guard lock(mutex_);
  // The server's request log is not cleared, so count() goes on from its earlier value.
  routes_.clear();
  faults_.clear();
}

std::size_t LoopbackRestFixture::count(const std::string& path) const {
  std::size_t n = 0;
  for (const auto& ex : server_.requests()) n += ex.path == path;
  return n;
}

// The caller must hold mutex_. With times = 2 the fault is returned for two requests, leaving 0,
// and the third call erases it and moves on to the next in the queue. A negative count never runs
// down, so faults queued behind it wait until reset().
std::optional<RestFault> LoopbackRestFixture::take_fault(const std::string& key) {
  auto it = faults_.find(key);
  if (it == faults_.end()) return std::nullopt;
  auto& queue = it->second;
  while (!queue.empty() && queue.front().left == 0) queue.erase(queue.begin());
  if (queue.empty()) return std::nullopt;
  RestFault fault = queue.front().fault;
  if (queue.front().left > 0) --queue.front().left;
  return fault;
}

HttpReply LoopbackRestFixture::answer(const HttpExchange& ex) {
  std::optional<RestFault> fault;
  std::optional<HttpReply> route;
  {
    std::lock_guard lock(mutex_);
    fault = take_fault(ex.path);
    // A path's own fault goes first, and the count of "*" is then not used up.
    if (!fault) fault = take_fault("*");
    if (auto it = routes_.find(ex.path); it != routes_.end()) route = it->second;
  }
  if (fault && fault->hang) return HttpReply{.hang = true};
  if (fault && fault->garbage)
    return HttpReply{.status = 200, .body = "<html>busy</html>", .content_type = "text/html"};
  // A fault with a delay passes by here: its status and body are ignored, and the normal reply is
  // built below.
  if (fault && fault->delay.count() == 0) return HttpReply{.status = fault->status, .body = fault->body};

  HttpReply reply;
  if (route) {
    reply = *route;
  } else {
    // A path holding ".." is given no file, even when the dots are part of a name. The leading
    // slash is cut off because joining an absolute path would replace the root.
    bool safe = !ex.path.empty() && ex.path.front() == '/' && ex.path.find("..") == std::string::npos;
    fs::path file = root_ && safe ? *root_ / (ex.path.substr(1) + ".json") : fs::path();
    if (!file.empty() && fs::is_regular_file(file)) {
      reply.body = read_file(file);
    } else {
      reply.status = 404;
      reply.body = R"({"success": false, "error": "Not found"})";
    }
  }
  if (fault) reply.delay = fault->delay;
  return reply;
}

}  // namespace stelvo::test
