// Every tag route through the running server, for zones of the fixture
// database, with the zone cache in the test Redis.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <vector>

#include "platform/json.h"

#include "support/client.h"
#include "support/db_fixture.h"
#include "support/redis_fixture.h"
#include "support/server.h"
#include "support/tools.h"

namespace {

using testsupport::HttpGet;
using testsupport::HttpResult;
using testsupport::ServerProcess;

// Starts a server over a test database and a test Redis, sends it tag requests over HTTP and
// compares the answers, mostly byte for byte. TagTest stores its eleven zones once, and its tests
// share the stores and the server, so a zone cached by one test may still be cached in the next.
// AsyncBounds starts a fresh server for each of its cases, because settings are handed over when a
// server is made. The texts below are PHP-serialized arrays that give a zone's publisher its
// app_type.
const char* const kWebInt = R"(a:2:{s:8:"app_type";i:3;s:7:"app_url";s:0:"";})";
// The number after each s is the byte length of the text that follows, so an edited key or value
// needs its count changed too: app_type is 8 bytes, the text 3 is 1.
const char* const kWebText = R"(a:1:{s:8:"app_type";s:1:"3";})";
const char* const kAppInt = R"(a:1:{s:8:"app_type";i:1;})";

// Wraps lines in the frame of a JavaScript tag. The space before lines and the line break after it
// belong to the expected bytes: script("") has a line holding one space between the declaration
// and document.write, and a statement that ends in its own line break is followed by an empty
// line.
std::string script(const std::string& lines) {
  return "var qz_name = '';\n " + lines + "\ndocument.write(qz_name);\n";
}

// Counts occurrences that do not overlap, since the search resumes behind each match: "aa" is
// found twice in "aaaa". what must not be empty, or the search would never move on.
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

class TagTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The rows go in before the server starts, and a
  // failed assertion leaves the method at once, with server still null if it was not made yet.
  static void SetUpTestSuite() {
    database = new testsupport::TestDatabase("kp_");
    redis = new testsupport::TestRedis();
    ASSERT_EQ(database->Error(), "");
    ASSERT_EQ(redis->Error(), "");
    struct Zone {
      int id;
      const char* delivery;
      const char* comments;
      const char* passback;
      int inventory;
    };
    // Zones differ in few columns so that a changed answer points to one rule: 5 and 7 have the
    // same delivery but another app_type, 5 and 13 the same publisher but another inventory_type.
    // Zone 11 has an empty passback, and 6 and 15 hold a quote or a script that the tags must
    // carry intact.
    const Zone zones[] = {
        {5, "1", kWebInt, "<b>five</b>", 1},
        {6, "1", kWebText, "it's six", 1},
        {7, "1", kAppInt, "seven", 1},
        {8, "6", kAppInt, "<VAST version=\"2.0\"></VAST>", 1},
        {9, "0", kAppInt, "<i>sdk & co</i>", 1},
        {10, "10", kWebInt, "<div>outstream</div>", 1},
        {11, "10", kAppInt, "", 1},
        {12, "12", kAppInt, "native", 1},
        {13, "1", kWebInt, "external passback", 2},
        {14, "7", kWebInt, "<VAST version=\"3.0\"></VAST>", 1},
        {15, "1", kWebInt, "<script>document.write('x')</script>", 1},
    };
    for (const Zone& z : zones) {
      ASSERT_EQ(database->InsertZone(z.id, z.delivery, z.comments,
                                     {{"inventory_type", std::to_string(z.inventory)}, {"passbacktag", z.passback}}),
                "");
    }
    auto settings = testsupport::StoreSettings(*database, *redis);
    settings["var_product"] = "sspv";
    // The loader test expects an md5 made from these two paths, so changing either one means
    // changing the etag there as well.
    settings["webpath_delivery"] = "http://d.example/delivery";
    settings["webpath_deliverySSL"] = "https://d.example/delivery";
    server = new testsupport::ServerProcess(settings);
    {
      // The loader script asks this very server; its port is known only now.
      std::ofstream env(server->Dir() + "/configuration.env", std::ios::app);
      // Appended between making the server and starting it. The leading line break keeps the first
      // setting off an unfinished last line, and the enclosing block closes the stream, so the
      // file is complete when Start runs.
      env << "\nfile_commonpath=//127.0.0.1:" << server->Port() << "\nfile_asyncspc=/async\n";
    }
    ASSERT_TRUE(server->Start()) << server->Stderr();
  }
  // The server goes first because it uses both stores. Deleting a pointer that set-up left null
  // does nothing.
  static void TearDownTestSuite() {
    delete server;
    delete redis;
    delete database;
  }
  static HttpResult get(const std::string& target) { return HttpGet(server->Port(), target); }
  // Checks the status without stopping, so the caller still gets a body to compare. Some tests
  // call it only for its effect on the cache or the server's output.
  static std::string body(const std::string& target) {
    HttpResult r = get(target);
    EXPECT_EQ(r.status, 200) << target << " " << r.error;
    return r.body;
  }
  static testsupport::TestDatabase* database;
  static testsupport::TestRedis* redis;
  static testsupport::ServerProcess* server;
};
testsupport::TestDatabase* TagTest::database = nullptr;
testsupport::TestRedis* TagTest::redis = nullptr;
testsupport::ServerProcess* TagTest::server = nullptr;

