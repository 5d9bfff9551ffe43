/*
 * Checks how a zone is loaded, accepted or refused, and turned into output, using a test database
 * and a test Redis. ZoneModel_ZoneInfo answers from Redis or else from SQL, GetZoneDetails puts
 * the zone in an OutputData and applies the gate, and GetBannerDetails picks between passback and
 * house ad. Which path was taken often shows only in the printed log, so tests capture standard
 * output around a call. ConvertJs and LoadAsyncjs are tested without the stores.
 */
#include "adDelivery/zone/zone.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/redis_fixture.h"
#include "support/captured.h"

namespace {

using adDelivery::structure::OutputData;
using adDelivery::structure::ZoneDetails;
using Columns = std::vector<std::pair<std::string, std::optional<std::string>>>;

// PHP serialized maps for the comments column: a:2 announces two entries and s:8 a text of eight
// bytes, so app_type here is the integer 3. The lengths must match the bytes when a value is
// edited.
const char* const kAppTypeInt3 = R"(a:2:{s:8:"app_type";i:3;s:7:"app_url";s:0:"";})";
const char* const kAppTypeText3 = R"(a:1:{s:8:"app_type";s:1:"3";})";
const char* const kAppTypeInt1 = R"(a:1:{s:8:"app_type";i:1;})";
const char* const kAppTypeNull = R"(a:1:{s:8:"app_type";N;})";
const char* const kNoAppType = R"(a:1:{s:7:"app_url";s:3:"x.y";})";
// Broken after app_type: what was read before the fault still counts.
const char* const kTruncatedAfterAppType = R"(a:3:{s:8:"app_type";i:3;s:7:"app_url";s:9:"http)";
// Cut before the semicolon that ends the integer, so app_type does not count as read, unlike in
// the text above.
const char* const kTruncatedAppType = R"(a:1:{s:8:"app_type";i:3)";
const char* const kNotAMap = R"(s:8:"app_type";)";

// Shares one set of stores across the suite and resets it before each test. database and redis
// point into stores, so they are usable only while it lives.
class ZoneTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    stores = new testsupport::TestStores();
    database = &stores->db;
    redis = &stores->redis;
    adDelivery::zone::Init();
  }
  static void TearDownTestSuite() { delete stores; }
  void SetUp() override {
    ASSERT_EQ(stores->Error(), "");
    ASSERT_EQ(stores->Reset(), "");
  }
  // Inserts a zone, where nullopt stores NULL and extra sets further columns by name. ASSERT_EQ
  // returns only from this helper, so after a failed insert the calling test goes on without the
  // zone.
  static void addZone(int64_t id, const std::string& delivery, std::optional<std::string> comments,
                      Columns extra = {}) {
    ASSERT_EQ(database->InsertZone(id, delivery, comments, extra), "");
  }
  static testsupport::TestStores* stores;
  static testsupport::TestDatabase* database;
  static testsupport::TestRedis* redis;
};
testsupport::TestStores* ZoneTest::stores = nullptr;
testsupport::TestDatabase* ZoneTest::database = nullptr;
testsupport::TestRedis* ZoneTest::redis = nullptr;

// The sdk tag gets Affliate_type 1 and the others 3, the same numbers that the gate table wants as
// app_type for sdk and for ajs with code 1.
OutputData record(int64_t zoneId, const std::string& tag) {
  OutputData o;
  o.Zone_id = zoneId;
  o.Tag_type = tag;
  o.Affliate_type = tag == "sdk" ? "1" : "3";
  return o;
}

