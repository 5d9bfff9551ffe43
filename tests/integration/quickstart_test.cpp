// The quick start as a newcomer meets it: the demo database that
// scripts/quickstart.sh loads, every URL that it prints, and the publisher
// page that it writes, opened in headless Chromium against the running server.
// The script's own steps load the data and write the page; the server is the
// built program with the quick start's settings on a port of the test's own.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/json.h"
#include "support/client.h"
#include "support/db_fixture.h"
#include "support/redis_fixture.h"
#include "support/server.h"
#include "support/tools.h"

namespace {

using platform::Json;

const char* const kProduct = "sspvireo";
const std::string kDeliverySSL = "127.0.0.1:6348";

// Runs scripts/quickstart.sh with args against the test MariaDB; "" when it
// succeeded, else what it printed.
std::string quickstart(const std::string& args, const testsupport::DbServer& db) {
  const std::string out = testsupport::CommandOutput(
      "SSP_TEST_DB_HOST='" + db.host + "' SSP_TEST_DB_PORT=" + std::to_string(db.port) + " SSP_TEST_DB_USER='" +
      db.user + "' SSP_TEST_DB_PASSWORD='" + db.password + "' bash '" SSP_SOURCE_DIR "/scripts/quickstart.sh' " +
      args + " 2>&1; echo \"exit $?\"");
  return out.size() >= 7 && out.compare(out.size() - 7, 7, "exit 0\n") == 0 ? "" : out;
}

// The URLs that the quick start prints, as written in the script ("$server"
// standing for its plain server's address).
std::set<std::string> printedUrls() {
  std::ifstream in(SSP_SOURCE_DIR "/scripts/quickstart.sh");
  std::set<std::string> urls;
  std::string url;
  for (std::string line; std::getline(in, line);) {
    if (RE2::FullMatch(line, " +curl (?:-k )?'([^']*)'", &url)) urls.insert(url);
  }
  return urls;
}

// What each printed URL must answer: texts its body holds.
const std::map<std::string, std::vector<std::string>> kShown = {
    {"$server/", {"<h1>Ad Delivery System</h1>"}},
    {"$server/ajs?zoneid=1", {"document.write", "Demo text ad"}},
    {"$server/async?zones=1|2&prefix=z", {"\"z0\"", "Demo text ad", "\"z1\"", "Demo HTML ad"}},
    {"$server/iframe?zoneid=2", {"<div class=\"demo-ad\"", "Demo HTML ad"}},
    {"$server/video?zoneid=3", {"<VAST", "https://cdn.example/demo.mp4"}},
    {"$server/request_sdk?zoneid=4", {"\"response\":\"success\"", "Demo SDK ad"}},
    {"$server/outstream?zoneid=5", {"document.write", "fluidplayer", "/plugins/Outstream/"}},
    {"https://127.0.0.1:6348/video?zoneid=3&vast=vast3", {"<VAST", "version=\"3.0\"", "https://cdn.example/demo.mp4"}},
    {"$server/asyncjs", {"data-"}},
};

class Quickstart : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    database = new testsupport::TestDatabase("demo_");
    redis = new testsupport::TestRedis();
    failure = database->Error() + redis->Error();
    if (!failure.empty()) return;
    failure = quickstart("demo-data " + database->Name(), database->Server());
    if (!failure.empty()) return;
    auto settings = testsupport::StoreSettings(*database, *redis);
    for (const auto& [k, v] : std::map<std::string, std::string>{
             {"app_host", "127.0.0.1"},
             {"webpath_protocol", "http://"},
             {"webpath_deliverySSL", kDeliverySSL},
             {"app_name", "sspvireo"},
             {"var_product", kProduct},
             {"file_asyncspc", "/async"},
             {"webpath_admin", "127.0.0.1:8081"},
             {"outstream_defaultvideo", "http://127.0.0.1:8081/plugins/Outstream/delivery/js/videoplayback.mp4"}}) {
      settings[k] = v;
    }
    server = new testsupport::ServerProcess(settings);
    {
      // The quick start's server is its own delivery host; this one's port is known only now.
      std::ofstream env(server->Dir() + "/configuration.env", std::ios::app);
      env << "\nwebpath_delivery=" << delivery() << "\nwebpath_images=" << delivery() << "/images"
          << "\nwebpath_root=" << delivery() << "\nfile_commonpath=" << address() << "\n";
    }
    if (!server->Start()) failure = "the server did not start: " + server->Stderr();
  }
  static void TearDownTestSuite() {
    delete server;
    delete redis;
    delete database;
  }
  void SetUp() override { ASSERT_EQ(failure, ""); }

  static std::string delivery() { return "127.0.0.1:" + std::to_string(server->Port()); }
  static std::string address() { return "http://" + delivery(); }

  static inline testsupport::TestDatabase* database = nullptr;
  static inline testsupport::TestRedis* redis = nullptr;
  static inline testsupport::ServerProcess* server = nullptr;
  static inline std::string failure;
};

