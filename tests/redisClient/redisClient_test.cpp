#include "redisClient/redisClient.h"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "logger/logger.h"
#include "platform/fiber.h"
#include "support/redis_fixture.h"
#include "support/captured.h"

namespace {

struct Item {
  int64_t Id = 0;
  std::string Name;
  platform::NullString Note;
  double Price = 0;
};
SSP_RECORD(Item, SSP_FIELD(Id), SSP_FIELD(Name), SSP_FIELD(Note), SSP_FIELD(Price))

// What a read gave: the value, or its error in brackets.
std::string got(const platform::Result<std::string>& r) { return r ? *r : "(" + r.err().Text() + ")"; }

class RedisTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    redis = new testsupport::TestRedis();
    redis->ExportSettings();
    client = &redisClient::Initialize();
  }
  static void TearDownTestSuite() {
    delete redis;
    redis = nullptr;
  }
  void SetUp() override {
    ASSERT_EQ(redis->Error(), "");
    redis->Flush();
  }
  static testsupport::TestRedis* redis;
  static redisClient::RedisClient* client;
};
testsupport::TestRedis* RedisTest::redis = nullptr;
redisClient::RedisClient* RedisTest::client = nullptr;

TEST_F(RedisTest, SetKeyStoresTheJsonWithTheExpiry) {
  Item item{7, "a<b>&c", platform::NullString{}, 1.5};
  ASSERT_FALSE(client->SetKey("item_7", item));
  EXPECT_EQ(redis->Get("item_7").value_or("missing"),
            R"({"Id":7,"Name":"a\u003cb\u003e\u0026c","Note":{"String":"","Valid":false},"Price":1.5})");
  const long long ttl = redis->Ttl("item_7");
  EXPECT_GT(ttl, 110);
  EXPECT_LE(ttl, 120);

  Item back;
  ASSERT_FALSE(client->GetKey("item_7", back));
  EXPECT_EQ(back.Id, 7);
  EXPECT_EQ(back.Name, "a<b>&c");
  EXPECT_FALSE(back.Note.Valid);
}

TEST_F(RedisTest, GetKeyMatchesKeysWithoutCaseAndKeepsMissingFields) {
  ASSERT_TRUE(redis->Set("k", R"({"id":3,"NAME":"n","extra":1})"));
  Item item;
  item.Price = 9;
  EXPECT_FALSE(client->GetKey("k", item));
  EXPECT_EQ(item.Id, 3);
  EXPECT_EQ(item.Name, "n");
  EXPECT_EQ(item.Price, 9);
}

TEST_F(RedisTest, TextValuesAndWrongKinds) {
  ASSERT_TRUE(redis->Set("t", R"("abc")"));
  std::string text;
  EXPECT_FALSE(client->GetKey("t", text));
  EXPECT_EQ(text, "abc");

  Item item;
  item.Id = 4;
  EXPECT_TRUE(client->GetKey("t", item).Is(platform::Error::kInvalid));
  EXPECT_EQ(item.Id, 4);

  std::string missing = "kept";
  EXPECT_TRUE(client->GetKey("nosuchkey", missing).Is(platform::Error::kNotFound));
  EXPECT_EQ(missing, "kept");
}

// A read's own reply tells a hit from a missing key, printing nothing.
TEST_F(RedisTest, AReadTellsAHitFromAMissAndPrintsNothing) {
  ASSERT_TRUE(redis->Set("present", "1"));
  testsupport::CaptureStdout();
  const platform::Result<std::string> present = client->GetRaw("present");
  const platform::Result<std::string> absent = client->GetRaw("absent");
  EXPECT_EQ(testsupport::CapturedStdout(), "");
  ASSERT_TRUE(present.ok()) << present.err().Text();
  EXPECT_EQ(*present, "1");
  EXPECT_TRUE(absent.Is(platform::Error::kNotFound)) << absent.err().Text();
}

