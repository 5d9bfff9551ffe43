/*
 * Tests the comparisons that work on bare texts: letter case, whole numbers, lists, patterns and
 * coordinates, then TextTest and ListTest, which choose a comparison by the operator. Bad input
 * leads to a verdict and not to an error: a text that is no number reads 0, a pattern that does
 * not compile matches nothing, and an unknown operator gives false.
 */
#include "adDelivery/deliveryLimitation/validation/validation.h"

#include <gtest/gtest.h>

#include <string>

namespace v = adDelivery::deliveryLimitation::validation;

namespace {

TEST(Validation, LowerCasesEveryLetterByUnicode) {
  EXPECT_EQ(v::ToLowerText("Windows"), "windows");
  EXPECT_EQ(v::ToLowerText("MÜNCHEN"), "münchen");
  EXPECT_EQ(v::ToLowerText("ΣΟΦΙΑ"), "σοφια");
  EXPECT_EQ(v::ToLowerText("МОСКВА"), "москва");
  // The literal is split because a hex escape takes in every hex digit after it, and A and B are
  // such digits. The letters are lowered although the bytes around them are not valid.
  EXPECT_EQ(v::ToLowerText("\xff" "AB\xc3"), "\xff" "ab\xc3");  // bytes that are not UTF-8 stay
}

// contains asks whether b occurs in a, not the other way round.
struct PairCase {
  const char* a;
  const char* b;
  bool match;
  bool contains;
};

TEST(Validation, StringMatchAndContains) {
  const PairCase cases[] = {
      {"Windows", "windows", true, true},
      {"ZÜRICH", "zürich", true, true},
      {"Mozilla/5.0 Chrome", "chrome", false, true},
      {"abc", "", false, true},  // the empty text is in every text
      {"", "", true, true},
      {"", "a", false, false},
      {"abc", "abcd", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(v::CheckStringMatch(c.a, c.b), c.match) << c.a << " / " << c.b;
    EXPECT_EQ(v::CheckStringContains(c.a, c.b), c.contains) << c.a << " / " << c.b;
  }
}

// a stands on the left: less means that a is below b.
struct IntCase {
  const char* a;
  const char* b;
  bool less, gra, lessEq, graEq;
};

TEST(Validation, IntegerComparisons) {
  // The texts are compared as 64-bit numbers: 3 is below 10, though as text it would come after. A
  // number too large becomes the nearest limit, so the row of nines equals 9223372036854775807 and
  // only lessEq and graEq hold.
  const IntCase cases[] = {
      {"3", "10", true, false, true, false},
      {"10", "10", false, false, true, true},
      {"+10", "-10", false, true, false, true},
      {"abc", "0", false, false, true, true},      // not an integer reads 0
      {"1.5", "1", true, false, true, false},      // nor is a decimal
      {" 5", "0", false, false, true, true},       // nor a blank in front
      {"99999999999999999999", "9223372036854775807", false, false, true, true},  // nearest limit
      {"-99999999999999999999", "-9223372036854775808", false, false, true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(v::CheckStringintLess(c.a, c.b), c.less) << c.a << " " << c.b;
    EXPECT_EQ(v::CheckStringintGra(c.a, c.b), c.gra) << c.a << " " << c.b;
    EXPECT_EQ(v::CheckStringintLessEq(c.a, c.b), c.lessEq) << c.a << " " << c.b;
    EXPECT_EQ(v::CheckStringintGraEq(c.a, c.b), c.graEq) << c.a << " " << c.b;
  }
}

TEST(Validation, ArrayValueMatchIsExactAndUntrimmed) {
  struct {
    const char* list;
    const char* val;
    bool want;
  } cases[] = {
      {"USA,CAN", "USA", true},   {"USA,CAN", "CAN", true},  {"USA, CAN", "CAN", false},
      {"USA, CAN", " CAN", true}, {"usa", "USA", false},     {"", "", true},
      {"USA,", "", true},         {",USA", "", true},        {"USA,,CAN", "", true},
      {"USA", "", false},         {"USA", "US", false},
  };
  for (const auto& c : cases) EXPECT_EQ(v::CheckArrayValueMatch(c.list, c.val), c.want) << c.list << "/" << c.val;
  EXPECT_TRUE(v::CheckRealArrayValueMatch({"a.com", "b.com"}, "b.com"));
  EXPECT_FALSE(v::CheckRealArrayValueMatch({"a.com"}, "A.com"));
  // A list without elements holds nothing, not even the empty text. The empty list text in the
  // table differs: it splits into one empty piece, which matches.
  EXPECT_FALSE(v::CheckRealArrayValueMatch({}, ""));
}

TEST(Validation, PatternsMatchSomewhereAndBadOnesNever) {
  struct {
    const char* pattern;
    const char* val;
    bool want;
  } cases[] = {
      {"chrom", "Mozilla Chrome", false},  // case-sensitive
      {"(?i)chrom", "Mozilla Chrome", true},
      {"^Moz", "Mozilla", true},
      {"^zilla", "Mozilla", false},
      {"a[", "a[", false},        // does not compile
      {"(a", "(a", false},
      {"\\bx(?=y)", "xy", false},  // lookahead is not RE2
      {"", "anything", true},
      {"é+", "café", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(v::CheckStringRexMatch(c.pattern, c.val), c.want) << c.pattern;
    // The second call meets a pattern already seen; a broken one must keep failing then too.
    EXPECT_EQ(v::CheckStringRexMatch(c.pattern, c.val), c.want) << c.pattern << " (compiled before)";
  }
}

TEST(Validation, PatternCacheStaysCorrectPastItsBound) {
  for (int i = 0; i < 3000; ++i) {
    const std::string p = "^id" + std::to_string(i) + "$";
    ASSERT_TRUE(v::CheckStringRexMatch(p, "id" + std::to_string(i)));
    // ^id5$ must refuse id50, which a later pattern, ^id50$, accepts, so a stored pattern returned
    // for the wrong text would show.
    ASSERT_FALSE(v::CheckStringRexMatch(p, "id" + std::to_string(i) + "0"));
  }
}

TEST(Validation, LatLongBoxIsStrictIn32BitReals) {
  // l1 and l2 bound the latitude, g1 and g2 the longitude. 0.1000000001 and 0.1 become the same
  // 32-bit number, so that point lies on the bound and is outside. 1e40 and 1e50 both become
  // infinity, which is not below itself.
  struct {
    const char *l1, *l2, *g1, *g2, *lat, *lng;
    bool want;
  } cases[] = {
      {"50", "52", "-1", "1", "51.50", "-0.13", true},
      {"50", "52", "-1", "1", "50", "0", false},  // on a bound
      {"50", "52", "-1", "1", "52.00", "0", false},
      {"50", "52", "-1", "1", "51", "1", false},
      {"-1", "1", "-1", "1", "", "", true},         // no record reads 0, 0
      {"0", "1", "-1", "1", "", "0.5", false},
      {"abc", "1", "-1", "1", "0.5", "0", true},   // not a number reads 0
      {"0.1", "1", "-1", "1", "0.1000000001", "0", false},  // equal once rounded to 32 bits
      {"0", "1e50", "-1", "1", "1e40", "0", false},          // both beyond 32 bits: infinity
      {"0", "1", "-1", "1", " 0.5", "0", false},              // a blank makes it no number
      {"0", "1", "-1", "1", "nan", "0", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(v::CheckLatLongMatch(c.l1, c.l2, c.g1, c.g2, c.lat, c.lng), c.want) << c.lat << "," << c.lng;
  }
}

TEST(Validation, TextTestOperators) {
  struct {
    const char *data, *op, *value;
    bool want;
  } cases[] = {
      {"Example.COM", "==", "example.com", true}, {"example.com", "!=", "EXAMPLE.com", false},
      {"example.com", "!=", "other.com", true},   {"exam", "=~", "www.EXAMPLE.com", true},
      {"exam", "!~", "www.example.com", false},   {"", "=~", "anything", true},
      {"", "!~", "anything", false},              {"^www\\.", "=x", "www.example.com", true},
      {"^www\\.", "!x", "www.example.com", false}, {"a[", "=x", "a[", false},
      {"a[", "!x", "a[", true},                   {"x", "=", "x", false},
      {"x", "===", "x", false},                   {"x", "", "x", false},
      {"x", "lt", "x", false},                    {"x", "~=", "x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(v::TextTest(c.data, c.op, c.value), c.want) << c.data << " " << c.op << " " << c.value;
  }
}

TEST(Validation, ListTestOperators) {
  EXPECT_TRUE(v::ListTest("GC,FX", "=~", "GC"));
  EXPECT_FALSE(v::ListTest("GC,FX", "!~", "GC"));
  EXPECT_TRUE(v::ListTest("GC,FX", "!~", "SF"));
  EXPECT_FALSE(v::ListTest("GC,FX", "==", "GC"));
  // SF is missing from the list, yet the verdict is false, since only =~ and !~ are list
  // operators.
  EXPECT_FALSE(v::ListTest("GC,FX", "!=", "SF"));
  EXPECT_FALSE(v::ListTest("GC,FX", "~", "GC"));
}

TEST(Validation, SplitKeepsEmptyPieces) {
  using P = std::vector<std::string_view>;
  EXPECT_EQ(v::Split("", ","), P{""});
  EXPECT_EQ(v::Split("a,,b,", ","), (P{"a", "", "b", ""}));
  // A separator at the end leaves an empty last piece; in a limitation that is the empty group
  // which makes "A and " false. The pieces are views, so the text that was split must outlive
  // them.
  EXPECT_EQ(v::Split("x and y and ", " and "), (P{"x", "y", ""}));
}

}  // namespace
