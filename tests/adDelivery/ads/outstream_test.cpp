/*
 * Tests the outstream video ads on three levels: the VAST documents from vastXml, the answer map
 * for the SDK, and the HTML player page. Banner settings travel as a PHP-serialised map in
 * Parameters, zone settings in ZoneDetails and request settings in the query string. The first
 * tests compare generated text, some through an XML or JSON parser. The browser tests at the end
 * run the pages' scripts, play a list of steps such as scrolling or player events, and compare the
 * log of what the scripts did. Player ids differ from page to page, so they are masked or filled
 * in before comparing.
 */
#include "adDelivery/ads/outstream.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "adDelivery/helper/helper.h"
#include "support/outstream_page.h"
#include "support/tools.h"
#include "support/xml_doc.h"
#include "support/captured.h"

namespace {

using adDelivery::ads::AdDetails;
using adDelivery::structure::ZoneDetails;
using platform::Json;

// The admin, delivery and image hosts differ on purpose: an expected URL then shows which setting
// it was built from.
const std::map<std::string, std::string> kSettings = {
    {"webpath_protocol", "https://"},
    {"webpath_admin", "adm.example"},
    {"webpath_delivery", "dlv.example"},
    {"webpath_images", "img.example"},
    {"app_name", "ads.example"},
    {"outstream_defaultvideo", "https://cdn.example/default.mp4"},
    {"outstream_mainimage", "https://cdn.example/main.png"},
};

class Outstream : public ::testing::Test {
 protected:
  void SetUp() override {
    // The last argument makes setenv overwrite a value that is already there, so settings from the
    // surrounding shell cannot change the expected URLs.
    for (const auto& [name, value] : kSettings) setenv(name.c_str(), value.c_str(), 1);
  }
};

// Banner 12 of campaign 3 with these outstream settings.
AdDetails banner(const std::map<std::string, std::string>& params, std::string url = "https://land.example/p") {
  AdDetails ad;
  ad.Ad_id = 12;
  ad.Placement_id = 3;
  ad.Url = std::move(url);
  // Parameters receives the serialised form of the map. Tests that need text which does not decode
  // overwrite this field after calling banner().
  ad.Parameters = testsupport::PhpMap(params);
  return ad;
}

// Video type 0 is one for which the SDK answer has no ads, so a test of that answer has to pass a
// type. The VAST and page tests use the default.
ZoneDetails zone(int64_t vidtype = 0) {
  ZoneDetails zn;
  zn.Zoneid = 7;
  zn.Vidtype = vidtype;
  return zn;
}

// Events of the VAST documents go to the admin host, while the player page sends its own events to
// the delivery host (kGet below). The text ends in "event=", ready for the name to be appended.
const std::string kEvent = "https://adm.example/plugins/Outstream/delivery/fc.php?script=tqvideoAds:tqvastEvent&bannerid=12&zoneid=7&event=";
// Bare "&" is right here because the documents put this URL inside CDATA. The SDK answer carries
// the same address with "&amp;", see kSdkImp.
const std::string kImp = "https://dlv.example/lg.php?bannerid=12&campaignid=3&zoneid=7";

// Builds the tracking block of either document. The first text of a pair is the event attribute
// and the second the name sent in the URL; they can differ in case, as firstQuartile and
// firstquartile do. The quote character q also tells the documents apart: double quotes mean the
// inline document, single quotes the wrapper.
std::string tracking(const std::vector<std::pair<std::string, std::string>>& events, char q) {
  std::string out = "<TrackingEvents>";
  for (const auto& [attribute, name] : events) {
    out += std::string("<Tracking event=") + q + attribute + q;
    // The inline document gives the progress event an offset of ten seconds; the wrapper has none.
    if (q == '"' && attribute == "progress") out += " offset=\"00:00:10\"";
    out += "><![CDATA[" + kEvent + name + "]]></Tracking>";
  }
  return out + "</TrackingEvents>";
}

TEST_F(Outstream, InlineVastDocument) {
  // Compared whole, so the order of the elements and of the 16 events counts as well. The skip
  // offset of 30 seconds is the default, as the banner below sets none.
  const std::string want =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><VAST version=\"3.0\"><Ad id=\"7\"><InLine>"
      "<AdSystem><![CDATA[ads.example]]></AdSystem><AdTitle><![CDATA[Vast 3.0]]></AdTitle>"
      "<Pricing><model><![CDATA[CPM]]></model><currency><![CDATA[USD]]></currency></Pricing>"
      "<Impression><![CDATA[" + kImp + "]]></Impression><Creatives><Creative><Linear skipoffset=\"00:00:30\">" +
      tracking({{"start", "start"}, {"firstQuartile", "firstquartile"}, {"midpoint", "midpoint"},
                {"thirdQuartile", "thirdquartile"}, {"complete", "complete"}, {"pause", "pause"}, {"mute", "mute"},
                {"fullscreen", "fullscreen"}, {"unmute", "unmute"}, {"closeLinear", "closeLinear"},
                {"acceptInvitationLinear", "acceptInvitationLinear"}, {"skip", "skip"}, {"progress", "progress"},
                {"exitFullscreen", "exitfullscreen"}, {"rewind", "rewind"}, {"resume", "resume"}},
               '"') +
      "<VideoClicks><ClickThrough>https://dlv.example/ck.php?kqparams=2__bannerid=12__zoneid=7__cb=7834046c99__kqdest="
      "https://land.example/p</ClickThrough></VideoClicks><MediaFiles><MediaFile delivery=\"progressive\" "
      "bitrate=\"400\" width=\"640\" height=\"480\" type=\"video/mp4\" scalable=\"true\" maintainAspectRatio=\"true\">"
      "<![CDATA[https://img.example/up/v.mp4]]></MediaFile></MediaFiles></Linear></Creative></Creatives></InLine>"
      "</Ad></VAST>";
  EXPECT_EQ(vastXml(banner({{"vid_type", "Internal"}, {"vid_upload_type", "Internal"}, {"tq_video", "up/v.mp4"}}),
                    zone()),
            want);
}

TEST_F(Outstream, WrapperVastDocument) {
  // Differs from the inline document in more than the quotes: it lists 17 events, the extra one
  // being creativeView, and it names the other server's document in VASTAdTagURI instead of a
  // media file.
  const std::string head =
      "<VAST xmlns:xsi='http://www.w3.org/2001/XMLSchema-instance' version='3.0' "
      "xsi:noNamespaceSchemaLocation='vast.xsd'><Ad id='7'><Wrapper><AdSystem><![CDATA[ Corvane Adserver ]]>"
      "</AdSystem><AdTitle><![CDATA[ inline thirdparty ]]></AdTitle><Impression><![CDATA[" + kImp +
      "]]></Impression><VASTAdTagURI><![CDATA[https://other.example/vast?a=1&b=2]]></VASTAdTagURI>"
      "<Creatives><Creative><Linear><Duration></Duration>" +
      tracking({{"start", "start"}, {"firstQuartile", "firstquartile"}, {"midpoint", "midpoint"},
                {"thirdQuartile", "thirdquartile"}, {"complete", "complete"}, {"pause", "pause"}, {"mute", "mute"},
                {"fullscreen", "fullscreen"}, {"unmute", "unmute"}, {"creativeView", "creativeView"},
                {"acceptInvitationLinear", "acceptInvitationLinear"}, {"closeLinear", "closeLinear"},
                {"skip", "skip"}, {"progress", "progress"}, {"exitFullscreen", "exitfullscreen"},
                {"rewind", "rewind"}, {"resume", "resume"}},
               '\'');
  const std::string tail = "</Linear></Creative></Creatives></Wrapper></Ad></VAST>";
  const std::map<std::string, std::string> params = {
      {"vid_type", "External"}, {"vid_upload_type", "External"}, {"video_url", "https://other.example/vast?a=1&b=2"}};
  // The click is counted as the wrapper's click tracker.
  EXPECT_EQ(vastXml(banner(params), zone()),
            head + "<VideoClicks><ClickTracking><![CDATA[https://dlv.example/ck.php?kqparams=2__bannerid=12__zoneid=7"
                   "__cb=7834046c99__kqdest=https://land.example/p]]></ClickTracking></VideoClicks>" + tail);
  // Without a landing URL the whole VideoClicks element is left out. The inline document keeps an
  // empty ClickThrough in the same situation.
  EXPECT_EQ(vastXml(banner(params, ""), zone()), head + tail);
}

TEST_F(Outstream, VastDocumentByBannerSettings) {
  struct Case {
    // Without an upload type the built-in video is used, whichever document is written. The values
    // are compared exactly: "HLS" gives a streaming file but "hls" an MP4, and "internal" gives no
    // document. An empty skip falls back to 30 seconds. A "]]>" inside the video URL is split over
    // two CDATA sections, so that it cannot end the first one early.
    std::map<std::string, std::string> params;
    std::string url;
    std::string want;  // a fragment of the document; "" for no document at all
  } cases[] = {
      {{{"vid_type", "Internal"}}, "", "<![CDATA[https://adm.example/plugins/Outstream/delivery/js/videoplayback.mp4]]>"},
      {{{"vid_type", "Internal"}, {"vid_upload_type", "External"}, {"video_url", "https://v.example/a.mp4"}}, "",
       "<![CDATA[https://v.example/a.mp4]]></MediaFile>"},
      {{{"vid_type", "Internal"}}, "", "<ClickThrough></ClickThrough>"},
      // Outside CDATA the landing URL's "&" must not break the document.
      {{{"vid_type", "Internal"}}, "https://land.example/?a=1&b=<2>",
       "__kqdest=https://land.example/?a=1&amp;b=&lt;2&gt;</ClickThrough>"},
      {{{"vid_type", "Internal"}, {"skip", ""}}, "", "<Linear skipoffset=\"00:00:30\">"},
      // A landing URL the companion application already escaped is left as it is.
      {{{"vid_type", "Internal"}}, "https://land.example/?a=1&amp;b=2",
       "__kqdest=https://land.example/?a=1&amp;b=2</ClickThrough>"},
      {{{"vid_type", "Internal"}, {"skip", "5%"}}, "", "<Linear skipoffset=\"5%\">"},
      {{{"vid_type", "Internal"}, {"skip", "5\"<"}}, "", "<Linear skipoffset=\"5&quot;&lt;\">"},
      {{{"vid_type", "Internal"}, {"vid_upload_type", "External"}, {"video_url", "https://v.example/a]]>.mp4"}}, "",
       "<![CDATA[https://v.example/a]]]]><![CDATA[>.mp4]]></MediaFile>"},
      {{{"vid_type", "Internal"}, {"extension_type", "HLS"}}, "",
       "delivery=\"streaming\" bitrate=\"400\" width=\"640\" height=\"480\" type=\"application/x-mpegURL\""},
      {{{"vid_type", "Internal"}, {"extension_type", "hls"}}, "", "delivery=\"progressive\" bitrate=\"400\" width=\"640\" height=\"480\" type=\"video/mp4\""},
      {{{"vid_type", "External"}}, "", "<VASTAdTagURI><![CDATA[https://adm.example/plugins/Outstream/delivery/js/videoplayback.mp4]]>"},
      {{{"vid_type", "Video"}}, "", ""},
      {{}, "", ""},
      {{{"vid_type", "internal"}}, "", ""},
  };
  for (const auto& c : cases) {
    const std::string got = vastXml(banner(c.params, c.url), zone());
    // An empty expectation demands an empty document. Searching for it would prove nothing,
    // because an empty text is found in any text.
    if (c.want.empty()) {
      EXPECT_EQ(got, "") << testsupport::PhpMap(c.params);
    } else {
      EXPECT_NE(got.find(c.want), std::string::npos) << testsupport::PhpMap(c.params) << "\n" << got;
    }
  }
  AdDetails broken = banner({});
  // The map is cut off before its closing characters. It does not decode, so no video type is
  // known and no document is written.
  broken.Parameters = R"(a:1:{s:8:"vid_type";s:8:"Internal")";
  EXPECT_EQ(vastXml(broken, zone()), "");
}

TEST_F(Outstream, VastCarriesTheZoneIdEverywhere) {
  for (const char* type : {"Internal", "External"}) {
    ZoneDetails zn = zone();
    zn.Zoneid = 4321;
    const std::string doc = vastXml(banner({{"vid_type", type}}), zn);
    // The inline document writes the id in double quotes and the wrapper in single quotes; either
    // form will do.
    EXPECT_TRUE(doc.find("<Ad id=\"4321\">") != std::string::npos || doc.find("<Ad id='4321'>") != std::string::npos);
    size_t events = 0;
    // Visits each event URL in turn, going on one character after the last hit. 35 is the length
    // of "tqvastEvent&bannerid=12&zoneid=4321", so an event that kept the zone id 7 would fail.
    for (size_t at = doc.find("tqvastEvent"); at != std::string::npos; at = doc.find("tqvastEvent", at + 1)) {
      ++events;
      EXPECT_EQ(doc.compare(at, 35, "tqvastEvent&bannerid=12&zoneid=4321"), 0) << doc.substr(at, 40);
    }
    EXPECT_EQ(events, std::string(type) == "Internal" ? 16u : 17u);
  }
}

// Both documents read by an XML parser, with stored values that need escaping
// in element text, in attributes and in CDATA: each reads back as stored.
TEST_F(Outstream, VastDocumentsParseAndReadBackTheStoredValues) {
  // Mixes an "&" that is already escaped, a bare "&", angle brackets and the end mark of CDATA in
  // one URL.
  const std::string landing = "https://land.example/?a=1&amp;b=<2>&c=]]>";
  // What a parser reads from element text: the escaped "&amp;" was left alone and the bare "&" was
  // escaped, so both come back as a plain "&".
  const std::string landingRead = "https://land.example/?a=1&b=<2>&c=]]>";
  const std::string click = "https://dlv.example/ck.php?kqparams=2__bannerid=12__zoneid=7__cb=7834046c99__kqdest=";
  const std::string video = "https://v.example/a.mp4?x=]]>&y=1";
  for (const char* type : {"Internal", "External"}) {
    const std::string doc = vastXml(banner({{"vid_type", type}, {"vid_upload_type", "External"},
                                            {"video_url", video}, {"skip", "00:00:05\"&"}},
                                           landing),
                                    zone());
    const testsupport::XmlDoc xml(doc);
    // Stops here on a parse error, since the selections below need a document that was read.
    ASSERT_EQ(xml.Error(), "") << doc;
    if (std::string(type) == "Internal") {
      EXPECT_EQ(xml.Select("//ClickThrough"), std::vector<std::string>{click + landingRead});
      // The quote and the "&" in the skip value would end the attribute or break the document if
      // they were not escaped; the parser gives them back as stored.
      EXPECT_EQ(xml.Select("//Linear/@skipoffset"), std::vector<std::string>{"00:00:05\"&"});
      EXPECT_EQ(xml.Select("//MediaFile"), std::vector<std::string>{video});
    } else {
      // Inside CDATA the landing URL stands as stored.
      EXPECT_EQ(xml.Select("//ClickTracking"), std::vector<std::string>{click + landing});
      EXPECT_EQ(xml.Select("//VASTAdTagURI"), std::vector<std::string>{video});
    }
    EXPECT_EQ(xml.Select("//Tracking").size(), std::string(type) == "Internal" ? 16u : 17u);
  }
}

// JSON text where the bare words @VAST, @IMP and @CLK stand for those texts.
Json expected(std::string text, const std::string& vast, const std::string& imp, const std::string& clk) {
  // dump() adds the quotes and the escapes, so the words stand without quotes in the expected
  // text. A value must not contain its own word, or the inner loop would not end, and an earlier
  // value must not contain a later word, which would be replaced inside it.
  for (const auto& [word, value] : {std::pair<std::string, std::string>{"@VAST", vast}, {"@IMP", imp}, {"@CLK", clk}}) {
    for (size_t at; (at = text.find(word)) != std::string::npos;) text.replace(at, word.size(), Json(value).dump());
  }
  return Json::parse(text);
}

platform::HttpRequest query(const std::string& q) {
  platform::HttpRequest r;
  // The query goes in without a leading "?", in the same form as the raw query of a real request.
  r.raw_query = q;
  return r;
}

// The main image is not among these settings. Where the answer has one, it comes from the
// outstream_mainimage variable.
const std::map<std::string, std::string> kNativeParams = {
    {"vid_type", "Internal"}, {"title", "T<b>"}, {"cta_text", "Go"}, {"icon_url", "https://i.example/i.png"},
    {"text_description", "D"}};
const std::string kSdkImp = "https://dlv.example/lg.php?bannerid=12&amp;campaignid=3&amp;zoneid=7";
// Not the click URL of the VAST documents: this one carries the campaign id and has no cb
// parameter.
const std::string kSdkClick =
    "https://dlv.example/ck.php?kqparams=2__bannerid=12__campaignid=3__zoneid=7__kqdest=https://land.example/p";

TEST_F(Outstream, SdkMapByVideoType) {
  struct Case {
    // Types 2 and 4 answer position=true with the ad slots alone, while 1, 6 and 0 ignore the
    // parameter. The comparison is exact, so "TRUE" brings the ad itself, and of two position
    // parameters the first one counts. Types 5 and 0 still report success, with an empty ads map.
    int64_t vidtype;
    std::string query;
    std::string want;
  } cases[] = {
      {1, "position=true",
       R"({"response":"success","ads":{"imp_url":@IMP,"click_url":@CLK,"ad_type":"IN_ART_VID","ad_tag":"NAT_INART",
           "Native_ad":{"ad_type":"IN_ART_VID","video":@VAST}}})"},
      {2, "",
       R"({"response":"success","ads":{"click_url":@CLK,"imp_url":@IMP,"ad_type":"M_NAT_VID","ad_tag":"NAT_CONSTM",
           "Native_ad":{"ad_type":"M_NAT_VID","title":"T<b>","ctatext":"Go","iconimage":"https://i.example/i.png",
           "mainimage":"https://cdn.example/main.png","text":"D","imptracker":[@IMP],"click_url":@CLK,
           "video":@VAST,"clktracker":"","clk":""}}})"},
      {2, "position=true", R"({"repeating":{"interval":"6"},"fixed":{"0":{"position":"1"},"1":{"position":"4"}}})"},
      {3, "",
       R"({"response":"success","ads":{"imp_url":@IMP,"ad_type":"M_INT_VID","ad_tag":{"HTML_response":@VAST,
           "click_url":@CLK,"imp_url":@IMP,"layout":"L","ad_type":"M_INT_VID"}}})"},
      {4, "",
       R"({"response":"success","ads":{"imp_url":@IMP,"click_url":@CLK,"ad_type":"IN_FEED_VID","ad_tag":"NAT_FEED",
           "Native_ad":{"ad_type":"IN_FEED_VID","video":@VAST,"imptracker":[@IMP],"clktracker":@CLK}}})"},
      {4, "position=true&position=false",
       R"({"repeating":{"interval":"5"},"fixed":{"0":{"position":"3"},"1":{"position":"8"},"2":{"position":"15"}}})"},
      {4, "position=TRUE", R"({"response":"success","ads":{"imp_url":@IMP,"click_url":@CLK,"ad_type":"IN_FEED_VID",
           "ad_tag":"NAT_FEED","Native_ad":{"ad_type":"IN_FEED_VID","video":@VAST,"imptracker":[@IMP],"clktracker":@CLK}}})"},
      {6, "position=true",
       R"({"response":"success","ads":{"ad_type":"REWARDED_VID","ad_tag":{"rewarded_val":{"rewards":[
           {"amount":"10","name":"Coins"},{"amount":"3","name":"Lives"}]},"HTML_response":@VAST,"imp_url":@IMP,
           "click_url":@CLK,"layout":"L","ad_type":"REWARDED_VID"}}})"},
      {5, "", R"({"response":"success","ads":{}})"},
      {0, "position=true", R"({"response":"success","ads":{}})"},
  };
  for (const auto& c : cases) {
    // A fresh record for each case, because the call writes Html, Imp_url and Click_url into it.
    AdDetails ad = banner(kNativeParams);
    ZoneDetails zn = zone(c.vidtype);
    // The zone gets the settings of all the video types at once, so the type alone decides which
    // are used: Infeedpos and Infeedads for type 4, Adposition and Adinterval for type 2, Reward
    // and Amount for type 6. Lists are cut up by position: "3,8,15" gives slots "0" to "2", and
    // "Coins|Lives" with "10|3" gives 10 Coins and 3 Lives.
    zn.Layout = "L";
    zn.Infeedpos = "3,8,15";
    zn.Infeedads = "5";
    zn.Adposition = "1,4";
    zn.Adinterval = "6";
    zn.Reward = "Coins|Lives";
    zn.Amount = "10|3";
    // The expected document is made from the same record and zone before the call. This works
    // because vastXml gives the same text for the same input.
    const std::string vast = vastXml(ad, zn);
    ASSERT_NE(vast, "");
    // Compared as JSON values, so the order of the keys plays no part here. The next test looks at
    // the order.
    const Json got = testsupport::SdkAnswer(AdRenderOutstreamVideoAdSDK(ad, query(c.query), zn));
    EXPECT_EQ(got, expected(c.want, vast, kSdkImp, kSdkClick)) << c.vidtype << " " << c.query << "\n" << got.dump();
    // The record holds what the answer carries, also when only positions were asked for.
    EXPECT_EQ(ad.Html, vast);
    EXPECT_EQ(ad.Imp_url, kSdkImp);
    EXPECT_EQ(ad.Click_url, kSdkClick);
  }
}

