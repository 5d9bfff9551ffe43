/*
 * Gives a test process one numbered Redis database and a small blocking client on it. The
 * constructor connects, claims a number by setting a key inside that database, then flushes it;
 * the destructor flushes again, drops the claim and disconnects. Requests go through command(),
 * which returns a raw reply or null, and the methods above it turn that into plain values and free
 * it. The claim key lives among the test's own data, so Flush has to put it back. TestStores pairs
 * this with the test database and exports the settings of both.
 */
#include "support/redis_fixture.h"

#include <hiredis.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>
#include <vector>


namespace testsupport {

namespace {
constexpr std::string_view kClaimKey = "ssp_test_claim";

std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  // A variable that is set but empty counts as unset.
  return v && *v ? v : fallback;
}
}  // namespace

TestRedis::TestRedis(std::string host, int port)
    : host_(host.empty() ? envOr("SSP_TEST_REDIS_HOST", "127.0.0.1") : host),
      port_(port ? port : std::atoi(envOr("SSP_TEST_REDIS_PORT", "16379").c_str())),
      // Database 0 is left to manual use; programs spread over the others.
      db_(1 + static_cast<int>(getpid() % 15)) {
  redisContext* c = redisConnectWithTimeout(host_.c_str(), port_, timeval{3, 0});
  if (!c || c->err) {
    error_ = std::string("connect to test Redis: ") + (c ? c->errstr : "no memory");
    if (c) redisFree(c);
    return;
  }
  ctx_ = c;
  // Test programs run side by side: each claims a database number of its
  // own with a key that outlives no test run, trying them in turn. There are
  // 15 to claim, and CTest may run as many programs as there are cores: one
  // that finds them all claimed waits for one rather than share it, which
  // would empty another program's keys under it.
  const std::string owner = std::to_string(getpid());
  // The process id only picks where to start: pid 31 gives 1 + 31 % 15 = 2, so programs with
  // neighbouring ids begin at different numbers.
  const int first = db_;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  // A claim ends the loop.
  for (int i = 0; i < 15 || std::chrono::steady_clock::now() < giveUp; ++i) {
    // The first 15 tries run without a pause. After that each new round over the numbers waits 50
    // ms, and the two-minute limit applies.
    if (i >= 15 && i % 15 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Wraps within 1 to 15: starting at 14, the tries go 14, 15, 1, 2.
    const int candidate = 1 + (first - 1 + i) % 15;
    auto* sel = static_cast<redisReply*>(command({"SELECT", std::to_string(candidate)}));
    if (!sel) break;
    freeReplyObject(sel);
    // The key is local to the selected database, hence the SELECT before it. NX lets one program
    // win: it gets a status reply, while a key already there gives nil. The expiry frees the
    // number after 900 seconds if the holder dies without running its destructor.
    auto* claim = static_cast<redisReply*>(command({"SET", kClaimKey, owner, "NX", "EX", "900"}));
    const bool mine = claim && claim->type == REDIS_REPLY_STATUS;
    if (claim) freeReplyObject(claim);
    if (mine) {
      db_ = candidate;
      claimed_ = true;
      break;
    }
  }
  // The loop may have left the connection on another candidate, so it goes back to db_, the number
  // that Db() and Settings() report.
  if (!claimed_) {
    auto* sel = static_cast<redisReply*>(command({"SELECT", std::to_string(db_)}));
    if (sel) freeReplyObject(sel);
    else error_ = "SELECT failed";
  }
  Flush();
}

TestRedis::~TestRedis() {
  if (claimed_) {
    // Flush sets the claim key again, so the DEL has to come after it. By then the database is
    // empty for whichever program claims it next.
    Flush();
    if (auto* r = static_cast<redisReply*>(command({"DEL", kClaimKey}))) freeReplyObject(r);
  }
  if (ctx_) redisFree(static_cast<redisContext*>(ctx_));
}

// Null means that no reply could be had, even over a new connection. An error answer from the
// server is a non-null reply, so a caller that must tell success from refusal checks the type.
void* TestRedis::command(std::initializer_list<std::string_view> args) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!ctx_) {
      redisContext* c = redisConnectWithTimeout(host_.c_str(), port_, timeval{3, 0});
      if (!c || c->err) {
        if (c) redisFree(c);
        return nullptr;
      }
      ctx_ = c;
      // A new connection starts on database 0, so db_ is selected before the command is sent;
      // otherwise the command would act on other data.
      const std::string db = std::to_string(db_);
      const char* sel[] = {"SELECT", db.c_str()};
      if (void* r = redisCommandArgv(c, 2, sel, nullptr)) freeReplyObject(r);
    }
    // Lengths go along with the pointers because a string_view need not end in a null byte and a
    // value may contain one.
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (std::string_view a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    void* r = redisCommandArgv(static_cast<redisContext*>(ctx_), static_cast<int>(argv.size()), argv.data(),
                               lens.data());
    if (r) return r;
    // The server was restarted under us: reconnect and send again.
    redisFree(static_cast<redisContext*>(ctx_));
    ctx_ = nullptr;
  }
  return nullptr;
}

