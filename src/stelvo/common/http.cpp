#include "stelvo/common/http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>

#include "stelvo/common/text.hpp"

namespace stelvo::common::http {

namespace {

constexpr long kMaxRedirects = 5;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

void global_init() {
  // curl_global_init is not thread-safe and must run once before any handle exists.
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
      throw HttpError("libcurl could not be initialised (curl_global_init failed)");
  });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Where an answer's body goes. An answer outside 2xx is read for its message only, so at
// most kErrorBodyLimit bytes of it are kept and the transfer ends there: a peer cannot
// fill the memory with an error page. A 2xx body is kept whole up to the request's limit;
// a larger one ends the transfer and fails the request.
struct BodySink {
  CURL* handle = nullptr;
  std::string* body = nullptr;
  Headers* headers = nullptr;
  std::size_t limit = kBodyLimit;
  bool head = false;  // a HEAD request: no body follows, whatever Content-Length says
  std::optional<std::uint64_t> declared;  // Content-Length of the answer being read
  bool cut = false;                       // an error answer's body, cut on purpose
  std::string refused;                    // why a 2xx body was refused; empty while none was
};

bool is_success(CURL* handle) {
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  return status >= 200 && status <= 299;
}

// The value of a Content-Length line: digits only, a value past 2^64 - 1 read as that. Any
// other text is left to libcurl, which refuses what it cannot frame.
std::optional<std::uint64_t> content_length(std::string_view value) {
  if (value.empty() || !std::all_of(value.begin(), value.end(),
                                    [](unsigned char c) { return std::isdigit(c) != 0; })) {
    return std::nullopt;
  }
  std::uint64_t n = 0;
  for (const char c : value) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - digit) / 10) return UINT64_MAX;
    n = n * 10 + digit;
  }
  return n;
}

size_t write_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const std::size_t n = size * count;
  if (is_success(sink->handle)) {
    const std::size_t room = sink->limit - std::min(sink->limit, sink->body->size());
    if (n > room) {
      sink->refused =
          fmt::format("the answer's body grew past the limit of {} bytes ({} bytes had arrived)",
                      sink->limit, sink->body->size() + n);
      return 0;  // ends the transfer
    }
    sink->body->append(data, n);
    return n;
  }
  const std::size_t room = kErrorBodyLimit - std::min(kErrorBodyLimit, sink->body->size());
  sink->body->append(data, std::min(n, room));
  if (n <= room) return n;
  sink->cut = true;
  return 0;  // ends the transfer: the rest of the body is not wanted
}

size_t write_header(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  Headers* headers = sink->headers;
  std::string_view line(data, size * count);
  // A new status line starts the headers of the next answer (redirects, 100 Continue).
  if (line.starts_with("HTTP/")) {
    headers->clear();
    sink->declared.reset();
    return size * count;
  }
  auto trim = [](std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
  };
  // The blank line ends the head: a 2xx body declared larger than the limit is refused
  // here, before any of it is read.
  if (trim(line).empty()) {
    if (!sink->head && sink->declared && *sink->declared > sink->limit &&
        is_success(sink->handle)) {
      sink->refused =
          fmt::format("the answer declares a body of {} bytes, over the limit of {} bytes",
                      *sink->declared, sink->limit);
      return 0;  // ends the transfer
    }
    return size * count;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * count;
  const std::string_view name = trim(line.substr(0, colon));
  const std::string_view value = trim(line.substr(colon + 1));
  if (iequals(name, "Content-Length")) sink->declared = content_length(value);
  headers->emplace_back(std::string(name), std::string(value));
  return size * count;
}

void check(CURLcode code, const char* what) {
  if (code != CURLE_OK)
    throw HttpError(fmt::format("libcurl refused option {}: {}", what, curl_easy_strerror(code)));
}

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

HttpClient::HttpClient() { global_init(); }
HttpClient::~HttpClient() = default;

namespace {

Response perform(const Request& request, const Headers& extra_headers, CURLSH* share);

}  // namespace

Response HttpClient::send(const Request& request) const { return perform(request, {}, nullptr); }

// libcurl calls these around every use of the shared data, from whichever thread runs the
// transfer; one mutex per kind of data lets a name lookup proceed while a connection is
// taken from the cache.
struct HttpSession::Shared {
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[data].unlock();
  }
};

