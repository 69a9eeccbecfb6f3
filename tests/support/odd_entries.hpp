// Entries that stand where a regular file belongs: FIFOs, folders, links to devices, sockets.
// Each maker puts one at `path` (which must not exist) and leaves it there while the test
// runs; the `kind` of a maker is what a refusal names (common::files::kind_name).
#pragma once

#include <filesystem>
#include <functional>
#include <vector>

namespace stelvo::test {

// A FIFO at `path` with no reader or writer: opening it blocking waits forever.
void make_fifo(const std::filesystem::path& path);
// A symbolic link at `path` to a FIFO made at "<path>.target".
void make_link_to_fifo(const std::filesystem::path& path);
// An empty folder at `path`.
void make_folder(const std::filesystem::path& path);
// A symbolic link at `path` to /dev/zero, a character device that never ends.
void make_link_to_device(const std::filesystem::path& path);
// A bound Unix socket at `path` (its descriptor is closed at once: the entry stays).
void make_socket(const std::filesystem::path& path);
// A symbolic link at `path` to a regular file made at "<path>.target".
void make_link_to_file(const std::filesystem::path& path);
// A symbolic link at `path` to nothing.
void make_dangling_link(const std::filesystem::path& path);

struct OddEntry {
  const char* kind;  // "a FIFO", "a directory", "a character device", "a socket"
  std::function<void(const std::filesystem::path&)> make;
};

// One of each kind of entry that is no regular file, links to a FIFO and to a device
// included (named by what they lead to).
std::vector<OddEntry> entries_that_are_no_regular_file();

}  // namespace stelvo::test
