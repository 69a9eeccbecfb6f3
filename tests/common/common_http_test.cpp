#include "stelvo/common/http.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "stelvo/common/text.hpp"
#include "support/http_server.hpp"

namespace http = stelvo::common::http;
namespace text = stelvo::common::text;
using stelvo::test::HttpExchange;
using stelvo::test::HttpReply;
using stelvo::test::LoopbackHttpServer;
using testing::HasSubstr;
using testing::Not;
using namespace std::chrono_literals;

namespace {

HttpReply echo_path(const HttpExchange& ex) { return {.status = 200, .body = ex.target}; }

// The message of the HttpError that `fn` throws; fails the test when none is thrown.
template <class Fn>
std::string http_error_text(Fn&& fn) {
  try {
    fn();
  } catch (const http::HttpError& e) {
    return e.what();
  }
  ADD_FAILURE() << "no HttpError thrown";
  return {};
}

// The message of the `E` that `fn` throws; fails the test when none is thrown.
template <class E, class Fn>
std::string http_error_text_of(Fn&& fn) {
  try {
    fn();
  } catch (const E& e) {
    return e.what();
  }
  ADD_FAILURE() << "nothing thrown";
  return {};
}

}  // namespace

TEST(HttpClient, SendsHeadersAndEscapedQueryParameters) {
  LoopbackHttpServer server(echo_path);
  http::HttpClient client;
  auto res = client.get(server.base_url() + "/quotes",
                        {{"X-Korvane-Token", "tok-123"}, {"Accept", "application/json"}},
                        {{"symbol", "OGDC"}, {"q", "a b&c=d/+é"}, {"empty", ""}});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "/quotes?symbol=OGDC&q=a%20b%26c%3Dd%2F%2B%C3%A9&empty=");
  EXPECT_EQ(res.header("content-type"), "application/json");

  ASSERT_EQ(server.request_count(), 1u);
  auto got = server.requests().front();
  EXPECT_EQ(got.method, "GET");
  EXPECT_EQ(got.path, "/quotes");
  EXPECT_EQ(got.header("X-Korvane-Token"), "tok-123");
  EXPECT_EQ(got.header("accept"), "application/json");
  EXPECT_EQ(got.header("expect"), "") << "POST bodies must not wait for 100 Continue";
}

TEST(HttpClient, AppendsQueryToAUrlThatHasOne) {
  struct Case {
    const char* url;
    http::QueryParams query;
    const char* want;
  } cases[] = {
      {"http://h/p", {}, "http://h/p"},
      {"http://h/p", {{"a", "1"}}, "http://h/p?a=1"},
      {"http://h/p?x=1", {{"a", "1"}, {"b", "2"}}, "http://h/p?x=1&a=1&b=2"},
      {"http://h/p?", {{"a b", "~-._"}}, "http://h/p?a%20b=~-._"},
      {"http://h/p#frag", {{"a", "1"}}, "http://h/p?a=1#frag"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(http::append_query(c.url, c.query), c.want);
  }
}

TEST(HttpClient, PostsJsonAndReturnsStatusBodyAndHeaders) {
  LoopbackHttpServer server([](const HttpExchange& ex) {
    return HttpReply{.status = 201,
                     .body = "{\"echo\": " + ex.body + "}",
                     .headers = {{"X-Request-Id", "r-7"}}};
  });
  http::HttpClient client;
  auto res = client.post_json(server.base_url() + "/orders", R"({"qty": 5})");
  EXPECT_EQ(res.status, 201);
  EXPECT_TRUE(res.ok());
  EXPECT_EQ(res.body, R"({"echo": {"qty": 5}})");
  EXPECT_EQ(res.header("x-request-id"), "r-7");
  auto got = server.requests().at(0);
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.body, R"({"qty": 5})");
  EXPECT_EQ(got.header("content-type"), "application/json");
}

// An error answer is read for its message only: its body is kept up to the limit and the
// transfer ends there. A 2xx body is kept whole.
TEST(HttpClient, KeepsAtMostTheLimitOfAnErrorBody) {
  const std::string big(4 * http::kErrorBodyLimit + 17, 'e');
  LoopbackHttpServer server([&](const HttpExchange& ex) {
    return HttpReply{.status = ex.path == "/ok" ? 200 : 500, .body = big};
  });
  http::HttpClient client;
  const auto failed = client.get(server.base_url() + "/fail");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, big.substr(0, http::kErrorBodyLimit));
  const auto ok = client.get(server.base_url() + "/ok");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body.size(), big.size());
  // A short error body comes whole.
  server.set_handler([](const HttpExchange&) { return HttpReply{.status = 404, .body = "none"}; });
  EXPECT_EQ(client.get(server.base_url() + "/x").body, "none");
}

