#include "platform/json.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>

#include "adDelivery/structure/structure.h"
#include "platform/trace.h"

namespace {

using platform::DecodeJson;
using platform::EncodeJson;

struct Inner {
  std::string Name;
  int64_t Count = 0;
};
SSP_RECORD(Inner, SSP_FIELD(Name), SSP_FIELD(Count))

struct Outer {
  int64_t Id = 0;
  double Rate = 0;
  bool On = false;
  platform::NullString Note;
  Inner In;
  std::vector<std::string> Tags;
  std::string Skip;
};
SSP_RECORD(Outer, SSP_FIELD_JSON(Id, "id"), SSP_FIELD(Rate), SSP_FIELD(On), SSP_FIELD(Note), SSP_FIELD(In),
           SSP_FIELD(Tags), SSP_FIELD_OMIT(Skip, "skip"))

TEST(JsonText, EscapesAsTheServerWritesThem) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"abc", "\"abc\""},
      {"<script>&</script>", "\"\\u003cscript\\u003e\\u0026\\u003c/script\\u003e\""},
      {"q\"b\\s", "\"q\\\"b\\\\s\""},
      {"\n\r\t\x01\x1f", "\"\\n\\r\\t\\u0001\\u001f\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", "\"\\u2028\\u2029\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff\xc3", "\"bad\\ufffd\\ufffd\""},
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // a UTF-16 surrogate is not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(*EncodeJson(c.in), c.want) << c.in;
}

TEST(JsonText, RealsInShortestForm) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {{0, "0"}, {1.5, "1.5"}, {100, "100"}, {0.1, "0.1"}, {1e20, "100000000000000000000"},
               {1e21, "1e+21"}, {1e-7, "1e-7"}, {0.000001, "0.000001"}, {-2.25, "-2.25"}};
  for (const auto& c : cases) EXPECT_EQ(*EncodeJson(c.in), c.want) << c.in;
  EXPECT_FALSE(EncodeJson(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_FALSE(EncodeJson(std::numeric_limits<double>::infinity()));
}

TEST(JsonRecord, FieldOrderKeysNullablesAndOmission) {
  Outer o;
  o.Id = 7;
  o.Rate = 0.5;
  o.Note = {"n<", true};
  o.In = {"x", 2};
  EXPECT_EQ(*EncodeJson(o),
            "{\"id\":7,\"Rate\":0.5,\"On\":false,\"Note\":{\"String\":\"n\\u003c\",\"Valid\":true},"
            "\"In\":{\"Name\":\"x\",\"Count\":2},\"Tags\":[]}");
  o.Skip = "s";
  EXPECT_NE(EncodeJson(o)->find("\"skip\":\"s\""), std::string::npos);
  EXPECT_EQ(*EncodeJson(platform::NullString{}), "{\"String\":\"\",\"Valid\":false}");
}

TEST(JsonRecord, VariantsWriteTheAlternativeTheyHold) {
  std::vector<std::variant<Inner, int64_t>> v{Inner{"a", 1}, int64_t{5}};
  EXPECT_EQ(*EncodeJson(v), "[{\"Name\":\"a\",\"Count\":1},5]");
}

TEST(JsonRecord, MapsSortByteOrder) {
  std::map<std::string, int> m{{"p2", 1}, {"p10", 2}, {"P", 3}};
  EXPECT_EQ(*EncodeJson(m), "{\"P\":3,\"p10\":2,\"p2\":1}");
  platform::Json j = {{"b", 1}, {"a", {{"z", true}, {"y", nullptr}}}};
  EXPECT_EQ(*EncodeJson(j), "{\"a\":{\"y\":null,\"z\":true},\"b\":1}");
}

TEST(JsonRecord, ARecordInsideAMapKeepsItsFieldOrder) {
  const platform::Json j = {{"z", platform::JsonOfRecord(Inner{"<n>", 2})}, {"a", 1}};
  EXPECT_EQ(*EncodeJson(j), "{\"a\":1,\"z\":{\"Name\":\"\\u003cn\\u003e\",\"Count\":2}}");
  EXPECT_EQ(platform::EncodedRecordText(j["z"]), "{\"Name\":\"\\u003cn\\u003e\",\"Count\":2}");
  EXPECT_EQ(platform::EncodedRecordText(j["a"]), std::nullopt);
  // Other binary values hold no record and are written as null.
  EXPECT_EQ(*EncodeJson(platform::Json::binary({'{', '}'})), "null");
  EXPECT_EQ(platform::Trace(j), "map[a:1 z:{\"Name\":\"\\u003cn\\u003e\",\"Count\":2}]");
}

TEST(JsonRecord, RoundTripOfTheZoneRecord) {
  adDelivery::structure::ZoneDetails z;
  z.Zoneid = 12;
  z.Zonename = "Home & top";
  z.Comments = "a:1:{s:8:\"app_type\";i:3;}";
  z.SeconBidBuffer = 1.25;
  auto text = EncodeJson(z);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->rfind("{\"Zoneid\":12,\"Affiliateid\":0,\"Zonename\":\"Home \\u0026 top\",", 0), 0u);
  adDelivery::structure::ZoneDetails back;
  ASSERT_FALSE(DecodeJson(*text, back));
  EXPECT_EQ(*EncodeJson(back), *text);
}

TEST(JsonDecode, KeysWithoutRegardToCaseAndErrors) {
  Outer o;
  o.Rate = 9;
  EXPECT_FALSE(DecodeJson(R"({"ID":3,"in":{"name":"q"},"unknown":1,"On":null})", o));
  EXPECT_EQ(o.Id, 3);
  EXPECT_EQ(o.In.Name, "q");
  EXPECT_EQ(o.Rate, 9);  // a field without a key keeps its value

  Outer p;
  EXPECT_TRUE(DecodeJson(R"("abc")", p));  // a text is not a record
  EXPECT_EQ(p.Id, 0);
  std::string s;
  EXPECT_FALSE(DecodeJson(R"("abc")", s));
  EXPECT_EQ(s, "abc");
  EXPECT_TRUE(DecodeJson(R"({"id":"x","Rate":2})", p));  // mismatch reported, rest decoded
  EXPECT_EQ(p.Rate, 2);
  EXPECT_TRUE(DecodeJson(R"({"id":1.5})", p));
  EXPECT_TRUE(DecodeJson("{", p));
  EXPECT_TRUE(DecodeJson(std::string(100000, '['), p));  // bounded depth, no stack exhaustion
}

TEST(Trace, RecordsPrintAsFieldsInOrder) {
  Outer o;
  o.Id = 1;
  o.Rate = 1000000;
  o.In = {"n", 2};
  o.Tags = {"a", "b"};
  EXPECT_EQ(platform::Trace(o),
            "{Id:1 Rate:1e+06 On:false Note:{String: Valid:false} In:{Name:n Count:2} Tags:[a b] Skip:}");
  EXPECT_EQ(platform::Trace(platform::Json{{"k", 1.5}, {"a", "x"}}), "map[a:x k:1.5]");
  EXPECT_EQ(platform::Trace(0.0001), "0.0001");
  EXPECT_EQ(platform::Trace(0.00001), "1e-05");
}

}  // namespace
