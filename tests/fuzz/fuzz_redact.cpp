// The redaction rule: the first line of the input is the secret, the rest the text. Whatever
// the text, the masked result never holds the secret as it is (unless the secret is made of
// the mask's own characters, which masking cannot remove).
#include <string>

#include "fuzz_support.hpp"
#include "stelvo/common/redact.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = stelvo::fuzz::as_text(data, size);
  const auto line_end = input.find('\n');
  if (line_end == std::string_view::npos) return 0;
  const std::string_view secret = input.substr(0, line_end);
  const std::string_view text = input.substr(line_end + 1);
  const std::string masked = stelvo::common::redact::redacted(text, secret);
  if (!secret.empty() && secret.find('*') == std::string_view::npos &&
      masked.find(secret) != std::string::npos) {
    stelvo::fuzz::fail();
  }
  return 0;
}
