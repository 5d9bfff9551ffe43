// The files the running server reads while it serves: segment files and the
// asynchronous tag's loader script, whose every change the next request
// sees, and the GeoIP2 database, which can be rewritten in place under the
// running server without harm.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "support/client.h"
#include "support/db_fixture.h"
#include "support/redis_fixture.h"
#include "support/server.h"

namespace {

namespace fs = std::filesystem;
using testsupport::HttpGet;

const char* const kWeb = R"(a:1:{s:8:"app_type";i:3;})";

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes text over the file at p, keeping its inode.
void writeInPlace(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

class FilesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    database = new testsupport::TestDatabase("fl_");
    redis = new testsupport::TestRedis();
    ASSERT_EQ(database->Error(), "");
    ASSERT_EQ(redis->Error(), "");
    // Zone 31 shows its banner to members of segment 7, zone 32 to visitors from GBR.
    const struct {
      int zone;
      const char* limitation;
    } zones[] = {{31, "VEX_checkClient_Segment('7', '=~')"}, {32, "VEX_checkGeo_Country('GBR', '=~')"}};
    ASSERT_EQ(database->Insert("clients", {{"clientid", "3"}}), "");
    for (const auto& z : zones) {
      const std::string id = std::to_string(z.zone);
      ASSERT_EQ(database->InsertZone(z.zone, "0", kWeb, {{"passbacktag", "pb" + id}}), "");
      ASSERT_EQ(database->Insert("campaigns", {{"campaignid", id}, {"clientid", "3"}, {"priority", "5"}}), "");
      ASSERT_EQ(database->Insert("banners", {{"bannerid", id},
                                             {"campaignid", id},
                                             {"storagetype", "txt"},
                                             {"bannertext", "shown" + id},
                                             {"url", "https://l.example/"},
                                             {"compiledlimitation", z.limitation}}),
                "");
      ASSERT_EQ(database->Insert("ad_zone_assoc", {{"zone_id", id}, {"ad_id", id}}), "");
    }
    char tmpl[] = "/tmp/files_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    for (const char* variant : {"main", "replaced"}) {
      const std::string write = std::string("perl '") + SSP_SOURCE_DIR + "/tests/fixtures/geoip/write_city_db.pl' '" +
                                dir + "/" + variant + ".mmdb' " + variant;
      ASSERT_EQ(std::system(write.c_str()), 0) << write;
    }
    fs::copy_file(dir + "/main.mmdb", dir + "/city.mmdb");
    auto settings = testsupport::StoreSettings(*database, *redis);
    settings["geommdb_filepath"] = dir + "/city.mmdb";
    settings["dmp_cookiename"] = "dmpid";
    server = new testsupport::ServerProcess(settings);
    segments = fs::path(server->Dir()) / "ssp-vireo/segments";
    fs::create_directories(segments);
    ASSERT_TRUE(server->Start()) << server->Stderr();
  }
  static void TearDownTestSuite() {
    delete server;
    delete redis;
    delete database;
    fs::remove_all(dir);
  }
  // Whether the zone's banner shows to the request; the draw misses about
  // once in 8,000 tries, so a passback is asked again twice.
  static bool shown(int zone, const testsupport::Headers& headers) {
    const std::string target = "/iframe?zoneid=" + std::to_string(zone);
    for (int i = 0; i < 3; ++i) {
      const auto r = HttpGet(server->Port(), target, headers);
      EXPECT_EQ(r.status, 200) << target << " " << r.error;
      if (r.body.find("shown" + std::to_string(zone)) != std::string::npos) return true;
      EXPECT_EQ(r.body, "pb" + std::to_string(zone));
    }
    return false;
  }
  static bool member(const std::string& id) { return shown(31, {{"Cookie", "dmpid=" + id}}); }

  static testsupport::TestDatabase* database;
  static testsupport::TestRedis* redis;
  static testsupport::ServerProcess* server;
  static inline std::string dir;
  static inline fs::path segments;
};
testsupport::TestDatabase* FilesTest::database = nullptr;
testsupport::TestRedis* FilesTest::redis = nullptr;
testsupport::ServerProcess* FilesTest::server = nullptr;