// Gives similar columns different values, because a scan by position that mixes up two columns of
// one type would still succeed. The negative width and height show that the sign survives.
TEST_F(ZoneTest, QueryReadsEveryColumnByPosition) {
  addZone(5, "6", kAppTypeInt3,
          {{"zonetype", "2"}, {"width", "-12"}, {"height", "-22"}, {"prepend", "<p>"}, {"append", "</p>"},
           {"inventory_type", "4"}, {"ssp_buyer", R"(a:1:{i:0;s:1:"3";})"}, {"block", "60"}, {"capping", "2"},
           {"session_capping", "1"}, {"inv_type", "3"}, {"passbacktag", "<b>pb</b>"}, {"vidtype", "2"},
           {"reward", "r"}, {"amount", "a"}, {"position", "p"}, {"layout", "l"}, {"infeedads", "fa"},
           {"infeedpos", "fp"}, {"adposition", "ap"}, {"adinterval", "ai"}});
  ZoneDetails z;
  adDelivery::zone::ZoneInfoQuery(5, z);
  EXPECT_EQ(z.Zoneid, 5);
  EXPECT_EQ(z.Zonename, "zone5");
  EXPECT_EQ(z.Affiliateid, 5);
  EXPECT_EQ(z.Delivery, "6");
  EXPECT_EQ(z.Zonetype, 2);
  EXPECT_EQ(z.Width, -12);
  EXPECT_EQ(z.Height, -22);
  EXPECT_EQ(z.Prepend, "<p>");
  EXPECT_EQ(z.Append, "</p>");
  EXPECT_EQ(z.Inventory_type, 4);
  EXPECT_EQ(z.Ssp_buyer, R"(a:1:{i:0;s:1:"3";})");
  EXPECT_EQ(z.Block, 60);
  EXPECT_EQ(z.Capping, 2);
  EXPECT_EQ(z.Session_capping, 1);
  EXPECT_EQ(z.Inv_type, 3);
  EXPECT_EQ(z.Passbacktag, "<b>pb</b>");
  EXPECT_EQ(z.Comments, kAppTypeInt3);
  EXPECT_EQ(z.Vidtype, 2);
  // Joined in a fixed order, so two swapped columns show: Reward and Amount exchanged would give
  // arpl.
  EXPECT_EQ(z.Reward + z.Amount + z.Position + z.Layout, "rapl");
  EXPECT_EQ(z.Infeedads + z.Infeedpos + z.Adposition + z.Adinterval, "fafpapai");
  EXPECT_EQ(z.Affiliate_name, "pub5");
  EXPECT_EQ(z.Description, "");
  EXPECT_EQ(z.SeconBidBuffer, 0);
}

// Rows::Scan stops at the first NULL meant for a plain number or text, leaving the columns behind
// it unread. Adinterval and Affiliate_name are checked to show that reading goes on past the
// NULLs.
TEST_F(ZoneTest, NullColumnsReadAsZeroAndLaterColumnsAreStillRead) {
  addZone(6, "0", kAppTypeInt3, {{"ssp_buyer", std::nullopt}, {"passbacktag", std::nullopt},
                                 {"width", std::nullopt}, {"adinterval", "9"}});
  ZoneDetails z;
  adDelivery::zone::ZoneInfoQuery(6, z);
  EXPECT_EQ(z.Zoneid, 6);
  EXPECT_EQ(z.Width, 0);
  EXPECT_EQ(z.Ssp_buyer, "");
  EXPECT_EQ(z.Passbacktag, "");
  EXPECT_EQ(z.Comments, kAppTypeInt3);
  EXPECT_EQ(z.Adinterval, "9");
  EXPECT_EQ(z.Affiliate_name, "pub6");
  // and such a zone is served
  OutputData o = record(6, "ajs");
  EXPECT_TRUE(adDelivery::zone::GetZoneDetails(o));
}

TEST_F(ZoneTest, ZoneIsCachedAfterTheFirstReadAndNotQueriedAgain) {
  addZone(7, "1", kAppTypeInt3, {{"passbacktag", "<b>7</b>"}});
  testsupport::CaptureStdout();
  ZoneDetails first = adDelivery::zone::ZoneModel_ZoneInfo(7);
  std::string out = testsupport::CapturedStdout();
  EXPECT_EQ(first.Zoneid, 7);
  EXPECT_NE(out.find("db query SELECT"), std::string::npos) << out;
  EXPECT_NE(out.find("Getting zone details from Mysql\n"), std::string::npos) << out;

  // All 47 fields under their own names, in record order, with their kinds;
  // the ones the query does not select are written as zero values.
  const std::string cached = redis->Get("zone_id_7").value_or("");
  EXPECT_EQ(cached,
            R"({"Zoneid":7,"Affiliateid":7,"Zonename":"zone7","Description":"","Delivery":"1","Zonetype":3,)"
            R"("Category":"","Width":0,"Height":0,"Ad_selection":"","Chain":"","Prepend":"","Append":"",)"
            R"("Appendtype":0,"Forceappend":"","Inventory_forecast_type":0,)"
            R"("Comments":"a:2:{s:8:\"app_type\";i:3;s:7:\"app_url\";s:0:\"\";}","Cost":0,"Cost_type":0,)"
            R"("Cost_iable_id":"","Technology_cost":0,"Technology_cost_type":0,"Updated":"","Block":0,)"
            R"("Capping":0,"Session_capping":0,"What":"","Rate":0,"Pricing":"","Kqc_category_id":0,)"
            R"("Ext_adselection":"","Show_capped_no_cookie":0,"Inventory_type":1,"Inv_type":0,"Ssp_buyer":"",)"
            R"("Passbacktag":"\u003cb\u003e7\u003c/b\u003e","Vidtype":0,"Reward":"","Amount":"","Position":"",)"
            R"("Layout":"","Infeedads":"","Infeedpos":"","Adposition":"","Adinterval":"","Affiliate_name":"pub7",)"
            R"("SeconBidBuffer":0})");
  // Redis reports a negative time to live for a key without expiry or a missing key, so this
  // proves that the entry exists and will expire.
  EXPECT_GT(redis->Ttl("zone_id_7"), 100);

  // The database row changes; the cached zone is served until it expires.
  ASSERT_EQ(database->Exec("UPDATE @PREFIX@zones SET zonename = 'renamed' WHERE zoneid = 7"), "");
  testsupport::CaptureStdout();
  ZoneDetails second = adDelivery::zone::ZoneModel_ZoneInfo(7);
  out = testsupport::CapturedStdout();
  EXPECT_EQ(second.Zonename, "zone7");
  // Full equality rather than a search, so a query line printed beside the cache line would fail
  // too.
  EXPECT_EQ(out, "Getting zone details from redis\n");
}