// The native member is a record: its keys come in field order, while the
// maps around it are sorted.
TEST_F(Outstream, SdkNativeMemberKeepsItsFieldOrder) {
  const auto json = [](const std::string& text) { return *platform::EncodeJson(text); };
  for (const int64_t vidtype : {1, 4}) {
    AdDetails ad = banner({{"vid_type", "Internal"}});
    // This has to run before the expected text is built, because it fills ad.Html, which both
    // variants below contain.
    const std::string got = *platform::EncodeJson(AdRenderOutstreamVideoAdSDK(ad, query(""), zone(vidtype)));
    const std::string native =
        vidtype == 1 ? R"({"ad_type":"IN_ART_VID","video":)" + json(ad.Html) + "}"
                     : R"({"ad_type":"IN_FEED_VID","video":)" + json(ad.Html) + R"(,"imptracker":[)" + json(kSdkImp) +
                           R"(],"clktracker":)" + json(kSdkClick) + "}";
    const std::string kind = vidtype == 1 ? R"("ad_tag":"NAT_INART","ad_type":"IN_ART_VID")"
                                          : R"("ad_tag":"NAT_FEED","ad_type":"IN_FEED_VID")";
    // The sorting is by character code, which puts the capital N of Native_ad in front of ad_tag
    // and ad_type.
    EXPECT_EQ(got, R"({"ads":{"Native_ad":)" + native + "," + kind + R"(,"click_url":)" + json(kSdkClick) +
                       R"(,"imp_url":)" + json(kSdkImp) + R"(},"response":"success"})");
  }
}

