// The cache client on hiredis. Connections are kept open between commands; a
// command that fails on a kept connection (the cache server restarted, or
// dropped the connection while idle) is sent once more on a fresh one, so a
// restarted server is never noticed by a request.
#include "redisClient/redisClient.h"

#include <hiredis.h>
#include <fcntl.h>
#include <sys/time.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "configuration/configuration.h"
#include "logger/logger.h"
#include "platform/fiber.h"

namespace redisClient {

// The client's settings and its kept connections. Invariant: every idle
// context is connected, authenticated and on the configured database, with no
// reply pending.
struct Connection {
  std::string host;
  int port = 0;
  std::string password;
  int64_t db = 0;
  size_t maxIdle = 10;

  std::mutex mu;
  std::vector<redisContext*> idle;

  ~Connection() {
    for (redisContext* c : idle) redisFree(c);
  }
};

namespace {

constexpr int kExpirySeconds = 120;

using Reply = std::unique_ptr<redisReply, void (*)(void*)>;

Reply noReply() { return Reply(nullptr, freeReplyObject); }

int64_t parseNumber(const std::string& s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

// A command's arguments in the form hiredis takes them.
struct Argv {
  explicit Argv(const std::vector<std::string_view>& args) {
    for (std::string_view a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
  }
  int count() const { return static_cast<int>(argv.size()); }
  std::vector<const char*> argv;
  std::vector<size_t> lens;
};

Reply send(redisContext* ctx, const std::vector<std::string_view>& args) {
  Argv a(args);
  return Reply(static_cast<redisReply*>(redisCommandArgv(ctx, a.count(), a.argv.data(), a.lens.data())),
               freeReplyObject);
}

// A fresh, ready connection, or nullptr with err set.
redisContext* dial(const Connection& c, platform::Error& err) {
  const std::string addr = c.host + ":" + std::to_string(c.port);
  redisContext* ctx = redisConnectWithTimeout(c.host.c_str(), c.port, timeval{5, 0});
  if (!ctx || ctx->err) {
    err = platform::Error("dial tcp " + addr + ": " + (ctx ? ctx->errstr : "cannot allocate context"));
    if (ctx) redisFree(ctx);
    return nullptr;
  }
  redisSetTimeout(ctx, timeval{3, 0});
  auto setup = [&](const std::vector<std::string_view>& args) {
    Reply r = send(ctx, args);
    if (!r) err = platform::Error(ctx->errstr);
    else if (r->type == REDIS_REPLY_ERROR) err = platform::Error(std::string(r->str, r->len));
    return !err;
  };
  const std::string dbText = std::to_string(c.db);
  if ((!c.password.empty() && !setup({"AUTH", c.password})) || (c.db != 0 && !setup({"SELECT", dbText}))) {
    redisFree(ctx);
    return nullptr;
  }
  return ctx;
}

// Sends one command; an error for a failed connection or an error reply.
Reply commandHere(Connection* c, const std::vector<std::string_view>& args, platform::Error& err) {
  if (!c) {
    err = platform::Error("redis: client is not initialised");
    return noReply();
  }
  for (int attempt = 0;; ++attempt) {
    redisContext* ctx = nullptr;
    if (attempt == 0) {
      std::lock_guard<std::mutex> lock(c->mu);
      if (!c->idle.empty()) {
        ctx = c->idle.back();
        c->idle.pop_back();
      }
    }
    const bool kept = ctx != nullptr;
    if (!ctx && !(ctx = dial(*c, err))) return noReply();
    Reply r = send(ctx, args);
    if (!r) {
      err = platform::Error(ctx->errstr[0] ? ctx->errstr : "redis: connection lost");
      redisFree(ctx);
      if (kept) {
        // The server went away under every kept connection at once.
        std::vector<redisContext*> dead;
        {
          std::lock_guard<std::mutex> lock(c->mu);
          dead.swap(c->idle);
        }
        for (redisContext* d : dead) redisFree(d);
        err = platform::Error();
        continue;
      }
      return noReply();
    }
    {
      std::lock_guard<std::mutex> lock(c->mu);
      if (c->idle.size() < c->maxIdle) {
        c->idle.push_back(ctx);
        ctx = nullptr;
      }
    }
    if (ctx) redisFree(ctx);
    if (r->type == REDIS_REPLY_ERROR) {
      err = platform::Error(std::string(r->str, r->len));
      return noReply();
    }
    return r;
  }
}

// Inside a fiber the round trip does not block its thread: each thread keeps
// connections of its own in non-blocking mode, and the fiber waits on the
// socket while the thread serves others. Only a new connection is made on
// the blocking pool.
struct Live {
  static constexpr size_t kReadSize = 16 * 1024;
  redisContext* ctx = nullptr;
  platform::fiber::Watch watch;  // registered with this thread's loop while the connection lives
  std::unique_ptr<char[]> in;     // what a read of the reply takes in, before the reader parses it

  Live() = default;
  explicit Live(redisContext* c) : ctx(c), watch(c->fd), in(new char[kReadSize]) {}
  Live(Live&& o) noexcept
      : ctx(std::exchange(o.ctx, nullptr)), watch(std::move(o.watch)), in(std::move(o.in)) {}
  Live& operator=(Live&& o) noexcept {
    if (this != &o) {
      close();
      ctx = std::exchange(o.ctx, nullptr);
      watch = std::move(o.watch);
      in = std::move(o.in);
    }
    return *this;
  }
  ~Live() { close(); }
  void close() {
    // The watch goes before the socket it watches.
    watch = platform::fiber::Watch();
    if (ctx) redisFree(std::exchange(ctx, nullptr));
  }
};

class ThreadConnections {
 public:
  // A kept connection of c; an empty one when none is kept.
  Live take(const Connection* c) {
    if (owner_ != c) {
      drop();
      owner_ = c;
    }
    if (idle_.empty()) return Live();
    Live l = std::move(idle_.back());
    idle_.pop_back();
    return l;
  }
  void put(Live&& l) {
    if (idle_.size() < kKeptPerThread) idle_.push_back(std::move(l));
  }
  void drop() { idle_.clear(); }

 private:
  static constexpr size_t kKeptPerThread = 64;
  const Connection* owner_ = nullptr;
  std::vector<Live> idle_;
};

ThreadConnections& threadConnections() {
  thread_local ThreadConnections kept;
  return kept;
}

constexpr std::chrono::seconds kRoundTripLimit{3};

// Notes on ctx what hiredis itself notes for a read that failed (n bytes
// read, errno as the read left it); a round trip that took too long notes
// nothing.
void noteReadFailure(redisContext* ctx, ssize_t n) {
  if (n == 0) {
    ctx->err = REDIS_ERR_EOF;
    std::snprintf(ctx->errstr, sizeof ctx->errstr, "%s", "Server closed the connection");
  } else if (errno != ETIMEDOUT) {
    ctx->err = REDIS_ERR_IO;
    std::snprintf(ctx->errstr, sizeof ctx->errstr, "%s", std::strerror(errno));
  }
}

// One command on a non-blocking connection; no reply when the connection
// failed or the round trip took too long (the connection is then unusable).
Reply exchange(Live& l, const std::vector<std::string_view>& args) {
  redisContext* ctx = l.ctx;
  Argv a(args);
  if (redisAppendCommandArgv(ctx, a.count(), a.argv.data(), a.lens.data()) != REDIS_OK) {
    return noReply();
  }
  for (int done = 0; !done;) {
    if (redisBufferWrite(ctx, &done) != REDIS_OK) return noReply();
    if (!done && !l.watch.Wait(true, kRoundTripLimit)) return noReply();
  }
  for (;;) {
    // One read that waits for the reply if it is not in yet; the reader
    // parses what it takes in.
    const ssize_t n = l.watch.ReadSome(l.in.get(), Live::kReadSize, kRoundTripLimit);
    if (n <= 0) {
      noteReadFailure(ctx, n);
      return noReply();
    }
    if (redisReaderFeed(ctx->reader, l.in.get(), static_cast<size_t>(n)) != REDIS_OK) return noReply();
    void* reply = nullptr;
    if (redisGetReplyFromReader(ctx, &reply) != REDIS_OK) return noReply();
    if (reply) return Reply(static_cast<redisReply*>(reply), freeReplyObject);
  }
}

Reply commandInFiber(Connection* c, const std::vector<std::string_view>& args, platform::Error& err) {
  ThreadConnections& kept = threadConnections();
  for (int attempt = 0;; ++attempt) {
    Live l = attempt == 0 ? kept.take(c) : Live();
    const bool wasKept = l.ctx != nullptr;
    if (!l.ctx) {
      redisContext* fresh = nullptr;
      platform::fiber::Blocking([&] { fresh = dial(*c, err); });
      if (!fresh) return noReply();
      fresh->flags &= ~REDIS_BLOCK;
      ::fcntl(fresh->fd, F_SETFL, ::fcntl(fresh->fd, F_GETFL) | O_NONBLOCK);
      l = Live(fresh);
    }
    Reply r = exchange(l, args);
    if (!r) {
      err = platform::Error(l.ctx->err && l.ctx->errstr[0] ? l.ctx->errstr : "redis: connection lost");
      l.close();
      if (wasKept) {
        // The server went away under every kept connection at once.
        kept.drop();
        err = platform::Error();
        continue;
      }
      return noReply();
    }
    kept.put(std::move(l));
    if (r->type == REDIS_REPLY_ERROR) {
      err = platform::Error(std::string(r->str, r->len));
      return noReply();
    }
    return r;
  }
}

// Sends one command; an error for a failed connection or an error reply.
Reply command(Connection* c, const std::vector<std::string_view>& args, platform::Error& err) {
  if (c && platform::fiber::InFiber()) return commandInFiber(c, args, err);
  return commandHere(c, args, err);
}

RedisClient shared;  // the one client; c is replaced only during start-up
std::mutex initMu;

}  // namespace

platform::Error RedisClient::GetRaw(std::string_view key, std::string& out) {
  platform::Error err;
  Reply r = command(c.get(), {"GET", key}, err);
  if (!r) return err;
  if (r->type == REDIS_REPLY_NIL) return platform::Error("redis: nil");
  if (r->type != REDIS_REPLY_STRING) return platform::Error("redis: unexpected reply to GET");
  out.assign(r->str, r->len);
  return platform::Error();
}

platform::Error RedisClient::SetRaw(std::string_view key, std::string_view text) {
  platform::Error err;
  const std::string ttl = std::to_string(kExpirySeconds);
  Reply r = command(c.get(), {"SET", key, text, "EX", ttl}, err);
  return err;
}

int64_t RedisClient::IfExists(std::string_view key) {
  platform::Error err;
  Reply r = command(c.get(), {"EXISTS", key}, err);
  if (!r) {
    logger::Out(err.Text());
    return 0;
  }
  return r->type == REDIS_REPLY_INTEGER ? r->integer : 0;
}

RedisClient& Initialize() {
  auto conn = std::make_shared<Connection>();
  conn->host = configuration::GetConfig("host", "redis");
  conn->port = static_cast<int>(parseNumber(configuration::GetConfig("port", "redis")));
  conn->password = configuration::GetConfig("password", "redis");
  conn->db = parseNumber(configuration::GetConfig("db", "redis"));
  conn->maxIdle = 10 * std::max(1u, std::thread::hardware_concurrency());
  platform::Error err;
  Reply r = command(conn.get(), {"PING"}, err);
  if (!r) SSP_LOG("Unable to connect to redis " + err.Text());
  std::lock_guard<std::mutex> lock(initMu);
  shared.c = std::move(conn);
  return shared;
}

RedisClient& Shared() { return shared; }

}  // namespace redisClient
