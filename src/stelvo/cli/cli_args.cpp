/*
 * Reads option texts that carry lists or JSON. Both JSON loaders end in parse_file or parse_text,
 * which turn the JSON reader's parse errors into ArgumentError; they differ in how they tell a
 * path from JSON text. load_json_argument asks the file system first, while load_json_text_or_file
 * goes by the first character.
 */
#include "stelvo/cli/cli_args.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

namespace stelvo::cli::args {

namespace {

std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  // Blank text has no first character to keep, and substr would throw on npos.
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

}  // namespace

std::vector<std::string> parse_symbols(const std::string& raw) {
  std::string text = raw;
  // With commas turned into blanks, the stream extraction skips empty entries by itself: "ogdc,,
  // hbl" gives OGDC and HBL.
  std::replace(text.begin(), text.end(), ',', ' ');
  std::istringstream in(text);
  std::vector<std::string> out;
  std::string part;
  while (in >> part) {
    part = trim(part);
    std::transform(part.begin(), part.end(), part.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (!part.empty()) out.push_back(part);
  }
  if (out.empty()) throw ArgumentError("At least one symbol must be provided.");
  return out;
}

namespace {

Json parse_file(const std::filesystem::path& path, std::string_view what) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  // Catches a file that could not be opened. An empty file passes this test and is refused by the
  // JSON reader instead.
  if (!in.good() && !in.eof()) {
    throw ArgumentError(fmt::format("Unable to read {} file: {}", what,
                                    std::error_code(errno, std::generic_category()).message()));
  }
  try {
    return Json::parse(content.str());
  } catch (const Json::parse_error& e) {
    throw ArgumentError(fmt::format("Invalid JSON in {} file: {}", what, e.what()));
  }
}

Json parse_text(const std::string& text, std::string_view what) {
  try {
    return Json::parse(text);
  } catch (const Json::parse_error& e) {
    throw ArgumentError(fmt::format("Invalid JSON {} string: {}", what, e.what()));
  }
}

}  // namespace

Json load_json_argument(const std::optional<std::string>& argument, std::string_view what) {
  if (!argument || argument->empty()) return Json::object();
  const std::string text = trim(*argument);
  // With an error code, status does not throw when the text cannot be looked up, for instance JSON
  // too long for a file name; such text still reaches parse_text.
  std::error_code error;
  const std::filesystem::path path(text);
  // A pipe the user hands over (a FIFO, or "<(...)" of a shell) is read as a file is: its
  // writer is the user's own.
  const auto type = std::filesystem::status(path, error).type();
  if (!text.empty() && (type == std::filesystem::file_type::regular ||
                        type == std::filesystem::file_type::fifo)) {
    return parse_file(path, what);
  }
  return parse_text(text, what);
}

Json load_json_text_or_file(const std::optional<std::string>& argument, std::string_view what) {
  if (!argument || argument->empty()) return Json::object();
  const std::string text = trim(*argument);
  if (text.empty()) return Json::object();
  // Decided before the file system is asked, so a file whose name begins with "{" is not looked
  // for, and "[1]" is taken as a path.
  if (text.starts_with('{')) return parse_text(text, what);
  std::error_code error;
  if (!std::filesystem::exists(std::filesystem::path(text), error)) {
    std::string name(what);
    if (!name.empty()) name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
    throw ArgumentError(fmt::format("{} file not found: {}", name, text));
  }
  return parse_file(text, what);
}

}  // namespace stelvo::cli::args
