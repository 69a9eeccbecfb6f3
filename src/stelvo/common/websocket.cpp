#include "stelvo/common/websocket.hpp"

#include <algorithm>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include "stelvo/common/async.hpp"
#include "stelvo/common/http.hpp"
#include "stelvo/common/numbers.hpp"
#include "stelvo/common/text.hpp"

namespace stelvo::common::websocket {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string seconds_text(std::chrono::milliseconds d) {
  return numbers::repr(std::chrono::duration<double>(d).count());
}

struct ParsedUrl {
  bool tls = false;
  std::string host;         // for the resolver and SNI: no brackets
  std::string port;         // digits
  std::string host_header;  // as the Host header carries it
  std::string target;       // path and query, "/" at least
};

ParsedUrl parse_url(std::string_view url, const std::string& shown) {
  ParsedUrl out;
  if (url.find('\0') != std::string_view::npos) {
    throw std::invalid_argument(fmt::format("The WebSocket URL {} contains a NUL byte", shown));
  }
  const std::string scheme = http::url_scheme(url);
  if (scheme == "wss") {
    out.tls = true;
  } else if (scheme != "ws") {
    throw std::invalid_argument(fmt::format(
        "A WebSocket URL must start with ws:// or wss://, got {}", shown));
  }
  std::string_view rest = url.substr(url.find("://") + 3);
  const auto authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) {
      throw std::invalid_argument(fmt::format("The WebSocket URL {} has a malformed host.", shown));
    }
    out.host = std::string(authority.substr(1, close - 1));
    if (close + 1 < authority.size() && authority[close + 1] == ':') port = authority.substr(close + 2);
  } else {
    const auto colon = authority.find(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (out.host.empty()) {
    throw std::invalid_argument(fmt::format("The WebSocket URL {} names no host.", shown));
  }
  // The resolver would take more than a port of digits up to 65535 (it wraps 83617 to
  // 18081): anything else is refused here, naming it.
  if (!port.empty()) {
    const bool digits = port.size() <= 5 && std::all_of(port.begin(), port.end(), [](char c) {
      return c >= '0' && c <= '9';
    });
    if (!digits || std::stoi(std::string(port)) < 1 || std::stoi(std::string(port)) > 65535) {
      throw std::invalid_argument(fmt::format(
          "The WebSocket URL {} has the port {}, which is not a whole number from 1 to 65535.",
          shown, text::quoted(port)));
    }
  }
  out.port = port.empty() ? (out.tls ? "443" : "80") : std::string(port);
  out.host_header = std::string(authority);
  std::string target =
      authority_end == std::string_view::npos ? std::string() : std::string(rest.substr(authority_end));
  if (auto hash = target.find('#'); hash != std::string::npos) target.erase(hash);
  if (target.empty() || target.front() != '/') target.insert(target.begin(), '/');
  out.target = std::move(target);
  return out;
}

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// One connection, whatever its transport. Errors come back as codes: the client decides
// what each one means.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual Awaitable<beast::error_code> handshake(const ParsedUrl& url,
                                                 const WebSocketOptions& options) = 0;
  virtual Awaitable<std::pair<beast::error_code, std::size_t>> read(beast::flat_buffer& buffer) = 0;
  virtual Awaitable<beast::error_code> write_text(const std::string& text) = 0;
  virtual Awaitable<beast::error_code> ping() = 0;
  virtual Awaitable<beast::error_code> close(bws::close_reason reason) = 0;
  virtual bws::close_reason reason() const = 0;
  virtual int upgrade_status() const = 0;
  // The extensions the upgrade answer claims (the names in its Sec-WebSocket-Extensions
  // lines, without their parameters), in order; empty when it claims none.
  virtual std::vector<std::string> claimed_extensions() const = 0;
  // Closes the socket at once; pending operations end with an error.
  virtual void shut() = 0;
  // Called for every control frame the peer sends (only while a read is pending).
  std::function<void(bws::frame_type)> on_control;
};

template <typename Next>
class ConnectionOver final : public Connection {
 public:
  template <typename... Args>
  explicit ConnectionOver(Args&&... args) : ws_(std::forward<Args>(args)...) {}

  bws::stream<Next>& ws() { return ws_; }