HttpSession::HttpSession(Headers default_headers)
    : default_headers_(std::move(default_headers)), shared_(std::make_unique<Shared>()) {
  shared_->share = curl_share_init();
  if (!shared_->share) throw HttpError("libcurl could not create a share handle");
  curl_share_setopt(shared_->share, CURLSHOPT_LOCKFUNC, &Shared::lock);
  curl_share_setopt(shared_->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
  curl_share_setopt(shared_->share, CURLSHOPT_USERDATA, shared_.get());
  curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

HttpSession::~HttpSession() {
  // Every transfer has finished by now (send is synchronous), so nothing holds the share.
  if (shared_ && shared_->share) curl_share_cleanup(shared_->share);
}

Response HttpSession::send(const Request& request) const {
  return perform(request, default_headers_, shared_->share);
}

namespace {

Response perform(const Request& request, const Headers& extra_headers, CURLSH* share) {
  static const std::vector<std::string_view> kMethods = {"GET",    "POST",  "PUT",
                                                         "DELETE", "PATCH", "HEAD"};
  if (std::find(kMethods.begin(), kMethods.end(), request.method) == kMethods.end())
    throw std::invalid_argument(
        fmt::format("HTTP method must be one of GET, POST, PUT, DELETE, PATCH, HEAD, got '{}'",
                    request.method));
  if (request.timeout.count() <= 0 || request.connect_timeout.count() <= 0)
    throw std::invalid_argument(fmt::format(
        "HTTP time-outs must be positive, got connect {} ms and total {} ms for {} {}",
        request.connect_timeout.count(), request.timeout.count(), request.method,
        url_for_messages(request.url)));
  // libcurl would stop reading at a NUL and send the request elsewhere; a line break or NUL
  // in a header would add header lines of its own. Header values are not quoted: they may
  // be credentials.
  if (request.url.find('\0') != std::string::npos) {
    throw std::invalid_argument(
        fmt::format("The URL {} contains a NUL byte", url_for_messages(request.url)));
  }
  for (const auto& [name, value] : request.headers) {
    if ((name + value).find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) {
      throw std::invalid_argument(
          fmt::format("The HTTP header '{}' for {} {} contains a line break or NUL byte",
                      name.substr(0, name.find_first_of(std::string_view("\0\r\n", 3))),
                      request.method, url_for_messages(request.url)));
    }
  }
  global_init();

  const std::string url = append_query(request.url, request.query);
  const std::string shown = url_for_messages(request.url);

  std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
  if (!handle) throw HttpError(fmt::format("{} {} failed: no libcurl handle", request.method, shown));
  CURL* h = handle.get();

  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  auto add_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
    if (!next) throw HttpError("out of memory while building HTTP headers");
    header_list.release();
    header_list.reset(next);
  };
  for (const auto& [name, value] : extra_headers)
    add_header(value.empty() ? name + ";" : name + ": " + value);
  for (const auto& [name, value] : request.headers)
    // "Name;" is curl's way to send a header whose value is empty.
    add_header(value.empty() ? name + ";" : name + ": " + value);
  // Waiting for "100 Continue" costs a second per POST against servers that never send it.
  add_header("Expect:");

  Response response;
  char errbuf[CURL_ERROR_SIZE] = {0};

  check(curl_easy_setopt(h, CURLOPT_URL, url.c_str()), "URL");
  check(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https"), "PROTOCOLS_STR");
  check(curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"), "REDIR_PROTOCOLS_STR");
  // Signals cannot time out name lookups safely in a multi-threaded program.
  check(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L), "NOSIGNAL");
  check(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(request.connect_timeout.count())),
        "CONNECTTIMEOUT_MS");
  check(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count())),
        "TIMEOUT_MS");
  check(curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L), "SSL_VERIFYPEER");
  check(curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L), "SSL_VERIFYHOST");
  check(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L),
        "FOLLOWLOCATION");
  check(curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects), "MAXREDIRS");
  check(curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get()), "HTTPHEADER");
  check(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_body), "WRITEFUNCTION");
  BodySink sink{.handle = h,
                .body = &response.body,
                .headers = &response.headers,
                .limit = request.body_limit,
                .head = request.method == "HEAD"};
  check(curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink), "WRITEDATA");
  check(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, write_header), "HEADERFUNCTION");
  check(curl_easy_setopt(h, CURLOPT_HEADERDATA, &sink), "HEADERDATA");
  check(curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf), "ERRORBUFFER");
  if (share) check(curl_easy_setopt(h, CURLOPT_SHARE, share), "SHARE");

  if (request.method == "GET") {
    check(curl_easy_setopt(h, CURLOPT_HTTPGET, 1L), "HTTPGET");
  } else if (request.method == "HEAD") {
    check(curl_easy_setopt(h, CURLOPT_NOBODY, 1L), "NOBODY");
  } else {
    if (request.method == "POST") {
      check(curl_easy_setopt(h, CURLOPT_POST, 1L), "POST");
    } else {
      check(curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str()), "CUSTOMREQUEST");
    }
    if (request.method == "POST" || !request.body.empty()) {
      check(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(request.body.size())),
            "POSTFIELDSIZE_LARGE");
      check(curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.c_str()), "POSTFIELDS");
    }
  }

  CURLcode rc = curl_easy_perform(h);
  // A body over the limit is no time-out: waiting or asking again would bring the same.
  if (!sink.refused.empty()) {
    throw HttpError(fmt::format("{} {} failed: {}", request.method, shown, sink.refused));
  }
  if (rc == CURLE_WRITE_ERROR && sink.cut) rc = CURLE_OK;  // an error answer, cut on purpose
  if (rc != CURLE_OK) {
    std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    // curl's own texts rarely repeat the URL, but a query string must never slip through.
    if (auto q = url.find('?'); q != std::string::npos) {
      std::string query = url.substr(q);
      for (auto p = detail.find(query); p != std::string::npos; p = detail.find(query))
        detail.replace(p, query.size(), "");
    }
    std::string message = fmt::format("{} {} failed: {}", request.method, shown, detail);
    if (rc == CURLE_OPERATION_TIMEDOUT) throw HttpTimeout(message);
    throw HttpError(message);
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace

Response HttpClient::get(std::string url, Headers headers, QueryParams query,
                         std::chrono::milliseconds timeout) const {
  Request r;
  r.method = "GET";
  r.url = std::move(url);
  r.headers = std::move(headers);
  r.query = std::move(query);
  r.connect_timeout = timeout;
  r.timeout = timeout;
  return send(r);
}

Response HttpClient::post_json(std::string url, std::string body, Headers headers,
                               std::chrono::milliseconds timeout) const {
  Request r;
  r.method = "POST";
  r.url = std::move(url);
  r.body = std::move(body);
  bool has_type = std::any_of(headers.begin(), headers.end(),
                              [](const auto& h) { return iequals(h.first, "Content-Type"); });
  r.headers = std::move(headers);
  if (!has_type) r.headers.emplace_back("Content-Type", "application/json");
  r.connect_timeout = timeout;
  r.timeout = timeout;
  return send(r);
}

std::string url_without_query(std::string_view url) {
  auto cut = url.find_first_of("?#");
  return std::string(url.substr(0, cut));
}

namespace {

constexpr auto npos = std::string_view::npos;

// Past this many "@" after the scheme a URL is not read on: its scheme alone is shown. A
// URL in use holds one "@", rarely more; the bound keeps the number of readings, and with
// it the cost, linear in the length.
constexpr std::size_t kMostAtsRead = 16;

// What a message shows of text that holds an "@" but no "scheme://" a reader could start
// from ("http:/user:pw@h/", "user:pw@h"): the user info cannot be told from the rest.
constexpr std::string_view kUrlWithUserInfo = "(a URL with user info)";

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_unreserved(char c) {
  return is_letter(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// Whether `text` is a scheme: a letter, then letters, digits, "+", "-" or ".".
bool is_scheme(std::string_view text) {
  if (text.empty() || !is_letter(text.front())) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return is_letter(c) || is_digit(c) || c == '+' || c == '-' || c == '.';
  });
}

// Where the text after the scheme's "://" starts (0 without a scheme).
std::size_t authority_start(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == npos || !is_scheme(url.substr(0, scheme_end))) return 0;
  return scheme_end + 3;
}

// How many bytes at the start of `text` are characters that `accepts`, or percent-escapes
// "%XX".
template <class Accepts>
std::size_t run_length(std::string_view text, Accepts accepts) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (accepts(text[i])) {
      ++i;
    } else if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) &&
               is_hex(text[i + 2])) {
      i += 3;
    } else {
      break;
    }
  }
  return i;
}

