// The server with a cache that hangs: a Redis of the test's own, stopped
// (SIGSTOP) so that its kernel still takes connections and commands and
// nothing answers. Answers come from the database within the cache's
// deadline, and the cache is used again once it goes on.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/client.h"
#include "support/db_fixture.h"
#include "support/redis_fixture.h"
#include "support/server.h"

namespace {

using Clock = std::chrono::steady_clock;

const char* const kWeb = R"(a:1:{s:8:"app_type";i:3;})";
constexpr std::chrono::milliseconds kDeadline{300};
// Generous: the server runs under the sanitizers, maybe on two cores.
constexpr std::chrono::milliseconds kMargin{1200};

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// One answer of the server and what it printed meanwhile.
struct Served {
  int status = 0;
  std::string body;
  std::string out;
  std::chrono::milliseconds took{0};
};

Served serve(testsupport::ServerProcess& s, const std::string& target) {
  const size_t before = s.Stdout().size();
  const auto start = Clock::now();
  const testsupport::HttpResult r = testsupport::HttpGet(s.Port(), target);
  Served out{r.status, r.body, "", std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)};
  out.out = s.Stdout().substr(before);
  return out;
}

// The banner of zone 21, as its "/ajs" script writes it.
bool showsBanner(const Served& s) { return s.body.find("hello<'+'/a>") != std::string::npos; }

TEST(CacheFault, WithTheCacheStoppedAnswersComeFromTheDatabaseWithinTheDeadlineAndCachingResumes) {
  testsupport::PrivateRedisServer cache;
  ASSERT_TRUE(cache.Start());
  testsupport::TestRedis redis("127.0.0.1", cache.Port());  // a database other than 0: connects SELECT it
  ASSERT_EQ(redis.Error(), "");
  testsupport::TestDatabase db("cf_");
  ASSERT_EQ(db.Error(), "");
  ASSERT_EQ(db.InsertZone(21, "0", kWeb, {{"passbacktag", "pb21"}}), "");
  ASSERT_EQ(db.Insert("clients", {{"clientid", "2"}}), "");
  ASSERT_EQ(db.Insert("campaigns", {{"campaignid", "20"}, {"clientid", "2"}, {"priority", "5"}, {"capping", "0"}}),
            "");
  ASSERT_EQ(db.Insert("banners", {{"bannerid", "201"},
                                  {"campaignid", "20"},
                                  {"storagetype", "txt"},
                                  {"bannertext", "hello"},
                                  {"url", "https://l.example/p"},
                                  {"compiledlimitation", ""}}),
            "");
  ASSERT_EQ(db.Insert("ad_zone_assoc", {{"zone_id", "21"}, {"ad_id", "201"}}), "");
  auto settings = testsupport::StoreSettings(db, redis);
  settings["redis_timeout"] = std::to_string(kDeadline.count());
  testsupport::ServerProcess server(settings);
  ASSERT_TRUE(server.Start()) << server.Stderr();

  // The draw misses about once in 8,000 tries: a zone asked a few times shows its banner.
  const auto banner = [&] {
    Served s;
    for (int i = 0; i < 3 && !showsBanner(s); ++i) s = serve(server, "/ajs?zoneid=21");
    return s;
  };
  ASSERT_TRUE(showsBanner(banner()));
  ASSERT_TRUE(redis.Get("zone_id_21").has_value()) << "the zone is cached";
  Served s = banner();
  EXPECT_EQ(count(s.out, "Getting zone details from redis"), 1u) << s.out;

  {
    testsupport::PrivateService::Paused paused(cache);
    ASSERT_TRUE(paused.Stopped());
    // Several in a row, over more than a second: the cache is tried again
    // meanwhile, and each request waits for it once at most.
    for (int i = 0; i < 8; ++i) {
      SCOPED_TRACE(i);
      s = banner();
      EXPECT_EQ(s.status, 200);
      EXPECT_TRUE(showsBanner(s)) << s.body;
      EXPECT_EQ(count(s.out, "Getting zone details from Mysql"), 1u) << s.out;
      EXPECT_LT(s.took, kDeadline + kMargin);
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    // Many keys in one request, read side by side: still one deadline at most.
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      s = serve(server, "/async?prefix=z&zones=21|21|21|21|21|21|21|21|21|21");
      EXPECT_EQ(s.status, 200);
      EXPECT_NE(s.body.find("hello"), std::string::npos) << s.body;
      EXPECT_LT(s.took, kDeadline + kMargin);
      std::this_thread::sleep_for(std::chrono::milliseconds(600));
    }
    EXPECT_EQ(testsupport::HttpGet(server.Port(), "/").status, 200);
  }

  // Going on, it is found again by the next try of each serving thread: the
  // zone still cached is read from it, and a zone read anew is cached again.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  s = banner();
  EXPECT_TRUE(showsBanner(s)) << s.body;
  EXPECT_EQ(count(s.out, "Getting zone details from redis"), 1u) << s.out;
  ASSERT_TRUE(redis.Del("zone_id_21"));
  s = banner();
  EXPECT_EQ(count(s.out, "Getting zone details from Mysql"), 1u) << s.out;
  EXPECT_TRUE(redis.Get("zone_id_21").has_value()) << "cached again";
  s = banner();
  EXPECT_TRUE(showsBanner(s)) << s.body;
  EXPECT_EQ(count(s.out, "Getting zone details from redis"), 1u) << s.out;
}

}  // namespace
