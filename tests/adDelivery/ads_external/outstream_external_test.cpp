/*
 * Checks two ways of delivering an outstream video ad: an HTML page around a VAST tag address, and
 * a JSON answer for an SDK that carries the VAST markup itself. In both, the zone's video type
 * selects the form, and unsupported types give an empty page or an answer with empty ads. The page
 * is tested first as text and then by running it in node with scripted scrolling and player
 * events. The fixture sets the environment variables from which the page's asset addresses are
 * built, so it must run before any page is rendered.
 */
#include "adDelivery/ads_external/outstream_external.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "support/outstream_page.h"
#include "support/tools.h"
#include "support/captured.h"

namespace {

using adDelivery::ads_external::AdRenderOutstreamVideoAd_external;
using adDelivery::ads_external::AdRenderOutstreamVideoAdSDK;
using adDelivery::structure::ZoneDetails;
using platform::Json;

// Has a port and a query string, so the checks show that the address reaches the player
// configuration unchanged.
const std::string kVastTag = "https://ssp.example:8080/vastxml?xmlkey=vidxml9f3a";

class ExternalOutstream : public ::testing::Test {
 protected:
  // The last argument of setenv makes it overwrite, so values from the surrounding environment
  // cannot leak into the expected addresses.
  void SetUp() override {
    setenv("webpath_protocol", "https://", 1);
    setenv("webpath_admin", "adm.example", 1);
  }
};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Types 1, 3 and 4 have a page, each known by its own container element. The other types listed
// must give an empty string.
TEST_F(ExternalOutstream, PageByVideoType) {
  struct Case {
    int64_t vidtype;
    std::string marker;  // "" for no page
  } cases[] = {
      {1, "<div id=\"test-ad"}, {3, "<div id=\"intersitial_outstream"}, {4, "<div class=\"admedia"},
      {2, ""}, {5, ""}, {6, ""}, {0, ""},
  };
  for (const auto& c : cases) {
    // Capturing has to start before the page is rendered; the next check then requires that
    // rendering printed nothing to standard output.
    testsupport::CaptureStdout();
    const std::string html = AdRenderOutstreamVideoAd_external(kVastTag, c.vidtype);
    EXPECT_EQ(testsupport::CapturedStdout(), "");
    if (c.marker.empty()) {
      EXPECT_EQ(html, "") << c.vidtype;
      continue;
    }
    EXPECT_TRUE(has(html, c.marker)) << c.vidtype;
    EXPECT_TRUE(has(html, "vastTag: '" + kVastTag + "'")) << c.vidtype;
    EXPECT_TRUE(has(html, "<source src=\"https://adm.example/plugins/Outstream/delivery/js/videoplayback.mp4\" "
                          "type=\"video/mp4\">"));
    // The tracking function must be present with an empty body, so that the player's calls to it
    // still resolve while no request is sent.
    EXPECT_TRUE(has(html, "(track_type) {} ")) << c.vidtype;
    EXPECT_FALSE(has(html, "$.ajax")) << c.vidtype;
    // Only the interstitial starts with a style element; the link comes next.
    const std::string link = "<link rel=\"stylesheet\" href=\"https://adm.example/plugins/Outstream/delivery/fluid/fluidplayer.min.css\"";
    if (c.vidtype == 3) {
      const size_t at = html.find(link);
      // rfind with position 0 matches at the start of the text or not at all, which makes it a
      // prefix test.
      EXPECT_EQ(html.rfind("<style>.video-js .vjs-time-control, .video-js .vjs-fullscreen-control, "
                           ".video-js .vjs-progress-control { display: none; display: none; } @media only screen",
                           0),
                0u);
      // Adding 8, the length of "</style>", gives the position just behind the style element, so
      // nothing may stand between it and the link.
      EXPECT_EQ(html.find("</style>") + 8, at);
    } else {
      EXPECT_EQ(html.rfind(link, 0), 0u);
    }
  }
}

TEST_F(ExternalOutstream, PageSendsNoEvents) {
  SSP_NEED_TOOL("node");
  // The steps bring the player into view and then raise the play, pause, theatre mode, skip and
  // end events, the moments at which a page with tracking would send something.
  const Json steps = Json::parse(R"([["advance", 3000], ["scroll", 800], ["advance", 600],
      ["fire", 0, "play"], ["fire", 0, "pause"], ["fire", 0, "theatreModeOn"], ["fire", 0, "theatreModeOff"],
      ["vast", 0, "vastVideoSkippedCallback"], ["vast", 0, "vastVideoEndedCallback"]])");
  std::vector<testsupport::PageRun> runs;
  for (int64_t type : {1, 3, 4}) runs.push_back({{AdRenderOutstreamVideoAd_external(kVastTag, type)}, steps});
  const std::vector<Json> reports = testsupport::RunOutstreamPages(runs);
  for (const Json& report : reports) {
    ASSERT_TRUE(report.contains("log")) << report.dump();
    bool created = false;
    for (const auto& line : report["log"]) {
      const std::string text = line.get<std::string>();
      // Requiring a "create" line keeps the test from passing on a page whose player never
      // started, since such a page would send no "get" either.
      created = created || text.rfind("create ", 0) == 0;
      EXPECT_NE(text.rfind("get ", 0), 0u) << text;
    }
    EXPECT_TRUE(created);
    EXPECT_EQ(report["options"][0]["vastOptions"]["adList"][0]["vastTag"], kVastTag);
  }
}