TEST(HttpClient, ReturnsRedirectsUnlessAskedToFollow) {
  LoopbackHttpServer server([&](const HttpExchange& ex) {
    if (ex.path == "/old")
      return HttpReply{.status = 302, .body = "", .headers = {{"Location", "/new"}}};
    return HttpReply{.status = 200, .body = "arrived"};
  });
  http::HttpClient client;
  auto res = client.get(server.base_url() + "/old");
  EXPECT_EQ(res.status, 302);
  EXPECT_EQ(res.header("location"), "/new");
  EXPECT_EQ(server.request_count(), 1u);

  http::Request followed{.url = server.base_url() + "/old", .follow_redirects = true};
  res = client.send(followed);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "arrived");
  EXPECT_EQ(res.header("location"), std::nullopt) << "headers are those of the last answer";
}

TEST(HttpClient, TimesOutOnAPeerThatNeverAnswers) {
  LoopbackHttpServer server([](const HttpExchange&) { return HttpReply{.hang = true}; });
  http::HttpClient client;
  auto text = http_error_text([&] {
    client.get(server.base_url() + "/slow", {{"X-Korvane-Token", "sekrit-token"}},
               {{"api_key", "sekrit-key"}}, 150ms);
  });
  EXPECT_THAT(text, HasSubstr("GET " + server.base_url() + "/slow failed"));
  EXPECT_THAT(text, HasSubstr("timed out"));
  EXPECT_THAT(text, Not(HasSubstr("sekrit")));
  EXPECT_THAT(text, Not(HasSubstr("api_key")));
  // The peer may not have read the request yet when the client gives up (a busy machine);
  // it is never sent twice.
  EXPECT_LE(server.request_count(), 1u);
}