TEST_F(TagTest, EveryRouteAnswersItsFormat) {
  struct Case {
    std::string target;
    std::string want;
  };
  const std::string emptyScript = script("");
  const std::string zoneError =
      R"({"error":{"code":102,"description":"There is no zone exists for your current request"},"response":"Error"})";
  const Case cases[] = {
      // the gate by publisher: app_type 3 as a PHP integer and as a PHP text pass, 1 does not
      {"/ajs?zoneid=5", script("qz_name += '<'+'b>five<'+'/b>';\n")},
      {"/ajs?zoneid=6", script("qz_name += 'it\\'s six';\n")},
      {"/ajs?zoneid=7", emptyScript},
      {"/ajs?zoneid=404", emptyScript},
      {"/ajs?zoneid=x", emptyScript},
      {"/ajs", emptyScript},
      // external demand finds nothing: the passback
      {"/ajs?zoneid=13", script("qz_name += 'external passback';\n")},
      {"/iframe?zoneid=5", "<b>five</b>"},
      {"/iframe?zoneid=7", ""},
      {"/iframe?zoneid=13", "external passback"},
      {"/video?zoneid=8", "<VAST version=\"2.0\"></VAST>"},
      {"/video?zoneid=14", "<VAST version=\"3.0\"></VAST>"},
      {"/video?zoneid=5", ""},
      {"/video?zoneid=8&format=vast_pod&vast=vast2", ""},
      {"/video?zoneid=8&format=vast_pod&vast=vast4_1_wrapper", "<VAST version=\"2.0\"></VAST>"},
      {"/audio?zoneid=8", "<VAST version=\"2.0\"></VAST>"},
      {"/audio?zoneid=14", ""},
      {"/outstream?zoneid=10", script("qz_name += '<'+'div>outstream<'+'/div>';\n")},
      {"/outstream?zoneid=5", emptyScript},
      // an outstream zone serves no player tag, and an SDK only for an app publisher
      {"/video?zoneid=10", ""},
      {"/audio?zoneid=10", ""},
      {"/request_sdk?zoneid=10", zoneError},
      {"/request_sdk?zoneid=9",
       R"({"ads":{"ad_type":"Floating HTML","ad_tag":"\u003ci\u003esdk \u0026 co\u003c/i\u003e"},"response":"success"})"},
      {"/request_sdk?zoneid=11", "null"},
      {"/request_sdk?zoneid=12", zoneError},
      {"/request_sdk?zoneid=8", zoneError},
      {"/request_sdk?zoneid=5", zoneError},
      {"/request_sdk", zoneError},
  };
  // body() also demands status 200, so a refused or missing zone must give an empty answer of its
  // format and not an HTTP error.
  for (const Case& c : cases) EXPECT_EQ(body(c.target), c.want) << c.target;
}

TEST_F(TagTest, AsyncAnswersTheMapOfZones) {
  const std::string entry5 = R"({"html":"\u003cb\u003efive\u003c/b\u003e","width":0,"height":0,"iframeFriendly":false})";
  const std::string entry6 = R"({"html":"it's six","width":0,"height":0,"iframeFriendly":false})";
  const std::string none = R"({"html":"","width":0,"height":0,"iframeFriendly":false})";
  // A key is the prefix and the element's place in the list, not the zone's id. Refused zone 7
  // keeps its place with an empty entry, so zone 6 stays z2.
  EXPECT_EQ(body("/async?zones=5|7|6&prefix=z"),
            "{\"z0\":" + entry5 + ",\"z1\":" + none + ",\"z2\":" + entry6 + "}");
  // A zone listed twice gets two entries.
  EXPECT_EQ(body("/async?zones=6|6&prefix=p-"), "{\"p-0\":" + entry6 + ",\"p-1\":" + entry6 + "}");
  EXPECT_EQ(body("/async"), "{\"0\":" + none + "}");
  EXPECT_EQ(body("/async?prefix=q&zones=404"), "{\"q0\":" + none + "}");
  std::string ten = "/async?prefix=k&zones=1";
  // Makes eleven elements, k0 to k10. Here i counts from 1, so i == 6 puts zone 5 at k5; zone 1 is
  // not in the fixture and yields the empty entry.
  for (int i = 2; i <= 11; ++i) ten.append("|").append(std::to_string(i == 6 ? 5 : 1));
  const std::string many = body(ten);
  // The closing quote keeps the search for k1 from matching k10. The entry of k1 is 5 bytes of key
  // and colon, the 55 bytes of none and a comma, so k10 must start 61 bytes after k1.
  EXPECT_EQ(many.find("\"k10\""), many.find("\"k1\"") + std::string("\"k1\":").size() + none.size() + 1)
      << "keys sort as texts: k10 follows k1";
  EXPECT_NE(many.find("\"k5\":" + entry5), std::string::npos) << many;
}