TEST_F(Outstream, SdkMapEdgeCases) {
  // Without a landing URL the click URLs are empty and the in-feed click tracker is left out.
  AdDetails ad = banner({{"vid_type", "Internal"}}, "");
  // The answer has two click members for in-feed ads: click_url stays as an empty text, while
  // clktracker disappears. A reader of the answer has to allow for its absence.
  Json got = testsupport::SdkAnswer(AdRenderOutstreamVideoAdSDK(ad, query(""), zone(4)));
  EXPECT_EQ(got["ads"]["click_url"], "");
  EXPECT_FALSE(got["ads"]["Native_ad"].contains("clktracker"));
  EXPECT_EQ(ad.Click_url, "");

  // Fewer amounts than rewards: the missing amount is empty; no rewards give one nameless entry.
  ZoneDetails zn = zone(6);
  zn.Reward = "A|B";
  zn.Amount = "1";
  got = testsupport::SdkAnswer(AdRenderOutstreamVideoAdSDK(ad, query(""), zn));
  EXPECT_EQ(got["ads"]["ad_tag"]["rewarded_val"]["rewards"],
            Json::parse(R"([{"amount":"1","name":"A"},{"amount":"","name":"B"}])"));
  zn.Reward = "";
  zn.Amount = "";
  got = testsupport::SdkAnswer(AdRenderOutstreamVideoAdSDK(ad, query(""), zn));
  EXPECT_EQ(got["ads"]["ad_tag"]["rewarded_val"]["rewards"], Json::parse(R"([{"amount":"","name":""}])"));

  // Empty slot settings: one slot without a position.
  zn = zone(4);
  got = testsupport::SdkAnswer(AdRenderOutstreamVideoAdSDK(ad, query("position=true"), zn));
  EXPECT_EQ(got, Json::parse(R"({"repeating":{"interval":""},"fixed":{"0":{"position":""}}})"));

  // Parameters that do not decode: the native texts are empty, the VAST is gone.
  AdDetails broken = banner({});
  // Announces nine entries but ends before the first one.
  broken.Parameters = "a:9:{";
  got = testsupport::SdkAnswer(AdRenderOutstreamVideoAdSDK(broken, query(""), zone(2)));
  EXPECT_EQ(got["ads"]["Native_ad"]["title"], "");
  EXPECT_EQ(got["ads"]["Native_ad"]["video"], "");
  // The answer still reports success, so a reader can notice the missing ad by its empty video and
  // not by the response.
  EXPECT_EQ(got["response"], "success");
}