TEST(HttpClient, ErrorTextsCarryNoQueryStringTokenOrUserInfo) {
  std::string url;
  {
    LoopbackHttpServer gone(echo_path);
    url = gone.base_url();
  }  // nothing listens on that port any more
  http::HttpClient client;
  struct Case {
    std::string name;
    http::Request request;
    std::string shown;
  } cases[] = {
      {"refused, query in url and params",
       {.url = url + "/status?token=sekrit-q",
        .headers = {{"X-Korvane-Token", "sekrit-h"}},
        .query = {{"key", "sekrit-p"}}},
       "GET " + url + "/status failed"},
      {"refused, user info",
       {.method = "POST",
        .url = "http://user:sekrit-pw@127.0.0.1:" + url.substr(url.rfind(':') + 1) + "/x",
        .body = "{}"},
       "POST " + url + "/x failed"},
      {"unknown scheme", {.url = "gopher://example.invalid/x?sekrit=1"},
       "GET gopher://example.invalid/x failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = http_error_text([&] { client.send(c.request); });
    EXPECT_THAT(text, HasSubstr(c.shown));
    EXPECT_THAT(text, Not(HasSubstr("sekrit")));
  }
}

TEST(HttpClient, RefusesUnknownMethodsAndNonPositiveTimeouts) {
  http::HttpClient client;
  EXPECT_THROW(client.send({.method = "BREW", .url = "http://127.0.0.1:1/"}),
               std::invalid_argument);
  EXPECT_THROW(client.send({.url = "http://127.0.0.1:1/", .timeout = 0ms}), std::invalid_argument);
}

TEST(HttpClient, RefusesANulInTheUrlAndLineBreaksInHeaders) {
  // The request never leaves: a NUL would cut the URL short, a line break add headers.
  LoopbackHttpServer server(echo_path);
  http::HttpClient client;
  const std::string nul_url = server.base_url() + std::string("/a\0@evil/?token=sekrit", 22);
  auto text = http_error_text_of<std::invalid_argument>([&] { client.send({.url = nul_url}); });
  EXPECT_THAT(text, HasSubstr("contains a NUL byte"));
  EXPECT_THAT(text, Not(HasSubstr("sekrit")));
  // The whole URL passes the rule, not the text before the NUL as if it were a URL.
  const std::string nul_in_password("http://user:31337\0@127.0.0.1:9/", 31);
  EXPECT_EQ(http_error_text_of<std::invalid_argument>([&] { client.send({.url = nul_in_password}); }),
            "The URL http://127.0.0.1:9/ contains a NUL byte");
  for (const std::string& value : {std::string("tok\r\nX-Evil: 1"), std::string("tok\0x", 5)}) {
    text = http_error_text_of<std::invalid_argument>([&] {
      client.send({.url = server.base_url() + "/", .headers = {{"X-Token", value}}});
    });
    EXPECT_THAT(text, HasSubstr("'X-Token'"));
    EXPECT_THAT(text, Not(HasSubstr("tok")));
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, OneClientServesManyThreads) {
  LoopbackHttpServer server(echo_path);
  const http::HttpClient client;
  std::vector<std::thread> threads;
  std::vector<int> ok(8, 0);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        auto path = "/t" + std::to_string(t) + "/" + std::to_string(i);
        if (client.get(server.base_url() + path).body == path) ++ok[t];
      }
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(ok[t], 5) << "thread " << t;
  EXPECT_EQ(server.request_count(), 40u);
}

TEST(HttpClient, TimeOutIsItsOwnErrorTypeAndOtherFailuresAreNot) {
  LoopbackHttpServer slow([](const HttpExchange&) { return HttpReply{.body = "late", .delay = 2s}; });
  http::HttpClient client;
  EXPECT_THROW(client.get(slow.base_url() + "/x", {}, {}, 100ms), http::HttpTimeout);
  std::string url;
  {
    LoopbackHttpServer gone(echo_path);
    url = gone.base_url();
  }
  try {
    client.get(url + "/x", {}, {}, 500ms);
    ADD_FAILURE() << "no error for a refused connection";
  } catch (const http::HttpTimeout&) {
    ADD_FAILURE() << "a refused connection is no time-out";
  } catch (const http::HttpError&) {
  }
}

TEST(HttpSession, ReusesConnectionsAcrossRequestsAndThreads) {
  LoopbackHttpServer server(echo_path);
  const http::HttpSession session({{"User-Agent", "stelvo-test/1"}, {"Accept", "application/json"}});
  for (int i = 0; i < 5; ++i) EXPECT_EQ(session.get(server.base_url() + "/a").body, "/a");
  EXPECT_EQ(server.connection_count(), 1u) << "one connection for five sequential requests";

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) session.get(server.base_url() + "/b");
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(server.request_count(), 45u);
  EXPECT_LE(server.connection_count(), 5u) << "at most one open connection per thread";
  auto last = server.requests().back();
  EXPECT_EQ(last.header("user-agent"), "stelvo-test/1");
  EXPECT_EQ(last.header("accept"), "application/json");

  // A plain client opens a connection per request.
  const http::HttpClient plain;
  const auto before = server.connection_count();
  for (int i = 0; i < 3; ++i) plain.get(server.base_url() + "/c");
  EXPECT_EQ(server.connection_count(), before + 3);
}