  Awaitable<beast::error_code> handshake(const ParsedUrl& url,
                                         const WebSocketOptions& options) override {
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(bws::stream_base::timeout{options.handshake_timeout, bws::stream_base::none(),
                                             false});
    ws_.set_option(bws::stream_base::decorator([](bws::request_type& req) {
      req.set(beast::http::field::user_agent, "stelvo");
    }));
    ws_.read_message_max(options.max_message_bytes);
    ws_.control_callback([this](bws::frame_type kind, beast::string_view) {
      if (on_control) on_control(kind);
    });
    auto [ec] = co_await ws_.async_handshake(response_, url.host_header, url.target, kTuple);
    if (!ec) {
      // From here on the handshake time-out bounds the closing handshake only.
      ws_.set_option(bws::stream_base::timeout{options.close_timeout, bws::stream_base::none(),
                                               false});
    }
    co_return ec;
  }

  Awaitable<std::pair<beast::error_code, std::size_t>> read(beast::flat_buffer& buffer) override {
    auto [ec, n] = co_await ws_.async_read(buffer, kTuple);
    co_return std::pair{ec, n};
  }

  Awaitable<beast::error_code> write_text(const std::string& text) override {
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text), kTuple);
    co_return ec;
  }

  Awaitable<beast::error_code> ping() override {
    auto [ec] = co_await ws_.async_ping({}, kTuple);
    co_return ec;
  }

  Awaitable<beast::error_code> close(bws::close_reason reason) override {
    auto [ec] = co_await ws_.async_close(reason, kTuple);
    co_return ec;
  }

  bws::close_reason reason() const override { return ws_.reason(); }
  int upgrade_status() const override { return static_cast<int>(response_.result_int()); }

  std::vector<std::string> claimed_extensions() const override {
    std::vector<std::string> names;
    const auto [first, last] = response_.equal_range(beast::http::field::sec_websocket_extensions);
    for (auto field = first; field != last; ++field) {
      // "name; param=value, other": each element's name comes before its first ";"; empty
      // elements claim nothing.
      std::string_view rest(field->value().data(), field->value().size());
      while (!rest.empty()) {
        const auto comma = rest.find(',');
        const std::string_view element = text::ascii_trim(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        // Parameters without a name still claim something: the element stands for itself.
        const std::string_view name = text::ascii_trim(element.substr(0, element.find(';')));
        if (!element.empty()) names.emplace_back(name.empty() ? element : name);
      }
    }
    return names;
  }

  void shut() override {
    beast::error_code ignored;  // an already closed socket is what we want
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  bws::stream<Next> ws_;
  bws::response_type response_;
};

using PlainConnection = ConnectionOver<beast::tcp_stream>;
using TlsConnection = ConnectionOver<beast::ssl_stream<beast::tcp_stream>>;

// Serialises writes (messages, pings, the close) on one connection: Beast allows one
// write at a time. Lives on the io_context thread.
class WriteGate {
 public:
  Awaitable<void> acquire() {
    if (!busy_) {
      busy_ = true;
      co_return;
    }
    // Named steps: GCC 12 may destroy temporaries of a co_await full-expression twice.
    auto executor = co_await asio::this_coro::executor;
    auto waiter = std::make_shared<Waiter>(executor);
    waiters_.push_back(waiter);
    co_await waiter->timer.async_wait(kTuple);
    if (!waiter->granted) {
      std::erase(waiters_, waiter);
      throw async::CancelledError("Waiting to send on a WebSocket was cancelled.");
    }
  }

  void release() {
    if (waiters_.empty()) {
      busy_ = false;
      return;
    }
    auto next = waiters_.front();
    waiters_.pop_front();
    next->granted = true;
    next->timer.cancel();
  }

 private:
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& ex)
        : timer(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
    bool granted = false;
  };
  bool busy_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

struct GateHold {
  WriteGate& gate;
  ~GateHold() { gate.release(); }
};

}  // namespace