// The player page of banner 12 for a request with this query.
std::string page(const std::map<std::string, std::string>& params, const std::string& q = "") {
  AdDetails ad = banner(params);
  // Set to marks beforehand: the checks after the call show that the page renderer leaves the
  // tracking URLs alone, whereas the SDK renderer fills them.
  ad.Imp_url = "imp";
  ad.Click_url = "click";
  // The interstitial layout prints to standard output. Capturing it keeps those lines out of the
  // test's own output, and the text is dropped here.
  testsupport::CaptureStdout();
  AdRenderOutstreamVideoAd(ad, query(q), zone());
  testsupport::CapturedStdout();
  EXPECT_EQ(ad.Imp_url, "imp");
  EXPECT_EQ(ad.Click_url, "click");
  return ad.Html;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The player id of a page.
std::string playerId(const std::string& html) {
  const size_t at = html.find("<video id=\"");
  // An empty page has no video element and so no id. Callers get an empty text back.
  if (at == std::string::npos) return "";
  // 11 is the length of the opening text searched for above, so the id runs from there up to the
  // next quote.
  return html.substr(at + 11, html.find('"', at + 11) - at - 11);
}

// Replaces the page's player id by "@ID" so that fragments can be compared.
std::string normalised(std::string html) {
  const std::string id = playerId(html);
  // An empty id has to leave here: find("") succeeds at once in any text, so the loop below would
  // insert marks without end.
  if (id.empty()) return html;
  for (size_t at; (at = html.find(id)) != std::string::npos;) html.replace(at, id.size(), "@ID");
  return html;
}

TEST_F(Outstream, PageLayoutByBannerSettings) {
  struct Case {
    // ad_type 1 to 5 choose the five layouts. An External video gets the first layout even when
    // ad_type says 4 or is missing. Unknown values such as 6 or " 1", which is not trimmed, give
    // an empty page, as does a banner with no settings.
    std::map<std::string, std::string> params;
    std::string marker;  // "" for an empty page
  } cases[] = {
      {{{"ad_type", "1"}}, "<div id=\"test-ad"},
      {{{"ad_type", "2"}}, "class=\"btn btn-info\""},
      {{{"ad_type", "3"}}, "<div id=\"intersitial_outstream"},
      {{{"ad_type", "4"}}, "<div class=\"admedia"},
      {{{"ad_type", "5"}}, "<div id=\"demo_vid"},
      {{{"ad_type", "4"}, {"vid_type", "External"}}, "<div id=\"test-ad"},
      {{{"vid_type", "External"}}, "<div id=\"test-ad"},
      {{{"ad_type", "6"}}, ""},
      {{{"ad_type", " 1"}}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    const std::string html = page(c.params);
    if (c.marker.empty()) {
      EXPECT_EQ(html, "") << testsupport::PhpMap(c.params);
    } else {
      EXPECT_TRUE(has(html, c.marker)) << testsupport::PhpMap(c.params);
    }
  }
  AdDetails ad = banner({});
  // An unknown layout has to clear the field; otherwise the HTML of an earlier rendering would be
  // served again.
  ad.Html = "old";
  AdRenderOutstreamVideoAd(ad, query(""), zone());
  EXPECT_EQ(ad.Html, "");
}

TEST_F(Outstream, PageFrameAndUrls) {
  const std::string fluid = "https://adm.example/plugins/Outstream/delivery/fluid/";
  struct Case {
    // Nothing but the exact text "Internal" selects vast3xml.php; other spellings and an empty
    // value fall to the wrapper address. That is looser than vastXml, which writes no document for
    // "internal".
    std::string vidType;
    std::string vast;
  } cases[] = {
      {"Internal", "vast3xml.php"},
      {"External", "vast3_wrapperxml.php"},
      {"internal", "vast3_wrapperxml.php"},
      {"", "vast3_wrapperxml.php"},
  };
  for (const auto& c : cases) {
    const std::string html = normalised(page({{"ad_type", "1"}, {"vid_type", c.vidType}}));
    // rfind with position 0 tests the beginning of the page: the style sheet has to come before
    // the script.
    EXPECT_EQ(html.rfind("<link rel=\"stylesheet\" href=\"" + fluid +
                             "fluidplayer.min.css\" type=\"text/css\"><script type=\"text/javascript\">",
                         0),
              0u);
    // Each script is loaded under the MD5 sum of its own URL, and both loads call the same
    // function, named after this page's player. The sums are calculated here, so a change of path
    // needs no new constant.
    EXPECT_TRUE(has(html, "loadScript('" + fluid + "fluidplayer.min.js', '" +
                              adDelivery::helper::Md5Hex(fluid + "fluidplayer.min.js") +
                              "', function () { load_ply_@ID(); }); loadScript('" + fluid + "jquery.min.js', '" +
                              adDelivery::helper::Md5Hex(fluid + "jquery.min.js") +
                              "', function () { load_ply_@ID(); });"));
    EXPECT_TRUE(has(html, "vastTag: 'https://adm.example/plugins/Outstream/xml_response/" + c.vast +
                              "?zoneid=7&campaignid=3&bannerid=12'"))
        << c.vidType;
    EXPECT_TRUE(has(html, "<source src=\"https://cdn.example/default.mp4\" type=\"video/mp4\">"));
    // The page reports events to the delivery host. The script appends the event's name when it
    // sends the request.
    EXPECT_TRUE(has(html, "$.ajax({ url: 'https://dlv.example/fc.php?script=tqvideoAds:tqvastEvent&bannerid=12&zoneid=7&event=' + track_type"));
  }
}

TEST_F(Outstream, InBannerSizeByZoneSize) {
  struct Case {
    // zone_size 3 stands for a 728x90 banner, 2 for 160x600 and 12 for 300x250. Without the
    // parameter the first rules are those of 300x250.
    std::string query;
    std::string want;
  } cases[] = {
      {"zone_size=3", "#@ID { width: 654px; height: 70px; } #demo_vid@ID { width: 728px; height: 90px; "
                      "margin-bottom: 5px !important; } #tq_description@ID { line-height: 15px; font-size: 7.5px; "
                      "font-style: italic; color: black; position: absolute; background: white; width: 100px; "
                      "height: 15px; top: 72px; left: 314px; } #tq_videowrapper@ID { position: relative; top: 2%; } "
                      "#tq_inbannerbg@ID { width: 728px !important; height: 90px !important; }"},
      {"zone_size=2", "#@ID { width: 110px; height: 300px; } #demo_vid@ID { width: 160px; height: 600px; "
                      "margin-bottom: 5px !important; } #tq_description@ID { line-height: 25px; font-size: 12.5px; "
                      "font-style: italic; color: black; position: absolute; background: white; width: 110px; "
                      "height: 25px; top: px; left: 24px; } #tq_videowrapper@ID { position: relative; top: 22%; } "
                      "#tq_inbannerbg@ID { width: 160px !important; height: 600px !important; }"},
      {"zone_size=12", "#@ID { width: 250px; height: 160px; } #demo_vid@ID { width: 300px; height: 250px; "
                       "margin-bottom: 5px !important; } #tq_description@ID { line-height: 25px; font-size: 12.5px; "
                       "font-style: italic; color: black; position: absolute; background: white; width: 250px; "
                       "height: 25px; top: 164px; left: 24px; } #tq_videowrapper@ID { position: relative; top: 20%; } "
                       "#tq_inbannerbg@ID { width: 300px !important; height: 250px !important; }"},
      {"", "#@ID { width: 250px; height: 160px; } #demo_vid@ID { width: 300px; height: 250px;"},
  };
  for (const auto& c : cases) {
    const std::string html = normalised(page({{"ad_type", "5"}, {"bg_image", "https://i.example/bg.png"}}, c.query));
    EXPECT_TRUE(has(html, "<style>" + c.want)) << c.query << "\n" << html;
  }
  const std::string html = normalised(page({{"ad_type", "5"}, {"bg_image", "https://i.example/bg.png"},
                                            {"destination_url", "https://land.example/x"}}));
  EXPECT_TRUE(has(html, "<img id=\"tq_inbannerbg@ID\" src=https://i.example/bg.png>"));
  EXPECT_TRUE(has(html, "<a id=\"tq_clickurl@ID\" href=\"https://land.example/x\" target=\"_blank\"><span "
                        "id=\"tq_description@ID\">Click Here!</span></a>"));
  // The background image serves twice, behind the player and as the player's poster.
  EXPECT_TRUE(has(html, "posterImage: 'https://i.example/bg.png'"));
}

TEST_F(Outstream, NativeCardTextsGoInUnchanged) {
  // The stored texts are written as HTML without escaping, so markup such as <b> takes effect in
  // the card. The button leads to destination_url from the parameters and not to the banner's own
  // landing URL, which banner() sets to another address.
  const std::string html = normalised(page({{"ad_type", "2"}, {"title", "<b>Big</b> & bold"},
                                            {"sponser_text", "S"}, {"text_description", "D"},
                                            {"icon_url", "https://i.example/i.png"}, {"cta_text", "Buy"},
                                            {"destination_url", "https://land.example/?a=1&b=2"}}));
  EXPECT_TRUE(has(html, "<img src=\"https://i.example/i.png\" style=\"border-radius:50%;width:50px;height:50px;\">"));
  EXPECT_TRUE(has(html, "<h5 style=\"margin-left:2px;font-weight: normal;\"><b>Big</b> & bold</h5>"
                        "<h6 style=\"margin-left:10px; font-weight: bold;\">S</h6>"));
  EXPECT_TRUE(has(html, "<p style=\"font-size:15px!important; line-height:1.5 !important;\">D</p>"));
  EXPECT_TRUE(has(html, "<a type=\"button\" href=\"https://land.example/?a=1&b=2\" target=\"_blank\" "
                        "class=\"btn btn-info\">Buy</a>"));
}

// Several ads can share one page, so names must not collide. The test renders each layout twice to
// see that the ids differ, then walks through the element ids of the first page.
TEST_F(Outstream, EveryNameCarriesThePlayerId) {
  for (const char* type : {"1", "2", "3", "4", "5"}) {
    const std::string a = page({{"ad_type", type}});
    const std::string b = page({{"ad_type", type}});
    const std::string id = playerId(a);
    // The id starts with "vjs_", so the character at position 4 is the first one of the changing
    // part.
    ASSERT_EQ(id.rfind("vjs_", 0), 0u) << type;
    EXPECT_NE(id, playerId(b));
    EXPECT_NE(id.substr(4, 1), "0") << "no leading zeros";
    // Every element id ends in the player id or in a 10-digit page token.
    for (size_t at = a.find(" id=\""); at != std::string::npos; at = a.find(" id=\"", at + 1)) {
      // 5 is the length of the searched text, a space followed by id=" with its quote, so the name
      // begins right after it.
      const std::string name = a.substr(at + 5, a.find('"', at + 5) - at - 5);
      const bool byPlayer = name.size() >= id.size() && name.compare(name.size() - id.size(), id.size(), id) == 0;
      // Looks at the last ten characters alone: no character outside the lower-case hex digits may
      // be found from there on. Names of ten characters or fewer do not qualify.
      const bool byToken = name.size() > 10 && name.find_first_not_of("0123456789abcdef", name.size() - 10) ==
                                                   std::string::npos;
      // interstitial-footer is the one fixed name the check lets through.
      EXPECT_TRUE(byPlayer || byToken || name == "interstitial-footer") << type << " " << name;
    }
  }
}

TEST_F(Outstream, InterstitialWritesItsSources) {
  AdDetails ad = banner({{"ad_type", "3"}, {"vid_type", "Internal"}});
  testsupport::CaptureStdout();
  AdRenderOutstreamVideoAd(ad, query(""), zone());
  // The check covers the line breaks too. These lines are the reason why page() captures standard
  // output around its rendering.
  EXPECT_EQ(testsupport::CapturedStdout(),
            "CONDITION CALLED\nVIDEO SRC: https://cdn.example/default.mp4\nvast SRC: "
            "https://adm.example/plugins/Outstream/xml_response/vast3xml.php?zoneid=7&campaignid=3&bannerid=12\n");
  ad = banner({{"ad_type", "1"}});
  testsupport::CaptureStdout();
  AdRenderOutstreamVideoAd(ad, query(""), zone());
  // The first layout prints nothing, although it goes through the same function.
  EXPECT_EQ(testsupport::CapturedStdout(), "");
}

}  // namespace

namespace {

// What the log holds from the first "mark" on (everything when there is none), without the console lines.
std::vector<std::string> after(const Json& report, bool fromMark = true) {
  std::vector<std::string> out;
  // With fromMark false the copying starts at the first line. The mark itself is left out in both
  // modes, so callers that cut pieces out of the full list need not count it.
  bool on = !fromMark;
  if (!report.contains("log")) return out;
  for (const auto& line : report["log"]) {
    const std::string text = line.get<std::string>();
    if (text == "mark") {
      on = true;
      continue;
    }
    if (on && text.rfind("console ", 0) != 0) out.push_back(text);
  }
  return out;
}

// Runs rendered pages in node instead of only reading their text. A test passes pages and steps,
// gets a report with the log, the player ids and the player options, and compares the log with
// lines in which "@ID" stands for the page's player id.
class OutstreamInBrowser : public Outstream {
 protected:
  void SetUp() override {
    // The base class has to set the environment first, because the pages are rendered inside the
    // tests and take their URLs from it.
    Outstream::SetUp();
    SSP_NEED_TOOL("node");
  }
  // The reports of the runs; the steps' "{id}" is the page's player id.
  static std::vector<Json> run(const std::vector<testsupport::PageRun>& runs) {
    // The runs go out in one call, and the callers rely on the reports coming back in the order of
    // the runs: report i is compared with case i.
    std::vector<Json> reports = testsupport::RunOutstreamPages(runs);
    for (const Json& report : reports) EXPECT_FALSE(report.contains("error")) << report.dump();
    return reports;
  }
  // The short form for a single run: several pages here are several ads in the same document, and
  // their reports come back as one.
  static Json run(const std::vector<std::string>& pages, const Json& steps) { return run({{pages, steps}})[0]; }
  static std::vector<std::string> replaced(std::vector<std::string> lines, const Json& report, int page = 0) {
    // Returns no lines when the run gave no ids, instead of reading a member that is not there.
    if (!report.contains("ids")) return {};
    const std::string id = report["ids"][page].get<std::string>();
    for (std::string& line : lines) {
      for (size_t at; (at = line.find("@ID")) != std::string::npos;) line.replace(at, 3, id);
    }
    return lines;
  }
};

// How the log shows a request for an event: the word get and the address on the delivery host. The
// tests append the event's name.
const std::string kGet = "get https://dlv.example/fc.php?script=tqvideoAds:tqvastEvent&bannerid=12&zoneid=7&event=";

TEST_F(OutstreamInBrowser, TwoAdsLoadTheAssetsOnce) {
  // The mark falls one millisecond short of the second ad's 1000 ms wait, and the 20 ms after it
  // carry the clock past that point. The second player must therefore be created after the mark.
  const Json report = run({page({{"ad_type", "1"}}), page({{"ad_type", "1"}})},
                          Json::parse(R"([["advance", 999], ["mark"], ["advance", 20]])"));
  ASSERT_TRUE(report.contains("log"));
  std::vector<std::string> before;
  for (const auto& line : report["log"]) {
    if (line == "mark") break;
    if (line.get<std::string>().rfind("script ", 0) == 0 || line.get<std::string>().rfind("create ", 0) == 0)
      before.push_back(line);
  }
  const std::string fluid = "https://adm.example/plugins/Outstream/delivery/fluid/";
  // The second ad waits its 1000 ms for the assets the first one asked for.
  EXPECT_EQ(before, (std::vector<std::string>{"script " + fluid + "fluidplayer.min.js", "script " + fluid + "jquery.min.js",
                                              "create " + report["ids"][0].get<std::string>()}));
  const std::vector<std::string> later = after(report);
  // Searches for the line instead of comparing the whole list, as other actions of the two ads may
  // stand in the log as well.
  EXPECT_NE(std::find(later.begin(), later.end(), "create " + report["ids"][1].get<std::string>()), later.end());
}

TEST_F(OutstreamInBrowser, PlayerEventsByLayout) {
  struct Case {
    const char* adType;
    // The first layout sends nothing for play, while the other four send resume. The player's own
    // ended event sends nothing in the five layouts; "complete" comes from the VAST callback, as
    // the tests below show.
    std::vector<std::string> want;  // the events sent for play, pause, theatreModeOn, theatreModeOff, ended
  } cases[] = {
      {"1", {"pause", "fullscreen", "exitfullscreen"}},
      {"2", {"resume", "pause", "fullscreen", "exitfullscreen"}},
      {"3", {"resume", "pause", "fullscreen", "exitfullscreen"}},
      {"4", {"resume", "pause", "fullscreen", "exitfullscreen"}},
      {"5", {"resume", "pause", "fullscreen", "exitfullscreen"}},
  };
  std::vector<testsupport::PageRun> runs;
  for (const auto& c : cases) {
    // Five seconds pass before the mark, so that what the start-up does is not counted. Then the
    // same five events are fired in each layout.
    runs.push_back({{page({{"ad_type", c.adType}})}, Json::parse(R"([["advance", 5000], ["mark"],
        ["fire", 0, "play"], ["fire", 0, "pause"], ["fire", 0, "theatreModeOn"], ["fire", 0, "theatreModeOff"],
        ["fire", 0, "ended"]])")});
  }
  const std::vector<Json> reports = run(runs);
  for (size_t i = 0; i < reports.size(); ++i) {
    const auto& c = cases[i];
    std::vector<std::string> sent;
    for (const std::string& line : after(reports[i])) {
      // Keeps the event requests and cuts off their common beginning, so calls to the player or to
      // page elements in between do not matter.
      if (line.rfind(kGet, 0) == 0) sent.push_back(line.substr(kGet.size()));
    }
    EXPECT_EQ(sent, c.want) << c.adType;
  }
}

TEST_F(OutstreamInBrowser, PlayerOptionsByLayout) {
  struct Case {
    const char* adType;
    // Types count as well as values: layouts 1 and 2 pass adClickable as the text "true", the
    // others as a boolean. The first two also have no limit on VAST redirects. Layout 5 is the one
    // with play button, mute and keyboard control off and with a poster image.
    const char* want;  // what the options hold beside the common values
  } cases[] = {
      {"1", R"({"layoutControls":{"playButtonShowing":true,"mute":true,"doubleclickFullscreen":false,"keyboardControl":true,
               "allowTheatre":false},"vastOptions":{"adList":[{"adClickable":"true"}]}})"},
      {"2", R"({"layoutControls":{"playButtonShowing":true,"mute":true,"doubleclickFullscreen":false,"keyboardControl":true,
               "allowTheatre":false},"vastOptions":{"adList":[{"adClickable":"true"}]}})"},
      {"3", R"({"layoutControls":{"playButtonShowing":true,"mute":true,"doubleclickFullscreen":true,"keyboardControl":true,
               "allowTheatre":true},"vastOptions":{"adList":[{"adClickable":true}],"maxAllowedVastTagRedirects":1}})"},
      {"4", R"({"layoutControls":{"playButtonShowing":true,"mute":true,"doubleclickFullscreen":true,"keyboardControl":true,
               "allowTheatre":true},"vastOptions":{"adList":[{"adClickable":true}],"maxAllowedVastTagRedirects":1}})"},
      {"5", R"({"layoutControls":{"playButtonShowing":false,"mute":false,"doubleclickFullscreen":true,
               "keyboardControl":false,"allowTheatre":false,"posterImage":"bg.png"},
               "vastOptions":{"adList":[{"adClickable":true}],"maxAllowedVastTagRedirects":1}})"},
  };
  std::vector<testsupport::PageRun> runs;
  for (const auto& c : cases) {
    // The background image is given to each layout, but the expected options ask for a poster in
    // layout 5 alone.
    runs.push_back({{page({{"ad_type", c.adType}, {"bg_image", "bg.png"}})}, Json::parse(R"([["advance", 5000]])")});
  }
  const std::vector<Json> reports = run(runs);
  for (size_t i = 0; i < reports.size(); ++i) {
    const auto& c = cases[i];
    const Json& report = reports[i];
    ASSERT_TRUE(report.contains("options"));
    const Json& got = report["options"][0];
    ASSERT_TRUE(got.is_object()) << c.adType << report.dump();
    const Json want = Json::parse(c.want);
    // Checks the members named in the expectation. Further options in the report are not an error
    // here; those with common values are checked below.
    for (const auto& [key, value] : want["layoutControls"].items()) {
      EXPECT_EQ(got["layoutControls"][key], value) << c.adType << " " << key;
    }
    for (const char* key : {"primaryColor", "fillToContainer", "autoPlay", "preload", "subtitlesEnabled",
                            "allowDownload", "playbackRateEnabled", "title"}) {
      EXPECT_EQ(got["layoutControls"][key], false) << c.adType << " " << key;
    }
    // The animation follows the play button: both are on in layouts 1 to 4 and off in layout 5.
    EXPECT_EQ(got["layoutControls"]["playPauseAnimation"], got["layoutControls"]["playButtonShowing"]);
    EXPECT_EQ(got["layoutControls"]["layout"], "default");
    EXPECT_EQ(got["layoutControls"]["controlBar"], Json::parse(R"({"autoHide":false})"));
    EXPECT_EQ(got["vastOptions"]["allowVPAID"], "true");
    EXPECT_EQ(got["vastOptions"]["adList"][0]["roll"], "preRoll");
    EXPECT_EQ(got["vastOptions"]["adList"][0]["adClickable"], want["vastOptions"]["adList"][0]["adClickable"]);
    // Looks at whether the limit is present and not at its value.
    EXPECT_EQ(got["vastOptions"].contains("maxAllowedVastTagRedirects"),
              want["vastOptions"].contains("maxAllowedVastTagRedirects"))
        << c.adType;
  }
}

