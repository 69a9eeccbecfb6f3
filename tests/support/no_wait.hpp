// A call that must never wait on a FIFO or a device: it runs on a thread of its own and has
// to finish well within a limit no machine load reaches. When it does not (the code under
// test opened a FIFO and waits for a peer that never comes, or opened it for reading and
// writing and waits for bytes), the FIFOs named are opened, given a block of bytes and
// closed from this side, which lets the waiting call go on, and the test fails instead of
// hanging.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace stelvo::test {

template <typename Fn>
auto finishes_without_waiting(Fn&& fn, const std::vector<std::filesystem::path>& fifos) {
  auto done = std::async(std::launch::async, std::forward<Fn>(fn));
  if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the call waited on a FIFO";
    // A writer let go this way writes to a pipe nobody reads: that must fail, not end the
    // test program.
    std::signal(SIGPIPE, SIG_IGN);
    for (const auto& fifo : fifos) {
      const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) continue;
      // A full pipe takes no more; the reader then has bytes enough.
      const char block[4096] = {};
      (void)!::write(fd, block, sizeof block);
      ::close(fd);
    }
  }
  return done.get();
}

}  // namespace stelvo::test
