/*
 * Checks the parser of PHP's serialize format, and the lookups on the PhpValue tree it builds,
 * against a table of recorded values and against literals written in the tests. The table holds a
 * name, the serialized bytes in hex and the expected shape; it is loaded on first use, and tests
 * fetch entries from it by name. shape() flattens a parsed tree into one exact text, so comparing
 * two trees becomes a string comparison. Failing input is checked as closely as good input: the
 * parser reports an error yet leaves in the output what it had read, and the tests pin down that
 * remainder.
 */
#include "platform/phpserial.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

namespace {

using platform::PhpValue;
using Kind = PhpValue::Kind;

std::string hex(std::string_view bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  // The bytes are taken as unsigned, so 0xff gives the indexes 15 and 15; a negative char would
  // shift to a negative index.
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::string unhex(std::string_view h) {
  std::string out;
  // Two digits make one byte, so "4e3b" becomes "N;". The bound i + 1 drops an odd last digit, and
  // a pair such as "zz" makes std::stoi throw.
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// The same exact description of a value that tests/fixtures/php/make_fixtures.php writes.
std::string shape(const PhpValue& v) {
  // Scalars return from inside the switch; arrays and objects leave it for the shared member loop
  // below.
  switch (v.kind) {
    case Kind::Null: return "N";
    case Kind::Bool: return v.b ? "b1" : "b0";
    case Kind::Int: return std::string("i").append(std::to_string(v.i));
    case Kind::Float: {
      // NaN has many bit patterns, so all get one text. Other floats are compared by their bits,
      // which keeps 0 (d0000000000000000) apart from -0 (d8000000000000000).
      if (std::isnan(v.f)) return "dnan";
      uint64_t bits;
      std::memcpy(&bits, &v.f, sizeof bits);
      char buf[20];
      std::snprintf(buf, sizeof buf, "d%016llx", static_cast<unsigned long long>(bits));
      return buf;
    }
    case Kind::String: return "s(" + hex(v.s) + ")";
    default: break;
  }
  std::string out = v.kind == Kind::Object ? "O(" + hex(v.s) + ")[" : "a[";
  for (size_t i = 0; i < v.items.size(); ++i) {
    if (i) out += ",";
    // Keys are values too and go through the same recursion, so integer 5 (i5) and text "5"
    // (s(35)) stay distinct.
    out += shape(v.items[i].first) + "=" + shape(v.items[i].second);
  }
  return out + "]";
}

struct Fixture {
  std::string serialized;
  std::string shape;  // "-" for the values checked by hand
};

const std::map<std::string, Fixture>& fixtures() {
  // The lambda runs once, on the first call, so references into the map stay good for the whole
  // run. A file that can't be opened gives an empty map, not an error.
  static const std::map<std::string, Fixture> all = [] {
    std::map<std::string, Fixture> m;
    std::ifstream in(SSP_SOURCE_DIR "/tests/fixtures/php/values.txt");
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string name, serialized, shape;
      std::getline(fields, name, '\t');
      std::getline(fields, serialized, '\t');
      std::getline(fields, shape, '\t');
      // A name that occurs twice keeps its later line, and fields absent from a short line stay
      // empty.
      m[name] = Fixture{unhex(serialized), shape};
    }
    return m;
  }();
  return all;
}

// Uses EXPECT because ASSERT can't be used in a function that returns a value. An unknown name is
// recorded as a failure, and the static empty string gives the caller a valid reference.
const std::string& serialized(const std::string& name) {
  auto it = fixtures().find(name);
  EXPECT_NE(it, fixtures().end()) << name;
  static const std::string none;
  return it == fixtures().end() ? none : it->second.serialized;
}

TEST(PhpUnserialize, ReadsEveryFixtureExactly) {
  // Without this floor, a missing table would let the loop pass with nothing compared.
  ASSERT_GE(fixtures().size(), 30u);
  for (const auto& [name, f] : fixtures()) {
    if (f.shape == "-") continue;
    PhpValue v;
    // An Error tests true when parsing failed, so EXPECT_FALSE is the check for success, here and
    // in the tests below.
    platform::Error err = platform::PhpUnserialize(f.serialized, v);
    EXPECT_FALSE(err) << name << ": " << err.Text();
    EXPECT_EQ(shape(v), f.shape) << name;
  }
}

TEST(PhpUnserialize, ReferencesReadAsNull) {
  PhpValue v;
  ASSERT_FALSE(platform::PhpUnserialize(serialized("reference_member"), v));
  ASSERT_TRUE(v.Find("y"));
  EXPECT_TRUE(v.Find("y")->IsNull());
  EXPECT_EQ(v.Find("x")->Text(), "1");
  ASSERT_FALSE(platform::PhpUnserialize(serialized("references"), v));
  EXPECT_EQ(v.Find("a")->kind, Kind::Object);
  EXPECT_TRUE(v.Find("b")->IsNull());
}

TEST(PhpUnserialize, CustomObjectSkipped) {
  PhpValue v;
  // The class name survives but the payload does not. That "after" still reads 2 shows the skip
  // ended exactly where the payload did.
  ASSERT_FALSE(platform::PhpUnserialize(serialized("custom"), v));
  ASSERT_EQ(v.items.size(), 3u);
  EXPECT_EQ(v.Find("c")->kind, Kind::Object);
  EXPECT_EQ(v.Find("c")->s, "Legacy");
  EXPECT_TRUE(v.Find("c")->items.empty());
  EXPECT_EQ(v.Find("after")->Text(), "2");
}

TEST(PhpValue, TextAndFind) {
  PhpValue v;
  ASSERT_FALSE(platform::PhpUnserialize(serialized("nested"), v));
  EXPECT_EQ(v.Find("app_type")->Text(), "3");
  EXPECT_EQ(v.Find("app_url")->Text(), "https://app.example/x?y=1");
  EXPECT_EQ(v.Find("missing"), nullptr);
  EXPECT_EQ(v.Find("app_type")->Find("x"), nullptr);  // not an array
  const PhpValue* l3 = v.Find("deep")->Find("l1")->Find("l2")->Find("l3");
  ASSERT_TRUE(l3);
  EXPECT_EQ(l3->Find("0")->Text(), "true");
  EXPECT_EQ(l3->Find("1")->Text(), "false");
  EXPECT_EQ(l3->Find("2")->Text(), "end");

  // Integer and text keys are found by their text form.
  ASSERT_FALSE(platform::PhpUnserialize(serialized("keys_mixed"), v));
  EXPECT_EQ(v.Find("-5")->Text(), "1");
  EXPECT_EQ(v.Find("08")->Text(), "2");
  EXPECT_EQ(v.Find("7")->Text(), "");
  // Find compares text, not numbers: "08" is present above, yet "8" finds nothing.
  EXPECT_EQ(v.Find("8"), nullptr);

  // A PHP integer and a PHP text of the same digits read alike.
  ASSERT_FALSE(platform::PhpUnserialize(serialized("buyers"), v));
  EXPECT_EQ(v.Find("2")->Text(), "12");
  ASSERT_FALSE(platform::PhpUnserialize("i:12;", v));
  EXPECT_EQ(v.Text(), "12");

  // The last of repeated keys counts, as in PHP.
  ASSERT_FALSE(platform::PhpUnserialize("a:3:{s:1:\"k\";i:1;i:5;i:2;s:1:\"5\";i:3;}", v));
  EXPECT_EQ(v.Find("5")->Text(), "3");
  // Integer 5 and text "5" both stay in items; picking the later one is the work of Find, not of
  // the parser.
  EXPECT_EQ(v.items.size(), 3u);
}

struct FloatCase {
  const char* in;
  const char* text;
};

class FloatTextTest : public ::testing::TestWithParam<FloatCase> {};

TEST_P(FloatTextTest, ShortestForm) {
  PhpValue v;
  ASSERT_FALSE(platform::PhpUnserialize(GetParam().in, v)) << GetParam().in;
  EXPECT_EQ(v.kind, Kind::Float);
  EXPECT_EQ(v.Text(), GetParam().text) << GetParam().in;
}

INSTANTIATE_TEST_SUITE_P(
    Floats, FloatTextTest,
    ::testing::Values(FloatCase{"d:0.5;", "0.5"}, FloatCase{"d:0.1;", "0.1"}, FloatCase{"d:3;", "3"},
                      FloatCase{"d:-2.25;", "-2.25"}, FloatCase{"d:-0;", "-0"}, FloatCase{"d:123456;", "123456"},
                      FloatCase{"d:1000000;", "1e+06"}, FloatCase{"d:1234567.5;", "1.2345675e+06"},
                      FloatCase{"d:1.0E+25;", "1e+25"}, FloatCase{"d:0.0001;", "0.0001"},
                      FloatCase{"d:1.5E-7;", "1.5e-07"}, FloatCase{"d:0.30000000000000004;", "0.30000000000000004"},
                      FloatCase{"d:1.7976931348623157E+308;", "1.7976931348623157e+308"},
                      FloatCase{"d:INF;", "+Inf"}, FloatCase{"d:-INF;", "-Inf"}, FloatCase{"d:NAN;", "NaN"},
                      FloatCase{"d:.5;", "0.5"}, FloatCase{"d:5.;", "5"}, FloatCase{"d:+1e3;", "1000"},
                      FloatCase{"d:1e999;", "+Inf"}, FloatCase{"d:-1e999;", "-Inf"}, FloatCase{"d:1e-999;", "0"}));

struct BadCase {
  const char* in;
  const char* shape;  // what is kept before the fault
};

class MalformedTest : public ::testing::TestWithParam<BadCase> {};

TEST_P(MalformedTest, StopsKeepingWhatWasRead) {
  PhpValue v;
  EXPECT_TRUE(platform::PhpUnserialize(GetParam().in, v).Is(platform::Error::kInvalid)) << GetParam().in;
  EXPECT_EQ(shape(v), GetParam().shape) << GetParam().in;
}

// An unfinished scalar leaves Null, while an opened array or object keeps its finished members. In
// a:2:{i:0;i:1;i:1;s:9:"x";} the second key is dropped along with its broken value, giving
// a[i0=i1]; a nested array cut short is kept as far as it got. Booleans, nulls and arrays are
// refused as keys.
INSTANTIATE_TEST_SUITE_P(
    Inputs, MalformedTest,
    ::testing::Values(
        BadCase{"", "N"}, BadCase{"N", "N"}, BadCase{"x:1;", "N"}, BadCase{"b:2;", "N"}, BadCase{"b:;", "N"},
        BadCase{"i:;", "N"}, BadCase{"i:1", "N"}, BadCase{"i:1x;", "N"}, BadCase{"i:+-1;", "N"},
        BadCase{"i:--1;", "N"}, BadCase{"d:1e;", "N"}, BadCase{"d:abc;", "N"}, BadCase{"d:1.5", "N"},
        BadCase{"d:inf;", "N"}, BadCase{"s:5:\"abc\";", "N"}, BadCase{"s:3:\"abc\"", "N"},
        BadCase{"s:3:\"abcd\";", "N"}, BadCase{"s:-1:\"\";", "N"}, BadCase{"s:999999999999:\"a\";", "N"},
        BadCase{"s:99999999999999999999:\"a\";", "N"}, BadCase{"a:-1:{}", "a[]"},
        BadCase{"a:1:{i:0;i:1;", "a[i0=i1]"}, BadCase{"a:2:{i:0;i:1;}", "a[i0=i1]"},
        BadCase{"a:1:{i:0;i:1;i:1;i:2;}", "a[i0=i1]"}, BadCase{"a:2:{i:0;i:1;i:1;s:9:\"x\";}", "a[i0=i1]"},
        BadCase{"a:1:{b:1;i:1;}", "a[]"}, BadCase{"a:1:{N;i:1;}", "a[]"}, BadCase{"a:1:{a:0:{}i:1;}", "a[]"},
        BadCase{"a:1:{i:0;a:2:{i:0;i:7;i:1;", "a[i0=a[i0=i7]]"},
        BadCase{"O:8:\"stdClass\":1:{s:1:\"a\";i:1;", "O(737464436c617373)[s(61)=i1]"},
        BadCase{"O:9:\"stdClass\":0:{}", "N"}, BadCase{"C:3:\"Foo\":99:{x}", "N"},
        BadCase{"a:999999999:{i:0;i:1;}", "a[i0=i1]"}, BadCase{"a:99999999999999999999:{", "a[]"}));

TEST(PhpUnserialize, EveryPrefixOfARealValueFailsAndKeepsCompleteMembers) {
  for (const char* name : {"nested", "object_in_array", "keys_mixed", "custom", "string_binary"}) {
    const std::string& full = serialized(name);
    PhpValue whole;
    ASSERT_FALSE(platform::PhpUnserialize(full, whole)) << name;
    size_t lastCount = 0;
    for (size_t len = 0; len < full.size(); ++len) {
      PhpValue part;
      EXPECT_TRUE(platform::PhpUnserialize(std::string_view(full).substr(0, len), part)) << name << " " << len;
      // Members read so far are the first members of the whole value, and
      // their number never shrinks as the prefix grows.
      ASSERT_LE(part.items.size(), whole.items.size()) << name << " " << len;
      // The last member is left out because it may be a container cut off midway, whose shape
      // still differs from the whole. Writing i + 1 < size also avoids the wrap that size - 1
      // would give on an empty list.
      for (size_t i = 0; i + 1 < part.items.size(); ++i) {
        EXPECT_EQ(shape(part.items[i].first), shape(whole.items[i].first));
        EXPECT_EQ(shape(part.items[i].second), shape(whole.items[i].second)) << name << " " << len;
      }
      EXPECT_GE(part.items.size(), lastCount) << name << " " << len;
      lastCount = part.items.size();
    }
    EXPECT_EQ(lastCount, whole.items.size()) << name;  // only the closing "}" was missing
  }
}

TEST(PhpUnserialize, GarbledBytesNeverCrash) {
  // The fixed seed makes every run produce the same edits, so a crash can be repeated.
  std::mt19937 rng(20240611);
  const char kNasty[] = {'}', '{', ';', ':', '"', '\0', '9', '-', 'a', 's', 'O', 'C', 'r', '\xff'};
  size_t fixturesSeen = 0;
  for (const auto& [name, f] : fixtures()) {
    ++fixturesSeen;
    for (size_t pos = 0; pos < f.serialized.size(); ++pos) {
      for (char c : kNasty) {
        std::string bad = f.serialized;
        bad[pos] = c;
        PhpValue v;
        // The result is ignored, since a changed byte may still leave a valid value; the call just
        // has to return.
        platform::PhpUnserialize(bad, v);
      }
    }
    for (int round = 0; round < 200; ++round) {
      std::string bad = f.serialized;
      int edits = 1 + static_cast<int>(rng() % 4);
      // Erasing can empty the string, and rng() % 0 would be undefined, so the edits stop there.
      for (int e = 0; e < edits && !bad.empty(); ++e) {
        size_t at = rng() % bad.size();
        switch (rng() % 3) {
          case 0: bad[at] = static_cast<char>(rng()); break;
          case 1: bad.erase(at, 1 + rng() % 3); break;
          default: bad.insert(at, f.serialized.substr(rng() % f.serialized.size(), 1 + rng() % 8)); break;
        }
      }
      PhpValue v;
      platform::PhpUnserialize(bad, v);
    }
  }
  EXPECT_GT(fixturesSeen, 0u);
}

// nest(2) gives a:1:{i:0;a:1:{i:0;i:1;}}, so depth counts the arrays around the innermost integer.
std::string nest(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "a:1:{i:0;";
  s += "i:1;";
  for (int i = 0; i < depth; ++i) s += "}";
  return s;
}

TEST(PhpUnserialize, NestingIsBounded) {
  PhpValue v;
  // The bound is pinned between two depths: 63 arrays must pass and 65 must fail, with 64 left
  // open.
  EXPECT_FALSE(platform::PhpUnserialize(nest(63), v));
  EXPECT_TRUE(platform::PhpUnserialize(nest(65), v));
  // A bomb of a million unclosed levels stops at the bound, without deep recursion.
  std::string bomb;
  for (int i = 0; i < 1000000; ++i) bomb += "a:1:{i:0;";
  EXPECT_TRUE(platform::PhpUnserialize(bomb, v));
  // The outermost array is kept although the parse failed, as with other broken containers.
  EXPECT_EQ(v.kind, Kind::Array);
}

}  // namespace

namespace {

TEST(PhpUnserialize, IntegerPastRangeClampsAsPhpDoes) {
  PhpValue v;
  // One v serves all three parses, so the checks depend on a new parse replacing the earlier
  // number. Twenty nines exceed the 19 digits of INT64_MAX.
  ASSERT_FALSE(platform::PhpUnserialize("i:99999999999999999999;", v));
  EXPECT_EQ(v.i, INT64_MAX);
  ASSERT_FALSE(platform::PhpUnserialize("i:-99999999999999999999;", v));
  EXPECT_EQ(v.i, INT64_MIN);
  ASSERT_FALSE(platform::PhpUnserialize("i:+5;", v));
  EXPECT_EQ(v.Text(), "5");
}

TEST(PhpUnserialize, EscapedStringAndTrailingBytes) {
  PhpValue v;
  // The length counts decoded bytes: 3 here, although seven characters stand between the quotes.
  ASSERT_FALSE(platform::PhpUnserialize("S:3:\"a\\00\\ff\";", v));
  // The explicit length is needed because building from the literal alone would stop at the zero
  // byte.
  EXPECT_EQ(v.s, std::string("a\0\xff", 3));
  // An escape takes two hex digits; here the closing quote stands where the second should be.
  EXPECT_TRUE(platform::PhpUnserialize("S:2:\"a\\0\";", v));
  // Like PHP, bytes after the value are not read.
  ASSERT_FALSE(platform::PhpUnserialize("a:1:{i:0;i:1;}xyz", v));
  EXPECT_EQ(v.items.size(), 1u);
}

}  // namespace
