#include "core/redact.hpp"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "core/text.hpp"

namespace zarn::core {
namespace {

struct RedactCase {
  const char* name;
  std::string input;
  std::string expected;
};

class RedactTokensTest : public testing::TestWithParam<RedactCase> {};

TEST_P(RedactTokensTest, ReplacesTokens) {
  EXPECT_EQ(redact_tokens(GetParam().input), GetParam().expected);
}

// A real-looking token: header, payload and signature.
const std::string kJwt =
    "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U";

INSTANTIATE_TEST_SUITE_P(
    Table, RedactTokensTest,
    testing::Values(
        RedactCase{"Empty", "", ""}, RedactCase{"PrefixAlone", "eyJ", "eyJ"},
        RedactCase{"PrefixWithOneSegment", "eyJabc", "eyJabc"},
        RedactCase{"PrefixWithTwoSegmentsAndFinalDot", "eyJa.b.", "eyJa.b."},
        RedactCase{"MinimalToken", "eyJa.b.c", "[redacted]"},
        RedactCase{"RealToken", kJwt, "[redacted]"},
        RedactCase{"EmptyFirstSegment", "eyJ.b.c", "eyJ.b.c"},
        RedactCase{"EmptySecondSegment", "eyJa..c", "eyJa..c"},
        RedactCase{"EmptyThirdSegment", "eyJa.b..d", "eyJa.b..d"},
        RedactCase{"WordsBeforeToken", "bearer token " + kJwt, "bearer token [redacted]"},
        RedactCase{"LetterDirectlyBefore", "xeyJa.b.c", "x[redacted]"},
        // The whole dotted chain goes, not only three segments.
        RedactCase{"FourthSegment", "eyJa.b.c.d", "[redacted]"},
        RedactCase{"LongChain", "eyJa.b.c.d.e.f rest", "[redacted] rest"},
        RedactCase{"ChainEndsAtDotWithoutRun", "eyJa.b.c. next", "[redacted]. next"},
        RedactCase{"ChainEndsAtTwoDots", "eyJa.b.c..d", "[redacted]..d"},
        RedactCase{"TwoTokensWithComma", kJwt + "," + kJwt, "[redacted],[redacted]"},
        RedactCase{"TwoTokensBackToBack", "eyJa.b.ceyJd.e.f", "[redacted]"},
        RedactCase{"RealTokensBackToBack", kJwt + kJwt, "[redacted]"},
        RedactCase{"PrefixUpperE", "EyJa.b.c", "EyJa.b.c"},
        RedactCase{"PrefixUpperY", "eYJa.b.c", "eYJa.b.c"},
        RedactCase{"PrefixLowerJ", "eyja.b.c", "eyja.b.c"},
        RedactCase{"SegmentsOfDashUnderscoreDigits", "eyJ-_9.--.__1", "[redacted]"},
        RedactCase{"EqualsEndsFirstRun", "eyJab=.c.d", "eyJab=.c.d"},
        RedactCase{"PlusEndsFirstRun", "eyJab+cd.e.f", "eyJab+cd.e.f"},
        RedactCase{"NonAsciiAfterToken", "eyJa.b.c\xC3\xA9t\xC3\xA9",
                   "[redacted]\xC3\xA9t\xC3\xA9"},
        RedactCase{"NonAsciiInsideSegmentEndsIt", "eyJa.b\xC3\xA9.c", "eyJa.b\xC3\xA9.c"},
        // A failed candidate does not hide a token that starts inside its later segments.
        RedactCase{"TokenInsideFailedCandidate", "eyJa.eyJb.c.d", "[redacted]"},
        RedactCase{"TokenAfterFailedCandidate", "eyJa.b eyJc.d.e", "eyJa.b [redacted]"},
        RedactCase{"QuotedInLogField", "reason=\"auth " + kJwt + " refused\"",
                   "reason=\"auth [redacted] refused\""},
        RedactCase{"NoTokenUnchanged", "plain text, nothing to see.",
                   "plain text, nothing to see."}),
    [](const testing::TestParamInfo<RedactCase>& case_info) {
      return std::string(case_info.param.name);
    });

struct PeerTextCase {
  const char* name;
  std::vector<std::string> tokens;
  std::string text;
  std::string expected;
};

TEST(RedactPeerTextTest, ReplacesEveryTokenTheCaptureHeldWhateverItsShapeAndEveryJwt) {
  const PeerTextCase cases[] = {
      {"no token: JSON Web Tokens only", {}, "a " + kJwt + " b", "a [redacted] b"},
      {"no token: nothing else changes", {}, "plain text", "plain text"},
      {"an empty token is ignored", {""}, "plain text", "plain text"},
      {"plain token",
       {"plain-secret-abc123"},
       "bad token plain-secret-abc123 (expired)",
       "bad token [redacted] (expired)"},
      {"blank and percent", {"pl ain%20se cret"}, "echo:pl ain%20se cret.", "echo:[redacted]."},
      {"JSON Web Token as the token", {kJwt}, "t=" + kJwt, "t=[redacted]"},
      {"every occurrence", {"tok"}, "tok, then tok", "[redacted], then [redacted]"},
      {"overlapping occurrences are one", {"abab"}, "xababab y", "x[redacted] y"},
      {"touching occurrences are one", {"abc"}, "abcabc!", "[redacted]!"},
      {"a JSON Web Token inside the token", {"xyz.eyJa.b.c"}, "r xyz.eyJa.b.c", "r [redacted]"},
      {"the token and a JSON Web Token", {"plain-1"}, "plain-1 " + kJwt, "[redacted] [redacted]"},
      {"only verbatim",
       {"plain-secret-abc123"},
       "plain-secret plain%2Dsecret%2Dabc123",
       "plain-secret plain%2Dsecret%2Dabc123"},
      {"letter case matters", {"Secret"}, "secret SECRET", "secret SECRET"},
      {"an echo cut off at the end",
       {"plain-secret-abc123"},
       "bad token plain-secret-ab",
       "bad token [redacted]"},
      {"a whole copy, then a cut-off one",
       {"plain-secret-abc123"},
       "plain-secret-abc123 plain-secr",
       "[redacted] [redacted]"},
      {"a cut-off JSON Web Token keeps none of its runs",
       {kJwt},
       "t=" + kJwt.substr(0, kJwt.size() - 5),
       "t=[redacted]"},
      {"seven bytes may be chance", {"plain-secret-abc123"}, "ends plain-s", "ends plain-s"},
      {"a cut-off copy inside the text is no echo's end",
       {"plain-secret-abc123"},
       "plain-secret-ab and more",
       "plain-secret-ab and more"},
      {"non-ASCII token",
       {"j\xC3\xA9ton"},
       "\xC3\xA9 j\xC3\xA9ton \xC3\xA9",
       "\xC3\xA9 [redacted] \xC3\xA9"},
      // The tokens the capture replaced go as well.
      {"an earlier token",
       {"fresh-token-2", "plain-Secr3t-token-4f2a9c"},
       "old token was plain-Secr3t-token-4f2a9c",
       "old token was [redacted]"},
      {"each held token",
       {"new-1", "mid-2", "old-3"},
       "old-3, mid-2, new-1",
       "[redacted], [redacted], [redacted]"},
      {"tokens that overlap are one stretch",
       {"secret-abc", "abc-more"},
       "x secret-abc-more y",
       "x [redacted] y"},
      {"a token inside another",
       {"a-long-secret-token", "secret"},
       "a-long-secret-token!",
       "[redacted]!"},
      {"an earlier token cut off at the end",
       {"fresh", "plain-Secr3t-token-4f2a9c"},
       "was plain-Secr3t-tok",
       "was [redacted]"},
  };
  for (const PeerTextCase& c : cases) {
    EXPECT_EQ(redact_peer_text(c.text, c.tokens), c.expected) << c.name;
  }
}

// The one-pass form gives exactly what repairing and then redacting gives, above all
// where invalid bytes touch a token or cut one.
TEST(RedactTokensLossyTest, MatchesRepairThenRedactOnTrickyInputs) {
  const std::string cases[] = {
      "",
      "plain",
      kJwt,
      "\xFF" + kJwt + "\xFF",
      // A lead byte cut short right before a token; a sequence cut short by the end.
      "\xC3" + kJwt,
      kJwt + "\xE2\x82",
      // Invalid bytes inside the second segment, where the chain would go on, inside
      // the prefix, and before the last run.
      "eyJa.b\xFF.c",
      "eyJa.b.c\xFF.d",
      "ey\xFFJa.b.c",
      std::string("eyJa.b.\x80") + "c",
      // Valid non-ASCII right after the prefix; a real U+FFFD before a token.
      std::string("eyJ\xC3\xA9") + "a.b.c",
      std::string("\xEF\xBF\xBD") + "eyJa.b.c",
      // A four-byte sequence cut short by a token; a surrogate and an overlong NUL
      // around one.
      std::string("\xF0\x9F\x98") + "eyJa.b.c",
      std::string("\xED\xA0\x80") + "eyJa.b.c\xC0\x80",
      std::string("eyJa.b.c.\xFF") + "d e\xF5" + "yJa.b.c",
  };
  for (const std::string& input : cases) {
    EXPECT_EQ(redact_tokens_lossy(input), redact_tokens(utf8_lossy(input)))
        << testing::PrintToString(input);
  }
}

// Every sequence of up to four pieces from a set that mixes token parts, separators,
// valid and invalid UTF-8: the one-pass form and the two steps never differ.
TEST(RedactTokensLossyTest, MatchesRepairThenRedactOnEveryCombinationOfPieces) {
  const std::string pieces[] = {
      "eyJ", "a", ".", "b.c", "\xFF", "\xC3", "\xA9", "\xE2\x82", "\xC3\xA9", " ", "-_", kJwt,
  };
  constexpr std::size_t kCount = std::size(pieces);
  for (std::size_t length = 1; length <= 4; ++length) {
    std::size_t combinations = 1;
    for (std::size_t i = 0; i < length; ++i) combinations *= kCount;
    for (std::size_t n = 0; n < combinations; ++n) {
      std::string input;
      for (std::size_t i = 0, rest = n; i < length; ++i, rest /= kCount) {
        input += pieces[rest % kCount];
      }
      ASSERT_EQ(redact_tokens_lossy(input), redact_tokens(utf8_lossy(input)))
          << testing::PrintToString(input);
    }
  }
}

}  // namespace
}  // namespace zarn::core