TEST_F(OutstreamInBrowser, InArticleShowsOnceAndFollowsTheScroll) {
  // The ad comes into view at more than one scroll position, yet slideDown may appear once. The
  // list ends in a pause: after the click on the play/pause control and the scroll away, the
  // return to 800 leaves no play behind it.
  const Json report = run({page({{"ad_type", "1"}})}, Json::parse(R"([["advance", 20], ["mark"], ["advance", 2000],
      ["scroll", 800], ["scroll", 900], ["click", 0, "{id}_fluid_control_playpause"], ["scroll", 2000],
      ["scroll", 800]])"));
  EXPECT_EQ(after(report), replaced({"@ID.pause", "@ID.play", "$tq_videowrapper@ID.slideDown 800", "@ID.play",
                                     "@ID.pause"},
                                    report));
  // Up to the mark: created, measured and hidden, then out of view at the top of the page.
  const std::vector<std::string> all = after(report, false);
  // Leaves out the two script loads at the front and the five lines after the mark at the back.
  // The 5 is the length of the list checked above, so the two have to change together.
  EXPECT_EQ(std::vector<std::string>(all.begin() + 2, all.end() - 5),
            replaced({"create @ID", "$tq_videowrapper@ID.hide", "@ID.pause"}, report));
}

TEST_F(OutstreamInBrowser, NativeCardAndInFeedDoNotReplayAfterTheEnd) {
  struct Case {
    const char* adType;
    // The wrapper is made visible, slides down and plays; at the end of the video it slides up and
    // "complete" is sent. The two layouts do the same with different containers.
    std::vector<std::string> shown;  // from scrolling into view to the end
  } cases[] = {
      {"2", {"$tq_videowrapper@ID.css opacity 1", "$tq_videowrapper@ID.slideDown 800", "@ID.play",
             "$tq_videowrapper@ID.slideUp 800", kGet + "complete"}},
      {"4", {"$outstream@ID.css opacity 1", "$outstream@ID.slideDown 800", "@ID.play", "$outstream@ID.slideUp 800",
             kGet + "complete"}},
  };
  std::vector<testsupport::PageRun> runs;
  for (const auto& c : cases) {
    const std::string container = std::string(c.adType) == "2" ? "tq_videowrapper{id}" : "outstream{id}";
    // Scrolls the ad into view, ends the video through the VAST callback, scrolls out and back in,
    // and then fires a pause. The second visit to 800 gets the same 600 ms as the first, so a
    // replay would have time to show up.
    Json steps = Json::parse(R"([["advance", 3000], ["mark"], ["scroll", 800], ["advance", 600],
        ["vast", 0, "vastVideoEndedCallback"], ["scroll", 2000], ["scroll", 800], ["advance", 600],
        ["fire", 0, "pause"]])");
    // Added in code because the container's name depends on the layout. Four values in braces make
    // a JSON array, the form of the other steps.
    steps.push_back(Json{"mouse", 0, "enter", container});
    runs.push_back({{page({{"ad_type", c.adType}})}, steps});
  }
  const std::vector<Json> reports = run(runs);
  for (size_t i = 0; i < reports.size(); ++i) {
    const auto& c = cases[i];
    const Json& report = reports[i];
    // Scrolled out after the end: paused, never played again, and nothing more is sent.
    const std::vector<std::string> want =
        replaced([&] {
          // Both layouts end alike: one pause, then the volume change when the mouse enters. The
          // mouse still acts on the player after the end, but without an "unmute" request, which
          // the next test expects while the ad is running.
          std::vector<std::string> lines = c.shown;
          lines.push_back("@ID.pause");
          lines.push_back("@ID.setVolume 0.5");
          return lines;
        }(),
                 report);
    EXPECT_EQ(after(report), want) << c.adType;
  }
}

