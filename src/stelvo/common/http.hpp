// The one HTTP client of the code base (libcurl underneath, kept out of this header).
//
// Every request carries a connect time-out and a total time-out, verifies TLS peers
// and host names, refuses schemes other than http and https, and follows redirects
// only when asked. Error texts name the method and the URL without its query string
// and never quote header values, so tokens sent in headers or query parameters do not
// reach logs or exception messages.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace stelvo::common::http {

using Headers = std::vector<std::pair<std::string, std::string>>;
using QueryParams = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::chrono::milliseconds kDefaultTimeout{5000};
// The most bytes of a 2xx answer's body a request takes unless it says otherwise
// (Request::body_limit): far above any answer of the services we call, far below what would
// strain the memory of the machines the bots run on.
inline constexpr std::size_t kBodyLimit = std::size_t{64} * 1024 * 1024;

struct Request {
  // "GET", "POST", "PUT", "DELETE", "PATCH", "HEAD".
  std::string method = "GET";
  // Absolute http or https URL; may already hold a query string.
  std::string url{};
  // Sent as given, in order; values may be secrets and are never quoted in errors.
  Headers headers{};
  // Appended to the URL, names and values percent-encoded.
  QueryParams query{};
  // Sent for every method except GET and HEAD when not empty.
  std::string body{};
  // Time allowed for name lookup, TCP connect and TLS handshake.
  std::chrono::milliseconds connect_timeout = kDefaultTimeout;
  // Time allowed for the whole exchange, connecting included.
  std::chrono::milliseconds timeout = kDefaultTimeout;
  // Redirect answers are returned as they are unless this is true (then at most 5 hops).
  bool follow_redirects = false;
  // The most bytes a 2xx answer's body may have. A larger Content-Length is refused before
  // any of the body is read; a body without one that grows past the limit ends the request.
  // Either way `send` throws HttpError (never HttpTimeout) naming the size and the limit.
  std::size_t body_limit = kBodyLimit;
};

// The most bytes of an answer outside 2xx that are kept: enough for any message's excerpt.
inline constexpr std::size_t kErrorBodyLimit = 64 * 1024;

struct Response {
  // HTTP status code of the (last) answer.
  long status = 0;
  // The whole body of a 2xx answer (at most the request's body_limit bytes); of any other
  // answer at most its first kErrorBodyLimit bytes (the transfer ends there).
  std::string body;
  // Header lines of the (last) answer as received, in order.
  Headers headers;

  // The first header named `name` (compared without regard to case), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
  bool ok() const { return status >= 200 && status <= 299; }
};

// A transport failure: refused connection, failed name lookup, time-out, TLS failure,
// malformed URL, a 2xx body over the request's body_limit. An answer with any status code
// is not an error.
class HttpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The transport failure of a request that ran out of its connect or total time-out.
class HttpTimeout : public HttpError {
 public:
  using HttpError::HttpError;
};

// Sends requests synchronously. Stateless: one instance may be shared by any number
// of threads. Subclass and override `send` to fake a peer in tests.
class HttpClient {
 public:
  HttpClient();
  virtual ~HttpClient();

  // Sends `request` and returns the answer, whatever its status.
  // Throws HttpError on a transport failure (a 2xx body over the request's body_limit
  // included), std::invalid_argument for an unknown method
  // or a time-out that is not positive.
  virtual Response send(const Request& request) const;

  // GET with `timeout` as both the connect and the total time-out.
  Response get(std::string url, Headers headers = {}, QueryParams query = {},
               std::chrono::milliseconds timeout = kDefaultTimeout) const;
  // POST of a JSON body ("Content-Type: application/json" added unless given).
  Response post_json(std::string url, std::string body, Headers headers = {},
                     std::chrono::milliseconds timeout = kDefaultTimeout) const;
};

// A client that keeps connections open between requests: every request it sends, from any
// thread, draws on one shared cache of connections, name lookups and TLS sessions, so
// repeated requests to one host skip the TCP and TLS handshakes. `default_headers` go
// before each request's own headers (a request header of the same name is sent as well;
// give each name in one place only). Thread-safe; not copyable.
class HttpSession : public HttpClient {
 public:
  explicit HttpSession(Headers default_headers = {});
  ~HttpSession() override;
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  Response send(const Request& request) const override;
  const Headers& default_headers() const { return default_headers_; }

