/*
 * Checks the dotenv parser against tables of texts, one for input that must parse and one for
 * input that must fail, plus a test of the size limit on values. ParseDotenv fills an ordered list
 * of name and value pairs and returns an error that converts to true on failure. Expansion of
 * $NAME also consults the process environment, so the suite for valid input sets that up before
 * its cases run.
 */
#include "platform/dotenv.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The name becomes part of the generated test name, so it must be unique within its table and hold
// only letters, digits and underscores.
struct Case {
  const char* name;
  std::string text;
  Pairs want;
};

class DotenvTest : public ::testing::TestWithParam<Case> {
 protected:
  // Runs once, ahead of the first case. The final argument 1 overwrites a value inherited from the
  // shell, and the unset matters as much: expand_later_line_not_seen expects an empty expansion,
  // which a stray variable would spoil.
  static void SetUpTestSuite() {
    ::setenv("SSP_DOTENV_FROM_ENV", "env", 1);
    ::setenv("SSP_DOTENV_SHADOWED", "env", 1);
    ::unsetenv("SSP_DOTENV_UNSET");
  }
};

TEST_P(DotenvTest, Parses) {
  const Case& c = GetParam();
  Pairs got;
  platform::Error err = platform::ParseDotenv(c.text, got);
  ASSERT_FALSE(err) << err.Text();
  // Order and duplicates count in this comparison: A=1 followed by A=2 must give both pairs, not
  // just the last.
  EXPECT_EQ(got, c.want);
}