// A miss yields a record with Zoneid 0. Were it cached, the zone added at the end under the same
// id 404 would stay hidden behind that entry.
TEST_F(ZoneTest, MissingZoneIsNeverCachedAndZoneIdZeroLoadsNothing) {
  ZoneDetails none = adDelivery::zone::ZoneModel_ZoneInfo(404);
  EXPECT_EQ(none.Zoneid, 0);
  EXPECT_FALSE(redis->Get("zone_id_404").has_value());

  testsupport::CaptureStdout();
  OutputData o = record(0, "ajs");
  EXPECT_FALSE(adDelivery::zone::GetZoneDetails(o));
  EXPECT_EQ(testsupport::CapturedStdout(), "");

  // A zone created after a miss is seen at once.
  addZone(404, "1", kAppTypeInt3);
  EXPECT_EQ(adDelivery::zone::ZoneModel_ZoneInfo(404).Zoneid, 404);
}

// Zoneid holds a text where the record has a number, so decoding fails. The result must come from
// the database row, with nothing kept of the cached name.
TEST_F(ZoneTest, UndecodableCacheValueFallsBackToSql) {
  addZone(8, "1", kAppTypeInt3);
  ASSERT_TRUE(redis->Set("zone_id_8", R"({"Zoneid":"eight","Zonename":"bad"})"));
  ZoneDetails z = adDelivery::zone::ZoneModel_ZoneInfo(8);
  EXPECT_EQ(z.Zoneid, 8);
  EXPECT_EQ(z.Zonename, "zone8");
}