 private:
  struct Shared;
  const Headers default_headers_;
  std::unique_ptr<Shared> shared_;
};

// `url` without its query string and fragment: "https://h/p?token=x#f" gives "https://h/p".
std::string url_without_query(std::string_view url);
// `url` as logs and error texts may show it: without user info, password, query string and
// fragment ("https://u:pw@h/p?token=x" gives "https://h/p"), what does not print escaped as
// common::text::escaped writes it (a NUL as "\x00"), so every message that shows a URL
// passes the whole text through here.
// - Without an "@" after the scheme nothing can be user info: the scheme, host, port and path
//   are shown up to the query or fragment, whatever the host's characters
//   ("http://stelvo_backend:8000/api?t=1" gives "http://stelvo_backend:8000/api"; text
//   without a scheme, "localhost:8000/p?t=1", gives "localhost:8000/p").
// - With an "@", a password may hold "/", "?", "#" or "@" and a query or fragment may hold
//   "@", so the URL is read the standard way and once for each "@" (the user info ending
//   there). Every reading must find a host where it says: a name of letters, digits,
//   "-._~", "!$&'()*+,;=", percent-escapes and bytes of 0x80 and above (an IPv4 address is
//   one), or a bracketed IPv6 address with an optional zone ("[fe80::1%25eth0]"), then an
//   optional port of digits. If one does not, the scheme alone is shown. Otherwise the
//   text every reading takes for host, port or path follows the scheme, or nothing where
//   they share none: "http://u:12/ab@h/x" gives "http://h/x" (read the standard way, "u:12"
//   is a host and port, "/ab@h/x" its path), "http://u:pa/ss@h/x" gives "http://" ("u:pa"
//   is no host and port), "https://h/p?email=a@b" gives "https://" (the user info may be
//   "h/p?email=a" with the host "b"), "http://u:p@h:port/" gives "http://". Where the URL
//   is ambiguous it shows less, never more. Past 16 "@" the scheme alone is shown without
//   reading on, so the cost stays linear in the length.
// - Text with an "@" but no "scheme://" ("http:/u:pw@h/") gives "(a URL with user info)".
std::string url_for_messages(std::string_view url);
// Whether `url` may carry a user name or password: an "@" anywhere after "://".
bool has_user_info(std::string_view url);
// RFC 3986 percent-encoding: everything but letters, digits and "-._~" becomes %XX.
std::string percent_encode(std::string_view text);
// `text` when it can stand as one path segment of a REST URL: letters, digits, ".", "-" and
// "&", not empty, not "." or "..". Symbols and index names pass this before they enter a
// path. Throws std::invalid_argument "<what> '<text>' is refused: ..." otherwise, the text
// in quoted form (common::text::quoted: what does not print is escaped).
std::string path_segment(std::string_view text, std::string_view what);
// `id` percent-encoded (as percent_encode) to stand as one segment of a request path, such
// as a bot id in "/bots/<id>/logs". Throws std::invalid_argument "<what> '<id>' cannot
// stand in a request path: ..." (the id in quoted form) for an empty id, "." or "..", which
// the peer would read as no segment, this folder or the folder above.
std::string path_id(std::string_view id, std::string_view what);
// `url` with `query` appended ("?" or "&" as needed), each name and value percent-encoded.
std::string append_query(std::string_view url, const QueryParams& query);
// Host of an absolute URL, lower-cased, without port, user info or IPv6 brackets;
// empty when the URL has no authority.
std::string url_host(std::string_view url);
// Scheme of an absolute URL, lower-cased ("https"); empty when there is none.
std::string url_scheme(std::string_view url);
// True for "localhost", any IPv4 address in 127.0.0.0/8, "::1" and IPv4-mapped
// loopback addresses.
bool is_loopback_host(std::string_view host);
// True when a secret may travel to `url`: https, or plain http to a loopback host.
bool may_send_credentials(std::string_view url);

}  // namespace stelvo::common::http