// The server of this test has bounds of its own, so it runs outside TagTest.
TEST(AsyncBounds, TheMapHoldsTheFirstElementsAndALongPrefixGetsTheEmptyMap) {
  testsupport::TestDatabase database("kp_");
  testsupport::TestRedis redis;
  ASSERT_EQ(database.Error(), "");
  ASSERT_EQ(redis.Error(), "");
  ASSERT_EQ(database.InsertZone(5, "1", kWebInt, {{"inventory_type", "1"}, {"passbacktag", "five"}}), "");
  ASSERT_EQ(database.InsertZone(6, "1", kWebInt, {{"inventory_type", "1"}, {"passbacktag", "six"}}), "");
  struct Case {
    std::map<std::string, std::string> settings;
    size_t zones;   // elements served
    size_t prefix;  // longest prefix served
  };
  // Bounds that are set apply; without any they are 100 and 64, and a value that is no number or
  // is negative falls back to the same defaults.
  const Case cases[] = {
      {{{"async_maxzones", "3"}, {"async_maxprefix", "4"}}, 3, 4},
      {{}, 100, 64},
      {{{"async_maxzones", "x"}, {"async_maxprefix", "-1"}}, 100, 64},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> settings = testsupport::StoreSettings(database, redis);
    for (const auto& [name, value] : c.settings) settings[name] = value;
    ServerProcess server(settings);
    ASSERT_TRUE(server.Start()) << server.Stderr();
    // Two elements past the bound: zone 5 first, zone 6 last of those served and
    // zone 5 again just after it; the empty ones are rejected without a look-up.
    std::vector<std::string> elements(c.zones + 2);
    elements[0] = "5";
    elements[c.zones - 1] = "6";
    elements[c.zones] = "5";
    // With a bound of 3 the list becomes 5||6|5| and has five elements: zone 5, an empty one, zone
    // 6, then zone 5 and an empty one past the bound.
    std::string zones = elements[0];
    for (size_t i = 1; i < elements.size(); ++i) zones += "|" + elements[i];
    const std::string prefix(c.prefix, 'p');
    const HttpResult r = HttpGet(server.Port(), "/async?prefix=" + prefix + "&zones=" + zones);
    ASSERT_EQ(r.status, 200) << r.error;
    // The last argument turns off exceptions, so a malformed answer fails the next assertion and
    // its body is printed.
    const platform::Json map = platform::Json::parse(r.body, nullptr, false);
    ASSERT_TRUE(map.is_object()) << r.body;
    EXPECT_EQ(map.size(), c.zones) << r.body;
    // The defaults turn a missing key or field into an empty text, which fails the comparison
    // instead of throwing.
    EXPECT_EQ(map.value(prefix + "0", platform::Json::object()).value("html", ""), "five") << r.body;
    EXPECT_EQ(map.value(prefix + std::to_string(c.zones - 1), platform::Json::object()).value("html", ""), "six");
    EXPECT_FALSE(map.contains(prefix + std::to_string(c.zones))) << r.body;

    // One character more than the longest prefix served, for example ppppq where the bound is 4.
    // Both zones are valid, so only the prefix can empty the map.
    const HttpResult longer = HttpGet(server.Port(), "/async?prefix=" + prefix + "q&zones=5|6");
    EXPECT_EQ(longer.status, 200) << longer.error;
    EXPECT_EQ(longer.body, "{}");
  }
}

