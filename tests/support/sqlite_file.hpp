// A store's SQLite file as another tool sees it, for tests that look behind a store: raw
// access, single cells, the columns of a table, and the store's refusal of a file that is
// not a database.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

namespace stelvo::test {

// `db` opened read-write, no store in between.
SQLite::Database open_raw(const std::filesystem::path& db);

// Column `column` of the row of `table` whose `key_column` is `key` (bound, not pasted), as
// text; nullopt for SQL null. Throws std::runtime_error when there is no such row.
std::optional<std::string> cell_of(const std::filesystem::path& db, const std::string& table,
                                   const std::string& key_column, const std::string& key,
                                   const std::string& column);

// The first column of the first row of `sql`, as text; nullopt for SQL null. Throws
// std::runtime_error when there is no row.
std::optional<std::string> first_cell(const std::filesystem::path& db, const std::string& sql);

// The names of the columns of `table`, in their order (empty for an unknown table).
std::vector<std::string> column_names(SQLite::Database& db, const std::string& table);

// Writes 4096 bytes that are no database to `db` and runs `open_store`, which must throw a
// std::runtime_error naming the file and `operation`; the file must be left as it was.
void expect_garbage_file_refused(const std::filesystem::path& db,
                                 const std::function<void()>& open_store,
                                 const std::string& operation);

}  // namespace stelvo::test
