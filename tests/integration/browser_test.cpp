// What a visitor's browser makes of the web tags: publisher pages served from
// loopback, with stand-ins for the ad-management application's player files
// (the player is a stand-in that records what it is given; jQuery is the real
// library from Debian), opened in headless Chromium against the running
// server. Every page opens in a tab of its own at the same time, so the whole
// run takes about as long as its slowest page.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "adDelivery/helper/helper.h"
#include "platform/json.h"
#include "support/db_fixture.h"
#include "support/outstream_page.h"
#include "support/redis_fixture.h"
#include "support/server.h"
#include "support/tools.h"

namespace {

using platform::Json;

const char* const kWeb = R"(a:1:{s:8:"app_type";i:3;})";
const char* const kJquery = "/usr/share/javascript/jquery/jquery.min.js";
const char* const kIcon = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"50\" height=\"50\"/>";

struct Layout {
  const char* name;
  int zone;  // and its banner, zone + 10
  std::map<std::string, std::string> parameters;
  const char* responder;  // the VAST responder the player must be given
  const char* event;      // an event the page sends by itself once its player is made
  // Elements the layout must hold; "{id}" is the player id.
  std::vector<std::string> elements;
};

std::vector<Layout> layouts(const std::string& assets) {
  return {
      {"in-article",
       41,
       {{"ad_type", "1"}, {"vid_type", "External"}},
       "vast3_wrapperxml.php",
       "pause",
       {"div[id^=test-ad] > style", "div[id^=admedia] div#tq_videowrapper{id}.tq_videowrapper{id}",
        "#tq_videowrapper{id} center > span", "#tq_videowrapper{id} video#{id} > source[type='video/mp4']"}},
      {"native card",
       42,
       {{"ad_type", "2"},
        {"vid_type", "Internal"},
        {"title", "Card title"},
        {"sponser_text", "Card sponsor"},
        {"text_description", "Card text"},
        {"icon_url", assets + "/img/icon.svg"},
        {"cta_text", "Go"},
        {"destination_url", "https://land.example/card"}},
       "vast3xml.php",
       "pause",
       {"div[id^=admedia] #tq_videowrapper{id} img[src$='/img/icon.svg']", "#tq_videowrapper{id} h5",
        "#tq_videowrapper{id} h6", "#tq_videowrapper{id} p", "#tq_videowrapper{id} video#{id}",
        "#tq_videowrapper{id} a.btn.btn-info[target=_blank][href='https://land.example/card']"}},
      {"interstitial",
       43,
       {{"ad_type", "3"}, {"vid_type", "Internal"}},
       "vast3xml.php",
       "resume",
       {"#intersitial_outstream{id} #tq_videowrapper{id} video#{id}",
        "#intersitial_outstream{id} #interstitial-footer > button#close_interstitial_ad{id}"}},
      {"in-feed",
       44,
       {{"ad_type", "4"}, {"vid_type", "Internal"}},
       "vast3xml.php",
       "pause",
       {"div[id^=test-ad] > style", "[class^=admedia] #outstream{id} video#{id}"}},
      {"in-banner",
       45,
       {{"ad_type", "5"},
        {"vid_type", "Internal"},
        {"bg_image", assets + "/img/bg.svg"},
        {"destination_url", "https://land.example/banner"}},
       "vast3xml.php",
       "pause",
       {"div[id^=test-ad] > style", "[class^=ad-media] #demo_vid{id} img#tq_inbannerbg{id}[src$='/img/bg.svg']",
        "#demo_vid{id} #tq_videowrapper{id} video#{id}",
        "#demo_vid{id} a#tq_clickurl{id}[href='https://land.example/banner'] > span#tq_description{id}"}},
  };
}

// Zones of the asynchronous page: a plain ad, two ads that carry scripts (a
// line of text, and a box wider than its placeholder) and a zone with nothing.
struct AsyncZone {
  int zone;
  const char* passback;
  const char* room;  // the style of the block the placeholder sits in
  const char* placeholderStyle;
};
const AsyncZone kAsyncZones[] = {
    {61, "<b>plain markup</b>", "width:400px", ""},
    {62, "<script>document.write('A text ad of one short line')</script>", "width:400px", "display:block"},
    {63, "<script>document.write('Inline placeholder')</script>", "width:320px", ""},
    {64, "<script>document.write('<div style=\"width:500px\">wide</div>')</script>", "width:300px", ""},
    {65, "", "width:300px", ""},
};

bool haveJquery() { return static_cast<bool>(std::ifstream(kJquery)); }

std::string publisherPage(const std::string& body) {
  return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Publisher</title></head><body>"
         "<p>An article.</p>" + body + "<p style=\"height:1500px\">More of the article.</p></body></html>";
}

// One server and one browser run serve every test: starting the browser is
// the slow part, and its tabs load side by side.
class Browser : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testsupport::HaveCommand("node") || !testsupport::HaveCommand("chromium") || !haveJquery()) return;
    database = new testsupport::TestDatabase("bw_");
    redis = new testsupport::TestRedis();
    failure = database->Error() + redis->Error() + fill();
    if (!failure.empty()) return;
    auto settings = testsupport::StoreSettings(*database, *redis);
    settings["webpath_protocol"] = "http://";
    settings["webpath_admin"] = "127.0.0.1:" + std::to_string(pagesPort);
    settings["webpath_delivery"] = "127.0.0.1:" + std::to_string(pagesPort) + "/delivery";
    settings["webpath_deliverySSL"] = "127.0.0.1:6348";
    settings["outstream_defaultvideo"] = assets() + "/plugins/Outstream/delivery/js/videoplayback.mp4";
    settings["var_product"] = "sspv";
    server = new testsupport::ServerProcess(settings);
    {
      // The loader script asks this very server; its port is known only now.
      std::ofstream env(server->Dir() + "/configuration.env", std::ios::app);
      env << "\nfile_commonpath=http://127.0.0.1:" << server->Port() << "\nfile_asyncspc=/async\n";
    }
    if (!server->Start()) {
      failure = "the server did not start: " + server->Stderr();
      return;
    }
    out = new Json(open());
    if (server->WaitExit(0) != -1) failure = "the server ended: " + server->Stderr();
  }
  static void TearDownTestSuite() {
    delete out;
    delete server;
    delete redis;
    delete database;
  }
  void SetUp() override {
    SSP_NEED_TOOL("node");
    SSP_NEED_TOOL("chromium");
    SSP_NEED(haveJquery(), std::string(kJquery) + " (libjs-jquery)");
    ASSERT_EQ(failure, "");
    ASSERT_TRUE(out && out->contains("pages")) << (out ? out->dump() : "");
    ASSERT_EQ((*out)["pages"].size(), asyncPage() + 1) << out->dump();
  }

  static std::string assets() { return "http://127.0.0.1:" + std::to_string(pagesPort); }  // the page server
  static std::string tags() { return "http://127.0.0.1:" + std::to_string(server->Port()); }  // the delivery server
  static std::string etag() {
    return adDelivery::helper::Md5Hex("127.0.0.1:" + std::to_string(pagesPort) + "/delivery*127.0.0.1:6348");
  }
  // The report of the page at this index: outstream pages in layout order, then the asynchronous page.
  static const Json& page(size_t index) { return (*out)["pages"][index]; }
  static size_t asyncPage() { return layouts(assets()).size(); }

 private:
  // The zones and banners of every page; "" or what failed.
  static std::string fill() {
    std::string failed = database->Insert("clients", {{"clientid", "4"}}) +
                         database->Insert("campaigns", {{"campaignid", "3"}, {"clientid", "4"}, {"priority", "5"}});
    for (const Layout& l : layouts(assets())) {
      const std::string banner = std::to_string(l.zone + 10);
      failed += database->InsertZone(l.zone, "10", kWeb, {{"inventory_type", "1"}}) +
                database->Insert("banners", {{"bannerid", banner},
                                             {"campaignid", "3"},
                                             {"storagetype", "html"},
                                             {"parameters", testsupport::PhpMap(l.parameters)}}) +
                database->Insert("ad_zone_assoc", {{"ad_id", banner}, {"zone_id", std::to_string(l.zone)}});
    }
    for (const AsyncZone& z : kAsyncZones) {
      failed += database->InsertZone(z.zone, "1", kWeb, {{"inventory_type", "1"}, {"passbacktag", z.passback}});
    }
    return failed;
  }

  // Serves the stand-ins and the publisher pages, opens every page; the browser's report.
  static Json open() {
    const std::string fluid = "/plugins/Outstream/delivery/fluid/";
    Json files = {
        {fluid + "fluidplayer.min.js",
         {{"type", "text/javascript"}, {"file", SSP_SOURCE_DIR "/tests/support/browser/fluidplayer.js"}}},
        {fluid + "jquery.min.js", {{"type", "text/javascript"}, {"file", kJquery}}},
        {fluid + "fluidplayer.min.css", {{"type", "text/css"}, {"body", ".fluid_video_wrapper{display:block}"}}},
        {"/plugins/Outstream/delivery/js/videoplayback.mp4", {{"type", "video/mp4"}, {"body", ""}}},
        {"/delivery/fc.php", {{"type", "text/plain"}, {"body", ""}}},
        {"/img/icon.svg", {{"type", "image/svg+xml"}, {"body", kIcon}}},
        {"/img/bg.svg", {{"type", "image/svg+xml"}, {"body", kIcon}}},
        {"/favicon.ico", {{"type", "image/svg+xml"}, {"body", kIcon}}},
    };
    Json visits = Json::array();
    auto add = [&](const std::string& path, const std::string& body, const std::string& wait,
                   const std::string& report) {
      files[path] = {{"type", "text/html; charset=utf-8"}, {"body", publisherPage(body)}};
      visits.push_back({{"url", assets() + path}, {"wait", wait}, {"report", report}});
    };
    for (const Layout& l : layouts(assets())) {
      const Json selectors = l.elements;
      add("/outstream" + std::to_string(l.zone) + ".html",
          "<div style=\"width:640px\"><script src=\"" + tags() + "/outstream?zoneid=" + std::to_string(l.zone) +
              "\"></script></div>",
          "window.standInPlayers && standInPlayers.length > 0 && performance.getEntriesByType('resource')"
          ".some(function (e) { return e.name.indexOf('&event=" + std::string(l.event) + "&') > 0; })",
          "{players: window.standInPlayers || [], elements: " + selectors.dump() +
              ".map(function (s) { return document.querySelectorAll(s.split('{id}').join("
              "(window.standInPlayers[0] || {}).id)).length; }), events: performance.getEntriesByType('resource')"
              ".map(function (e) { return e.name; }).filter(function (n) { return n.indexOf('/fc.php?') > 0; })}");
    }
    std::string placeholders;
    for (const AsyncZone& z : kAsyncZones) {
      placeholders += "<div style=\"" + std::string(z.room) + "\"><ins style=\"" + z.placeholderStyle +
                      "\" data-sspv-zoneid=\"" + std::to_string(z.zone) + "\" data-sspv-id=\"" + etag() +
                      "\"></ins></div>";
    }
    // The tag's script may follow every placeholder; later copies ask nothing more.
    const std::string loader = "<script async src=\"" + tags() + "/asyncjs\"></script>";
    add("/async.html", placeholders + loader + loader,
        "Array.prototype.every.call(document.getElementsByTagName('ins'), function (n) { return "
        "n.getAttribute('data-sspv-loaded') === '1'; })",
        R"({asked: performance.getEntriesByType('resource').map(function (e) { return e.name; })
                .filter(function (n) { return n.indexOf('/async?') > 0; }),
            placeholders: Array.prototype.map.call(document.getElementsByTagName('ins'), function (n) {
              var f = n.getElementsByTagName('iframe')[0];
              var box = f && f.getBoundingClientRect();
              return {html: f ? null : n.innerHTML, frame: f ? f.contentDocument.body.innerHTML : null,
                      room: n.parentNode.getBoundingClientRect().width,
                      width: f ? box.width : null, height: f ? box.height : null,
                      content: f ? f.contentDocument.body.scrollHeight : null};
            })})");
    const Json input = {{"chromium", "chromium"}, {"port", pagesPort}, {"files", files}, {"pages", visits},
                        {"timeoutMs", 15000}};
    return testsupport::RunNodeScript("browser_check.js", input);
  }

  static inline testsupport::TestDatabase* database = nullptr;
  static inline testsupport::TestRedis* redis = nullptr;
  static inline testsupport::ServerProcess* server = nullptr;
  static inline const int pagesPort = testsupport::FreePort();
  static inline std::string failure;

 protected:
  static inline Json* out = nullptr;
};

