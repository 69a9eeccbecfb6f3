// The JSON reader and writer: any text either parses or is refused with
// std::invalid_argument, and whatever parses is written back as text the reader takes again.
#include <stdexcept>

#include "fuzz_support.hpp"
#include "stelvo/common/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace json = stelvo::common::json;
  const auto text = stelvo::fuzz::as_text(data, size);
  std::optional<json::Json> value;
  try {
    value = json::loads(text);
  } catch (const std::invalid_argument&) {
    if (json::try_loads(text)) stelvo::fuzz::fail();  // the two readers must agree
    return 0;
  }
  const std::string written = json::dumps(*value);
  if (!json::try_loads(written)) stelvo::fuzz::fail();
  json::DumpOptions utf8;
  utf8.ensure_ascii = false;
  utf8.indent = 2;
  if (!json::try_loads(json::dumps(*value, utf8))) stelvo::fuzz::fail();
  (void)json::dump_lenient(*value);
  return 0;
}