// Whether `c` may stand in a host name as it is: letters, digits, "-._~", "!$&'()*+,;=" and
// the bytes of 0x80 and above (a name in UTF-8).
bool is_name_byte(char c) {
  static constexpr std::string_view kSubDelims = "!$&'()*+,;=";
  return is_unreserved(c) || static_cast<unsigned char>(c) >= 0x80 ||
         kSubDelims.find(c) != npos;
}

// Whether `text` is a bracketed IPv6 address with an optional zone after "%25" of letters,
// digits, "-._~" and percent-escapes ("[::1]", "[fe80::1%25eth0]").
bool is_bracketed_ipv6(std::string_view text) {
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') return false;
  std::string_view address = text.substr(1, text.size() - 2);
  if (const auto zone = address.find("%25"); zone != npos) {
    const std::string_view name = address.substr(zone + 3);
    if (name.empty() || run_length(name, is_unreserved) != name.size()) return false;
    address = address.substr(0, zone);
  }
  if (address.size() >= INET6_ADDRSTRLEN) return false;
  const std::string copy(address);
  in6_addr v6{};
  return inet_pton(AF_INET6, copy.c_str(), &v6) == 1;
}

// Whether `text` is a host followed by an optional port of digits. A host is a name (a
// non-empty run of letters, digits, "-._~", "!$&'()*+,;=", percent-escapes and bytes of 0x80
// and above; an IPv4 address is one) or a bracketed IPv6 address ("h", "pg_primary:5432",
// "[fe80::1%25eth0]:8080", "h:").
bool is_host_port(std::string_view text) {
  std::size_t host_end = 0;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == npos || !is_bracketed_ipv6(text.substr(0, close + 1))) return false;
    host_end = close + 1;
  } else {
    host_end = run_length(text, is_name_byte);
    if (host_end == 0) return false;
  }
  const std::string_view port = text.substr(host_end);
  if (port.empty()) return true;
  return port.front() == ':' && std::all_of(port.begin() + 1, port.end(), is_digit);
}

