#include "stelvo/common/redact.hpp"

#include <string>

#include <gtest/gtest.h>

#include "support/secret_forms.hpp"

namespace {

namespace redact = stelvo::common::redact;

// Tokens with the characters that change form when escaped: "/", "+", "=", the quote, the
// backslash, a control character and a character outside ASCII.
const std::string kTokens[] = {
    "AbCdEf/GhIj+KlMn=",
    "tok\"en\\with/quote",
    "tab\tand caf\xc3\xa9",
    "plain0123456789abcdef",
};

TEST(Redacted, MasksEveryEchoedFormAndKeepsTheTextAround) {
  for (const auto& token : kTokens) {
    for (const auto& [name, form] : stelvo::test::secret_forms(token, 64)) {
      const std::string text = "401 {\"detail\":\"invalid token " + form + " for bot\"} end";
      EXPECT_EQ(redact::redacted(text, token), "401 {\"detail\":\"invalid token *** for bot\"} end")
          << name << ": " << form;
    }
  }
}

TEST(Redacted, MasksEveryOccurrenceOfEverySecret) {
  const std::string text = "a=KEY1&b=S%2Fcret&c=KEY1 \\\"S\\/cret\\\"";
  EXPECT_EQ(redact::redacted(text, {"KEY1", "S/cret"}), "a=***&b=***&c=*** \\\"***\\\"");
  // A secret inside a run of its own repeats is masked as one piece.
  EXPECT_EQ(redact::redacted("xyzxyzxyz!", "xyz"), "***!");
}

// A find that starts or ends inside an escape masks the whole escape: no byte of the secret
// is left, and bytes that are no part of it stay.
TEST(Redacted, MasksWholeEscapesAtTheEdgesOfAFind) {
  EXPECT_EQ(redact::redacted("[\\u0041BC]", "ABC"), "[***]");
  EXPECT_EQ(redact::redacted("[AB%43]", "ABC"), "[***]");
  EXPECT_EQ(redact::redacted("[\\ud83d\\ude00x]", "\xf0\x9f\x98\x80x"), "[***]");
  EXPECT_EQ(redact::redacted("%41%42C", "BC"), "%41***");
}

TEST(Redacted, LeavesTextWithoutTheSecretAlone) {
  const std::string texts[] = {"", "no password here", "%zz \\q \\u12 %4", "\xff\xfe bad bytes"};
  for (const auto& t : texts) {
    EXPECT_EQ(redact::redacted(t, "secret"), t);
    EXPECT_EQ(redact::redacted(t, ""), t);
  }
}

}  // namespace
