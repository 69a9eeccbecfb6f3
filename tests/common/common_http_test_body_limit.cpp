// The cap on a successful answer's body: a peer cannot fill the memory by declaring or
// sending more than the request allows, and the refusal is a plain transport error, never a
// time-out (which callers retry).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "stelvo/common/http.hpp"
#include "support/http_server.hpp"

namespace http = stelvo::common::http;
using stelvo::test::HttpExchange;
using stelvo::test::HttpReply;
using stelvo::test::LoopbackHttpServer;
using testing::HasSubstr;
using namespace std::chrono_literals;

namespace {

// The outcome of one request: the answer, or the text of the HttpError it threw (a time-out
// is reported as one, so a test sees it as a failure of its own kind).
struct Outcome {
  std::optional<http::Response> response;
  std::string error;
  bool timed_out = false;
};

Outcome send(const http::Request& request) {
  Outcome out;
  try {
    out.response = http::HttpClient().send(request);
  } catch (const http::HttpTimeout& e) {
    out.error = e.what();
    out.timed_out = true;
  } catch (const http::HttpError& e) {
    out.error = e.what();
  }
  return out;
}

// The time-out of the requests below: reached only when a client waits for a body it should
// have refused, so a failure shows as a time-out and not as a slow pass.
constexpr auto kPatience = 10s;

}  // namespace

TEST(HttpBodyLimit, RefusesAnOversizedSuccessBodyAtOnce) {
  constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
  constexpr std::size_t kSmall = 64 * 1024;
  struct Case {
    const char* name;
    HttpReply reply;
    std::string method;
    std::size_t limit;
    std::string want_error;  // "" when the answer comes back
  } cases[] = {
      // The peer declares 1 GiB and sends nothing more: reading any of it would wait.
      {"a 1 GiB Content-Length, nothing after the head",
       {.status = 200, .body = "", .claimed_length = kGiB},
       "GET",
       http::kBodyLimit,
       "the answer declares a body of 1073741824 bytes, over the limit of 67108864 bytes"},
      {"the same to a POST",
       {.status = 201, .body = "{", .claimed_length = kGiB},
       "POST",
       http::kBodyLimit,
       "the answer declares a body of 1073741824 bytes, over the limit of 67108864 bytes"},
      {"a Content-Length past 2^64 beside chunked framing",
       {.status = 200,
        .body = "",
        .headers = {{"Content-Length", "99999999999999999999999"}},
        .claimed_length = std::nullopt,
        .chunk_bytes = 1,
        .unending = true},
       "GET",
       http::kBodyLimit,
       "over the limit of 67108864 bytes"},
      // Four times the limit in chunks, and no last chunk: the client stops at the limit.
      {"a chunked body that never ends",
       {.status = 200, .body = std::string(4 * kSmall, 'x'), .chunk_bytes = 4096, .unending = true},
       "GET",
       kSmall,
       "the answer's body grew past the limit of 65536 bytes"},
      {"one chunk larger than the whole limit",
       {.status = 200, .body = std::string(3 * kSmall, 'x'), .chunk_bytes = 3 * kSmall,
        .unending = true},
       "GET",
       kSmall,
       "the answer's body grew past the limit of 65536 bytes"},
      // A HEAD answer declares the size of a body that never comes.
      {"a HEAD answer declaring 1 GiB", {.status = 200, .claimed_length = kGiB}, "HEAD",
       http::kBodyLimit, ""},
      // An error answer is cut at its excerpt, as before, whatever it declares.
      {"an error answer over the limit",
       {.status = 500, .body = std::string(2 * http::kErrorBodyLimit, 'e'), .chunk_bytes = 1000,
        .unending = true},
       "GET",
       16,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackHttpServer server([&](const HttpExchange&) { return c.reply; });
    const auto started = std::chrono::steady_clock::now();
    const Outcome got = send({.method = c.method,
                              .url = server.base_url() + "/market/status?token=sekrit",
                              .body = c.method == "POST" ? "{}" : "",
                              .timeout = kPatience,
                              .body_limit = c.limit});
    EXPECT_LT(std::chrono::steady_clock::now() - started, kPatience / 2);
    EXPECT_FALSE(got.timed_out) << got.error;
    if (c.want_error.empty()) {
      ASSERT_TRUE(got.response) << got.error;
      EXPECT_EQ(got.response->status, c.reply.status);
      EXPECT_LE(got.response->body.size(), http::kErrorBodyLimit);
      continue;
    }
    ASSERT_FALSE(got.response) << "answered " << got.response->status;
    EXPECT_THAT(got.error,
                HasSubstr(c.method + " " + server.base_url() + "/market/status failed: "));
    EXPECT_THAT(got.error, HasSubstr(c.want_error));
    EXPECT_THAT(got.error, testing::Not(HasSubstr("sekrit")));
  }
}

// Over generated limits, sizes and framings: a body of at most the limit comes back whole,
// a larger one is refused with its size and the limit named, whichever way the peer frames
// it. The sizes crowd around the limit, where an off-by-one would hide, and reach twice
// past it; a limit of 0 takes only an empty body.
TEST(HttpBodyLimit, ABodyPassesExactlyWhenItFitsTheLimit) {
  std::uint64_t state = 0x2545F4914F6CDD1DULL;
  const auto next = [&state](std::uint64_t bound) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return (state >> 33) % bound;
  };
  LoopbackHttpServer server([](const HttpExchange&) { return HttpReply{}; });
  for (int i = 0; i < 60; ++i) {
    const std::size_t limit = next(4) == 0 ? next(3) : 1 + next(200'000);
    std::size_t size = 0;
    switch (next(5)) {
      case 0:
        size = limit;
        break;
      case 1:
        size = limit + 1;
        break;
      case 2:
        size = limit == 0 ? 0 : limit - 1;
        break;
      default:
        size = next(2 * limit + 2);
        break;
    }
    const std::string body(size, static_cast<char>('a' + i % 26));
    const std::size_t chunk = 1 + next(20'000);
    // Handed over under the server's lock: the handler runs on the server's thread.
    server.set_handler([body, chunk](const HttpExchange& ex) {
      HttpReply reply{.status = 200, .body = body};
      if (ex.path == "/chunked") reply.chunk_bytes = chunk;
      if (ex.path == "/declared") reply.claimed_length = body.size();
      return reply;
    });
    for (const std::string path : {"/sized", "/chunked", "/declared"}) {
      SCOPED_TRACE(::testing::Message() << path << " limit " << limit << " size " << size
                                        << " chunk " << chunk);
      const Outcome got =
          send({.url = server.base_url() + path, .timeout = kPatience, .body_limit = limit});
      ASSERT_FALSE(got.timed_out) << got.error;
      if (size <= limit) {
        ASSERT_TRUE(got.response) << got.error;
        EXPECT_EQ(got.response->body, body);
        continue;
      }
      ASSERT_FALSE(got.response);
      const std::string limit_text = "the limit of " + std::to_string(limit) + " bytes";
      if (path == "/chunked") {
        EXPECT_THAT(got.error, HasSubstr("grew past " + limit_text));
      } else {
        EXPECT_THAT(got.error, HasSubstr("declares a body of " + std::to_string(size) +
                                         " bytes, over " + limit_text));
      }
    }
  }
}