std::optional<std::string> TestRedis::Get(std::string_view key) {
  auto* r = static_cast<redisReply*>(command({"GET", key}));
  if (!r) return std::nullopt;
  std::optional<std::string> out;
  if (r->type == REDIS_REPLY_STRING) out = std::string(r->str, r->len);
  freeReplyObject(r);
  return out;
}

bool TestRedis::Set(std::string_view key, std::string_view value, int ttl) {
  const std::string t = std::to_string(ttl);
  auto* r = static_cast<redisReply*>(ttl > 0 ? command({"SET", key, value, "EX", t}) : command({"SET", key, value}));
  if (!r) return false;
  const bool ok = r->type == REDIS_REPLY_STATUS;
  freeReplyObject(r);
  return ok;
}

long long TestRedis::Ttl(std::string_view key) {
  auto* r = static_cast<redisReply*>(command({"TTL", key}));
  if (!r) return -3;
  // -3 marks a failed request, kept apart from the server's own -2 and -1.
  const long long v = r->type == REDIS_REPLY_INTEGER ? r->integer : -3;
  freeReplyObject(r);
  return v;
}

bool TestRedis::Del(std::string_view key) {
  auto* r = static_cast<redisReply*>(command({"DEL", key}));
  if (!r) return false;
  freeReplyObject(r);
  // True means that a reply came, whether or not the key existed.
  return true;
}

bool TestRedis::Flush() {
  auto* r = static_cast<redisReply*>(command({"FLUSHDB"}));
  if (!r) return false;
  freeReplyObject(r);
  // FLUSHDB removed the claim key too, and without it another program's NX would succeed on this
  // number. Setting it again also restarts the 900 seconds.
  if (claimed_) {
    const std::string owner = std::to_string(getpid());
    if (auto* c = static_cast<redisReply*>(command({"SET", kClaimKey, owner, "EX", "900"}))) freeReplyObject(c);
  }
  return true;
}

// The ids of the other connections to this program's database; nullopt when
// the server cannot be asked.
std::optional<std::vector<std::string>> TestRedis::otherClients() {
  // Only the clients of this program's database: test programs share the
  // server, and dropping another program's connections mid-command would fail
  // its test for nothing of its own.
  auto* self = static_cast<redisReply*>(command({"CLIENT", "ID"}));
  if (!self) return std::nullopt;
  const long long selfId = self->type == REDIS_REPLY_INTEGER ? self->integer : -1;
  freeReplyObject(self);
  auto* list = static_cast<redisReply*>(command({"CLIENT", "LIST", "TYPE", "normal"}));
  if (!list) return std::nullopt;
  std::vector<std::string> ids;
  if (list->type == REDIS_REPLY_STRING) {
    std::istringstream lines(std::string(list->str, list->len));
    const std::string mine = "db=" + std::to_string(db_);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string id;
      bool sameDb = false;
      for (std::string f; fields >> f;) {
        if (f.rfind("id=", 0) == 0) id = f.substr(3);
        // Whole fields are compared, so with db_ at 1 a client on db=12 does not match.
        if (f == mine) sameDb = true;
      }
      // The fixture's own connection sits on the same database and is left out by its id, so
      // KillClients does not cut the connection it is using.
      if (sameDb && !id.empty() && id != std::to_string(selfId)) ids.push_back(id);
    }
  }
  freeReplyObject(list);
  return ids;
}

int TestRedis::Clients() {
  const auto ids = otherClients();
  return ids ? static_cast<int>(ids->size()) : -1;
}

int TestRedis::KillClients() {
  const auto ids = otherClients();
  if (!ids) return -1;
  int killed = 0;
  for (const std::string& id : *ids) {
    auto* r = static_cast<redisReply*>(command({"CLIENT", "KILL", "ID", id}));
    if (!r) return -1;
    // The server answers with the number it closed, so a client that left after the listing adds
    // 0.
    if (r->type == REDIS_REPLY_INTEGER) killed += static_cast<int>(r->integer);
    freeReplyObject(r);
  }
  return killed;
}

std::map<std::string, std::string> TestRedis::Settings() const {
  return {{"redis_host", host_}, {"redis_port", std::to_string(port_)}, {"redis_password", ""},
          {"redis_db", std::to_string(db_)}};
}

void TestRedis::ExportSettings() const {
  for (const auto& [k, v] : Settings()) ::setenv(k.c_str(), v.c_str(), 1);
}

std::map<std::string, std::string> StoreSettings(const TestDatabase& db, const TestRedis& redis) {
  auto settings = db.Settings();
  for (const auto& [k, v] : redis.Settings()) settings[k] = v;
  return settings;
}

TestStores::TestStores(std::string prefix) : db(std::move(prefix)) {
  db.ExportSettings();
  redis.ExportSettings();
}

std::string TestStores::Error() const { return !db.Error().empty() ? db.Error() : redis.Error(); }

// Both stores are emptied even when the first one fails, and the database's error is the one kept.
// The export puts back database settings that a test changed in the environment.
std::string TestStores::Reset() {
  db.ExportSettings();
  std::string err = db.Clear();
  if (!redis.Flush() && err.empty()) err = "FLUSHDB failed";
  return err;
}

}  // namespace testsupport
