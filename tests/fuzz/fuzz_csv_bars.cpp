// The CSV bar reader on any file: bars, or one of its documented errors.
#include <exception>

#include "fuzz_support.hpp"
#include "stelvo/data/csv_bars.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace cb = stelvo::data::csv_bars;
  const auto file = stelvo::fuzz::scratch() / "bars.csv";
  stelvo::fuzz::write_bytes(file, stelvo::fuzz::as_text(data, size));
  try {
    cb::CSVDataProvider provider(file.string());
    (void)provider.get_historical("OGDC");
    (void)provider.get_historical("OGDC", "2024-01-01", "2024-12-31T23:59:59");
  } catch (const std::exception&) {
    // Refusals are the reader's answer to a bad file.
  }
  return 0;
}
