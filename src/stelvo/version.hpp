// The library's version. The build reads its three numbers from this file (the top-level
// CMakeLists.txt gives them to project()), so a version change is made here alone.
#pragma once

#define STELVO_VERSION_MAJOR 0
#define STELVO_VERSION_MINOR 1
#define STELVO_VERSION_PATCH 0

#define STELVO_VERSION_TEXT_(major, minor, patch) #major "." #minor "." #patch
#define STELVO_VERSION_TEXT(major, minor, patch) STELVO_VERSION_TEXT_(major, minor, patch)
#define STELVO_VERSION \
  STELVO_VERSION_TEXT(STELVO_VERSION_MAJOR, STELVO_VERSION_MINOR, STELVO_VERSION_PATCH)

namespace stelvo {

inline constexpr int kVersionMajor = STELVO_VERSION_MAJOR;
inline constexpr int kVersionMinor = STELVO_VERSION_MINOR;
inline constexpr int kVersionPatch = STELVO_VERSION_PATCH;
inline constexpr const char* kVersion = STELVO_VERSION;

}  // namespace stelvo