// In this table ajs needs app_type 3, as number or text, except with code 6. Video passes with
// codes 6 and 7 but not with a NULL app_type, audio with 6, outstream with 10 and app_type 3, and
// sdk with 0, 3 and 10 and app_type 1. Refused rows mostly differ from an accepted one in a single
// value, which shows what caused the refusal.
TEST_F(ZoneTest, GateByTagDeliveryAndAppType) {
  struct Case {
    const char* tag;
    const char* delivery;
    const char* comments;  // nullptr: NULL column
    bool accepted;
  };
  const Case cases[] = {
      {"ajs", "1", kAppTypeInt3, true},
      {"ajs", "1", kAppTypeText3, true},
      {"ajs", "1", kAppTypeInt1, false},
      {"async", "12", kAppTypeInt3, true},
      {"iframe", "10", kAppTypeText3, true},
      {"ajs", "6", kAppTypeInt1, true},  // video codes skip the app_type test
      {"ajs", "1", kAppTypeNull, false},
      {"ajs", "1", kNoAppType, false},
      {"ajs", "1", "", false},
      {"ajs", "1", nullptr, false},
      {"ajs", "1", "not php", false},
      {"ajs", "1", kTruncatedAfterAppType, true},
      {"ajs", "1", kTruncatedAppType, false},
      {"ajs", "1", kNotAMap, false},
      {"video", "6", kAppTypeInt1, true},
      {"video", "7", kAppTypeText3, true},
      {"video", "6", kAppTypeNull, false},
      {"video", "1", kAppTypeInt3, false},
      {"video", "10", kAppTypeInt3, false},
      {"audio", "6", kAppTypeInt1, true},
      {"audio", "7", kAppTypeInt3, false},
      {"audio", "10", kAppTypeInt3, false},
      {"outstream", "10", kAppTypeInt3, true},
      {"outstream", "10", kAppTypeInt1, false},
      {"outstream", "1", kAppTypeInt3, false},
      {"sdk", "0", kAppTypeInt1, true},
      {"sdk", "3", kAppTypeInt1, true},
      {"sdk", "10", kAppTypeInt1, true},
      {"sdk", "10", kAppTypeInt3, false},
      {"sdk", "12", kAppTypeInt1, false},
      {"sdk", "6", kAppTypeInt1, false},
  };
  // Each case gets an id of its own, from 101 on. SetUp resets the stores once for the whole
  // table, so a reused id would be answered from the cache with an earlier case's zone.
  int64_t id = 100;
  for (const Case& c : cases) {
    ++id;
    addZone(id, c.delivery, c.comments ? std::optional<std::string>(c.comments) : std::nullopt);
    OutputData o = record(id, c.tag);
    testsupport::CaptureStdout();
    const bool accepted = adDelivery::zone::GetZoneDetails(o);
    const std::string out = testsupport::CapturedStdout();
    SCOPED_TRACE(std::string(c.tag) + " delivery " + c.delivery + " comments " + (c.comments ? c.comments : "NULL"));
    EXPECT_EQ(accepted, c.accepted);
    // A rejected zone still leaves its data in the record.
    EXPECT_EQ(o.Zone_details.Zoneid, id);
    EXPECT_NE(out.find("30 zone info {Zoneid:" + std::to_string(id) + " "), std::string::npos) << out;
    // Compares presence with the verdict, so the line must be absent for a refused zone as well as
    // present for an accepted one.
    EXPECT_EQ(out.find("outputData.Zone_details {Zoneid:") != std::string::npos, c.accepted) << out;
    // Expected just for video with a code other than 6 or 7, here the rows with 1 and 10; video
    // refused for its NULL app_type must not print it.
    EXPECT_EQ(out.find("\n52\n") != std::string::npos,
              std::string(c.tag) == "video" && std::string(c.delivery) != "6" && std::string(c.delivery) != "7")
        << out;
  }
}

// The house ad replaces the passback only when it has markup. In the last case its Html is empty,
// so the passback is served, yet Ad_id 9, Placement_id 3 and Imp_url are still copied from the
// house ad.
TEST_F(ZoneTest, FallbackServesPassbackOrTheHouseAd) {
  struct Case {
    int64_t inventory;
    int64_t houseId;
    const char* houseHtml;
    const char* want;
  };
  const Case cases[] = {
      {1, 0, "", "<i>passback</i>"},
      {2, 0, "", "<i>passback</i>"},
      {3, 0, "", "<i>passback</i>"},
      {4, 0, "", "<i>passback</i>"},
      {7, 0, "", "<i>passback</i>"},
      {0, 0, "", "<i>passback</i>"},
      {1, 9, "<b>house</b>", "<b>house</b>"},
      {4, 9, "<b>house</b>", "<b>house</b>"},
      {1, 9, "", "<i>passback</i>"},
  };
  for (const Case& c : cases) {
    OutputData o = record(1, "ajs");
    o.Zone_details.Zoneid = 1;
    o.Zone_details.Inventory_type = c.inventory;
    o.Zone_details.Passbacktag = "<i>passback</i>";
    o.House_ad.Ad_id = c.houseId;
    o.House_ad.Placement_id = c.houseId ? 3 : 0;
    o.House_ad.Html = c.houseHtml;
    o.House_ad.Imp_url = c.houseId ? "imp" : "";
    testsupport::CaptureStdout();
    adDelivery::zone::GetBannerDetails(o);
    const std::string out = testsupport::CapturedStdout();
    SCOPED_TRACE("inventory " + std::to_string(c.inventory) + " house " + std::to_string(c.houseId));
    EXPECT_EQ(out.rfind("inventory type " + std::to_string(c.inventory) + "\n", 0), 0u) << out;
    EXPECT_TRUE(o.Internal_ad);
    EXPECT_FALSE(o.External_ad);
    EXPECT_EQ(o.Html, c.want);
    EXPECT_EQ(o.Ad_id, c.houseId);
    EXPECT_EQ(o.Placement_id, c.houseId ? 3 : 0);
    EXPECT_EQ(o.Imp_url, c.houseId ? "imp" : "");
  }
}

