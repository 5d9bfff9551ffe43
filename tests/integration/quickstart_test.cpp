// The quick start as a newcomer meets it: the demo that scripts/quickstart.sh
// makes (database, configuration.env), every URL that it prints, the publisher
// page that it writes, opened in headless Chromium against the running server,
// and a second run, which keeps what the newcomer changed. The script's own
// setup step makes the demo in a directory of the test's own, on the test
// MariaDB; the server is the built program on that configuration.env, with
// only its own addresses and its Redis database number set apart.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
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

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A demo that the quick start's setup step makes: a directory standing for the
// checkout (its configuration.env and .run/demo) and the database the step
// loads, conn's name + "_demo" on the test MariaDB, not there before. Both go
// at the end.
class Demo {
 public:
  explicit Demo(testsupport::TestDatabase& conn) : conn_(conn), database_(conn.Name() + "_demo") {
    char tmpl[] = "/tmp/ssp_demoXXXXXX";
    if (::mkdtemp(tmpl)) dir_ = tmpl;
  }
  ~Demo() {
    conn_.Exec("DROP DATABASE IF EXISTS `" + database_ + "`");
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  Demo(const Demo&) = delete;
  Demo& operator=(const Demo&) = delete;

  // Runs the setup step, asking for a fresh demo when reset; "" when it succeeded.
  std::string Setup(bool reset) const {
    if (dir_.empty()) return "no directory for the demo";
    return quickstart(std::string(reset ? "--reset " : "") + "setup '" + dir_ + "' " + database_, conn_.Server());
  }
  std::string ConfigFile() const { return dir_ + "/configuration.env"; }
  // Runs sql with @DB@ replaced by the demo database's name (tables are
  // `@DB@`.`@PREFIX@...`); "" on success, else the server's error.
  std::string Exec(const std::string& sql) const { return conn_.Exec(withDatabase(sql)); }
  std::vector<std::vector<std::string>> Query(const std::string& sql) const {
    return conn_.Query(withDatabase(sql));
  }

  // The server on configuration.env as it stands now. The quick start's
  // server is its own delivery host on 8080; this one's address is the test's,
  // set in the environment, which wins over the file.
  std::unique_ptr<testsupport::ServerProcess> Server(int redisDb) const {
    const std::string delivery = "127.0.0.1:" + std::to_string(testsupport::FreePort());
    testsupport::ServerOptions options;
    options.rawConfig = readFile(ConfigFile());
    options.env = {{"app_port", delivery},         {"webpath_delivery", delivery},
                   {"webpath_images", delivery + "/images"}, {"webpath_root", delivery},
                   {"file_commonpath", "http://" + delivery}, {"redis_db", std::to_string(redisDb)}};
    return std::make_unique<testsupport::ServerProcess>(std::map<std::string, std::string>{}, options);
  }

 private:
  std::string withDatabase(std::string sql) const {
    for (size_t at = sql.find("@DB@"); at != std::string::npos; at = sql.find("@DB@", at))
      sql.replace(at, 4, database_);
    return sql;
  }
  testsupport::TestDatabase& conn_;
  std::string database_;
  std::string dir_;
};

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
    database = std::make_unique<testsupport::TestDatabase>("demo_");
    redis = std::make_unique<testsupport::TestRedis>();
    failure = database->Error() + redis->Error();
    if (!failure.empty()) return;
    demo = std::make_unique<Demo>(*database);
    failure = demo->Setup(false);
    if (!failure.empty()) return;
    server = demo->Server(redis->Db());
    if (!server->Start()) failure = "the server did not start: " + server->Stderr();
  }
  static void TearDownTestSuite() {
    server.reset();
    demo.reset();
    redis.reset();
    database.reset();
  }
  void SetUp() override { ASSERT_EQ(failure, ""); }

  static std::string delivery() { return "127.0.0.1:" + std::to_string(server->Port()); }
  static std::string address() { return "http://" + delivery(); }

  static inline std::unique_ptr<testsupport::TestDatabase> database;
  static inline std::unique_ptr<testsupport::TestRedis> redis;
  static inline std::unique_ptr<Demo> demo;
  static inline std::unique_ptr<testsupport::ServerProcess> server;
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

// Run again, the quick start keeps what the newcomer changed: a setting of
// configuration.env and a row added to the demo database; only --reset brings
// the demo back as it was.
TEST(QuickstartAgain, KeepsAChangedSettingAndAnAddedRowUntilReset) {
  testsupport::TestDatabase conn("demo_");
  testsupport::TestRedis redis;
  ASSERT_EQ(conn.Error() + redis.Error(), "");
  Demo demo(conn);
  ASSERT_EQ(demo.Setup(false), "");

  const std::string config = readFile(demo.ConfigFile());
  const std::string product = "var_product=" + std::string(kProduct) + "\n";
  ASSERT_NE(config.find(product), std::string::npos) << config;
  std::string changed = config;
  changed.replace(changed.find(product), product.size(), "var_product=mydemo\n");
  std::ofstream(demo.ConfigFile(), std::ios::binary | std::ios::trunc) << changed;
  const std::string addedZone =
      "INSERT INTO `@DB@`.`@PREFIX@zones` (`zoneid`, `affiliateid`, `zonename`, `delivery`, `width`, `height`,"
      " `inventory_type`) VALUES (6, 1, 'Added by hand', 0, 300, 250, 1);"
      "INSERT INTO `@DB@`.`@PREFIX@campaigns` (`campaignid`, `clientid`, `priority`, `weight`) VALUES (6, 1, 5, 1);"
      "INSERT INTO `@DB@`.`@PREFIX@banners` (`bannerid`, `campaignid`, `storagetype`, `bannertext`, `url`, `width`,"
      " `height`) VALUES (6, 6, 'txt', 'Banner added by hand', 'https://advertiser.example/', 300, 250);"
      "INSERT INTO `@DB@`.`@PREFIX@ad_zone_assoc` (`zone_id`, `ad_id`) VALUES (6, 6)";
  ASSERT_EQ(demo.Exec(addedZone), "");

  ASSERT_EQ(demo.Setup(false), "");
  EXPECT_EQ(readFile(demo.ConfigFile()), changed);
  {
    auto server = demo.Server(redis.Db());
    ASSERT_TRUE(server->Start()) << server->Stderr();
    const testsupport::HttpResult added = testsupport::HttpGet(server->Port(), "/ajs?zoneid=6");
    EXPECT_NE(added.body.find("Banner added by hand"), std::string::npos) << added.body;
    const testsupport::HttpResult first = testsupport::HttpGet(server->Port(), "/ajs?zoneid=1");
    EXPECT_NE(first.body.find("Demo text ad"), std::string::npos) << first.body;
    EXPECT_NE(testsupport::HttpGet(server->Port(), "/asyncjs").body.find("data-mydemo-"), std::string::npos);
  }

  ASSERT_EQ(demo.Setup(true), "");
  EXPECT_EQ(readFile(demo.ConfigFile()), config);
  EXPECT_EQ(demo.Query("SELECT COUNT(*) FROM `@DB@`.`@PREFIX@zones` WHERE `zoneid` = 6"),
            (std::vector<std::vector<std::string>>{{"0"}}));
  EXPECT_EQ(demo.Query("SELECT COUNT(*) FROM `@DB@`.`@PREFIX@zones`"), (std::vector<std::vector<std::string>>{{"5"}}));
}

}  // namespace