TEST_F(Browser, OutstreamPageOfEveryLayoutStartsThePlayerWithItsVast) {
  const std::vector<Layout> all = layouts(assets());
  for (size_t i = 0; i < all.size(); ++i) {
    const Layout& l = all[i];
    const std::string zone = std::to_string(l.zone);
    const std::string banner = std::to_string(l.zone + 10);
    const Json& report = page(i);
    SCOPED_TRACE(std::string(l.name) + ": " + report.dump());
    EXPECT_FALSE(report["timedOut"].get<bool>());
    EXPECT_EQ(report["errors"], Json::array());
    ASSERT_TRUE(report["report"].contains("players"));
    const Json& players = report["report"]["players"];
    ASSERT_EQ(players.size(), 1u);
    EXPECT_EQ(players[0]["vastTag"], assets() + "/plugins/Outstream/xml_response/" + l.responder + "?zoneid=" +
                                         zone + "&campaignid=3&bannerid=" + banner);
    for (size_t e = 0; e < l.elements.size(); ++e) {
      EXPECT_EQ(report["report"]["elements"][e], 1) << l.elements[e];
    }
    const std::string event = assets() + "/delivery/fc.php?script=tqvideoAds:tqvastEvent&bannerid=" + banner +
                              "&zoneid=" + zone + "&event=" + l.event + "&_=";
    bool sent = false;
    for (const Json& url : report["report"]["events"]) sent = sent || url.get<std::string>().rfind(event, 0) == 0;
    EXPECT_TRUE(sent) << event;
  }
  // Every page fetched the player from where the settings say.
  size_t fetched = 0;
  for (const Json& target : (*out)["requests"]) {
    fetched += target == "/plugins/Outstream/delivery/fluid/fluidplayer.min.js";
  }
  EXPECT_EQ(fetched, all.size()) << (*out)["requests"].dump();
}

