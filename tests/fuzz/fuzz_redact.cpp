// The redaction rule: the first line of the input is the secret, the rest the text. Whatever
// the text, the masked result, and an excerpt of it wherever its end falls, never holds the
// secret as it is (unless the secret is made of the mask's own characters, which masking
// cannot remove).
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
  const bool maskable = !secret.empty() && secret.find('*') == std::string_view::npos;
  if (maskable && masked.find(secret) != std::string::npos) stelvo::fuzz::fail();
  // An excerpt, wherever its end falls, holds no more than asked and never the secret.
  for (const std::size_t limit : {std::size_t{0}, std::size_t{7}, std::size_t{80}, text.size() / 2}) {
    const std::string cut = stelvo::common::redact::excerpt(text, limit, {secret});
    if (cut.size() > limit) stelvo::fuzz::fail();
    if (maskable && cut.find(secret) != std::string::npos) stelvo::fuzz::fail();
  }
  return 0;
}
