// The zone look-up when the cache or the database goes away and comes back:
// the server keeps serving, and uses a restarted server again by itself.
// Each test runs a MariaDB or Redis of its own, so stopping it disturbs no
// other test.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/client.h"
#include "support/db_fixture.h"
#include "support/redis_fixture.h"
#include "support/server.h"

namespace {

const char* const kWeb = R"(a:1:{s:8:"app_type";i:3;})";
// A little more than the second after which a serving thread tries a failed cache again.
constexpr std::chrono::milliseconds kRetryAfter{1100};

std::string script(const std::string& html) {
  return html.empty() ? "var qz_name = '';\n \ndocument.write(qz_name);\n"
                      : "var qz_name = '';\n qz_name += '" + html + "';\n\ndocument.write(qz_name);\n";
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

void addZones(testsupport::TestDatabase& db) {
  for (int id = 21; id <= 24; ++id)
    ASSERT_EQ(db.InsertZone(id, "1", kWeb, {{"passbacktag", "zone" + std::to_string(id)}}), "");
}

// Requests target and returns what the server printed meanwhile.
std::string served(testsupport::ServerProcess& s, const std::string& target, const std::string& want) {
  const size_t before = s.Stdout().size();
  testsupport::HttpResult r = testsupport::HttpGet(s.Port(), target);
  EXPECT_EQ(r.status, 200) << target << " " << r.error;
  EXPECT_EQ(r.body, want) << target;
  return s.Stdout().substr(before);
}

TEST(ZoneCache, WithRedisStoppedZonesComeFromMysqlAndARestartedRedisIsUsedAgain) {
  testsupport::PrivateRedisServer cache;  // not running yet
  testsupport::TestDatabase db("kp_");
  ASSERT_EQ(db.Error(), "");
  addZones(db);
  auto settings = db.Settings();
  settings["redis_host"] = "127.0.0.1";
  settings["redis_port"] = std::to_string(cache.Port());
  settings["redis_db"] = "0";
  testsupport::ServerProcess server(settings);
  ASSERT_TRUE(server.Start()) << server.Stderr();

  // No cache at start: each of the three users of the one client logs its
  // failed ping, and the server serves from the database.
  std::ifstream logFile(server.Dir() + "/log/sspvireo.log");
  std::stringstream log;
  log << logFile.rdbuf();
  EXPECT_EQ(count(log.str(), "Unable to connect to redis "), 3u) << log.str();
  std::string out = served(server, "/ajs?zoneid=21", script("zone21"));
  EXPECT_EQ(count(out, "Getting zone details from Mysql"), 1u) << out;

  // After a failure each serving thread tries the cache again a second later.
  ASSERT_TRUE(cache.Start());
  std::this_thread::sleep_for(kRetryAfter);
  out = served(server, "/ajs?zoneid=21", script("zone21"));
  EXPECT_EQ(count(out, "Getting zone details from Mysql"), 1u) << out;
  out = served(server, "/ajs?zoneid=21", script("zone21"));
  EXPECT_EQ(count(out, "Getting zone details from redis"), 1u) << out;

  cache.Stop();
  for (int i = 0; i < 3; ++i) {
    out = served(server, "/ajs?zoneid=21", script("zone21"));
    EXPECT_EQ(count(out, "Getting zone details from Mysql"), 1u) << out;
    EXPECT_EQ(count(out, "WHERE z.zoneid = 21"), 1u) << out;
  }

  // Back again (empty, as after any restart): once tried again, the first
  // request caches the zone, the next reads it from the cache; nothing was
  // done to the server.
  ASSERT_TRUE(cache.Start());
  std::this_thread::sleep_for(kRetryAfter);
  out = served(server, "/ajs?zoneid=21", script("zone21"));
  EXPECT_EQ(count(out, "Getting zone details from Mysql"), 1u) << out;
  out = served(server, "/ajs?zoneid=21", script("zone21"));
  EXPECT_EQ(count(out, "Getting zone details from redis"), 1u) << out;
  EXPECT_EQ(count(out, "db query"), 0u) << out;
}

TEST(ZoneCache, WithMysqlStoppedUncachedZonesAreRejectedAndARestartedMysqlIsUsedAgain) {
  testsupport::PrivateDbServer mysql;
  ASSERT_TRUE(mysql.Start());
  testsupport::TestDatabase db("kp_", "", mysql.Server());
  ASSERT_EQ(db.Error(), "");
  addZones(db);
  testsupport::TestRedis redis;
  ASSERT_EQ(redis.Error(), "");
  auto settings = testsupport::StoreSettings(db, redis);
  testsupport::ServerProcess server(settings);
  ASSERT_TRUE(server.Start()) << server.Stderr();

  served(server, "/ajs?zoneid=21", script("zone21"));  // cached now
  served(server, "/iframe?zoneid=22", "zone22");       // leaves a kept connection

  mysql.Stop();
  // A cached zone is still served; an uncached one cannot be read and is
  // rejected, and the server goes on serving.
  std::string out = served(server, "/ajs?zoneid=21", script("zone21"));
  EXPECT_EQ(count(out, "Getting zone details from redis"), 1u) << out;
  for (int i = 0; i < 3; ++i) served(server, "/ajs?zoneid=23", script(""));
  EXPECT_FALSE(redis.Get("zone_id_23").has_value()) << "a zone that could not be read is not cached";
  EXPECT_EQ(testsupport::HttpGet(server.Port(), "/").status, 200);
  EXPECT_NE(server.Stderr().find("Can't connect"), std::string::npos) << server.Stderr();

  ASSERT_TRUE(mysql.Start());
  out = served(server, "/ajs?zoneid=23", script("zone23"));
  EXPECT_EQ(count(out, "Getting zone details from Mysql"), 1u) << out;
  // Restarted under kept connections: still no request notices.
  mysql.Stop();
  ASSERT_TRUE(mysql.Start());
  served(server, "/iframe?zoneid=24", "zone24");
  served(server, "/iframe?zoneid=22", "zone22");
}

}  // namespace
