// Outstream zones with a booked outstream banner, through the running server:
// the player page for the outstream tag, the SDK map for the SDK tag.
#include <gtest/gtest.h>

#include <string>

#include "platform/json.h"
#include "support/outstream_page.h"
#include "support/served_suite.h"
#include "support/xml_doc.h"

namespace {

// Seeds one banner linked to two zones, starts the server on that data, and checks what each
// zone's endpoint answers. Both answers must carry the same banner and campaign ids and differ in
// the zone id, so a mix-up between zones shows in the URLs. The stores come first, then the rows,
// then the server. Single values are checked before the whole SDK body, because the expected body
// is put together from values parsed out of that same answer.
class OutstreamZone : public testsupport::ServedSuite {};

TEST_F(OutstreamZone, ServesThePlayerPageAndTheSdkMapOfItsBanner) {
  // The database helpers return an error text, so "" means success; ASSERT stops here because each
  // later step needs the one before.
  ASSERT_EQ(MakeStores("os_"), "");
  // Zone 31 for web pages (in-feed), zone 32 for apps (in-feed video type).
  ASSERT_EQ(database->InsertZone(31, "10", R"(a:1:{s:8:"app_type";i:3;})", {{"inventory_type", "1"}}), "");
  // The positions request at the end gives these back: infeedpos "3,8" as two fixed places,
  // infeedads "5" as the repeat interval.
  ASSERT_EQ(database->InsertZone(32, "10", R"(a:1:{s:8:"app_type";i:1;})",
                                 {{"inventory_type", "1"}, {"vidtype", "4"}, {"infeedpos", "3,8"}, {"infeedads", "5"}}),
            "");
  ASSERT_EQ(database->Insert("clients", {{"clientid", "4"}}), "");
  ASSERT_EQ(database->Insert("campaigns", {{"campaignid", "3"}, {"clientid", "4"}, {"priority", "5"}}), "");
  // Ids chain upwards: banner 12 names campaign 3, which names client 4.
  ASSERT_EQ(database->Insert("banners", {{"bannerid", "12"},
                                         {"campaignid", "3"},
                                         {"storagetype", "html"},
                                         {"url", "https://land.example/?a=1"},
                                         {"parameters", testsupport::PhpMap({{"ad_type", "4"},
                                                                              {"vid_type", "Internal"},
                                                                              {"vid_upload_type", "Internal"},
                                                                              {"tq_video", "v/ad.mp4"}})}}),
            "");
  ASSERT_EQ(database->Insert("ad_zone_assoc", {{"ad_id", "12"}, {"zone_id", "31"}}), "");
  ASSERT_EQ(database->Insert("ad_zone_assoc", {{"ad_id", "12"}, {"zone_id", "32"}}), "");

  ASSERT_TRUE(StartServer({{"webpath_protocol", "https://"},
                           {"webpath_delivery", "d.example/delivery"},
                           {"webpath_admin", "adm.example"},
                           {"webpath_images", "img.example"},
                           {"outstream_defaultvideo", "https://cdn.example/default.mp4"}}))
      << server->Stderr();

  // The page comes as a document-writing script; its markers survive the quoting.
  const testsupport::HttpResult page = testsupport::HttpGet(server->Port(), "/outstream?zoneid=31");
  ASSERT_EQ(page.status, 200) << page.error;
  EXPECT_NE(page.body.find("document.write"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("admedia"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("https://adm.example/plugins/Outstream/xml_response/vast3xml.php?zoneid=31&campaignid=3"
                           "&bannerid=12"),
            std::string::npos)
      << page.body;
  // The match ends at "&event=", so the event's value is left open.
  EXPECT_NE(page.body.find("https://d.example/delivery/fc.php?script=tqvideoAds:tqvastEvent&bannerid=12&zoneid=31"
                           "&event="),
            std::string::npos);

  const testsupport::HttpResult sdk = testsupport::HttpGet(server->Port(), "/request_sdk?zoneid=32");
  ASSERT_EQ(sdk.status, 200) << sdk.error;
  platform::Json answer;
  ASSERT_FALSE(platform::ParseJson(sdk.body, answer)) << sdk.body;
  EXPECT_EQ(answer["response"], "success") << sdk.body;
  const platform::Json& ads = answer["ads"];
  EXPECT_EQ(ads["ad_type"], "IN_FEED_VID");
  // The ampersands are still "&amp;" after JSON decoding: the URL itself is XML-escaped.
  EXPECT_EQ(ads["imp_url"], "https://d.example/delivery/lg.php?bannerid=12&amp;campaignid=3&amp;zoneid=32");
  // The fields are parted by "__", and the banner's url comes last, unencoded.
  EXPECT_EQ(ads["click_url"],
            "https://d.example/delivery/ck.php?kqparams=2__bannerid=12__campaignid=3__zoneid=32__kqdest="
            "https://land.example/?a=1");
  const std::string vast = ads["Native_ad"]["video"].get<std::string>();
  // rfind with position 0 matches only at the very start. The Ad id is the zone's, 32, not the
  // banner's, 12.
  EXPECT_EQ(vast.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?><VAST version=\"3.0\"><Ad id=\"32\">", 0), 0u) << vast;
  // The banner's tq_video "v/ad.mp4" is joined to webpath_images; the default video is not used.
  EXPECT_NE(vast.find("<![CDATA[https://img.example/v/ad.mp4]]></MediaFile>"), std::string::npos) << vast;
  // The SDK's JSON escapes markup characters.
  EXPECT_NE(sdk.body.find("\\u003cVAST version="), std::string::npos);
  // A full parse catches unclosed or misnested tags, which the substring checks above would miss.
  EXPECT_EQ(testsupport::XmlDoc(vast).Error(), "") << vast;
  // Maps come with their keys sorted; the native member is a record, its keys in field order.
  const auto json = [](const platform::Json& text) { return *platform::EncodeJson(text.get<std::string>()); };
  // Compares the exact bytes, so an extra key, a changed order or added spacing fails. Sorting is
  // by byte, which puts "Native_ad" before "ad_tag"; inside it, "video" precedes "imptracker".
  EXPECT_EQ(sdk.body, R"({"ads":{"Native_ad":{"ad_type":"IN_FEED_VID","video":)" + json(vast) +
                          R"(,"imptracker":[)" + json(ads["imp_url"]) + R"(],"clktracker":)" + json(ads["click_url"]) +
                          R"(},"ad_tag":"NAT_FEED","ad_type":"IN_FEED_VID","click_url":)" + json(ads["click_url"]) +
                          R"(,"imp_url":)" + json(ads["imp_url"]) + R"(},"response":"success"})");

  const testsupport::HttpResult positions =
      testsupport::HttpGet(server->Port(), "/request_sdk?zoneid=32&position=true");
  ASSERT_EQ(positions.status, 200) << positions.error;
  // "3,8" is split at the comma into entries keyed "0" and "1", and the numbers stay JSON strings.
  // No ad comes with them.
  EXPECT_EQ(positions.body, R"({"fixed":{"0":{"position":"3"},"1":{"position":"8"}},"repeating":{"interval":"5"}})");
}

}  // namespace
