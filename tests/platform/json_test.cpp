/*
 * Checks how values become JSON text, how JSON text becomes values, and how Trace prints them.
 * SSP_RECORD lists a struct's fields once, and encoder, decoder and Trace all follow that list, so
 * its order is the order of output. Expected texts are compared byte for byte, so a change of
 * format shows here. Decoding is also tested by comparison: the same text goes through DecodeJson
 * and through ParseJson followed by FromJson, and both must give the same error and the same
 * value. Trace has its own rules for reals, records and long texts, which differ from those of
 * JSON.
 */
#include "platform/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>

#include "adDelivery/structure/structure.h"
#include "platform/trace.h"

namespace {

using platform::DecodeJson;
using platform::EncodeJson;

struct Inner {
  std::string Name;
  int64_t Count = 0;
};
// The order here is the order in the output: Name before Count, where sorted keys would put Count
// first. Tests below rely on that difference.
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
// Id is written under the key "id", and Skip is left out of the JSON while it is empty. Trace uses
// neither rule: it prints Id by its field name and shows Skip even when empty.
SSP_RECORD(Outer, SSP_FIELD_JSON(Id, "id"), SSP_FIELD(Rate), SSP_FIELD(On), SSP_FIELD(Note), SSP_FIELD(In),
           SSP_FIELD(Tags), SSP_FIELD_OMIT(Skip, "skip"))

TEST(JsonText, EscapesAsTheServerWritesThem) {
  // The characters <, > and & and the separators U+2028 and U+2029 are valid in JSON but written
  // as escapes; other UTF-8, as in the "caf" case, passes unchanged. Each bad byte becomes a
  // U+FFFD of its own, so the three bytes of an encoded surrogate give three.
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
  // Plain digits are used from 1e-6 up to below 1e21, the exponent form outside that range: 1e20
  // is written in full and 1e-7 is not. The exponent has no padding zero, unlike Trace's "1e-05".
  struct Case {
    double in;
    const char* want;
  } cases[] = {{0, "0"}, {1.5, "1.5"}, {100, "100"}, {0.1, "0.1"}, {1e20, "100000000000000000000"},
               {1e21, "1e+21"}, {1e-7, "1e-7"}, {0.000001, "0.000001"}, {-2.25, "-2.25"}};
  for (const auto& c : cases) EXPECT_EQ(*EncodeJson(c.in), c.want) << c.in;
  // JSON has no form for NaN or infinity, so encoding fails instead of writing null.
  EXPECT_FALSE(EncodeJson(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_FALSE(EncodeJson(std::numeric_limits<double>::infinity()));
}

// What cannot be encoded, anywhere inside a value, is kInvalid with the text the cache's writes report.
TEST(JsonText, AValueThatCannotBeEncodedIsInvalid) {
  // The first element is fine: one bad value fails the whole list, and no partial text is
  // returned.
  const std::vector<double> reals = {1, std::numeric_limits<double>::quiet_NaN()};
  const platform::Result<std::string> text = EncodeJson(reals);
  EXPECT_TRUE(text.Is(platform::Error::kInvalid));
  EXPECT_EQ(text.err().Text(), "json: unsupported value");
}

TEST(JsonRecord, FieldOrderKeysNullablesAndOmission) {
  Outer o;
  o.Id = 7;
  o.Rate = 0.5;
  o.Note = {"n<", true};
  o.In = {"x", 2};
  // The empty Tags is written as [] and not null, and the empty Skip is missing altogether.
  EXPECT_EQ(*EncodeJson(o),
            "{\"id\":7,\"Rate\":0.5,\"On\":false,\"Note\":{\"String\":\"n\\u003c\",\"Valid\":true},"
            "\"In\":{\"Name\":\"x\",\"Count\":2},\"Tags\":[]}");
  o.Skip = "s";
  EXPECT_NE(EncodeJson(o)->find("\"skip\":\"s\""), std::string::npos);
  EXPECT_EQ(*EncodeJson(platform::NullString{}), "{\"String\":\"\",\"Valid\":false}");
}

TEST(JsonRecord, VariantsWriteTheAlternativeTheyHold) {
  // Nothing in the text tells which alternative was held: the record is written as an object and
  // the number bare.
  std::vector<std::variant<Inner, int64_t>> v{Inner{"a", 1}, int64_t{5}};
  EXPECT_EQ(*EncodeJson(v), "[{\"Name\":\"a\",\"Count\":1},5]");
}

TEST(JsonRecord, MapsSortByteOrder) {
  // Keys compare as bytes: upper case sorts before lower case, and p10 before p2 because '1' is
  // less than '2'.
  std::map<std::string, int> m{{"p2", 1}, {"p10", 2}, {"P", 3}};
  EXPECT_EQ(*EncodeJson(m), "{\"P\":3,\"p10\":2,\"p2\":1}");
  platform::Json j = {{"b", 1}, {"a", {{"z", true}, {"y", nullptr}}}};
  EXPECT_EQ(*EncodeJson(j), "{\"a\":{\"y\":null,\"z\":true},\"b\":1}");
}

TEST(JsonRecord, ARecordInsideAMapKeepsItsFieldOrder) {
  // The record goes into the document as its encoded text inside a binary value. As an ordinary
  // object its keys would be sorted and Count would come before Name.
  const platform::Json j = {{"z", platform::JsonOfRecord(Inner{"<n>", 2})}, {"a", 1}};
  EXPECT_EQ(*EncodeJson(j), "{\"a\":1,\"z\":{\"Name\":\"\\u003cn\\u003e\",\"Count\":2}}");
  EXPECT_EQ(platform::EncodedRecordText(j["z"]), "{\"Name\":\"\\u003cn\\u003e\",\"Count\":2}");
  // An ordinary value gives nullopt, so a caller can tell a held record from the rest.
  EXPECT_EQ(platform::EncodedRecordText(j["a"]), std::nullopt);
  // Other binary values hold no record and are written as null.
  EXPECT_EQ(*EncodeJson(platform::Json::binary({'{', '}'})), "null");
  // The record appears as its JSON text, escapes included, while the map around it uses Trace's
  // own form.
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
  // Searching backwards from position 0 can match only at the start, so this checks the prefix
  // without fixing the rest of the long record.
  EXPECT_EQ(text->rfind("{\"Zoneid\":12,\"Affiliateid\":0,\"Zonename\":\"Home \\u0026 top\",", 0), 0u);
  adDelivery::structure::ZoneDetails back;
  ASSERT_FALSE(DecodeJson(*text, back));
  // Comparing the encoded texts covers every field that is written, without naming each one.
  EXPECT_EQ(*EncodeJson(back), *text);
}

TEST(JsonDecode, KeysWithoutRegardToCaseAndErrors) {
  Outer o;
  o.Rate = 9;
  // Four rules in one text: "ID" and "in" match whatever their case, an unknown key is skipped,
  // and a null is no error.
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
  // The error for id does not stop the decoding: Rate, which comes after it, is still filled.
  EXPECT_TRUE(DecodeJson(R"({"id":"x","Rate":2})", p));  // mismatch reported, rest decoded
  EXPECT_EQ(p.Rate, 2);
  // A fraction is refused for an integer field, not rounded.
  EXPECT_TRUE(DecodeJson(R"({"id":1.5})", p));
  EXPECT_TRUE(DecodeJson("{", p));
  EXPECT_TRUE(DecodeJson(std::string(100000, '['), p));  // bounded depth, no stack exhaustion
}

// Every kind of field the decoder fills, for comparing DecodeJson with the
// document path (ParseJson, then FromJson) on the same text.
struct Every {
  int64_t Id = 0;
  int Small = 0;
  double Rate = 0;
  bool On = false;
  std::string Name;
  platform::NullString Note;
  platform::NullInt64 Cnt;
  platform::NullFloat64 Real;
  Inner In;
  std::vector<std::string> Tags;
  std::vector<Inner> Items;
  std::map<std::string, int64_t> M;
  std::map<std::string, Inner> Named;
  std::optional<int64_t> Opt;
  platform::Json Any;
  // The cases below give this field an object and a number, and both decoding paths must treat
  // them alike.
  const void* Req = nullptr;
};
SSP_RECORD(Every, SSP_FIELD(Id), SSP_FIELD(Small), SSP_FIELD(Rate), SSP_FIELD(On), SSP_FIELD(Name), SSP_FIELD(Note),
           SSP_FIELD(Cnt), SSP_FIELD(Real), SSP_FIELD(In), SSP_FIELD(Tags), SSP_FIELD(Items), SSP_FIELD(M),
           SSP_FIELD(Named), SSP_FIELD(Opt), SSP_FIELD(Any), SSP_FIELD(Req))

// Two fields whose keys differ only in case, and two under one key.
struct Shared {
  int64_t Lower = 0;
  int64_t Upper = 0;
  std::string First;
  std::string Second;
};
// An exact match and a match without regard to case can point to different fields here, and "same"
// names two fields at once, so the choice between them is put to the test.
SSP_RECORD(Shared, SSP_FIELD_JSON(Lower, "key"), SSP_FIELD_JSON(Upper, "KEY"), SSP_FIELD_JSON(First, "same"),
           SSP_FIELD_JSON(Second, "same"))

// The outcome of decoding text into a copy of start: the error text, then the value as JSON.
template <class T, class Decode>
std::string outcome(const T& start, Decode&& decode) {
  // Works on a copy, so every case starts from the same values, and a field that the text does not
  // touch still shows its starting value.
  T v = start;
  platform::Error err = decode(v);
  // Whatever is wrong with the text, the kind of error must be kInvalid.
  EXPECT_TRUE(!err || err.Is(platform::Error::kInvalid)) << err.Text();
  // The value is added even after an error, so the two paths must also agree on what was filled
  // before and after the mistake.
  return (err ? err.Text() : "ok") + " " + EncodeJson(v).value_or("(not encodable)");
}

template <class T>
void expectLikeTheDocument(const std::string& text, const T& start) {
  const std::string viaDocument = outcome(start, [&](T& v) {
    platform::Json j;
    // A text that does not parse returns here before v is touched. DecodeJson must therefore also
    // leave the value as it was, even when the mistake comes after fields it could already have
    // filled.
    if (platform::Error err = platform::ParseJson(text, j)) return err;
    return platform::FromJson(j, v);
  });
  EXPECT_EQ(outcome(start, [&](T& v) { return DecodeJson(text, v); }), viaDocument) << text;
}

TEST(JsonDecode, DecodesAsTheParsedDocumentDoes) {
  // The starting values differ from the defaults, so a field that is kept, one that is reset and a
  // list that is replaced or extended all give different texts.
  Every start;
  start.Name = "kept";
  start.Rate = 9;
  start.Note = {"n", true};
  start.Tags = {"old"};
  start.M = {{"m", 1}};
  start.Opt = 4;
  start.Any = {{"was", 1}};
  // Nested 511 and 512 levels. Inside the objects at the end of the table they reach 512 and 513,
  // so both paths must agree on the exact depth at which a text is refused, in a skipped key as
  // well as in a kept value.
  const std::string deep = std::string(511, '[') + std::string(511, ']');
  const std::string tooDeep = std::string(512, '[') + std::string(512, ']');
  // The table holds no expected results: each text need only come out the same by both paths.
  // Numbers sit at the edges of their types: 4294967296 would become 0 if cut to 32 bits,
  // -2147483649 is one below the smallest 32-bit integer, and 9223372036854775808 is one above the
  // largest 64-bit one. Broken UTF-8 includes overlong, surrogate, out-of-range and truncated
  // sequences. A new case can be added without working out its result.
  const std::string cases[] = {
      // keys and their case
      R"({"Id":1,"Small":-2,"Rate":1.5,"On":true,"Name":"n","In":{"Name":"i","Count":3}})",
      R"({"ID":1,"name":"a","in":{"NAME":"b","count":2}})",
      R"({"Name":"exact","name":"fold"})",
      R"({"name":"fold","Name":"exact"})",
      R"({"NAME":"x","name":"y","nAmE":"z"})",
      R"({"name":"y","NAME":"x"})",
      R"({"Note":{"string":"s","VALID":true},"Cnt":{"int64":5,"valid":true}})",
      R"({"Note":{"String":"a","string":"b","Valid":true}})",
      R"({"Req":{"a":1},"req":5,"zzz":{"a":[1,{"b":[null,true]}]},"Id":3})",
      // duplicate keys
      R"({"Name":"a","Name":"b"})",
      R"({"Id":"x","Id":1})",
      R"({"Id":1,"Id":"x"})",
      R"({"M":{"a":1,"a":2}})",
      R"({"M":{"a":"x","a":2}})",
      R"({"Items":[{"Name":"a","name":"b"}]})",
      // nulls leave fields as they are; in lists and maps they are zero values
      R"({"Id":null,"Rate":null,"Name":null,"Note":null,"In":null,"Tags":null,"M":null,"Opt":null,"Any":null})",
      R"({"Tags":[null,"a"],"M":{"z":null},"Items":[null],"Note":{"String":null,"Valid":true}})",
      // wrong types: reported after the rest is decoded, the first in field order
      R"({"Id":"1","Name":"rest"})", R"({"Id":1.5})", R"({"Id":true})", R"({"Id":{}})", R"({"Id":[]})",
      R"({"Rate":"x","Id":"y"})", R"({"Small":4294967296})", R"({"Small":-2147483649})",
      R"({"Small":2147483647,"Id":-9223372036854775808})", R"({"Id":9223372036854775808})",
      R"({"Id":18446744073709551615})", R"({"On":1})", R"({"Name":5})", R"({"Tags":"a"})", R"({"Tags":{}})",
      R"({"M":[]})", R"({"In":[]})", R"({"In":"x"})", R"({"Note":"x"})", R"({"Note":[]})",
      R"({"Tags":["a",1,"b"]})", R"({"M":{"b":"x","a":"y","c":3}})", R"({"Named":{"b":{"Count":"x"},"a":{"Count":[]}}})",
      R"({"Cnt":{"Int64":1.5,"Valid":true}})", R"({"Real":{"Float64":1e300,"Valid":true}})", R"({"Opt":"x"})",
      R"({"Items":[{"Count":"x"},{"Name":1}]})",
      // lists, maps, optional and free values
      R"({"Tags":[],"Items":[],"M":{},"Named":{}})",
      R"({"Tags":["a","b"],"Items":[{"Name":"a"},{"Count":2}],"M":{"x":1,"y":-2},"Named":{"k":{"Name":"v"}}})",
      R"({"Opt":5})", R"({"Any":{"b":[1,2.5,{"c":null}],"a":"x","u":18446744073709551615}})", R"({"Any":-5})",
      R"({"Any":1.5})", R"({"Any":"s"})", R"({"Any":[]})", R"({"Any":true})", R"({"Any":0})",
      // escapes and UTF-8
      R"({"Name":"a\"b\\c\/d\b\f\n\r\t"})", R"({"Name":"\u00e9\u20AC\u2028\u0000\u003c"})",
      R"({"Name":"\ud83d\ude00"})", R"({"Name":"\ud800"})", R"({"Name":"\udc00x"})", R"({"N\u0061me":"esc"})",
      "{\"Name\":\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"}", "{\"Name\":\"\xff\"}", "{\"Name\":\"\xc0\x80\"}",
      "{\"Name\":\"\xed\xa0\x80\"}", "{\"Name\":\"\xf4\x90\x80\x80\"}", "{\"Name\":\"\xe2\x82\"}",
      "{\"Name\":\"a\x01\"}", "{\"Name\":\"a\x7f\"}", "{\"Name\":\"tab\there\"}", R"({"Name":"\x"})",
      R"({"Name":"\u12"})", R"({"Name":"\uZZZZ"})", "{\"na\xc3\xa9\":1,\"Name\":\"after\"}",
      // numbers
      R"({"Id":-0,"Rate":-0})", R"({"Rate":1e2,"Id":0})", R"({"Id":1e2})", R"({"Rate":1E+2})", R"({"Rate":1.5e-3})",
      R"({"Rate":1e400})", R"({"Rate":1e-400})", R"({"Rate":12345678901234567890})",
      R"({"Rate":123456789012345678901234567890})", R"({"Rate":-9223372036854775809})", R"({"Id":01})",
      R"({"Id":-})", R"({"Id":1.})", R"({"Id":.5})", R"({"Id":+1})", R"({"Id":1e})", R"({"Id":1e+})",
      R"({"Id":0x10})", R"({"Rate":0.1e1})", R"({"Id":-01})",
      // malformed and other texts
      "", " ", "{", R"({"Id":1)", R"({"Id":1,})", R"({"Tags":["a",]})", R"({"Id" 1})", R"({'Id':1})",
      R"({"Id":1}x)", R"({"Id":1} {})", "nul", "tru", "[", "]", "{}}", R"({"Id":1,,"On":true})", R"({,})",
      "\xef\xbb\xbf{\"Id\":1}", " \t\r\n{ \"Id\" : 1 , \"Tags\" : [ \"a\" , \"b\" ] } \n", "\f{}", "{}",
      "5", "[]", R"("abc")", "null", deep, tooDeep, R"({"zzz":)" + deep + "}", R"({"Any":)" + tooDeep + "}",
  };
  for (const std::string& text : cases) expectLikeTheDocument(text, start);
  // Each key is tried exactly, in another case, and together with its near twin in the opposite
  // order to the fields.
  for (const std::string& text : {std::string(R"({"key":1})"), std::string(R"({"KEY":2,"key":1})"),
                                  std::string(R"({"Key":3})"), std::string(R"({"same":"s"})"),
                                  std::string(R"({"SAME":"t"})")})
    expectLikeTheDocument(text, Shared{});
  // The entry "z" is there beforehand, so the comparison also shows whether decoding keeps or
  // drops what a map already held.
  for (const std::string& text : {std::string(R"({"a":"1","b":"2","a":"3"})"), std::string(R"({"a":1})"),
                                  std::string(R"({"a":null})"), std::string("[\"a\"]")})
    expectLikeTheDocument(text, std::map<std::string, std::string>{{"z", "kept"}});
  // A bare string as the target: a text fills it, a number is the wrong type, and a null must do
  // the same by both paths.
  for (const std::string& text : {std::string(R"("text")"), std::string("5"), std::string("null")})
    expectLikeTheDocument(text, std::string("kept"));
}

TEST(Trace, RecordsPrintAsFieldsInOrder) {
  Outer o;
  o.Id = 1;
  o.Rate = 1000000;
  o.In = {"n", 2};
  o.Tags = {"a", "b"};
  // The whole real 1000000 prints as 1e+06, and texts stand without quotes or escapes, so an empty
  // one leaves nothing after its colon.
  EXPECT_EQ(platform::Trace(o),
            "{Id:1 Rate:1e+06 On:false Note:{String: Valid:false} In:{Name:n Count:2} Tags:[a b] Skip:}");
  EXPECT_EQ(platform::Trace(platform::Json{{"k", 1.5}, {"a", "x"}}), "map[a:x k:1.5]");
  EXPECT_EQ(platform::Trace(0.0001), "0.0001");
  EXPECT_EQ(platform::Trace(0.00001), "1e-05");
}

// Reals print in their shortest form, whole ones as integers, the exponent
// form below 1e-4 and from 1e6 on; a record of plain fields prints the same
// whether its form is short (written in one piece) or long (field by field).
TEST(Trace, RealsAndPlainRecordsOfAnyLength) {
  // Both edges are tried from each side: 999999 prints as digits and 1e6 as 1e+06, 0.0001 as
  // digits and 0.00001 as 1e-05. Negative zero keeps its sign.
  struct Case {
    double in;
    const char* want;
  } cases[] = {{0, "0"},          {-0.0, "-0"},          {5, "5"},          {-5, "-5"},
               {999999, "999999"}, {1e6, "1e+06"},        {-1e6, "-1e+06"},  {0.5, "0.5"},
               {0.75, "0.75"},     {123456.5, "123456.5"}, {0.0001, "0.0001"}, {0.00001, "1e-05"},
               {1e21, "1e+21"},    {2.5e-7, "2.5e-07"}};
  for (const Case& c : cases) EXPECT_EQ(platform::Trace(c.in), c.want) << c.in;
  // Short and long names must give the same form, and the length 0 checks that an empty text still
  // leaves the space before Count.
  for (size_t len : {0, 10, 4000, 5000}) {
    const std::string name(len, 'n');
    EXPECT_EQ(platform::Trace(Inner{name, -7}), "{Name:" + name + " Count:-7}") << len;
  }
}

// The fields mix texts, integers, a real and nullables, so that a short text is followed by a long
// head and a long text by a short one.
struct Flat {
  std::string A;
  // The 41-character name makes a head far longer than those of the one-letter fields around it.
  int64_t A_field_whose_name_is_longer_than_a_block = 0;
  platform::NullString Note;
  std::string B;
  int64_t C = 0;
  double D = 0;
  platform::NullInt64 E;
};
SSP_RECORD(Flat, SSP_FIELD(A), SSP_FIELD(A_field_whose_name_is_longer_than_a_block), SSP_FIELD(Note), SSP_FIELD(B),
           SSP_FIELD(C), SSP_FIELD(D), SSP_FIELD(E))

// A record of plain fields (a candidate banner) is written in one piece: the
// texts of every length about the size of a string's inner buffer, heads
// longer or shorter than the block they are copied in, and integers of one
// digit or more print as the field-by-field form does.
TEST(Trace, PlainRecordsPrintEachFieldWhateverItsLength) {
  // These 46 characters are enough for every slice below: the one for Note starts at 6 at most and
  // is at most 40 long, so none is cut short by the end.
  const std::string digits = "0123456789abcdefghijklmnopqrstuvwxyz0123456789";
  for (size_t len = 0; len <= 40; ++len) {
    // The numbers cover one digit, the step to two, a sign and both ends of the range. INT64_MIN
    // has no positive counterpart in 64 bits, so printing it by negating first would go wrong.
    for (const int64_t n : {int64_t{0}, int64_t{9}, int64_t{10}, int64_t{-1}, INT64_MIN, INT64_MAX}) {
      Flat f;
      f.A = digits.substr(0, len);
      f.A_field_whose_name_is_longer_than_a_block = n;
      // The texts start at different places, so a mix-up between fields shows: for len 10, A is
      // "0123456789", Note is "3456789abc" and B is "uvwxyz0123". Valid alternates with len, which
      // covers both words.
      f.Note = {digits.substr(len % 7, len), len % 2 == 0};
      f.B = digits.substr(40 - len, len);
      f.C = static_cast<int64_t>(len);
      // Quarters are exact in binary, so the printed form is short: len 3 gives 0.75.
      f.D = static_cast<double>(len) / 4;
      f.E = {n, true};
      // Built field by field by hand, apart from the real, whose own form is checked in the tests
      // above.
      std::string want = "{A:" + f.A + " A_field_whose_name_is_longer_than_a_block:" + std::to_string(n) +
                         " Note:{String:" + f.Note.String + (f.Note.Valid ? " Valid:true}" : " Valid:false}") +
                         " B:" + f.B + " C:" + std::to_string(len) + " D:" + platform::Trace(f.D) +
                         " E:{Int64:" + std::to_string(n) + " Valid:true}}";
      EXPECT_EQ(platform::Trace(f), want) << len << " " << n;
    }
  }
}

// A text past 64 KiB, wherever it stands (a field, a nullable's text, a
// JSON string), is cut to its first 64 KiB and the count of bytes left out.
TEST(Trace, TextsPastSixtyFourKiBAreCut) {
  // Exactly 65536 bytes are still printed whole, as the name inside In shows. Five more are cut,
  // and the note gives the 5 bytes left out, not the full length.
  constexpr size_t kKept = 64 * 1024;
  const std::string kept(kKept, 'k');
  const std::string cut = std::string(kKept, 'c') + "...[5 bytes]";
  Outer o;
  o.Note = {std::string(kKept + 5, 'c'), true};
  o.In = {kept, 1};
  o.Tags = {std::string(kKept + 5, 'c')};
  EXPECT_EQ(platform::Trace(o), "{Id:0 Rate:0 On:false Note:{String:" + cut + " Valid:true} In:{Name:" + kept +
                                    " Count:1} Tags:[" + cut + "] Skip:}");
  EXPECT_EQ(platform::Trace(platform::Json{{"a", std::string(kKept + 5, 'c')}}), "map[a:" + cut + "]");
}

}  // namespace