// The position=true query changes the answer for type 4, which then returns the ad positions and
// interval instead of an ad. Types 1 and 2 give their usual answer with it.
TEST_F(ExternalOutstream, SdkMapByVideoType) {
  struct Case {
    int64_t vidtype;
    std::string query;
    std::string want;
  } cases[] = {
      {1, "position=true",
       R"({"response":"success","ads":{"imp_url":"","click_url":"","ad_type":"IN_ART_VID","ad_tag":"NAT_INART",
           "Native_ad":{"ad_type":"IN_ART_VID","video":"<VAST/>"}}})"},
      {2, "position=true", R"({"response":"success","ads":{}})"},
      {2, "", R"({"response":"success","ads":{}})"},
      {3, "", R"({"response":"success","ads":{"imp_url":"","ad_type":"M_INT_VID","ad_tag":{"HTML_response":"<VAST/>",
           "click_url":"","layout":"L","ad_type":"M_INT_VID"}}})"},
      {4, "", R"({"response":"success","ads":{"imp_url":"","click_url":"","ad_type":"IN_FEED_VID","ad_tag":"NAT_FEED",
           "Native_ad":{"ad_type":"IN_FEED_VID","video":"<VAST/>","imptracker":[""]}}})"},
      {4, "position=true", R"({"repeating":{"interval":"4"},"fixed":{"0":{"position":"2"},"1":{"position":"6"}}})"},
      {6, "", R"({"response":"success","ads":{"ad_type":"REWARDED_VID","ad_tag":{"rewarded_val":{"rewards":{
           "0":{"amount":"10","name":"Coins"},"1":{"amount":"3","name":"Lives"}}},"HTML_response":"<VAST/>",
           "imp_url":"","click_url":"","layout":"L","ad_type":"REWARDED_VID"}}})"},
      {5, "", R"({"response":"success","ads":{}})"},
  };
  for (const auto& c : cases) {
    ZoneDetails zn;
    zn.Vidtype = c.vidtype;
    zn.Layout = "L";
    // Infeedpos and Infeedads differ from Adposition and Adinterval, so the answer shows which
    // pair was read: "2,6" becomes the fixed positions 2 and 6, and "4" the interval.
    zn.Infeedpos = "2,6";
    zn.Infeedads = "4";
    zn.Adposition = "1";
    zn.Adinterval = "9";
    // Reward and Amount are paired by place, so "Coins|Lives" with "10|3" gives 10 Coins and 3
    // Lives.
    zn.Reward = "Coins|Lives";
    zn.Amount = "10|3";
    platform::HttpRequest r;
    r.raw_query = c.query;
    const Json got = testsupport::SdkAnswer(AdRenderOutstreamVideoAdSDK("<VAST/>", r, zn));
    // Both sides are parsed JSON, so key order plays no part here; the encoded text at the end of
    // the test covers that.
    EXPECT_EQ(got, Json::parse(c.want)) << c.vidtype << " " << c.query << "\n" << got.dump();
  }
  // An empty markup is placed as it is.
  ZoneDetails zn;
  zn.Vidtype = 1;
  // With empty markup the video key is left out of the native member altogether.
  EXPECT_EQ(testsupport::SdkAnswer(AdRenderOutstreamVideoAdSDK("", platform::HttpRequest{}, zn))["ads"]["Native_ad"],
            Json::parse(R"({"ad_type":"IN_ART_VID"})"));
  // The native member's keys come in field order, the maps' keys sorted.
  zn.Vidtype = 4;
  EXPECT_EQ(*platform::EncodeJson(AdRenderOutstreamVideoAdSDK("<VAST/>", platform::HttpRequest{}, zn)),
            R"({"ads":{"Native_ad":{"ad_type":"IN_FEED_VID","video":"\u003cVAST/\u003e","imptracker":[""]},)"
            R"("ad_tag":"NAT_FEED","ad_type":"IN_FEED_VID","click_url":"","imp_url":""},"response":"success"})");
}

}  // namespace
