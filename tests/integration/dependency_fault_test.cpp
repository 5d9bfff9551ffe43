// The database stopped (SIGSTOP) or a table locked by another session, under
// the running server with a short database_timeout: each request that needs
// the database answers its fallback within the deadline, requests that need
// nothing from it are not held at all, the server keeps no more connections
// than its pool allows, and once the database answers again banners are
// served again. Its max_connections nearly or wholly taken by other sessions,
// as on a shared database: with room for a few connections every answer still
// carries its banner; with none, every answer is the passback within the
// deadline, the database sees a few connect attempts a second at most, and an
// administrator's fresh session still gets the one connection MariaDB keeps
// for it. And a database that cannot be reached at start is named once on
// standard error, and the server serves. The MariaDB is the test's own, so
// stopping or filling it disturbs no other test.
#include <gtest/gtest.h>
#include <mysql.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "db/db.h"
#include "support/served_suite.h"

namespace {

using Clock = std::chrono::steady_clock;

const char* const kWeb = R"(a:1:{s:8:"app_type";i:3;})";
constexpr auto kDeadline = std::chrono::milliseconds(400);
// Generous: the sanitizers and a busy machine slow everything down.
constexpr auto kMargin = std::chrono::milliseconds(3000);
// Open to external demand alone, with no buyers: once served, everything it
// reads (the zone, its exchange settings, publisher, deals and the admin
// settings) is in the cache, and it needs nothing from the database.
constexpr int kCachedZone = 11;
constexpr int kBannerZone = 31;  // never cached during a fault: it cannot be read then
// The server's account and the other sessions': without SUPER, so that
// neither may take the connection MariaDB keeps past max_connections for an
// administrator.
constexpr char kUser[] = "ssp_reader";
constexpr char kPassword[] = "reader";

std::string script(const std::string& html) {
  return html.empty() ? "var qz_name = '';\n \ndocument.write(qz_name);\n"
                      : "var qz_name = '';\n qz_name += '" + html + "';\n\ndocument.write(qz_name);\n";
}

struct Timed {
  testsupport::HttpResult r;
  Clock::duration took;
};

Timed get(int port, const std::string& target) {
  const auto start = Clock::now();
  testsupport::HttpResult r = testsupport::HttpGet(port, target);
  return {r, Clock::now() - start};
}

long long ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// The tables of the zone look-up and the candidate banners, write-locked by
// the fixture's own session until Unlock or the end.
class Locked {
 public:
  explicit Locked(testsupport::TestDatabase& db) : db_(db) {
    error_ = db_.Exec("LOCK TABLES @PREFIX@zones WRITE, @PREFIX@affiliates WRITE, @PREFIX@banners WRITE");
  }
  ~Locked() { Unlock(); }
  void Unlock() {
    if (!unlocked_) db_.Exec("UNLOCK TABLES");
    unlocked_ = true;
  }
  const std::string& Error() const { return error_; }