// Carriage returns vanish and empty lines produce nothing, while a lone blank or tab counts as
// content. Quotes and backslashes are escaped, and each < is closed off as its own literal, so no
// tag stands whole in the script. In the last case the second line is a single <, which leaves an
// empty literal after the plus sign.
TEST(ConvertJs, WritesEachNonEmptyLine) {
  struct Case {
    std::string html;
    std::string want;
  };
  const std::string head = "var qz_name = '';\n ";
  const std::string tail = "\ndocument.write(qz_name);\n";
  const Case cases[] = {
      {"", head + tail},
      {"a\n\nb", head + "qz_name += 'a';\n\nqz_name += 'b';\n" + tail},
      {"it's", head + "qz_name += 'it\\'s';\n" + tail},
      {"x\r\ny", head + "qz_name += 'x';\n\nqz_name += 'y';\n" + tail},
      {" ", head + "qz_name += ' ';\n" + tail},
      {"\t\n", head + "qz_name += '\t';\n" + tail},
      {"a\\b", head + "qz_name += 'a\\\\b';\n" + tail},
      {"<script>x</script>", head + "qz_name += '<'+'script>x<'+'/script>';\n" + tail},
      {"<a href='u'>", head + "qz_name += '<'+'a href=\\'u\\'>';\n" + tail},
      {"\r\n\r", head + tail},
      {"<\r<'\\\r\n<", head + "qz_name += '<'+'<'+'\\'\\\\';\n\nqz_name += '<'+'';\n" + tail},
  };
  for (const Case& c : cases) EXPECT_EQ(adDelivery::zone::ConvertJs(c.html), c.want) << c.html;
}

// Runs LoadAsyncjs in a temporary working directory, because it finds js/async.js relative to the
// current one. That directory is shared by the whole process, so TearDown has to restore it for
// later tests.
class LoaderTemplate : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ssp_asyncjs_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    std::filesystem::create_directories(dir + "/js");
    old = std::filesystem::current_path();
    std::filesystem::current_path(dir);
  }
  void TearDown() override {
    std::filesystem::current_path(old);
    std::filesystem::remove_all(dir);
  }
  // The temporary stream is flushed and closed at the end of the statement, so a following
  // LoadAsyncjs reads the complete text.
  void write(const std::string& text) { std::ofstream(dir + "/js/async.js") << text; }
  std::string dir;
  std::filesystem::path old;
};

TEST_F(LoaderTemplate, FillsThePlaceholdersInOrderOnEveryCall) {
  ::setenv("webpath_delivery", "http://d.example/delivery", 1);
  ::setenv("webpath_deliverySSL", "https://d.example/delivery", 1);
  ::setenv("var_product", "ZP_ASYNC_DELIVERY-x", 1);
  ::setenv("file_commonpath", "//d.example", 1);
  ::setenv("file_asyncspc", "/async", 1);
  // var_product itself contains a placeholder: ZP_PRODUCT becomes ZP_ASYNC_DELIVERY-x and then
  // //d.example/async-x. This works only if ZP_ASYNC_DELIVERY is filled after ZP_PRODUCT.
  write("a=ZP_ETAG;b=ZP_ETAG;c=ZP_PRODUCT;d=ZP_ASYNC_DELIVERY");
  EXPECT_EQ(adDelivery::zone::LoadAsyncjs(),
            "a=d0fbe7cc168edc47ab972a153883db96;b=d0fbe7cc168edc47ab972a153883db96;"
            "c=//d.example/async-x;d=//d.example/async");
  // Rewriting the file shows that the template is read again and not kept from the first call.
  write("changed ZP_PRODUCT");
  EXPECT_EQ(adDelivery::zone::LoadAsyncjs(), "changed //d.example/async-x");

  for (const char* name : {"webpath_delivery", "webpath_deliverySSL", "var_product", "file_commonpath", "file_asyncspc"})
    ::unsetenv(name);
  write("ZP_ETAG|ZP_PRODUCT|ZP_ASYNC_DELIVERY");
  EXPECT_EQ(adDelivery::zone::LoadAsyncjs(), "3389dae361af79b04c9c8e7057f60cc6||");
  std::filesystem::remove(dir + "/js/async.js");
  EXPECT_EQ(adDelivery::zone::LoadAsyncjs(), "");
}

}  // namespace
