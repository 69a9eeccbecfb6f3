// The forms in which a peer may echo a secret back: as sent, JSON-escaped in every way a
// JSON writer may choose, percent-encoded in either case, and mixed character by character.
// Tests of redaction feed each form to the code under test and check the secret is gone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace stelvo::test {

struct SecretForm {
  std::string name;
  std::string text;
};

// Every fixed form of `secret` plus `random_forms` forms escaped at random per character
// (from `seed`, so a failure can be replayed).
std::vector<SecretForm> secret_forms(std::string_view secret, int random_forms = 8,
                                     std::uint32_t seed = 34);

// `secret` with each character written in a form drawn at random: as it is, \uXXXX (either
// case), %XX (either case), a short JSON escape where one exists, or a \u escape of the
// percent sign followed by the hex digits (a percent-encoded form inside a JSON text).
std::string randomly_escaped(std::string_view secret, std::uint32_t seed);

}  // namespace stelvo::test
