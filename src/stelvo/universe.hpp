// The symbol universe: sector names ("Cement") and index names ("KMI-30") resolved into
// their ticker symbols from the reference file indices_sectors_constituents.json.
//
// Where the file is looked for, first found wins: KORVANE_UNIVERSE_JSON_PATH (the file's
// own path) when set and not empty; then, from the folder D0 of the program or library
// that holds this module, D2/korvane-backend/data, D3/korvane-backend/data and
// D2/app/data (D1 the parent of D0, D2 of D1, D3 of D2); then /app/data. The file is an
// object with the members `symbols` (tickers as member names), `sectors` and `indices`
// (names mapped to arrays of tickers), each optional and each an object; another shape
// is not accepted. Without a usable file every operation answers from an empty universe.
//
// The file is read once and kept; every call checks its modification time and re-reads it
// when it changed. Names are compared in a normal form: white space at the ends removed,
// upper-cased, every "-", "_" and blank removed, so "kmi 30", "KMI_30" and "KMI-30" match.
//
// Logs through the logger "stelvo.universe". Safe to call from several threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace stelvo::universe {

// Every ticker, sector and index name as written in the file, sorted by code point
// (digits before upper-case before lower-case letters).
std::vector<std::string> list_symbols();
std::vector<std::string> list_sectors();
std::vector<std::string> list_indices();

// The tickers of the sector `name`, upper-cased, in file order: the first sector whose
// normal form equals the name's, else the first whose normal form contains the name's or
// is contained in it; an empty list when none matches. Entries that are empty, null,
// false or zero are left out.
// Throws platform::errors::TypeError when the matching sector's constituents are a
// number, a boolean or null.
std::vector<std::string> get_sector_symbols(std::string_view name);

// The tickers of the index `name`, as get_sector_symbols but on exact normal forms only.
std::vector<std::string> get_index_symbols(std::string_view name);

// Whether `name` is a ticker of `symbols`, compared in normal form.
bool is_known_symbol(std::string_view name);

// "symbol", "sector" or "index" for a name that equals a ticker, a sector name or an index
// name in normal form (in that order of priority); nullopt otherwise and for names whose
// normal form is empty.
std::optional<std::string> classify(std::string_view name);

// One flat list of upper-case, trimmed tickers, each once, in order of first appearance:
// sector and index names expand to their tickers, anything else (a ticker, or a name
// matching nothing) stands for itself. Empty and blank entries are skipped.
std::vector<std::string> resolve_universe(const std::vector<std::string>& symbols = {});

}  // namespace stelvo::universe
