#include "core/redact.hpp"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace zarn::core