TEST_F(FilesTest, TheNextRequestSeesEveryChangeOfASegmentFile) {
  const fs::path live = segments / "seg_7.csv";
  EXPECT_FALSE(member("v1")) << "no file";
  writeInPlace(live, "v1,v2\nv3,v4\n");
  EXPECT_TRUE(member("v1")) << "new file";
  EXPECT_TRUE(member("v4"));
  EXPECT_FALSE(member("V1")) << "case counts";
  writeInPlace(live, "v5\n");
  EXPECT_FALSE(member("v1")) << "changed in place";
  EXPECT_TRUE(member("v5"));
  writeInPlace(segments / "staged", "v6\n");
  fs::rename(segments / "staged", live);
  EXPECT_FALSE(member("v5")) << "replaced by a rename";
  EXPECT_TRUE(member("v6"));
  writeInPlace(live, "v6\nv7,v8\n");
  EXPECT_FALSE(member("v6")) << "rows of unequal widths";
  EXPECT_FALSE(member("v8"));
  writeInPlace(live, "v6\n");
  EXPECT_TRUE(member("v6")) << "valid again";
  fs::remove(live);
  EXPECT_FALSE(member("v6")) << "removed";
  EXPECT_TRUE(server->WaitExit(0) == -1);
}

// The database file rewritten in place (same inode, passing through partial
// and shorter contents) while requests run: the server goes on, and once the
// file is whole again, within about a second, geo targeting reads it.
TEST_F(FilesTest, GeoIpFileRewrittenInPlaceWhileRequestsRun) {
  const testsupport::Headers fromLondon = {{"X-Real-IP", "81.2.69.142"}};
  ASSERT_TRUE(shown(32, fromLondon));
  const fs::path live = dir + "/city.mmdb";
  const std::string main = readFile(dir + "/main.mmdb"), replaced = readFile(dir + "/replaced.mmdb");
  ASSERT_NE(main.size(), 0u);
  ASSERT_NE(replaced.size(), 0u);
  std::atomic<bool> stop{false};
  std::atomic<int> requests{0}, failed{0};
  std::thread load([&] {
    while (!stop) {
      const auto r = HttpGet(server->Port(), "/iframe?zoneid=32", fromLondon);
      ++requests;
      if (r.status != 200) ++failed;
    }
  });
  for (int i = 0; i < 30; ++i) {
    const std::string& text = i % 2 ? main : replaced;
    if (i % 3 == 0) {
      // Cut short, as a copy half done leaves it.
      writeInPlace(live, text.substr(0, text.size() / 2));
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
    } else if (i % 3 == 1) {
      writeInPlace(live, "");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    writeInPlace(live, text);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  writeInPlace(live, main);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  stop = true;
  load.join();
  EXPECT_EQ(server->WaitExit(0), -1) << server->Stderr();
  EXPECT_GT(requests, 0);
  EXPECT_EQ(failed, 0);
  EXPECT_TRUE(shown(32, fromLondon));
  EXPECT_FALSE(shown(32, {{"X-Real-IP", "89.160.20.1"}})) << "a visitor from Sweden";
}

// The loader script is kept while js/async.js stays as it was: every change
// of the file is in the next answer.
TEST_F(FilesTest, TheNextAsyncjsSeesEveryChangeOfTheLoaderFile) {
  const fs::path live = fs::path(server->Dir()) / "js/async.js";
  const std::string original = readFile(live);
  const auto loader = [] { return HttpGet(server->Port(), "/asyncjs").body; };
  EXPECT_EQ(loader(), loader());
  writeInPlace(live, "one();");
  EXPECT_EQ(loader(), "one();") << "changed in place";
  EXPECT_EQ(loader(), "one();") << "kept";
  writeInPlace(live, "two(2);");
  EXPECT_EQ(loader(), "two(2);") << "changed in place again";
  writeInPlace(fs::path(server->Dir()) / "js/staged", "three(3, 3);");
  fs::rename(fs::path(server->Dir()) / "js/staged", live);
  EXPECT_EQ(loader(), "three(3, 3);") << "replaced by a rename";
  fs::remove(live);
  EXPECT_EQ(loader(), "") << "removed";
  writeInPlace(live, original);
  EXPECT_EQ(server->WaitExit(0), -1) << server->Stderr();
}

}  // namespace