TEST(HttpUrl, SplitsUrlsAndJudgesWhereCredentialsMayGo) {
  struct Case {
    const char* url;
    const char* scheme;
    const char* host;
    const char* without_query;
    bool credentials;
  } cases[] = {
      {"https://api.example.com/v1?token=x", "https", "api.example.com",
       "https://api.example.com/v1", true},
      {"HTTPS://API.Example.com:8443", "https", "api.example.com", "HTTPS://API.Example.com:8443",
       true},
      {"http://api.example.com/market", "http", "api.example.com", "http://api.example.com/market",
       false},
      {"http://127.0.0.1:8000/x#f", "http", "127.0.0.1", "http://127.0.0.1:8000/x", true},
      {"http://127.9.8.7", "http", "127.9.8.7", "http://127.9.8.7", true},
      {"http://localhost:8000", "http", "localhost", "http://localhost:8000", true},
      {"http://[::1]:8000/", "http", "::1", "http://[::1]:8000/", true},
      {"http://u:p@127.0.0.1/", "http", "127.0.0.1", "http://u:p@127.0.0.1/", true},
      {"http://127.0.0.1.evil.com/", "http", "127.0.0.1.evil.com", "http://127.0.0.1.evil.com/",
       false},
      {"http://localhost.evil.com/", "http", "localhost.evil.com", "http://localhost.evil.com/",
       false},
      {"http://128.0.0.1/", "http", "128.0.0.1", "http://128.0.0.1/", false},
      {"ftp://127.0.0.1/", "ftp", "127.0.0.1", "ftp://127.0.0.1/", false},
      {"https://", "https", "", "https://", false},
      {"not a url", "", "", "not a url", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(http::url_scheme(c.url), c.scheme);
    EXPECT_EQ(http::url_host(c.url), c.host);
    EXPECT_EQ(http::url_without_query(c.url), c.without_query);
    EXPECT_EQ(http::may_send_credentials(c.url), c.credentials);
  }
}

TEST(HttpUrl, MessagesShowNeitherQueryNorUserInfo) {
  struct Case {
    std::string url;
    std::string shown;
    bool user_info;
  };
  const std::vector<Case> cases = {
      {"https://api.example.com/v1/status?token=x&y=2", "https://api.example.com/v1/status", false},
      {"https://user:pw@api.example.com:8443/p#frag", "https://api.example.com:8443/p", true},
      {"http://u@127.0.0.1", "http://127.0.0.1", true},

      {"http://u@[2001:db8::7]:8080/p", "http://[2001:db8::7]:8080/p", true},
      {"http://127.0.0.1/a@b", "http://b", true},
      // Each "@" of the authority but the last leaves a reading whose host holds an "@".
      {"http://u:p@ss@host/", "http://", true},
      // A password of digits before a "/" or "#" reads as a port: what follows the "@" is
      // shown only where every reading agrees on it.
      {"http://u:12/ab@my_host/x", "http://my_host/x", true},
      {"http://u:p@ss/word@my_db/x", "http://my_db/x", true},
      {"http://admin:2024#x@pg_primary:5432/db", "http://", true},
      {"https://bot:1234#5@h.example/x", "https://", true},
      // Another "/", "?", "#" or "@" in the password leaves the standard reading without a
      // host, and an "@" in a query or fragment gives a reading whose host lies in the query
      // or fragment: the scheme alone.
      {"http://u:pa/ss@127.0.0.1/x?t=1", "http://", true},
      {"https://u:a/b/c@api.example.com", "https://", true},
      {"https://bot:Pa55#word@backend.example", "https://", true},
      {"https://bot:Pa55?word@backend.example/p?q=1", "https://", true},
      {"https://bot:a#b?c/d@backend.example#f", "https://", true},
      {"https://bot@x:Pa55#w@backend.example", "https://", true},
      {"http://bot:Pa55#w0rd@127.0.0.1:9/x", "http://", true},
      {"https://h/p?email=a@b", "https://", true},
      {"https://h/p#frag@x", "https://", true},
      {"wss://h.example/ws/market?client=me@corp.example&token=SECRET", "wss://", true},
      {"https://h.example/p?email=a@b.example&session=XYZ", "https://", true},
      {"https://h.example/p#frag@x?token=SECRET", "https://", true},
      {"https://h.example:8443/p?m=a@b", "https://", true},
      {"http://u:p@h/x?m=a@b", "http://", true},
      {"http://[::1]:9/p?m=a@b", "http://", true},
      {"http://bot:Pa55#w0rd@h.example/x?client=me@corp.example&token=SECRET", "http://", true},
      {"http://u:pa/ss@host/p?email=a@corp.example&token=SECRET", "http://", true},
      {"https://u:p?w@h.example/x#frag@x?token=SECRET", "https://", true},
      {"http://stelvo_backend:9/api?email=me@corp.example/x&token=QRYSEC", "http://", true},
      {"http://b\xC3\xBC" "cher.example:9/#frag@FRGSEC", "http://", true},
      // Hosts of every form a URL allows.
      {"http://u:p@pg_primary:5432/db", "http://pg_primary:5432/db", true},
      {"http://u:p@my~db.example/x", "http://my~db.example/x", true},
      {"http://u:p@%70g.example/x", "http://%70g.example/x", true},
      {"http://u:p@b\xC3\xBC" "cher.example/x", "http://b\xC3\xBC" "cher.example/x", true},
      {"http://u:p@h!$&'()*+,;=x:80/x", "http://h!$&'()*+,;=x:80/x", true},
      {"http://u:p@[fe80::1%25eth0]:8080/x", "http://[fe80::1%25eth0]:8080/x", true},
      {"http://u:p@[fe80::1%25en%300]/x", "http://[fe80::1%25en%300]/x", true},
      {"http://u:p@10.0.0.7:/x", "http://10.0.0.7:/x", true},
      // Behind an "@", what is no host leaves the scheme alone.
      {"http://u:p@/x", "http://", true},
      {"http://u:p@:80/x", "http://", true},
      {"http://u:p@h:port/x", "http://", true},
      {"http://u:p@h:80a/x", "http://", true},
      {"http://u:p@my host/x", "http://", true},
      {"http://u:p@h%zz/x", "http://", true},
      {"http://u:p@h%4/x", "http://", true},
      {"http://u:p@[fe80::1%eth0]/x", "http://", true},
      {"http://u:p@[fe80::1%25]/x", "http://", true},
      {"http://u:p@[fe80::1%25e/th0]/x", "http://", true},
      {"http://u:p@[::1]x/x", "http://", true},
      {"http://u:p@[not-v6]/x", "http://", true},
      {"http://u:p@[::1/x", "http://", true},
      {"http://u:p@h\"x/x", "http://", true},
      // Without an "@" after the scheme nothing is user info: host, port and path are shown
      // whatever the host holds.
      {"http://stelvo_backend:8000/api", "http://stelvo_backend:8000/api", false},
      {"http://h_1/p", "http://h_1/p", false},
      {"https://h:port/p?t=1", "https://h:port/p", false},
      {"http:///p", "http:///p", false},
      {"https://h/p?q=1#f", "https://h/p", false},
      // Without a scheme: shown up to the query where no "@" stands, else a fixed word.
      {"not a url", "not a url", false},
      {"localhost:8000", "localhost:8000", false},
      {"api/orders?token=SECRET#f", "api/orders", false},
      {"@h/p?x", "(a URL with user info)", true},
      {"http:/USER:PASS@stelvo_backend:9/", "(a URL with user info)", true},
      {"http:USER:PASS@h/", "(a URL with user info)", true},
      {"1http://USER:PASS@h/", "(a URL with user info)", true},
      {"USER:PASS@h", "(a URL with user info)", true},
      // What does not print is escaped, a NUL included, wherever it stands.
      {std::string("http://user:31337\0@127.0.0.1:9/", 31), "http://127.0.0.1:9/", true},
      {std::string("http://h/a\0b?t=1", 16), "http://h/a\\x00b", false},
      {"http://h/\x1b[2J\r\nx", "http://h/\\x1b[2J\\r\\nx", false},
      {"http://u:p@h/\x1b[2J\xe2\x80\xaex", "http://h/\\x1b[2J\\u202ex", true},
      {"http://h\n/x", "http://h\\n/x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(http::url_for_messages(c.url), c.shown);
    EXPECT_EQ(http::has_user_info(c.url), c.user_info);
  }
}

// A URL is read once for each "@" up to 16 of them; past that its scheme alone is shown,
// and a text of 100,000 "@" costs no more than one reading of it.
TEST(HttpUrl, PastSixteenAtSignsOnlyTheSchemeIsShown) {
  const auto with_ats = [](std::size_t n) {
    std::string url = "http://";
    for (std::size_t i = 0; i < n; ++i) url += "h/@";
    return url + "h.example/p";
  };
  EXPECT_EQ(http::url_for_messages(with_ats(1)), "http://h.example/p");
  EXPECT_EQ(http::url_for_messages(with_ats(16)), "http://h.example/p");
  EXPECT_EQ(http::url_for_messages(with_ats(17)), "http://");
  EXPECT_EQ(http::url_for_messages("http://" + std::string(100'000, '@') + "h/p"), "http://");
  EXPECT_EQ(http::url_for_messages(with_ats(100'000)), "http://");
}

// URLs built from known parts whose every piece of secret text carries a marker ("US" in
// user names, "PW" in passwords, "QV" in query text, "FR" in fragment text), with hosts
// inside the set a URL allows and outside it, ports of digits and of letters, passwords that
// read as ports, one-slash and broken schemes. Whatever the parts hold:
// - no marker shows, nor a password's digits, and a user name only where it is also the
//   standard reading's host;
// - a text with an "@" but no "scheme://" shows the fixed word;
// - a URL without an "@" after its scheme shows its host, port and path, whatever the host;
// - where the standard reading's host is no host, an "@" leaves the scheme alone;
// - where one "@" ends user info free of "/", "?" and "#", and the host is a host, the URL
//   reads one way only and shows its scheme, host, port and path.
TEST(HttpUrl, MessagesNeverShowAPasswordQueryOrFragmentOfGeneratedUrls) {
  struct Part {
    std::string text;
    bool valid;
  };
  const std::vector<Part> schemes = {{"http://", true}, {"https://", true}, {"ws://", true},
                                     {"wss://", true},  {"http:/", false},  {"", false},
                                     {"1ws://", false}};
  // nullopt: no user info at all.
  const std::vector<std::optional<std::string>> users = {
      std::nullopt, "", "USa", "US/b", "US?c", "US#d", "US@e", "US_f~%41", "h.example"};
  const std::vector<std::optional<std::string>> passwords = {
      std::nullopt, "", "PWa", "PWa/PWb", "PWa?PWb", "PWa#PWb", "PWa@PWb", "PWa:PWb",
      "PWa/?#@:PWb", ":PWa", "PWa@", "PWa@pg_primary", "PWa@127.0.0.1:9", "PW_a~%41!$&",
      // Passwords that read as a port where a "/", "?" or "#" ends the authority early.
      "987654", "987654/PWb", "987654#PWb", "987654?PWb", "987654/PWb@h.example",
      "987654#PWb@[::1]"};
  const std::vector<Part> hosts = {
      {"h.example", true},  {"host-1", true},           {"127.0.0.1", true},
      {"[::1]", true},      {"[2001:db8::7]", true},    {"a", true},
      {"pg_primary", true}, {"my~db", true},            {"%70g.example", true},
      {"b\xC3\xBC" "cher.example", true},               {"[fe80::1%25eth0]", true},
      {"h!$&'()*+,;=x", true},
      {"", false},          {"my host", false},         {"h%zz", false},
      {"[fe80::1%eth0]", false}, {"[::1", false},       {"h\"x", false}};
  const std::vector<Part> ports = {{"", true}, {":9", true},    {":8443", true},
                                   {":", true}, {":80a", false}, {":port", false}};
  const std::vector<std::string> paths = {"", "/", "/p", "/a/b", "/p:x", "/a@b", "/\x1b[0m"};
  const std::vector<std::string> queries = {
      "", "?", "?k=QVa", "?email=QVa@QVb.example&token=QVc", "?m=QVa@QVb",
      "?c=QVa@QVb:80/QVc", "?c=QVa@QVb.example#FRa", "?u=QVa:QVb@QVc", "?QVa=QVb@h.example",
      "?t=QVa&u=QVb@QVc=QVd"};
  const std::vector<std::string> fragments = {"",         "#",              "#FRa",
                                              "#FRa@FRb", "#FRa@FRb?t=FRc", "#FRa@FRb/FRc",
                                              "#FRa:FRb@FRc:1", "#FRa@[::1]"};
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  const auto pick = [&state](const auto& list) -> const auto& {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return list[(state >> 33) % list.size()];
  };
  std::size_t schemes_alone = 0;
  std::size_t whole_shown = 0;
  for (int i = 0; i < 120'000; ++i) {
    const Part& scheme = pick(schemes);
    const auto& user = pick(users);
    const auto& password = user ? pick(passwords) : std::optional<std::string>();
    const Part& host = pick(hosts);
    const Part& port = pick(ports);
    const std::string& path = pick(paths);
    const std::string& query = pick(queries);
    const std::string& fragment = pick(fragments);
    std::string user_info;
    if (user) user_info = *user + (password ? ":" + *password : "") + "@";
    const std::string url =
        scheme.text + user_info + host.text + port.text + path + query + fragment;
    SCOPED_TRACE(text::escaped(url));
    const std::string shown = http::url_for_messages(url);
    for (const char* marker : {"US", "PW", "QV", "FR", "987654"}) {
      EXPECT_EQ(shown.find(marker), std::string::npos) << shown;
    }
    const std::string after_scheme = shown.substr(std::min(shown.size(), scheme.text.size()));
    if (user && *user == "h.example" && after_scheme.find(*user) != std::string::npos) {
      EXPECT_EQ(*user, http::url_host(url)) << shown;
    }
    const std::string rest = url.substr(scheme.text.size());
    const bool has_at = rest.find('@') != std::string::npos;
    // A one-slash scheme before a path of its own, "http:/" "/p", makes a scheme after all.
    if (!scheme.valid && url.find("://") != std::string::npos && url.starts_with("http"))
      continue;
    if (!scheme.valid) {
      EXPECT_EQ(shown, has_at ? std::string("(a URL with user info)")
                              : text::escaped(url.substr(0, url.find_first_of("?#"))));
      continue;
    }
    ASSERT_TRUE(shown.starts_with(scheme.text)) << shown;
    const std::string host_port_path = text::escaped(host.text + port.text + path);
    if (!has_at) {
      EXPECT_EQ(shown, scheme.text + host_port_path);
      continue;
    }
    const bool plain_user_info = user_info.find_first_of("/?#") == std::string::npos;
    const bool is_host = host.valid && port.valid;
    if (plain_user_info && !is_host) {
      EXPECT_EQ(shown, scheme.text);
      ++schemes_alone;
    }
    const auto ats = std::count(rest.begin(), rest.end(), '@');
    if (user && ats == 1 && plain_user_info && is_host) {
      EXPECT_EQ(shown, scheme.text + host_port_path);
      ++whole_shown;
    }
  }
  // The generator reaches each side of the rule often.
  EXPECT_GT(schemes_alone, 1'000u);
  EXPECT_GT(whole_shown, 300u);
}

// An id enters a request path percent-encoded; one the peer would read as no segment, this
// folder or the folder above is refused, its text shown escaped.
TEST(HttpUrl, PathIdsAreEncodedAndNeverDotSegments) {
  EXPECT_EQ(http::path_id("bot 1", "bot_id"), "bot%201");
  EXPECT_EQ(http::path_id("my_bot", "bot_id"), "my_bot");
  EXPECT_EQ(http::path_id("a/../b", "bot_id"), "a%2F..%2Fb");
  EXPECT_EQ(http::path_id("...", "bot_id"), "...");
  for (const char* id : {"", ".", ".."}) {
    SCOPED_TRACE(id);
    EXPECT_THAT(http_error_text_of<std::invalid_argument>([&] { http::path_id(id, "bot_id"); }),
                HasSubstr("cannot stand in a request path"));
  }
  EXPECT_EQ(http_error_text_of<std::invalid_argument>([] { http::path_id("..", "bot_id"); }),
            "bot_id '..' cannot stand in a request path: it must not be empty, '.' or '..'");
}

// A caller's symbol shows in the refusal with its control and direction characters escaped.
TEST(HttpUrl, PathSegmentRefusalShowsTheTextEscaped) {
  const std::string message = http_error_text_of<std::invalid_argument>(
      [] { http::path_segment("HBL\x1b[2J\xe2\x80\xae\r\n[INFO] x", "Symbol"); });
  EXPECT_EQ(message,
            "Symbol 'HBL\\x1b[2J\\u202e\\r\\n[INFO] x' is refused: it may hold only letters, "
            "digits, '.', '-' and '&'");
}

TEST(HttpUrl, KnowsLoopbackHosts) {
  for (const char* host : {"localhost", "LOCALHOST", "localhost.", "127.0.0.1", "127.255.255.254",
                           "::1", "0:0:0:0:0:0:0:1", "::ffff:127.0.0.1"}) {
    SCOPED_TRACE(host);
    EXPECT_TRUE(http::is_loopback_host(host));
  }
  for (const char* host : {"", "10.0.0.1", "126.0.0.1", "127.1", "0x7f.0.0.1", "::2",
                           "::ffff:10.0.0.1", "mylocalhost", "example.com"}) {
    SCOPED_TRACE(host);
    EXPECT_FALSE(http::is_loopback_host(host));
  }
}

TEST(HttpUrl, PercentEncodesEverythingButUnreservedCharacters) {
  EXPECT_EQ(http::percent_encode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(http::percent_encode(" /?#&=+%"), "%20%2F%3F%23%26%3D%2B%25");
  EXPECT_EQ(http::percent_encode("\xC3\xA9\n"), "%C3%A9%0A");
}
