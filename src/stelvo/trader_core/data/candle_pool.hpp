// The candle source's connections to PostgreSQL: the pool and the scoped transaction.
// Internal to the candle source and its tests; the only header of it that includes the
// PostgreSQL client library.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <pqxx/pqxx>

#include "stelvo/trader_core/data/sources_internal.hpp"

namespace stelvo::trader_core::data::sources {

// Opens one connection with `dsn` and prepares its session: TimeZone set to the exchange
// zone of the settings (Asia/Karachi when none is configured) and DateStyle to ISO, both
// as bound values. Throws the client library's error; a password in its text is masked.
std::unique_ptr<pqxx::connection> open_connection(const std::string& dsn);

// At most `maxconn` connections on one connection text. Connections are opened when
// needed and kept idle for reuse; `minconn` are opened by the constructor, so a pool
// exists only when the database could be reached. One thread at a time.
class ConnectionPool {
 public:
  // Throws the client library's error when the first connections cannot be opened.
  ConnectionPool(std::string dsn, std::size_t minconn, std::size_t maxconn);
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // An idle connection, or a new one while fewer than `maxconn` are open. Throws
  // std::runtime_error when all `maxconn` are out, the client library's error when a new
  // one cannot be opened.
  std::unique_ptr<pqxx::connection> getconn();
  // Takes a connection back. One that is broken, or that the caller says failed, is
  // closed and forgotten instead of being handed out again.
  void putconn(std::unique_ptr<pqxx::connection> conn, bool failed = false);

  std::size_t idle_count() const { return idle_.size(); }
  std::size_t in_use_count() const { return in_use_; }
  std::size_t maxconn() const { return maxconn_; }

 private:
  const std::string dsn_;
  const std::size_t maxconn_;
  std::vector<std::unique_ptr<pqxx::connection>> idle_;
  std::size_t in_use_ = 0;
};

// The process's pool, created on first use from `_build_dsn()` with 1 to 5 connections.
// When creating it fails the error reaches the caller and the next call tries again.
ConnectionPool& _get_pool();

// Runs `work` in one transaction on one pooled connection: commits when it ends
// normally; when it (or the commit) throws, rolls back and passes the same error on (the
// rollback's own error instead, should that fail). The connection always goes back to the
// pool last; one whose work failed with a broken connection is dropped there.
void _connect(const std::function<void(pqxx::work&)>& work);

}  // namespace stelvo::trader_core::data::sources
