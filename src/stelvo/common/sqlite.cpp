#include "stelvo/common/sqlite.hpp"

#include <fmt/format.h>

namespace stelvo::common::sqlite {

SQLite::Database open(const std::filesystem::path& path, int busy_timeout_ms) {
  // SQLite would stop reading the name at the NUL and open another file.
  const std::string& name = path.native();
  if (const auto nul = name.find('\0'); nul != std::string::npos) {
    throw std::invalid_argument(fmt::format("The database path '{}\\x00{}' contains a NUL byte",
                                            name.substr(0, nul), name.substr(nul + 1)));
  }
  return SQLite::Database(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE,
                          busy_timeout_ms);
}

void rethrow_with_context(std::string_view store, const std::filesystem::path& path,
                          std::string_view what) {
  try {
    throw;
  } catch (const SQLite::Exception& e) {
    throw std::runtime_error(
        fmt::format("{} {} failed to {}: {}", store, path.string(), what, e.what()));
  }
}

}  // namespace stelvo::common::sqlite
