// The listening half of the loopback servers (HTTP, WebSocket): an io_context run by one
// thread of its own and an acceptor on 127.0.0.1 at a port the system picks. Included only
// by the servers' .cpp files, so test programs never see Asio through it.
#pragma once

#include <functional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace stelvo::test {

class LoopbackListener {
 public:
  using Socket = boost::asio::ip::tcp::socket;

  LoopbackListener() = default;
  ~LoopbackListener() { stop(); }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  // Binds, listens and starts the thread; each accepted socket goes to `on_accept` on that
  // thread, and a failed accept is skipped. Requires: called once.
  void start(std::function<void(Socket)> on_accept);
  // Stops the loop and joins the thread; pending coroutine frames (and the sockets they
  // own) go away with the io_context, when the listener does.
  void stop();

  boost::asio::io_context& ioc() { return ioc_; }
  unsigned short port() const { return port_; }

 private:
  boost::asio::io_context ioc_{1};
  boost::asio::ip::tcp::acceptor acceptor_{ioc_};
  unsigned short port_ = 0;
  std::function<void(Socket)> on_accept_;
  std::thread thread_;
};

}  // namespace stelvo::test