 private:
  testsupport::TestDatabase& db_;
  std::string error_;
  bool unlocked_ = false;
};

// A session of user on server, or null, with the client library's error code in *error.
MYSQL* connectAs(const testsupport::DbServer& server, const char* user, const char* password,
                 unsigned* error = nullptr) {
  MYSQL* c = mysql_init(nullptr);
  unsigned timeout = 5;
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(c, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  mysql_optionsv(c, MYSQL_OPT_PROTOCOL, &protocol);
  if (!mysql_real_connect(c, server.host.c_str(), user, password, nullptr, server.port, nullptr, 0)) {
    if (error) *error = mysql_errno(c);
    mysql_close(c);
    return nullptr;
  }
  return c;
}

// Sessions of other clients, holding the database's connections.
class Held {
 public:
  explicit Held(testsupport::DbServer server) : server_(std::move(server)) {}
  ~Held() {
    while (!conns_.empty()) Close(1);
  }
  // Opens sessions until the database refuses one for want of room; how
  // many it opened. A connect that fails otherwise (one slow to be answered
  // on a busy machine) is tried again: stopping there would leave room.
  size_t Fill() {
    constexpr unsigned kNoRoom = 1040;  // "Too many connections"
    size_t opened = 0;
    for (int others = 0; opened < 1000 && others < 20;) {
      unsigned error = 0;
      MYSQL* c = connectAs(server_, kUser, kPassword, &error);
      if (!c && error == kNoRoom) break;
      if (!c) {
        ++others;
        continue;
      }
      conns_.push_back(c);
      ++opened;
    }
    return opened;
  }
  // Closes n of them, which leaves room for n connections.
  void Close(size_t n) {
    for (; n > 0 && !conns_.empty(); --n) {
      mysql_close(conns_.back());
      conns_.pop_back();
    }
  }

 private:
  testsupport::DbServer server_;
  std::vector<MYSQL*> conns_;
};

class DependencyFaultTest : public testsupport::ServedSuite {
 protected:
  static void SetUpTestSuite() {
    mysql = std::make_unique<testsupport::PrivateDbServer>();
    ASSERT_TRUE(mysql->Start());
    ASSERT_EQ(MakeStores("kp_", mysql->Server()), "");
    // Few sessions fill it.
    ASSERT_EQ(database->Exec("SET GLOBAL max_connections = 40"), "");
    ASSERT_EQ(database->Exec("CREATE USER '" + std::string(kUser) + "'@'%' IDENTIFIED BY '" + kPassword +
                             "'; GRANT SELECT ON `" + database->Name() + "`.* TO '" + kUser + "'@'%'"),
              "");
    ASSERT_EQ(database->InsertZone(kCachedZone, "1", kWeb, {{"inventory_type", "2"}, {"passbacktag", "cached"}}),
              "");
    ASSERT_EQ(database->InsertExchangeZone(kCachedZone, 300), "");
    ASSERT_EQ(database->SetAdminConfiguration(0.1, 300), "");
    ASSERT_EQ(database->InsertZone(kBannerZone, "0", kWeb, {{"passbacktag", "pb"}}), "");
    ASSERT_EQ(database->Insert("clients", {{"clientid", "2"}}), "");
    ASSERT_EQ(database->Insert("campaigns", {{"campaignid", "20"}, {"clientid", "2"}, {"priority", "5"}}), "");
    ASSERT_EQ(database->Insert("banners", {{"bannerid", "201"}, {"campaignid", "20"}, {"storagetype", "txt"},
                                           {"bannertext", "hello"}, {"url", "https://l.example/"}}),
              "");
    ASSERT_EQ(database->Insert("ad_zone_assoc", {{"zone_id", std::to_string(kBannerZone)}, {"ad_id", "201"}}), "");
    ASSERT_TRUE(StartServer({{"database_username", kUser},
                             {"database_password", kPassword},
                             {"database_timeout", std::to_string(kDeadline.count())}}))
        << server->Stderr();
  }
  static void TearDownTestSuite() {
    ServedSuite::TearDownTestSuite();
    mysql.reset();
  }
  void SetUp() override {
    ASSERT_TRUE(redis->Flush());
    // The zone is cached, and the banner zone served, while the database answers.
    const std::string before = server->Stderr();
    EXPECT_EQ(get(server->Port(), "/ajs?zoneid=" + std::to_string(kCachedZone)).r.body, script("cached"));
    EXPECT_NE(server->Stderr().size(), before.size()) << "the first time, the database was asked";
    ExpectBannerServed();
    ASSERT_TRUE(redis->Del("zone_id_" + std::to_string(kBannerZone)));
  }

  // The banner zone shows its banner (asked up to three times: the draw
  // misses about once in 8,000 tries).
  static void ExpectBannerServed() {
    std::string body;
    for (int i = 0; i < 3 && body.find("hello") == std::string::npos; ++i)
      body = get(server->Port(), "/iframe?zoneid=" + std::to_string(kBannerZone)).r.body;
    EXPECT_NE(body.find("hello"), std::string::npos) << body;
  }

  // While the database answers nothing: many requests at once for the zone
  // that must be read answer its fallback (a zone that cannot be read is
  // rejected: the empty script) within the deadline, and "/" and the cached
  // zone answer meanwhile in less than the deadline.
  static void ExpectFallbacksWithinTheDeadline() {
    constexpr int kConcurrent = 48;
    std::atomic<int> fellBack{0};
    std::atomic<long long> longest{0};
    std::vector<std::thread> requests;
    for (int i = 0; i < kConcurrent; ++i) {
      requests.emplace_back([&] {
        Timed t = get(server->Port(), "/ajs?zoneid=" + std::to_string(kBannerZone));
        if (t.r.status == 200 && t.r.body == script("")) ++fellBack;
        long long was = longest.load();
        while (ms(t.took) > was && !longest.compare_exchange_weak(was, ms(t.took))) {
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the requests are waiting now
    const Timed home = get(server->Port(), "/");
    EXPECT_EQ(home.r.status, 200) << home.r.error;
    EXPECT_LT(home.took, kDeadline) << "\"/\" took " << ms(home.took) << " ms";
    const Timed cached = get(server->Port(), "/ajs?zoneid=" + std::to_string(kCachedZone));
    EXPECT_EQ(cached.r.body, script("cached")) << cached.r.error;
    EXPECT_LT(cached.took, kDeadline) << "the cached zone took " << ms(cached.took) << " ms";
    for (auto& r : requests) r.join();
    EXPECT_EQ(fellBack.load(), kConcurrent);
    EXPECT_LT(longest.load(), ms(kDeadline + kMargin));
    EXPECT_FALSE(redis->Get("zone_id_" + std::to_string(kBannerZone)).has_value())
        << "a zone that could not be read is not cached";
  }

  // The server's connections to the database (the fixture's own not counted):
  // within the pool's bound once the server has dealt with the given-up ones.
  static void ExpectConnectionsWithinThePool() {
    const size_t limit = db::DefaultMaxConns();
    const std::string sql = "SELECT id FROM information_schema.processlist WHERE db = '" + database->Name() +
                            "' AND id <> CONNECTION_ID()";
    size_t open = database->Query(sql).size();
    for (int i = 0; i < 50 && open > limit; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      open = database->Query(sql).size();
    }
    EXPECT_LE(open, limit);
  }

  // The banner zone shows its banner again within the longest pause between
  // connects.
  static void ExpectBannerBack() {
    bool served = false;
    for (const auto end = Clock::now() + std::chrono::seconds(8); !served && Clock::now() < end;
         std::this_thread::sleep_for(std::chrono::milliseconds(100)))
      served = get(server->Port(), "/iframe?zoneid=" + std::to_string(kBannerZone)).r.body.find("hello") !=
               std::string::npos;
    EXPECT_TRUE(served);
  }

  // The connects the database refused for want of room so far, as it counts
  // them: only those refused at the accept, which are a few of them.
  static long long refusedConnects() { return globalStatus("Connection_errors_max_connections"); }
  // The connects the database refused so far for any reason, each of them:
  // most refusals for want of room come at the log-in, which only this counts.
  static long long failedConnects() { return globalStatus("Aborted_connects"); }
  static long long globalStatus(const std::string& name) {
    auto rows = database->Query("SHOW GLOBAL STATUS LIKE '" + name + "'");
    return rows.empty() ? -1 : std::stoll(rows[0].at(1));
  }

  // Requests for the banner zone (path: up to its id) from 16 clients at
  // once for a while; each answer with its time into check.
  template <class Check>
  static void load(const std::string& path, std::chrono::milliseconds length, Check check) {
    const auto end = Clock::now() + length;
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i) {
      threads.emplace_back([&] {
        while (Clock::now() < end) check(get(server->Port(), path + std::to_string(kBannerZone)));
      });
    }
    for (auto& t : threads) t.join();
  }

  static inline std::unique_ptr<testsupport::PrivateDbServer> mysql;
};

TEST_F(DependencyFaultTest, StoppedDatabaseCostsEachRequestAtMostTheDeadline) {
  {
    testsupport::PrivateService::Paused stopped(*mysql);
    ASSERT_TRUE(stopped.Stopped());
    ExpectFallbacksWithinTheDeadline();
    stopped.Resume();
    ExpectBannerServed();
  }
  ExpectConnectionsWithinThePool();
}

TEST_F(DependencyFaultTest, LockedTablesCostEachRequestAtMostTheDeadline) {
  {
    Locked locked(*database);
    ASSERT_EQ(locked.Error(), "");
    ExpectFallbacksWithinTheDeadline();
    // The given-up queries do not go on waiting for the lock on the server.
    const std::string sql = "SELECT id FROM information_schema.processlist WHERE db = '" + database->Name() +
                            "' AND state LIKE 'Waiting for table%'";
    size_t waiting = database->Query(sql).size();
    for (int i = 0; i < 20 && waiting > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      waiting = database->Query(sql).size();
    }
    EXPECT_EQ(waiting, 0u);
    locked.Unlock();
    ExpectBannerServed();
  }
  ExpectConnectionsWithinThePool();
}

TEST_F(DependencyFaultTest, RoomForAFewConnectionsServesEveryBanner) {
  // The server connects afresh, so that its connects do not pause when the
  // database fills.
  ASSERT_EQ(database->KillClients(), "");
  ExpectBannerBack();
  Held held(database->Server());
  ASSERT_GT(held.Fill(), 3u);
  held.Close(3);
  const long long failedBefore = failedConnects();
  const size_t errBefore = server->Stderr().size();
  std::atomic<int> answers{0}, banners{0};
  // Until the server has wanted more connections than there was room for:
  // on a machine busy with other tests its requests may come too slowly to
  // need more than three at once in a single round.
  for (int round = 0; round < 4 && (round == 0 || failedConnects() == failedBefore); ++round) {
    load("/iframe?zoneid=", std::chrono::milliseconds(3000), [&](const Timed& t) {
      ++answers;
      if (t.r.body.find("hello") != std::string::npos) ++banners;
    });
  }
  EXPECT_GT(answers.load(), 16);
  // No query failed: standard error has nothing but the multi-row queries'
  // announcements, and only the draw's rare misses (about one in 8,000)
  // show no banner.
  std::istringstream written(server->Stderr().substr(errBefore));
  for (std::string line; std::getline(written, line);)
    EXPECT_TRUE(line.size() >= 5 && line.substr(line.size() - 5) == "DB Ex") << line;
  EXPECT_LE(answers.load() - banners.load(), 1 + answers.load() / 2000);
  // The server did want more connections than there was room for.
  EXPECT_GT(failedConnects(), failedBefore);
}

TEST_F(DependencyFaultTest, NoRoomGivesThePassbackAndLeavesTheAdministratorsConnection) {
  // The server connects afresh, so that its connects do not pause when the
  // database fills; the zone is cached, so that only the candidate banners
  // need the database.
  ASSERT_EQ(database->KillClients(), "");
  ExpectBannerBack();
  ASSERT_EQ(get(server->Port(), "/ajs?zoneid=" + std::to_string(kBannerZone)).r.status, 200);
  Held held(database->Server());
  ASSERT_EQ(database->KillClients(), "");
  ASSERT_GT(held.Fill(), 0u);
  const long long refusedBefore = refusedConnects();
  std::atomic<int> answers{0}, passbacks{0};
  std::atomic<long long> longest{0};
  std::atomic<bool> loading{true};
  int administrators = 0, admitted = 0;
  std::thread administrator([&] {
    while (loading) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      ++administrators;
      if (MYSQL* c = connectAs(mysql->Server(), "root", "")) {
        if (mysql_query(c, "SELECT 1") == 0) {
          mysql_free_result(mysql_store_result(c));
          ++admitted;
        }
        mysql_close(c);
      }
    }
  });
  constexpr auto kLength = std::chrono::milliseconds(3000);
  load("/ajs?zoneid=", kLength, [&](const Timed& t) {
    ++answers;
    if (t.r.status == 200 && t.r.body == script("pb")) ++passbacks;
    long long was = longest.load();
    while (ms(t.took) > was && !longest.compare_exchange_weak(was, ms(t.took))) {
    }
  });
  loading = false;
  administrator.join();
  const long long refused = refusedConnects() - refusedBefore;
  EXPECT_GT(answers.load(), 16);
  EXPECT_EQ(passbacks.load(), answers.load());
  EXPECT_LT(longest.load(), ms(kDeadline + kMargin));
  // At most one connect, one more, then after 100, 300, 700 and 1500 ms.
  EXPECT_LE(refused, 12) << "connects refused in " << kLength.count() << " ms";
  EXPECT_GT(administrators, 3);
  EXPECT_EQ(admitted, administrators);
  // With room again, the banner is back once the pause is over.
  held.Close(1000);
  ExpectBannerBack();
}

// A database that refuses connections at start: one line names it, with its
// address and the cause, and the server starts and serves what needs no
// database.
TEST(DbStartTest, AnUnreachableDatabaseIsNamedOnceAndTheServerStarts) {
  const std::string port = std::to_string(testsupport::FreePort());
  testsupport::ServerProcess server({{"database_type", "mysql"},
                                     {"database_protocol", "tcp"},
                                     {"database_host", "127.0.0.1"},
                                     {"database_port", port},
                                     {"database_timeout", "400"}});
  ASSERT_TRUE(server.Start()) << server.Stderr();
  EXPECT_EQ(testsupport::HttpGet(server.Port(), "/").status, 200);
  const std::string err = server.Stderr();
  const std::string line = "database 127.0.0.1:" + port + " cannot be reached: ";
  const size_t at = err.find(line);
  ASSERT_NE(at, std::string::npos) << err;
  EXPECT_EQ(err.find(line, at + 1), std::string::npos) << err;
  EXPECT_LT(at, err.find("Server started")) << err;
}

}  // namespace