// A cached record counts only when it decodes whole into its record and
// carries the id asked for; anything else leaves the destination as it was.
TEST_F(RedisTest, ARecordCountsOnlyWholeAndWithTheIdAskedFor) {
  Item item;
  item.Price = 9;
  ASSERT_TRUE(redis->Set("item", R"({"Id":7,"Name":"seven"})"));
  EXPECT_FALSE(client->GetRecord("item", item, &Item::Id, 7));
  EXPECT_EQ(item.Name, "seven");
  EXPECT_EQ(item.Price, 9);  // a field without a key keeps its value

  struct Case {
    const char* what;
    const char* value;
  };
  for (const Case& c : {Case{"another id's record", R"({"Id":8,"Name":"eight"})"},
                        Case{"a field of the wrong type", R"({"Id":7,"Name":5})"},
                        Case{"invalid JSON", R"({"Id":7,"Name":"sev)"},
                        Case{"a zero record", R"({})"},
                        Case{"null", "null"},
                        Case{"a text", R"("seven")"}}) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(redis->Set("item", c.value));
    Item kept;
    kept.Name = "before";
    EXPECT_TRUE(client->GetRecord("item", kept, &Item::Id, 7).Is(platform::Error::kInvalid));
    EXPECT_EQ(kept.Id, 0);
    EXPECT_EQ(kept.Name, "before");
  }
  // Without an id to carry, a whole record is enough, and a JSON null is not one.
  ASSERT_TRUE(redis->Set("item", R"({"Price":2})"));
  EXPECT_FALSE(client->GetRecord("item", item));
  EXPECT_EQ(item.Price, 2);
  ASSERT_TRUE(redis->Set("item", "null"));
  EXPECT_TRUE(client->GetRecord("item", item).Is(platform::Error::kInvalid));
  Item missing;
  EXPECT_TRUE(client->GetRecord("nosuchkey", missing, &Item::Id, 7).Is(platform::Error::kNotFound));
}

TEST_F(RedisTest, KeptConnectionsThatDiedAreReplacedUnnoticed) {
  ASSERT_FALSE(client->SetRaw("x", "\"1\""));
  ASSERT_GT(redis->KillClients(), 0);  // as a server restart drops every client
  for (int i = 0; i < 2; ++i) {
    const platform::Result<std::string> v = client->GetRaw("x");
    ASSERT_TRUE(v.ok()) << v.err().Text();
    EXPECT_EQ(*v, "\"1\"");
  }
}

TEST_F(RedisTest, ManyThreadsShareTheClient) {
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        const std::string key = std::string("k").append(std::to_string(t)).append("_").append(std::to_string(i));
        std::string back;
        if (!client->SetKey(key, key) && !client->GetKey(key, back) && back == key) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 16 * 50);
}

// Runs many fibers at once on one loop, each doing fn(its number), as
// the server's requests do; false when not all of them finished.
bool RunFibers(int fibers, const std::function<void(int)>& fn) {
  // One loop for the whole program, as in the server: the connection the
  // thread keeps for its fibers stays registered with it.
  static boost::asio::io_context loop;
  loop.restart();
  // The loop has nothing to do while its fibers wait on the blocking pool
  // for a new connection; the server's loops run for ever.
  auto busy = boost::asio::make_work_guard(loop);
  int finished = 0;
  boost::asio::post(loop, [&] {
    for (int f = 0; f < fibers; ++f) {
      platform::fiber::Spawn(loop, [&, f] {
        fn(f);
        if (++finished == fibers) busy.reset();
      });
    }
  });
  loop.run();
  return finished == fibers;
}

// A value longer than one read takes in, of its own for each fiber.
std::string LongValue(int f) { return "\"" + std::string(40000 + f, static_cast<char>('a' + f % 26)) + "\""; }

// The server's requests use the cache from fibers of its event loops: many
// fibers of one loop at once, with values longer than one read takes in, and
// every kept connection dropped halfway, as a restarted server drops them.
TEST_F(RedisTest, FibersOfOneLoopShareItsConnections) {
  constexpr int kFibers = 24;
  int ok = 0;
  const auto round = [&](const std::string& tag) {
    return RunFibers(kFibers, [&](int f) {
      const std::string key = tag + std::to_string(f);
      const std::string value = LongValue(f);
      if (!client->SetRaw(key, value) && got(client->GetRaw(key)) == value &&
          got(client->GetRaw(key)) == value) {
        ++ok;
      }
    });
  };
  EXPECT_TRUE(round("before"));
  ASSERT_GT(redis->KillClients(), 0);
  EXPECT_TRUE(round("after"));
  EXPECT_EQ(ok, 2 * kFibers);
}

