// Readers of option texts shared by the programs' command lines (`stelvo-paper` and the
// main job, examples/backtest_demo): one place decides how an option that carries JSON
// is read.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "stelvo/common/json.hpp"

namespace stelvo::cli::args {

using common::json::Json;

// An option text that cannot become a run input.
class ArgumentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A symbols option: commas and whitespace separate; symbols upper-cased (ASCII letters),
// order and repeats kept. Throws ArgumentError "At least one symbol must be provided."
// when none is left.
std::vector<std::string> parse_symbols(const std::string& raw);

// The JSON value an option carries, given as JSON text or as the path of a file holding
// it. Absent or "": an empty object. Otherwise the text is trimmed; when it names a
// regular file or a FIFO (as written: relative to the working folder, no "~" expansion; a
// link is followed, so a shell's "<(...)" is read too) the file is parsed, else the text
// itself; a FIFO is read until its writer closes it. `what` names the option's content in the messages
// ("config" for a strategy configuration): ArgumentError "Unable to read <what> file: …",
// "Invalid JSON in <what> file: …" or "Invalid JSON <what> string: …", each followed by
// the system's or the JSON reader's description. The value is not checked further.
Json load_json_argument(const std::optional<std::string>& argument, std::string_view what);

// The main job's reading of such an option, which never takes a path for JSON text: absent
// or blank: an empty object; text that begins with "{" (blanks before it aside) is JSON text,
// anything else the path of a file holding the JSON. A path where nothing exists gives
// ArgumentError "<What> file not found: <path>" (`what` with its first letter upper-cased);
// the other messages are load_json_argument's.
Json load_json_text_or_file(const std::optional<std::string>& argument, std::string_view what);

}  // namespace stelvo::cli::args
