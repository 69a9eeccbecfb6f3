// Whether the file system a test runs on gives folders a birth time. Without one (NFS, ext4
// with 128-byte inodes) a folder made anew cannot be told from the one it replaced, so the
// engine never resets a book on a missing account file there, and a test that expects such a
// reset has nothing to check.
#pragma once

#include <filesystem>

#include <gtest/gtest.h>

#include "stelvo/common/files.hpp"

namespace stelvo::test {

inline bool gives_folder_birth_times(const std::filesystem::path& dir) {
  const auto id = common::files::folder_identity(dir);
  return id && id->birth_ns.has_value();
}

}  // namespace stelvo::test

// Skips the test where the folder `dir` has no birth time (see above).
#define STELVO_SKIP_WITHOUT_FOLDER_BIRTH_TIMES(dir)                                       \
  do {                                                                                    \
    if (!::stelvo::test::gives_folder_birth_times(dir)) {                                 \
      GTEST_SKIP() << "the file system under " << (dir)                                   \
                   << " gives folders no birth time, so no missing account file resets "  \
                      "a book there";                                                     \
    }                                                                                     \
  } while (false)