// The commands of a loop's fibers share one connection, each reply reaching
// its own fiber; when the connection dies with commands written and queued
// on it, each of them is sent once more on a new one.
TEST_F(RedisTest, FibersOfOneLoopPipelineOneConnectionAndOutliveItsLoss) {
  constexpr int kFibers = 24;
  for (int f = 0; f < kFibers; ++f) ASSERT_TRUE(redis->Set("p" + std::to_string(f), LongValue(f)));
  ASSERT_TRUE(RunFibers(1, [&](int) { client->GetRaw("p0"); }));  // the thread's connection is made
  const int before = redis->Clients();
  int ok = 0;
  EXPECT_TRUE(RunFibers(kFibers, [&](int f) {
    const std::string key = "p" + std::to_string(f);
    if (got(client->GetRaw(key)) == LongValue(f) && got(client->GetRaw(key)) == LongValue(f)) ++ok;
  }));
  EXPECT_EQ(ok, kFibers);
  EXPECT_EQ(redis->Clients(), before);  // no connection more than the one kept
  ok = 0;
  EXPECT_TRUE(RunFibers(kFibers, [&](int f) {
    // Halfway through, while the first half's commands are on their way.
    if (f == kFibers / 2) {
      EXPECT_GT(redis->KillClients(), 0);
    }
    const std::string key = "q" + std::to_string(f);
    if (!client->SetRaw(key, LongValue(f)) && got(client->GetRaw("p" + std::to_string(f))) == LongValue(f)) {
      ++ok;
    }
  }));
  EXPECT_EQ(ok, kFibers);
  for (int f = 0; f < kFibers; ++f) EXPECT_EQ(redis->Get("q" + std::to_string(f)), LongValue(f)) << f;
}

TEST(RedisInitialize, EveryCallerSharesOneClientAndAFailedPingIsLogged) {
  char dir[] = "/tmp/ssp_redis_test_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string log = std::string(dir) + "/sspvireo.log";
  ASSERT_FALSE(logger::Log.Open(log));
  ::setenv("redis_host", "127.0.0.1", 1);
  ::setenv("redis_port", "1", 1);  // nothing listens there
  redisClient::RedisClient* a = &redisClient::Initialize();
  // A failure, told apart from a missing key.
  EXPECT_TRUE(a->GetRaw("any").Is(platform::Error::kUnavailable));
  EXPECT_TRUE(a->SetRaw("any", "\"a\"").Is(platform::Error::kUnavailable));

  testsupport::TestRedis redis;
  redis.ExportSettings();
  redisClient::RedisClient* b = &redisClient::Initialize();
  EXPECT_EQ(a, b);
  ASSERT_TRUE(redis.Set("shared", "\"s\""));
  EXPECT_EQ(got(a->GetRaw("shared")), "\"s\"");  // the first holder sees the last client made

  // The log file's own thread writes the line: what it was handed is out first.
  logger::Drain(std::chrono::seconds(10));
  std::ifstream in(log);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  EXPECT_NE(text.find("Unable to connect to redis "), std::string::npos) << text;
  EXPECT_EQ(text.find("Unable to connect to redis "), text.rfind("Unable to connect to redis ")) << text;
  std::remove(log.c_str());
  rmdir(dir);
}

// The host is a name, looked up (here in /etc/hosts) before the connect.
TEST(RedisInitialize, AHostNameIsLookedUpAndItsAddressConnected) {
  testsupport::TestRedis redis;
  ASSERT_EQ(redis.Error(), "");
  ASSERT_EQ(redis.Host(), "127.0.0.1");
  redis.ExportSettings();
  ::setenv("redis_host", "localhost", 1);
  redisClient::RedisClient* client = &redisClient::Initialize();
  ASSERT_TRUE(redis.Set("named", "\"n\""));
  EXPECT_EQ(got(client->GetRaw("named")), "\"n\"");
  ASSERT_TRUE(RunFibers(1, [&](int) { EXPECT_EQ(got(client->GetRaw("named")), "\"n\""); }));
  redis.ExportSettings();
}

// The cache's deadline, against a Redis of the test's own that the test
// stops (SIGSTOP) as a hung server: its kernel still takes connections and
// commands, and nothing answers.
class StoppedRedisTest : public ::testing::Test {
 protected:
  static constexpr std::chrono::milliseconds kDeadline{400};
  // Generous: the tests run under the sanitizers on few cores.
  static constexpr std::chrono::milliseconds kMargin{700};

  static void SetUpTestSuite() {
    server = new testsupport::PrivateRedisServer();
    if (!server->Start()) return;
    redis = new testsupport::TestRedis("127.0.0.1", server->Port());
    redis->ExportSettings();  // a database other than 0: each new connection selects it
    ::setenv("redis_timeout", std::to_string(kDeadline.count()).c_str(), 1);
  }
  static void TearDownTestSuite() {
    ::unsetenv("redis_timeout");
    delete redis;
    delete server;
    redis = nullptr;
    server = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(redis, nullptr) << "the private Redis did not start";
    ASSERT_EQ(redis->Error(), "");
    ASSERT_NE(redis->Db(), 0);
    ASSERT_TRUE(redis->Set("held", "\"v\""));
    client = &redisClient::Initialize();  // a new client: no failure seen yet
  }

