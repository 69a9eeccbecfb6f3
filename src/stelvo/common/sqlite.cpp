#include "stelvo/common/sqlite.hpp"

#include <fmt/format.h>

namespace stelvo::common::sqlite {

SQLite::Database open(const std::filesystem::path& path, int busy_timeout_ms) {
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
