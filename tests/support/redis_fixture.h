// The test Redis (SSP_TEST_REDIS_HOST, SSP_TEST_REDIS_PORT; 127.0.0.1:16379
// by default), reached with hiredis directly so that tests can look at and
// prepare what the code under test caches. Each test process claims a
// database number of its own (1 to 15, while one is free), emptied when the
// fixture is made and released when it is destroyed.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/db_fixture.h"

namespace testsupport {

// A Redis server of the test's own (see PrivateService).
class PrivateRedisServer : public PrivateService {
 public:
  PrivateRedisServer() : PrivateService("redis") {}
};

class TestRedis {
 public:
  // Picks this program's database number and empties it.
  explicit TestRedis(std::string host = "", int port = 0);
  ~TestRedis();
  TestRedis(const TestRedis&) = delete;
  TestRedis& operator=(const TestRedis&) = delete;

  // Empty when connected; otherwise what failed.
  const std::string& Error() const { return error_; }
  int Db() const { return db_; }
  const std::string& Host() const { return host_; }
  int Port() const { return port_; }

  // The value of key; nullopt when missing or on failure.
  std::optional<std::string> Get(std::string_view key);
  // SET key value (no expiry unless ttl > 0); false on failure.
  bool Set(std::string_view key, std::string_view value, int ttl = 0);
  // TTL of key in seconds (-2 missing, -1 no expiry).
  long long Ttl(std::string_view key);
  bool Del(std::string_view key);
  // Empties this program's database.
  bool Flush();
  // Closes every other connection to this program's database, as a server
  // restart would; the number closed, or -1 when the server cannot be asked.
  int KillClients();
  // The number of other connections to this program's database, or -1.
  int Clients();

  // The settings (environment names) with which the server uses this Redis.
  std::map<std::string, std::string> Settings() const;
  // Sets those settings in this process's environment.
  void ExportSettings() const;

 private:
  void* command(std::initializer_list<std::string_view> args);  // redisReply*, caller frees
  std::optional<std::vector<std::string>> otherClients();
  std::string host_;
  int port_ = 0;
  int db_ = 0;
  bool claimed_ = false;  // this program holds db_ (its claim key is set there)
  std::string error_;
  void* ctx_ = nullptr;  // redisContext*
};

// A fresh test database and cache for tests that call the serving code in
// this process: both are made at once and their settings exported.
// The server settings that point at both stores: the database's and the cache's.
std::map<std::string, std::string> StoreSettings(const TestDatabase& db, const TestRedis& redis);

struct TestStores {
  explicit TestStores(std::string prefix = "kp_");
  // The first failure of either; empty when both are ready.
  std::string Error() const;
  // Empties both.
  std::string Reset();
  TestDatabase db;
  TestRedis redis;
};

}  // namespace testsupport