// A reference takes the latest value from the lines above it, then the environment, and otherwise
// becomes empty. So after A=1 and A=2, $A gives 2, while a name defined only further down is not
// seen. Lower-case names and an unclosed ${A stay as literal text, as does \$A, which loses its
// backslash. Within single quotes nothing is expanded, and \' does not close the value but keeps
// its backslash.
INSTANTIATE_TEST_SUITE_P(
    Grammar, DotenvTest,
    ::testing::Values(
        Case{"equals", "A=1\nB=two words\n", {{"A", "1"}, {"B", "two words"}}},
        Case{"colon", "A: 1\nB:2", {{"A", "1"}, {"B", "2"}}},
        Case{"colon_then_equals_in_value", "A: b=c\n", {{"A", "b=c"}}},
        Case{"equals_then_colon_in_value", "URL=http://h:80/p\n", {{"URL", "http://h:80/p"}}},
        Case{"blank_and_comment_lines", "\n  \n# c\n  # c2\nA=1\n\n", {{"A", "1"}}},
        Case{"blanks_around", "  A  =   x y  \n", {{"A", "x y"}}},
        Case{"crlf", "A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
        Case{"empty_value", "A=\nB=", {{"A", ""}, {"B", ""}}},
        Case{"comment_after_unquoted", "A=value # note\n", {{"A", "value"}}},
        Case{"comment_as_whole_value", "A= # note\n", {{"A", ""}}},
        Case{"hash_inside_word_starts_comment", "A=a#b\nB=http://h/p#frag x\n", {{"A", "a"}, {"B", "http://h/p"}}},
        Case{"hash_quoted_kept", "A='a#b'\nB=\"c#d\"\n", {{"A", "a#b"}, {"B", "c#d"}}},
        Case{"export", "export A=1\nexport\tB=2\n", {{"A", "1"}, {"B", "2"}}},
        Case{"export_as_name", "export=1\n", {{"export", "1"}}},
        Case{"single_quotes_literal", "A='x $B \\n # y'\n", {{"A", "x $B \\n # y"}}},
        Case{"single_quote_escaped_quote", "A='it\\'s'\n", {{"A", "it\\'s"}}},
        Case{"double_quote_escapes", "A=\"l1\\nl2\\t\\\"q\\\" \\\\ \\r\"\n",
             {{"A", "l1\nl2\t\"q\" \\ \r"}}},
        Case{"double_quote_hash_kept", "A=\"a # b\" # c\n", {{"A", "a # b"}}},
        Case{"double_quote_trailing_backslash", "A=\"x\\\\\"\nB=2\n", {{"A", "x\\"}, {"B", "2"}}},
        Case{"double_quote_multiline", "A=\"one\ntwo\"\nB=3\n", {{"A", "one\ntwo"}, {"B", "3"}}},
        Case{"quotes_inside_unquoted", "A=x\"y\"\n", {{"A", "x\"y\""}}},
        Case{"expand_earlier_line", "A=1\nB=${A}-$A\nC=\"$B!\"\n",
             {{"A", "1"}, {"B", "1-1"}, {"C", "1-1!"}}},
        Case{"expand_from_env", "A=$SSP_DOTENV_FROM_ENV/${SSP_DOTENV_FROM_ENV}\n", {{"A", "env/env"}}},
        Case{"file_wins_over_env_in_expansion", "SSP_DOTENV_SHADOWED=file\nA=$SSP_DOTENV_SHADOWED\n",
             {{"SSP_DOTENV_SHADOWED", "file"}, {"A", "file"}}},
        Case{"expand_later_line_not_seen", "A=$SSP_DOTENV_UNSET|\nSSP_DOTENV_UNSET=x\n",
             {{"A", "|"}, {"SSP_DOTENV_UNSET", "x"}}},
        Case{"escaped_dollar", "A=1\nB=\\$A\nC=\"\\$A\"\n", {{"A", "1"}, {"B", "$A"}, {"C", "$A"}}},
        Case{"no_expansion_in_single_quotes", "A=1\nB='$A'\n", {{"A", "1"}, {"B", "$A"}}},
        Case{"lower_case_not_a_reference", "a=1\nB=$a ${a} $ $\n", {{"a", "1"}, {"B", "$a ${a} $ $"}}},
        Case{"unclosed_brace_literal", "A=1\nB=${A\n", {{"A", "1"}, {"B", "${A"}}},
        Case{"later_line_overrides", "A=1\nA=2\nB=$A\n", {{"A", "1"}, {"A", "2"}, {"B", "2"}}},
        Case{"dotted_name", "a.b_C9=1\n", {{"a.b_C9", "1"}}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

struct Bad {
  const char* name;
  std::string text;
  int line;  // the line that the error names
};

// A separate fixture, since a suite runs each of its tests on every parameter set and these texts
// must not reach the Parses test.
class DotenvMalformedTest : public ::testing::TestWithParam<Bad> {};

TEST_P(DotenvMalformedTest, FailsNamingTheLine) {
  Pairs got;
  const platform::Error err = platform::ParseDotenv(GetParam().text, got);
  EXPECT_TRUE(err.Is(platform::Error::kInvalid)) << GetParam().text;
  EXPECT_EQ(err.Text().rfind("line " + std::to_string(GetParam().line) + ": ", 0), 0u) << err.Text();
}

// An unterminated quote is reported at the line that opens it, but text after a closing quote at
// the line where it stands, hence 2 for the value spanning two lines. Comments and blank lines
// count too.
INSTANTIATE_TEST_SUITE_P(
    Malformed, DotenvMalformedTest,
    ::testing::Values(Bad{"no_separator", "A=1\nJUSTANAME\n", 2}, Bad{"no_separator_at_end", "A=1\nB", 2},
                      Bad{"export_without_value", "export A\n", 1}, Bad{"empty_name", "=1\n", 1},
                      Bad{"name_with_blank", "A B=1\n", 1}, Bad{"name_with_dash", "A-B=1\n", 1},
                      Bad{"counted_past_comment_and_blank", "# c\n\nA B=1\n", 3},
                      Bad{"unterminated_double", "A=\"abc\nB=1\n", 1}, Bad{"unterminated_single", "A='abc", 1},
                      Bad{"text_after_quote", "A=\"x\" y\n", 1},
                      Bad{"text_after_multiline_quote", "A=\"x\ny\" z\n", 2},
                      // Each line doubles the value: 40 lines of it must not run the memory out.
                      Bad{"doubling_expansion", [] {
                            std::string t = "A=xxxxxxxxxxxxxxxx\n";
                            for (int i = 0; i < 40; ++i) t += "A=$A$A\n";
                            return t;
                          }(), 14},
                      Bad{"doubling_in_quotes", [] {
                            // Same growth as the case above, but through the double-quoted form
                            // with braces, so the limit is shown to hold there as well.
                            std::string t = "A=xxxxxxxxxxxxxxxx\n";
                            for (int i = 0; i < 40; ++i) t += "A=\"${A}${A}\"\n";
                            return t;
                          }(), 14}),
    [](const ::testing::TestParamInfo<Bad>& info) { return std::string(info.param.name); });

TEST(DotenvLimitTest, ValueOfTheLimitReads) {
  std::string t = "A=xxxxxxxxxxxxxxxx\n";
  for (int i = 0; i < 12; ++i) t += "A=$A$A\n";  // 16 << 12 = 65536 bytes
  Pairs got;
  ASSERT_FALSE(platform::ParseDotenv(t, got));
  EXPECT_EQ(got.back().second.size(), 65536u);
  t += "A=$A.\n";
  EXPECT_EQ(platform::ParseDotenv(t, got).Text(), "line 14: value longer than 65536 bytes after expansion");
}

}  // namespace