struct WebSocketClient::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(WebSocketOptions opts) : options(std::move(opts)) {}

  const WebSocketOptions options;
  std::string shown;  // the URL for messages

  // Only touched on the io_context thread.
  std::unique_ptr<ssl::context> tls;
  std::unique_ptr<Connection> conn;
  beast::flat_buffer buffer;
  WriteGate gate;
  bool open = false;
  bool stopped = false;  // the stop event fired
  std::optional<CloseInfo> closed;
  std::string failure;   // why the client dropped the connection itself (pong time-out, stall)
  std::size_t frames_seen = 0;
  std::size_t pongs = 0;
  async::Task pinger;
  async::Task stall_watcher;
  async::Task stop_watcher;

  bool stop_requested() const { return options.stop && options.stop->is_set(); }

  // Ends the connection without a closing handshake.
  void teardown(CloseInfo info) {
    open = false;
    if (!closed) closed = std::move(info);
    if (pinger.valid()) pinger.cancel();
    if (stall_watcher.valid()) stall_watcher.cancel();
    if (stop_watcher.valid()) stop_watcher.cancel();
    if (conn) conn->shut();
  }

  Awaitable<void> connect(std::string url) {
    if (conn) throw std::logic_error(fmt::format("The WebSocket client for {} is already connected.", shown));
    shown = http::url_for_messages(url);
    const ParsedUrl parsed = parse_url(url, shown);
    if (stop_requested()) throw async::CancelledError("The WebSocket connection was stopped before it opened.");
    auto executor = co_await asio::this_coro::executor;

    tcp::resolver resolver(executor);
    auto resolve = [&]() -> Awaitable<tcp::resolver::results_type> {
      co_return co_await resolver.async_resolve(parsed.host, parsed.port, asio::use_awaitable);
    };
    tcp::resolver::results_type endpoints;
    try {
      endpoints = co_await async::with_timeout(resolve(), options.connect_timeout);
    } catch (const async::TimeoutError&) {
      throw WebSocketError(fmt::format("Could not resolve the host of {} within {} seconds.", shown,
                                       seconds_text(options.connect_timeout)));
    } catch (const boost::system::system_error& e) {
      throw WebSocketError(fmt::format("Could not resolve the host of {}: {}", shown, e.code().message()));
    }

    beast::tcp_stream tcp_stream(executor);
    tcp_stream.expires_after(options.connect_timeout);
    auto [cec, endpoint] = co_await tcp_stream.async_connect(endpoints, kTuple);
    co_await async::check_cancelled();
    if (cec) {
      throw WebSocketError(cec == beast::error::timeout
                               ? fmt::format("Could not connect to {} within {} seconds.", shown,
                                             seconds_text(options.connect_timeout))
                               : fmt::format("Could not connect to {}: {}", shown, cec.message()));
    }

    if (parsed.tls) {
      tls = std::make_unique<ssl::context>(ssl::context::tls_client);
      tls->set_default_verify_paths();
      if (!options.ca_file.empty()) tls->load_verify_file(options.ca_file);
      tls->set_verify_mode(ssl::verify_peer);
      auto tls_conn = std::make_unique<TlsConnection>(std::move(tcp_stream), *tls);
      auto& stream = tls_conn->ws().next_layer();
      // SNI names the host; IP literals are not sent (RFC 6066 allows host names only).
      if (!is_ip_literal(parsed.host) &&
          !SSL_set_tlsext_host_name(stream.native_handle(), parsed.host.c_str())) {
        throw WebSocketError(fmt::format("Could not set the TLS server name for {}.", shown));
      }
      stream.set_verify_callback(ssl::host_name_verification(parsed.host));
      beast::get_lowest_layer(stream).expires_after(options.handshake_timeout);
      auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, kTuple);
      co_await async::check_cancelled();
      if (hec) {
        throw WebSocketError(hec == beast::error::timeout
                                 ? fmt::format("The TLS handshake with {} did not finish within {} seconds.",
                                               shown, seconds_text(options.handshake_timeout))
                                 : fmt::format("The TLS handshake with {} failed: {}", shown, hec.message()));
      }
      conn = std::move(tls_conn);
    } else {
      conn = std::make_unique<PlainConnection>(std::move(tcp_stream));
    }

    conn->on_control = [this](bws::frame_type kind) {
      ++frames_seen;
      if (kind == bws::frame_type::pong) ++pongs;
    };
    const beast::error_code wec = co_await conn->handshake(parsed, options);
    co_await async::check_cancelled();
    if (wec) {
      const int status = conn->upgrade_status();
      conn->shut();
      conn.reset();
      if (wec == bws::error::upgrade_declined && status != 0) {
        throw WebSocketError(fmt::format("The WebSocket peer at {} refused the upgrade with HTTP status {}.",
                                         shown, status));
      }
      throw WebSocketError(wec == beast::error::timeout
                               ? fmt::format("The WebSocket handshake with {} did not finish within {} seconds.",
                                             shown, seconds_text(options.handshake_timeout))
                               : fmt::format("The WebSocket handshake with {} failed: {}", shown, wec.message()));
    }
    // The client offers no extension, so one the peer claims is one it may use on frames the
    // client cannot read (a compressed frame would only fail later, as a broken stream): the
    // handshake fails here, naming it.
    if (const auto claimed = conn->claimed_extensions(); !claimed.empty()) {
      conn->shut();
      conn.reset();
      std::string names;
      for (const auto& name : claimed) names += (names.empty() ? "" : ", ") + text::quoted(name);
      throw WebSocketError(fmt::format(
          "The WebSocket handshake with {} failed: the peer claimed the extension{} {}, which "
          "the client did not offer.",
          shown, claimed.size() == 1 ? "" : "s", names));
    }
    open = true;

    auto self = shared_from_this();
    if (options.ping_interval.count() > 0) {
      pinger = async::Task::spawn(executor, "websocket pinger", ping_loop(self), [](const async::Task&) {});
    }
    if (options.stall_timeout.count() > 0) {
      stall_watcher = async::Task::spawn(executor, "websocket stall watch", watch_stall(self),
                                         [](const async::Task&) {});
    }
    if (options.stop) {
      stop_watcher = async::Task::spawn(executor, "websocket stop watcher", watch_stop(self),
                                        [](const async::Task&) {});
    }
  }

  std::shared_ptr<async::Sleeper> sleeper() const {
    return options.sleeper ? options.sleeper : async::real_sleeper();
  }

  // Sends a ping after every interval, whatever became of the earlier ones, and between
  // pings checks the pong deadline of the oldest ping not yet answered (any frame answers
  // every ping sent before it). Time is counted from the connection's opening as the sum of
  // the sleeps only: the time spent taking the write gate and sending a ping is not counted.
  // So a ping held up behind a long write moves the later pings by as much, and its pong
  // deadline runs from when it went out, never from before the wait for the gate.
  static Awaitable<void> ping_loop(std::shared_ptr<Impl> self) {
    const auto sleeper = self->sleeper();
    const auto interval = std::chrono::duration_cast<async::Duration>(self->options.ping_interval);
    const auto pong_timeout = std::chrono::duration_cast<async::Duration>(self->options.pong_timeout);
    struct Unanswered {
      async::Duration deadline;
      std::size_t frames_before;  // frames seen before the ping went out
    };
    std::optional<Unanswered> unanswered;
    async::Duration now{0};
    async::Duration next_ping = interval;
    for (;;) {
      const async::Duration wake = unanswered ? std::min(next_ping, unanswered->deadline) : next_ping;
      co_await sleeper->sleep_for(wake - now);
      now = wake;
      if (!self->open) co_return;
      if (unanswered && self->frames_seen != unanswered->frames_before) unanswered.reset();
      if (unanswered && now >= unanswered->deadline) {
        self->failure = fmt::format("the peer did not answer a ping within {} seconds",
                                    seconds_text(self->options.pong_timeout));
        self->teardown({});
        co_return;
      }
      if (now < next_ping) continue;
      next_ping += interval;
      const std::size_t seen = self->frames_seen;
      co_await self->gate.acquire();
      beast::error_code ec;
      {
        GateHold hold{self->gate};
        ec = co_await self->conn->ping();
      }
      if (ec) co_return;  // the pending read reports the broken connection
      if (pong_timeout.count() > 0 && !unanswered) unanswered = Unanswered{now + pong_timeout, seen};
    }
  }

  // Counts the time in which no frame arrived, a quarter of the stall time at a time; any
  // frame starts the count again.
  static Awaitable<void> watch_stall(std::shared_ptr<Impl> self) {
    const auto sleeper = self->sleeper();
    const auto limit = std::chrono::duration_cast<async::Duration>(self->options.stall_timeout);
    const auto step = std::max(limit / 4, async::Duration(std::chrono::milliseconds(1)));
    async::Duration quiet{0};
    for (;;) {
      const std::size_t seen = self->frames_seen;
      co_await sleeper->sleep_for(step);
      if (!self->open) co_return;
      quiet = self->frames_seen == seen ? quiet + step : async::Duration(0);
      if (quiet >= limit) {
        self->failure = fmt::format("nothing arrived from the peer for {} seconds",
                                    seconds_text(self->options.stall_timeout));
        self->teardown({});
        co_return;
      }
    }
  }

  static Awaitable<void> watch_stop(std::shared_ptr<Impl> self) {
    co_await self->options.stop->wait();
    self->stopped = true;
    self->teardown({});
  }

  // A cancellation of the calling task or the stop event ends the connection: Beast leaves
  // a stream whose operation was cancelled fit only for closing.
  Awaitable<void> raise_if_cancelled() {
    if (stopped || stop_requested()) {
      teardown({});
      throw async::CancelledError(fmt::format("The WebSocket connection to {} was stopped.", shown));
    }
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      teardown({});
      throw async::CancelledError("The task was cancelled.");
    }
  }

  Awaitable<std::optional<std::string>> read() {
    if (!conn) throw std::logic_error("The WebSocket client is not connected.");
    co_await raise_if_cancelled();
    if (!open) {
      if (closed && closed->code != 0) co_return std::nullopt;
      throw WebSocketError(fmt::format("The WebSocket connection to {} is not open.", shown));
    }
    buffer.clear();
    auto [ec, n] = co_await conn->read(buffer);
    if (!ec) {
      ++frames_seen;
      co_return beast::buffers_to_string(buffer.data());
    }
    co_await raise_if_cancelled();
    if (ec == bws::error::closed) {
      const auto reason = conn->reason();
      teardown({static_cast<int>(reason.code), std::string(reason.reason.data(), reason.reason.size())});
      co_return std::nullopt;
    }
    std::string why = !failure.empty() ? failure
                      : ec == bws::error::message_too_big
                          ? fmt::format("a message exceeded the limit of {} bytes", options.max_message_bytes)
                          : ec.message();
    teardown({});
    throw WebSocketError(fmt::format("The WebSocket connection to {} broke: {}", shown, why));
  }

  Awaitable<void> send_text(std::string text) {
    if (!conn || !open) {
      throw WebSocketError(fmt::format("Cannot send on the WebSocket connection to {}: it is not open.",
                                       shown.empty() ? std::string("(none)") : shown));
    }
    co_await gate.acquire();
    beast::error_code ec;
    {
      GateHold hold{gate};
      ec = co_await conn->write_text(text);
    }
    co_await raise_if_cancelled();
    if (ec) {
      throw WebSocketError(fmt::format("Sending on the WebSocket connection to {} failed: {}", shown,
                                       ec.message()));
    }
  }

  Awaitable<void> close(int code, std::string reason) {
    if (!conn || !open) {
      if (conn) teardown({});
      co_return;
    }
    bool have_gate = true;
    try {
      co_await gate.acquire();
    } catch (const async::CancelledError&) {
      have_gate = false;
    }
    if (have_gate) {
      GateHold hold{gate};
      bws::close_reason why(static_cast<bws::close_code>(code), reason);
      // An error here means the peer is gone or slow: the socket is shut below either way.
      co_await conn->close(why);
    }
    teardown({code, std::move(reason)});
  }
};

