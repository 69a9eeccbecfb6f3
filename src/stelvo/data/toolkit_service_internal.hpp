// Helpers shared by the toolkit service's source files: logging, the missing-library
// message and the conversions of toolkit tables into records. Not part of the interface.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

#include "stelvo/common/json.hpp"
#include "stelvo/platform/toolkit_library.hpp"

namespace stelvo::data::toolkit_service::detail {

using common::json::Json;
using platform::toolkit_library::ToolkitAnswer;
using platform::toolkit_library::ToolkitTable;

std::shared_ptr<spdlog::logger> logger();

// "stelvo_toolkit library is not available. Cannot fetch <what>. Please ensure ...".
std::string missing_library(std::string_view what);

// A value as text: text unchanged, anything else in its JSON form ("123", "null").
std::string text_form(const Json& value);

// The name that the row labels get as a column: their name, "index" when they have none.
std::string index_column(const ToolkitTable& table);

// One record per row, keyed by column name, row labels first under `index_column` when
// `with_labels` (renamed to `label_name` when that is not empty).
Json records(const ToolkitTable& table, bool with_labels, const std::string& label_name = "");

// The answer as JSON: a table becomes its records with labels, anything else unchanged.
Json plain(const ToolkitAnswer& answer);

}  // namespace stelvo::data::toolkit_service::detail