TEST_F(OutstreamInBrowser, NativeCardMutesByMouse) {
  const Json report = run({page({{"ad_type", "2"}})}, Json::parse(R"([["advance", 3000], ["mark"],
      ["mouse", 0, "enter", "tq_videowrapper{id}"], ["mouse", 0, "out", "tq_videowrapper{id}"]])"));
  // Entering sends "unmute" and sets the volume to 0.5; leaving sends "mute" and sets it to 0. In
  // both cases the request is logged before the volume changes.
  EXPECT_EQ(after(report), replaced({kGet + "unmute", "@ID.setVolume 0.5", kGet + "mute", "@ID.setVolume 0"}, report));
}

TEST_F(OutstreamInBrowser, InterstitialPlaysAtOnceAndCloses) {
  // No scroll step is needed: the player starts within the first 20 ms. The later steps close the
  // ad by its button, end it and skip it, and finally fire a pause.
  const Json report = run({page({{"ad_type", "3"}})}, Json::parse(R"([["advance", 20], ["mark"], ["advance", 5000],
      ["click", 0, "close_interstitial_ad{id}"], ["fire", 0, "ended"], ["vast", 0, "vastVideoSkippedCallback"],
      ["fire", 0, "pause"]])"));
  const std::vector<std::string> all = after(report, false);
  // Skips the two script loads in front and takes the next two lines, creation and play.
  EXPECT_EQ(std::vector<std::string>(all.begin() + 2, all.begin() + 4), replaced({"create @ID", "@ID.play"}, report));
  // "skip" is the single request in this part. The pause fired last sends nothing, although this
  // layout does report a pause while the ad is running.
  EXPECT_EQ(after(report), replaced({"$intersitial_outstream@ID.slideUp 1000", "$intersitial_outstream@ID.slideUp 1000",
                                     "$intersitial_outstream@ID.slideUp 800", kGet + "skip"},
                                    report));
}

