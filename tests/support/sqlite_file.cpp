/*
 * Looks into a store's SQLite file without going through the store. The cell readers open a
 * connection of their own for each call and share first_text, which separates a missing row, an
 * exception, from a null cell, an empty optional. The last function checks how a store treats a
 * file that is no database.
 */
#include "support/sqlite_file.hpp"

#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace stelvo::test {

namespace {

std::optional<std::string> first_text(SQLite::Statement& query, const std::string& what) {
  if (!query.executeStep()) throw std::runtime_error("no row " + what);
  if (query.getColumn(0).isNull()) return std::nullopt;
  return query.getColumn(0).getString();
}

}  // namespace

SQLite::Database open_raw(const std::filesystem::path& db) {
  // Without the create flag a missing file is an error, so a mistyped path never makes a new empty
  // database.
  return SQLite::Database(db.string(), SQLite::OPEN_READWRITE);
}

std::optional<std::string> cell_of(const std::filesystem::path& db, const std::string& table,
                                   const std::string& key_column, const std::string& key,
                                   const std::string& column) {
  auto raw = open_raw(db);
  // SQL parameters can stand for values but not for names, so the table and columns become part of
  // the statement's text and only the key is bound. Parameters count from 1, result columns from
  // 0.
  SQLite::Statement query(raw,
                          "SELECT " + column + " FROM " + table + " WHERE " + key_column + " = ?");
  query.bind(1, key);
  return first_text(query, key);
}

std::optional<std::string> first_cell(const std::filesystem::path& db, const std::string& sql) {
  auto raw = open_raw(db);
  SQLite::Statement query(raw, sql);
  return first_text(query, "for " + sql);
}

std::vector<std::string> column_names(SQLite::Database& db, const std::string& table) {
  std::vector<std::string> names;
  // Each result row describes one column of the table, with its name at index 1; an unknown table
  // gives no rows.
  SQLite::Statement info(db, "PRAGMA table_info(" + table + ")");
  while (info.executeStep()) names.push_back(info.getColumn(1).getString());
  return names;
}

void expect_garbage_file_refused(const std::filesystem::path& db,
                                 const std::function<void()>& open_store,
                                 const std::string& operation) {
  const std::string garbage(4096, 'x');
  write_file(db, garbage);
  try {
    open_store();
    // This records a failure without leaving the function, so the file's content is still compared
    // below.
    ADD_FAILURE() << "opened";
  } catch (const std::runtime_error& e) {
    // SQLite::Exception derives from std::runtime_error, so SQLiteCpp's own errors are checked
    // here as well; an exception of another type passes through to the caller.
    EXPECT_THAT(e.what(), ::testing::HasSubstr(db.string()));
    EXPECT_THAT(e.what(), ::testing::HasSubstr(operation));
  }
  EXPECT_EQ(read_file(db), garbage);
}

}  // namespace stelvo::test
