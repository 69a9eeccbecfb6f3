#include "stelvo/common/redact.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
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


// Every byte as a JSON \u escape: one decoding layer.
std::string u_escaped(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("\\u{:04x}", c);
  return out;
}

// A secret that starts inside the excerpt and runs past its end, in every form a peer may
// echo it, is masked whole: the excerpt ends with (part of) the mask, never with its head.
TEST(Excerpt, MasksASecretStraddlingTheEndOfTheExcerpt) {
  constexpr std::size_t kLimit = 80;
  for (const auto& token : kTokens) {
    for (const auto& [name, form] : stelvo::test::secret_forms(token, 8)) {
      // The form's first byte, its first escape, its middle and its last bytes inside.
      for (std::size_t shown : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{5},
                                form.size() / 2, form.size() - 1, form.size()}) {
        if (shown >= kLimit) continue;
        const std::string head(kLimit - shown, 'x');
        const std::string text = head + form + std::string(40000, 'y');
        const std::string want = (head + std::string(redact::kMask)).substr(0, kLimit);
        ASSERT_EQ(redact::excerpt(text, kLimit, {token}), want)
            << name << ", " << shown << " bytes of the form inside the excerpt";
      }
    }
  }
}

// Four layers of the widest escape: each byte of the secret is 6^4 bytes of the text, the
// margin's whole width. Found from a start one byte before the excerpt's end.
TEST(Excerpt, ReadsFarEnoughForTheWidestNestedForm) {
  const std::string token = "plain0123456789abcdef";
  std::string form = token;
  for (int layer = 0; layer < redact::kMaxLayers; ++layer) form = u_escaped(form);
  ASSERT_EQ(form.size(), token.size() * redact::kMaxExpansion);
  const std::string text = std::string(79, '-') + form + "tail";
  EXPECT_EQ(redact::excerpt(text, 80, {token}), std::string(79, '-') + "*");
  EXPECT_EQ(redact::redacted(text, token), std::string(79, '-') + "***tail");
}

TEST(Excerpt, CutsAtTheLimitOnACharacterBoundary) {
  EXPECT_EQ(redact::excerpt("abcdef", 4, {"zz"}), "abcd");
  EXPECT_EQ(redact::excerpt("abc", 10, {"zz"}), "abc");
  EXPECT_EQ(redact::excerpt("ab\xc3\xa9z", 3, {"zz"}), "ab");  // é is not split
  EXPECT_EQ(redact::excerpt("ab\xc3\xa9z", 3, {}), "ab");
  // A mask longer than the secret it replaces never makes the excerpt longer than asked.
  EXPECT_EQ(redact::excerpt("a.a.a.a.", 5, {"a"}), "***.*");
  // Secrets past the excerpt and its margin are not looked at; those inside are masked.
  EXPECT_EQ(redact::excerpt("KEY is KEY", 6, {"KEY"}), "*** is");
}

TEST(Shown, EscapesWhatDoesNotPrintAfterMasking) {
  // The escaped token is masked first: escaping first would hide its form from the mask.
  EXPECT_EQ(redact::shown("\x1b]0;t\x07 tok\\u0065n\r\n[INFO] x", 200, {"token"}),
            "\\x1b]0;t\\x07 ***\\r\\n[INFO] x");
}

}  // namespace