TEST_F(Quickstart, EveryPrintedUrlShowsItsDemoZone) {
  const std::set<std::string> printed = printedUrls();
  std::set<std::string> known;
  for (const auto& [url, texts] : kShown) known.insert(url);
  ASSERT_EQ(printed, known) << "every URL the quick start prints has its expected answer here";

  const std::string https = "https://" + kDeliverySSL;
  for (const auto& [url, texts] : kShown) {
    SCOPED_TRACE(url);
    testsupport::HttpResult r;
    if (url.rfind(https, 0) == 0) {
      r = testsupport::HttpsRequest(testsupport::kTlsPort, "GET " + url.substr(https.size()) +
                                                               " HTTP/1.1\r\nHost: " + kDeliverySSL + "\r\n\r\n");
    } else {
      r = testsupport::HttpGet(server->Port(), url.substr(std::string("$server").size()));
    }
    EXPECT_EQ(r.status, 200);
    for (const std::string& text : texts) EXPECT_NE(r.body.find(text), std::string::npos) << text << "\n" << r.body;
    EXPECT_EQ(r.body.find("passback"), std::string::npos) << r.body;
  }
}

TEST_F(Quickstart, PublisherPageShowsTheAdOfEveryZoneInItsPlaceholder) {
  SSP_NEED_TOOL("node");
  SSP_NEED_TOOL("chromium");
  char tmpl[] = "/tmp/ssp_demo_pageXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  ASSERT_EQ(quickstart("demo-page '" + dir + "' " + address() + " " + kProduct + " " + delivery() + " " + kDeliverySSL,
                       database->Server()),
            "");

  const int pagesPort = testsupport::FreePort();
  const std::string attr = std::string("data-") + kProduct + "-";
  const Json input = {
      {"chromium", "chromium"},
      {"port", pagesPort},
      {"files", {{"/", {{"type", "text/html; charset=utf-8"}, {"file", dir + "/index.html"}}}}},
      {"pages",
       {{{"url", "http://127.0.0.1:" + std::to_string(pagesPort) + "/"},
         {"wait", "Array.prototype.every.call(document.getElementsByTagName('ins'), function (n) { return "
                  "n.getAttribute('" + attr + "loaded') === '1'; })"},
         {"report", R"({zone1: (function (n) { var a = n.querySelector('a');
                          return {zone: n.getAttribute(')" + attr + R"(zoneid'), link: a ? a.textContent : null}; })
                        (document.querySelector('#zone1 ins')),
                       zone2: (function (n) { var ad = n.querySelector('.demo-ad'), box = ad && ad.getBoundingClientRect();
                          return {zone: n.getAttribute(')" + attr + R"(zoneid'), text: ad ? ad.textContent : null,
                                  width: box ? box.width : null, height: box ? box.height : null}; })
                        (document.querySelector('#zone2 ins'))})"}}}},
      {"timeoutMs", 15000}};
  const Json out = testsupport::RunNodeScript("browser_check.js", input);
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(out.contains("pages")) << out.dump();
  const Json& page = out["pages"][0];
  SCOPED_TRACE(page.dump());
  EXPECT_FALSE(page["timedOut"].get<bool>());
  // The ads' click and impression URLs belong to the ad-management application,
  // which the demo does not run; only the page's own scripts must not fail.
  for (const Json& e : page["errors"]) EXPECT_NE(e.get<std::string>().rfind("exception:", 0), 0u) << e;
  const Json& report = page["report"];
  EXPECT_EQ(report["zone1"]["zone"], "1");
  EXPECT_EQ(report["zone1"]["link"], "Demo text ad");
  EXPECT_EQ(report["zone2"]["zone"], "2");
  EXPECT_EQ(report["zone2"]["text"], "Demo HTML ad");
  EXPECT_EQ(report["zone2"]["width"], 728);
  EXPECT_EQ(report["zone2"]["height"], 90);
}

}  // namespace
