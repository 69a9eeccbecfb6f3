// Error types that callers single out by type.
#pragma once

#include <stdexcept>
#include <string>

namespace stelvo::platform::errors {

// Any failure of a market-data source (network, service, unusable answer).
class DataProviderError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A connection that could not be opened or was lost (a market stream, a backend socket).
class ConnectionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A symbol the data source does not know.
class SymbolNotFoundError : public DataProviderError {
 public:
  using DataProviderError::DataProviderError;
};

// An option or keyword that does not exist, or a value of the wrong kind, arriving as
// JSON or text.
class TypeError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A file that should exist does not.
class FileNotFoundError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace stelvo::platform::errors