TEST_F(OutstreamInBrowser, InBannerSendsOnlyWhileItsPlayerLives) {
  // The first run lets the ad load, play and end and then fires a pause; the second skips the ad
  // and then fires a pause. In both the question is whether that late pause still causes a
  // request.
  const std::vector<Json> reports =
      run({{{page({{"ad_type", "5"}})}, Json::parse(R"([["advance", 20], ["mark"], ["advance", 2000],
             ["vast", 0, "vastLoadedCallback"], ["fire", 0, "play"], ["scroll", 800],
             ["vast", 0, "vastVideoEndedCallback"], ["fire", 0, "pause"], ["advance", 1000]])")},
           {{page({{"ad_type", "5"}})}, Json::parse(R"([["advance", 3000], ["mark"],
             ["vast", 0, "vastVideoSkippedCallback"], ["fire", 0, "pause"]])")}});
  const Json& report = reports[0];
  // The requests are resume for the play event and complete for the end. The pause after the end
  // is not reported, and the last line is an action on the page's video element.
  EXPECT_EQ(after(report),
            replaced({"@ID.pause", "$@ID.trigger pause", kGet + "resume", "$@ID_fluid_controls_progress_container.hide",
                      "$skip_button_@ID.hide", "@ID.play", "$@ID.attr src https://media.example/ad.mp4",
                      kGet + "complete", "$@ID.trigger pause"},
                     report));
  // Skipped: the player makes way for a bare copy of its video, and nothing more is sent.
  const Json& skipped = reports[1];
  // The whole log after the mark is two lines, the replacement and the skip request, so a pause
  // request after them would fail the test.
  EXPECT_EQ(after(skipped), replaced({"replace fluid_video_wrapper_@ID by @ID without src", kGet + "skip"}, skipped));
}

}  // namespace
