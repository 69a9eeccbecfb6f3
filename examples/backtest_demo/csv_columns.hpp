// What the main job settles and says about the columns of a user's CSV file: which columns
// a run reads (given with --column-mapping, or detected), the lines that say what the
// reading leaves unread or takes from elsewhere, the refusals of files that could only run
// wrong, and the hints printed under a failure to read the file. Every mapping a line or a
// refusal offers names every column its reading would use, so following it drops nothing.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "stelvo/platform/backtest_engine.hpp"

namespace stelvo::examples::backtest_demo {

// Settles the columns a run reads from the file before it is read, and returns the lines
// that say what the reading will not show. Throws std::invalid_argument for a file that
// would run wrong or not at all: lines above the header (title lines), a first line that
// reads as data, a mapping naming columns the header lacks.
//
// A mapping given with --column-mapping must name columns of the header (as the reader
// takes it: a leading byte-order mark removed). Without one, the detected mapping is taken
// with one change: a header cell that is a time alias whole ("Date") is the time column
// before a cell that only contains one ("Stock Splits" holds "ts"). That mapping is handed
// to the reader. A close taken from a column not named as a close or a price (the first
// column of numbers, or the open, high or low) is said, and so is a file without a volume
// column.
std::vector<std::string> settle_columns(platform::backtest_engine::BacktestConfig& backtest);

// What the main job makes of a column that names series in a file read without a symbol
// column (CsvRunBars::series_columns): its rows would merge into one series. Without a
// mapping (`mapping_given`), the run is refused, naming the column, its first values and
// the mapping that reads it as the symbol (where several columns name series, the most
// symbol-like one, the others named); a mapping that leaves out the symbol is the user's
// choice (a one-series file may have a side column), said in the returned lines.
std::vector<std::string> check_series_columns(const platform::backtest_engine::CsvRunBars& bars,
                                              const platform::backtest_engine::BacktestConfig& backtest,
                                              bool mapping_given);

// The one line on what the reading left unread: the columns it read for no role (and those
// left unread for their number form), and the open, high or low no column gives, for which
// the close stands in on every bar; with the way to read a column (name it with
// --column-mapping) and a mapping that reads every column read now. Nothing when every
// column is read and the open, high and low come from columns.
std::optional<std::string> unread_columns_line(const platform::backtest_engine::CsvRunBars& bars,
                                               const platform::backtest_engine::BacktestConfig& backtest);

// What the main job adds to a failure to read the bars of the file, rethrowing it (call
// from a catch block): a line naming an empty file before the reader's message (as the
// exception, the message nested in it), and the notes printed after it: the delimiter a
// one-column header seems to hold; else for a header detection cannot map, the
// --column-mapping that reads it (the time column a later header line names, as a finance
// library's exports of three header lines write it, or the columns detection knows); for
// times that do not read the time column's first cells and the accepted forms; --start and
// --end when the window (`window`: one was given) left no bar; and for bytes that do not
// decode, UTF-8.
[[noreturn]] void explain_csv_failure(const platform::backtest_engine::BacktestConfig& backtest,
                                      bool window, std::vector<std::string>& notes);

}  // namespace stelvo::examples::backtest_demo