  // Runs fibers that each read "held" at once; their outcomes and how long each took.
  struct Outcome {
    int failed = 0;
    int read = 0;
    std::chrono::milliseconds longest{0};
  };
  Outcome readFromFibers(int fibers) {
    Outcome o;
    EXPECT_TRUE(RunFibers(fibers, [&](int) {
      const auto start = std::chrono::steady_clock::now();
      const platform::Result<std::string> v = client->GetRaw("held");
      if (!v) {
        ++o.failed;
      } else if (*v == "\"v\"") {
        ++o.read;
      }
      o.longest = std::max(o.longest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - start));
    }));
    return o;
  }

  static testsupport::PrivateRedisServer* server;
  static testsupport::TestRedis* redis;
  redisClient::RedisClient* client = nullptr;
};
testsupport::PrivateRedisServer* StoppedRedisTest::server = nullptr;
testsupport::TestRedis* StoppedRedisTest::redis = nullptr;

// Fibers waiting on the thread's kept connection, and fibers waiting for a
// new connection whose SELECT the stopped server never answers: every one of
// them fails at the deadline, together, not one after another.
TEST_F(StoppedRedisTest, EveryFiberWaitingOnAStoppedCacheIsReleasedAtTheDeadline) {
  constexpr int kFibers = 24;
  for (const bool kept : {true, false}) {
    SCOPED_TRACE(kept ? "on the kept connection" : "on a new connection");
    client = &redisClient::Initialize();
    if (kept) {
      ASSERT_EQ(readFromFibers(1).read, 1);  // the thread's connection is made
    }
    testsupport::PrivateService::Paused paused(*server);
    ASSERT_TRUE(paused.Stopped());
    const auto start = std::chrono::steady_clock::now();
    const Outcome o = readFromFibers(kFibers);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(o.failed, kFibers);
    EXPECT_LT(took, kDeadline + kMargin);
    EXPECT_LT(o.longest, kDeadline + kMargin);
  }
}

// After a failure the thread's fibers skip the cache as a miss, writes too,
// without waiting on it; a second later one command tries it again, and
// once the server goes on, the cache answers again.
TEST_F(StoppedRedisTest, AfterAFailureTheCacheIsSkippedAndTriedAgainEachSecond) {
  ASSERT_EQ(readFromFibers(1).read, 1);
  testsupport::PrivateService::Paused paused(*server);
  ASSERT_TRUE(paused.Stopped());
  EXPECT_EQ(readFromFibers(4).failed, 4);

  // Skipped: far from the deadline, and no write reaches the server.
  Outcome skipped = readFromFibers(8);
  EXPECT_EQ(skipped.failed, 8);
  EXPECT_LT(skipped.longest, kDeadline * 3 / 4);
  ASSERT_TRUE(RunFibers(1, [&](int) { EXPECT_TRUE(client->SetRaw("written", "\"w\"")); }));

  // A second later one fiber tries again and waits for the deadline; the
  // others skip meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const Outcome retried = readFromFibers(8);
  EXPECT_EQ(retried.failed, 8);
  EXPECT_GE(retried.longest, kDeadline - std::chrono::milliseconds(50));
  EXPECT_LT(retried.longest, kDeadline + kMargin);
  EXPECT_LT(readFromFibers(8).longest, kDeadline * 3 / 4);

  paused.Resume();
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(readFromFibers(1).read, 1);  // the try that finds it back
  EXPECT_EQ(readFromFibers(8).read, 8);
  EXPECT_FALSE(redis->Get("written").has_value());
}

// Outside a fiber (start-up, tools) a command takes the same path: it ends
// by the deadline on the kept connection, the thread then skips the cache
// for a second, the retry on a new connection ends by the deadline too, and
// once the server goes on the next retry finds it.
TEST_F(StoppedRedisTest, OutsideFibersTheSamePathEndsEachCommandByTheDeadlineAndSkipsAfterAFailure) {
  ASSERT_EQ(got(client->GetRaw("held")), "\"v\"");
  testsupport::PrivateService::Paused paused(*server);
  ASSERT_TRUE(paused.Stopped());
  const auto timed = [&](platform::Error::Kind kind) {
    const auto start = std::chrono::steady_clock::now();
    const platform::Result<std::string> v = client->GetRaw("held");
    EXPECT_TRUE(v.Is(kind)) << (v ? *v : v.err().Text());
    return std::chrono::steady_clock::now() - start;
  };
  for (const char* connection : {"kept", "new"}) {
    SCOPED_TRACE(connection);
    const auto took = timed(platform::Error::kTimeout);
    EXPECT_GE(took, kDeadline - std::chrono::milliseconds(50));
    EXPECT_LT(took, kDeadline + kMargin);
    EXPECT_LT(timed(platform::Error::kUnavailable), kDeadline * 3 / 4);  // skipped
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  }
  paused.Resume();
  EXPECT_EQ(got(client->GetRaw("held")), "\"v\"");
}

}  // namespace