// The part of `url` a message may show, before its escaping (see url_for_messages).
std::string shown_part(std::string_view url) {
  const std::size_t start = authority_start(url);
  const std::string scheme(url.substr(0, start));
  const std::string_view rest = url.substr(start);
  const auto first_at = rest.find('@');
  if (first_at == npos) {
    // Nothing after the scheme can be user info: the host (whatever its characters), port
    // and path are shown, up to the query or fragment.
    return scheme + std::string(rest.substr(0, rest.find_first_of("?#")));
  }
  // Without a "scheme://" to start from there is no telling where user info would end.
  if (start == 0) return std::string(kUrlWithUserInfo);
  // Where the host begins by each reading: by the standard one after the last "@" of the
  // authority (the text up to the first "/", "?" or "#"), by the others after any "@" (a
  // password may hold "/", "?", "#" or "@"). Past kMostAtsRead of them, none is read.
  std::vector<std::size_t> host_starts;
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  const auto standard_at = authority.rfind('@');
  host_starts.push_back(standard_at == npos ? 0 : standard_at + 1);
  for (auto at = first_at; at != npos; at = rest.find('@', at + 1)) {
    if (host_starts.size() > kMostAtsRead) return scheme;
    host_starts.push_back(at + 1);
  }
  // Every reading must find a host where it says; one that does not leaves the URL
  // unreadable, and only the scheme is shown. Otherwise the text every reading takes for
  // host, port or path is shown: it lies after every "@", so no user info of any reading
  // reaches it, and before the standard reading's query and fragment.
  std::size_t from = 0;
  std::size_t to = rest.size();
  for (const std::size_t host : host_starts) {
    const std::size_t host_end = std::min(rest.find_first_of("/?#", host), rest.size());
    if (!is_host_port(rest.substr(host, host_end - host))) return scheme;
    from = std::max(from, host);
    to = std::min(to, std::min(rest.find_first_of("?#", host), rest.size()));
  }
  if (from >= to) return scheme;
  return scheme + std::string(rest.substr(from, to - from));
}

}  // namespace