WebSocketClient::WebSocketClient(WebSocketOptions options) {
  if (options.max_message_bytes == 0) {
    throw std::invalid_argument("max_message_bytes must be at least 1, got 0");
  }
  impl_ = std::make_shared<Impl>(std::move(options));
}

WebSocketClient::~WebSocketClient() {
  if (impl_->conn) impl_->teardown({});
}

Awaitable<void> WebSocketClient::connect(std::string url) {
  auto impl = impl_;
  co_await impl->connect(std::move(url));
}

Awaitable<std::optional<std::string>> WebSocketClient::read() {
  auto impl = impl_;
  co_return co_await impl->read();
}

Awaitable<void> WebSocketClient::send_text(std::string text) {
  auto impl = impl_;
  co_await impl->send_text(std::move(text));
}

Awaitable<void> WebSocketClient::close(int code, std::string reason) {
  auto impl = impl_;
  co_await impl->close(code, std::move(reason));
}

bool WebSocketClient::is_open() const { return impl_->open; }
std::optional<CloseInfo> WebSocketClient::close_info() const { return impl_->closed; }
const std::string& WebSocketClient::shown_url() const { return impl_->shown; }
std::size_t WebSocketClient::pongs_received() const { return impl_->pongs; }

bool may_send_credentials(std::string_view url) {
  const std::string scheme = http::url_scheme(url);
  if (scheme == "wss") return !http::url_host(url).empty();
  return scheme == "ws" && http::is_loopback_host(http::url_host(url));
}

}  // namespace stelvo::common::websocket
