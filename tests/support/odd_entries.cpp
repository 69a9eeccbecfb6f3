/*
 * Puts special entries and links on disk for tests, one maker per kind, each taking the path where
 * the entry is to stand. The makers share no state and remove nothing afterwards. A failed system
 * call is reported as a fatal gtest failure, which returns from the maker only, while the
 * std::filesystem calls throw. The table at the end pairs makers with the kind expected of each
 * entry.
 */
#include "support/odd_entries.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace stelvo::test {

void make_fifo(const fs::path& path) {
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path << ": " << std::strerror(errno);
}

void make_link_to_fifo(const fs::path& path) {
  const fs::path target = path.string() + ".target";
  make_fifo(target);
  fs::create_symlink(target, path);
}

void make_folder(const fs::path& path) { fs::create_directory(path); }

void make_link_to_device(const fs::path& path) { fs::create_symlink("/dev/zero", path); }

void make_socket(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path also holds the ending zero byte, so with Linux's 108 bytes the longest path taken is
  // 107.
  if (path.string().size() >= sizeof address.sun_path) {
    ::close(fd);
    FAIL() << "the socket path " << path << " is too long for a Unix socket";
  }
  std::strcpy(address.sun_path, path.c_str());
  const int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  // close may overwrite errno, so bind's error is kept before it.
  const int error = errno;
  ::close(fd);
  ASSERT_EQ(bound, 0) << path << ": " << std::strerror(error);
}

void make_link_to_file(const fs::path& path) {
  const fs::path target = path.string() + ".target";
  // Opening the stream creates the empty target, and the temporary closes it at the end of this
  // statement.
  std::ofstream(target).flush();
  fs::create_symlink(target, path);
}

void make_dangling_link(const fs::path& path) {
  fs::create_symlink(path.string() + ".nothing-here", path);
}

std::vector<OddEntry> entries_that_are_no_regular_file() {
  return {
      {"a FIFO", make_fifo},
      {"a directory", make_folder},
      {"a character device", make_link_to_device},
      {"a FIFO", make_link_to_fifo},
      {"a socket", make_socket},
  };
}

}  // namespace stelvo::test