TEST_F(TagTest, VastxmlAnswersOnlyVideoKeys) {
  // The cache holds a JSON string, quotes and escapes included; the route answers the decoded
  // text.
  ASSERT_TRUE(redis->Set("vidxml991", R"("<VAST version=\"3.0\"><Ad id=\"1\"/></VAST>")", 60));
  // Also a JSON string, like the one answered for vidxml991, so an empty answer must come from the
  // key's name and not from the kind of value.
  ASSERT_TRUE(redis->Set("admin_config", R"("private")", 60));
  EXPECT_EQ(body("/vastxml?xmlkey=vidxml991"), R"(<VAST version="3.0"><Ad id="1"/></VAST>)");
  EXPECT_EQ(body("/vastxml?xmlkey=vidxml404"), "");
  ASSERT_TRUE(redis->Set("vidxml992", R"({"Html":"<VAST/>"})", 60));
  EXPECT_EQ(body("/vastxml?xmlkey=vidxml992"), "") << "only a cached text is answered";
  EXPECT_EQ(body("/vastxml?xmlkey=admin_config"), "");
  // Puts zone_id_5 into the cache if it is not there, so that the empty answer below is not simply
  // that of a missing key.
  body("/ajs?zoneid=5");
  EXPECT_EQ(body("/vastxml?xmlkey=zone_id_5"), "");
}

TEST_F(TagTest, SecondRequestReadsTheZoneFromTheCache) {
  // Earlier tests may have cached zone 6, and the first request here has to miss.
  redis->Del("zone_id_6");
  // Stdout() keeps growing over the suite, so only what comes after this offset belongs to the
  // three requests.
  const size_t before = server->Stdout().size();
  body("/iframe?zoneid=6");
  body("/iframe?zoneid=6");
  body("/ajs?zoneid=6");
  const std::string out = server->Stdout().substr(before);
  // One miss and two hits: the zone that /iframe stored also serves /ajs, so the routes share one
  // cache entry.
  EXPECT_EQ(count(out, "WHERE z.zoneid = 6"), 1u) << out;
  EXPECT_EQ(count(out, "Getting zone details from Mysql"), 1u) << out;
  EXPECT_EQ(count(out, "Getting zone details from redis"), 2u) << out;
  const std::string cached = redis->Get("zone_id_6").value_or("");
  // rfind with position 0 matches only at the very start, which makes this a prefix test. A
  // missing key becomes an empty text and fails it.
  EXPECT_EQ(cached.rfind(R"({"Zoneid":6,"Affiliateid":6,)", 0), 0u) << cached;
  EXPECT_GT(redis->Ttl("zone_id_6"), 100);
}

TEST_F(TagTest, AsyncLoaderFillsThePlaceholdersFromTheServer) {
  SSP_NEED_TOOL("node");
  const int port = server->Port();
  HttpResult loader = HttpGet(port, "/asyncjs");
  ASSERT_EQ(loader.status, 200);
  ASSERT_EQ(loader.body.find("ZP_"), std::string::npos) << "every placeholder is filled";
  const std::string etag = "d0fbe7cc168edc47ab972a153883db96";  // md5 of the two web paths joined by "*"
  ASSERT_NE(loader.body.find("'" + etag + "'"), std::string::npos);
  const std::string file = server->Dir() + "/loader.js";
  // The temporary stream is closed at the end of this statement, so node finds the whole file.
  std::ofstream(file) << loader.body;
  const std::string cmd = "node '" + std::string(SSP_SOURCE_DIR) + "/tests/integration/tag_loader_check.js' '" + file +
                          "' sspv " + etag + " 5 7 6 15 2>&1";
  const std::string out = testsupport::CommandOutput(cmd);
  // All four zones go out in one request, with | encoded as %7C. The prefix joins the product
  // name, the first eight digits of the etag and a 0, and loc is the encoded address of the page.
  EXPECT_NE(out.find("\"requested\":[\"http://127.0.0.1:" + std::to_string(port) + "/async?zones=5%7C7%7C6%7C15&prefix=sspv-d0fbe7cc-0-&loc=http%3A%2F%2Fpage.example%2Farticle%3Fid%3D1\"]"),
            std::string::npos)
      << out;
  // Plain markup is inserted; a refused zone is left empty; markup with a
  // script is written into an iframe of its own that spans the placeholder
  // and is as tall as its content.
  EXPECT_NE(out.find(R"({"loaded":"1","html":"<b>five</b>","frame":null,"frameSize":null})"), std::string::npos) << out;
  EXPECT_NE(out.find(R"({"loaded":"1","html":"","frame":null,"frameSize":null})"), std::string::npos) << out;
  EXPECT_NE(out.find(R"({"loaded":"1","html":"it's six","frame":null,"frameSize":null})"), std::string::npos) << out;
  EXPECT_NE(out.find(R"(<body><script>document.write('x')</script></body></html>","frameSize":["100%","250px"]})"),
            std::string::npos)
      << out;
}

}  // namespace