bool has_user_info(std::string_view url) {
  return url.find('@', authority_start(url)) != std::string_view::npos;
}

std::string url_for_messages(std::string_view url) { return text::escaped(shown_part(url)); }

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::string path_segment(std::string_view text, std::string_view what) {
  bool ok = !text.empty() && text != "." && text != "..";
  for (unsigned char c : text) ok = ok && (std::isalnum(c) || c == '.' || c == '-' || c == '&');
  if (!ok) {
    throw std::invalid_argument(
        fmt::format("{} {} is refused: it may hold only letters, digits, '.', '-' and '&'", what,
                    text::quoted(text)));
  }
  return std::string(text);
}

std::string path_id(std::string_view id, std::string_view what) {
  if (id.empty() || id == "." || id == "..") {
    throw std::invalid_argument(fmt::format(
        "{} {} cannot stand in a request path: it must not be empty, '.' or '..'", what,
        text::quoted(id)));
  }
  return percent_encode(id);
}

std::string append_query(std::string_view url, const QueryParams& query) {
  std::string out(url);
  if (query.empty()) return out;
  // A fragment stays last; the parameters go before it.
  std::string fragment;
  if (auto hash = out.find('#'); hash != std::string::npos) {
    fragment = out.substr(hash);
    out.erase(hash);
  }
  char sep = out.find('?') == std::string::npos ? '?' : '&';
  if (!out.empty() && (out.back() == '?' || out.back() == '&')) sep = '\0';
  for (const auto& [name, value] : query) {
    if (sep) out.push_back(sep);
    out += percent_encode(name);
    out.push_back('=');
    out += percent_encode(value);
    sep = '&';
  }
  return out + fragment;
}

std::string url_scheme(std::string_view url) {
  auto end = url.find("://");
  if (end == std::string_view::npos || end == 0) return {};
  return text::ascii_lower(url.substr(0, end));
}

std::string url_host(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme_end + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return {};
    return text::ascii_lower(authority.substr(1, close - 1));
  }
  return text::ascii_lower(authority.substr(0, authority.find(':')));
}

bool is_loopback_host(std::string_view host) {
  std::string h = text::ascii_lower(host);
  if (!h.empty() && h.back() == '.') h.pop_back();
  if (h == "localhost") return true;
  in_addr v4{};
  // inet_pton accepts only the four-part dotted decimal form, so "127.1" or
  // "0x7f.0.0.1" (which some resolvers would treat as loopback) are not trusted.
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1)
    return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

bool may_send_credentials(std::string_view url) {
  const std::string scheme = url_scheme(url);
  if (scheme == "https") return !url_host(url).empty();
  return scheme == "http" && is_loopback_host(url_host(url));
}

}  // namespace stelvo::common::http