TEST_F(Browser, AsyncLoaderFillsEveryPlaceholderAndFramesScriptsAtItsWidth) {
  const Json& page = Browser::page(asyncPage());
  SCOPED_TRACE(page.dump());
  EXPECT_FALSE(page["timedOut"].get<bool>());
  EXPECT_EQ(page["errors"], Json::array());
  const Json& report = page["report"];
  ASSERT_TRUE(report.contains("placeholders"));
  ASSERT_EQ(report["asked"].size(), 1u) << "one request serves every placeholder";
  EXPECT_EQ(report["asked"][0].get<std::string>().rfind(tags() + "/async?zones=61%7C62%7C63%7C64%7C65&prefix=", 0), 0u);

  const Json& p = report["placeholders"];
  ASSERT_EQ(p.size(), 5u);
  EXPECT_EQ(p[0]["html"], "<b>plain markup</b>");
  // A script-bearing ad runs in a frame that spans its placeholder (the
  // block the placeholder sits in, for an inline one) and is one line tall.
  for (int i : {1, 2}) {
    EXPECT_NE(p[i]["frame"].get<std::string>().find(i == 1 ? "A text ad of one short line" : "Inline placeholder"),
              std::string::npos);
    EXPECT_EQ(p[i]["width"], p[i]["room"]);
    EXPECT_GT(p[i]["height"].get<double>(), 0);
    EXPECT_LT(p[i]["height"].get<double>(), 36) << "more than one line";
    EXPECT_EQ(p[i]["height"], p[i]["content"]);
  }
  // Content wider than its placeholder widens the frame rather than being cut.
  EXPECT_NE(p[3]["frame"].get<std::string>().find("wide</div>"), std::string::npos);
  EXPECT_EQ(p[3]["width"], 500);
  EXPECT_EQ(p[4]["html"], "");
}

}  // namespace
