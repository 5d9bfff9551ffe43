// The cache client on hiredis. Each thread keeps one connection, which its
// fibers share; a command that fails on the kept connection (the cache server
// restarted, or dropped the connection while idle) is sent once more on a
// fresh one, so a restarted server is never noticed by a request. Each
// command, its connect and its second try included, ends within the deadline
// (redis_timeout). A command outside a fiber runs as a fiber of a loop of the
// thread's own, so there is one way to the cache.
#include "redisClient/redisClient.h"

#include <hiredis.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "configuration/configuration.h"
#include "logger/logger.h"
#include "platform/fiber.h"
#include "platform/resolver.h"

namespace redisClient {

// The client's settings. The connections are the threads' (see Pipe).
struct Connection {
  std::string host;
  int port = 0;
  std::string password;
  int64_t db = 0;
  // What one command may take in all: the connect, the round trip, the
  // second try.
  std::chrono::milliseconds timeout{500};
};

namespace {

constexpr int kExpirySeconds = 120;
constexpr std::chrono::milliseconds kDefaultTimeout{500};
// How long a thread's commands skip the cache after a failure before one
// of them tries it again.
constexpr std::chrono::seconds kRetryAfter{1};

using Clock = std::chrono::steady_clock;

// What is left until deadline, as hiredis takes it: at least a microsecond,
// since hiredis reads a zero limit as none.
timeval remaining(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
  if (left <= 0) return timeval{0, 1};
  return timeval{static_cast<time_t>(left / 1000000), static_cast<suseconds_t>(left % 1000000)};
}

// What is left until deadline in whole milliseconds, rounded up, so that a
// wait for it does not end just before it.
std::chrono::milliseconds remainingMs(Clock::time_point deadline) {
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()));
}

platform::Error timedOut(const Connection& c) {
  return platform::Error(platform::Error::kTimeout, "redis: no answer within " + std::to_string(c.timeout.count()) + " ms");
}

platform::Error unavailable(std::string why) { return platform::Error(platform::Error::kUnavailable, std::move(why)); }

// What an error reply of the server says.
platform::Error replied(const redisReply& r) { return platform::Error(std::string(r.str, r.len)); }

using Reply = std::unique_ptr<redisReply, void (*)(void*)>;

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

// Sends one command on a blocking connection, waiting until deadline at most.
platform::Result<Reply> sendBy(const Connection& c, redisContext* ctx, const std::vector<std::string_view>& args,
                               Clock::time_point deadline) {
  if (Clock::now() >= deadline || redisSetTimeout(ctx, remaining(deadline)) != REDIS_OK) return timedOut(c);
  Argv a(args);
  Reply r(static_cast<redisReply*>(redisCommandArgv(ctx, a.count(), a.argv.data(), a.lens.data())),
          freeReplyObject);
  if (r) return r;
  if (Clock::now() >= deadline) return timedOut(c);
  return unavailable(ctx->errstr[0] ? ctx->errstr : "redis: connection lost");
}

// A fresh, ready connection by deadline, to the first of the host's
// addresses that takes one. A stopped server's kernel still accepts the
// connection; then the AUTH or SELECT hangs, and the deadline bounds that too.
platform::Result<redisContext*> dial(const Connection& c, const std::vector<std::string>& addresses,
                                     Clock::time_point deadline) {
  const std::string addr = c.host + ":" + std::to_string(c.port);
  redisContext* ctx = nullptr;
  platform::Error err = unavailable("dial tcp " + addr + ": no address");
  for (const std::string& address : addresses) {
    if (Clock::now() >= deadline) return timedOut(c);
    ctx = redisConnectWithTimeout(address.c_str(), c.port, remaining(deadline));
    if (ctx && !ctx->err) break;
    err = Clock::now() >= deadline
              ? timedOut(c)
              : unavailable("dial tcp " + addr + ": " + (ctx ? ctx->errstr : "cannot allocate context"));
    if (ctx) redisFree(std::exchange(ctx, nullptr));
  }
  if (!ctx) return err;
  auto setup = [&](const std::vector<std::string_view>& args) {
    platform::Result<Reply> r = sendBy(c, ctx, args, deadline);
    if (!r) return r.err();
    if ((*r)->type == REDIS_REPLY_ERROR) return unavailable(replied(**r).Text());
    return platform::Error();
  };
  const std::string dbText = std::to_string(c.db);
  err = platform::Error();
  if (!c.password.empty()) err = setup({"AUTH", c.password});
  if (!err && c.db != 0) err = setup({"SELECT", dbText});
  if (err) {
    redisFree(ctx);
    return err;
  }
  return ctx;
}

// A host name that could not be looked up, with the kind the look-up gave.
platform::Result<redisContext*> resolveFailed(const Connection& c, const platform::Error& err) {
  return platform::Error(err.kind(), "dial tcp " + c.host + ":" + std::to_string(c.port) + ": " + err.Text());
}

// The round trip does not block the thread: each thread keeps a connection
// of its own in non-blocking mode (see Pipe), and a fiber waits on the socket
// while the thread serves others. Only a new connection is made on the
// blocking pool (see connect).
struct Live {
  static constexpr size_t kReadSize = 16 * 1024;
  redisContext* ctx = nullptr;
  platform::fiber::Watch watch;  // registered with the pipe's loop while the connection lives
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

// Notes on ctx what hiredis itself notes for a read that failed (n bytes
// read, errno as the read left it).
void noteReadFailure(redisContext* ctx, ssize_t n) {
  if (n == 0) {
    ctx->err = REDIS_ERR_EOF;
    std::snprintf(ctx->errstr, sizeof ctx->errstr, "%s", "Server closed the connection");
  } else {
    ctx->err = REDIS_ERR_IO;
    std::snprintf(ctx->errstr, sizeof ctx->errstr, "%s", std::strerror(errno));
  }
}

// Lets the fibers and handlers already due on this loop run, then goes on.
void yieldTurn() {
  platform::fiber::Waker w;
  w.Wake();
  platform::fiber::Suspend(w);
}

platform::Error connectionLost() { return unavailable("redis: connection lost"); }

// A command of a fiber, from the moment it is queued until its reply or the
// failure of its connection.
struct Pending {
  Clock::time_point deadline;  // its reply or its failure by then
  // Its reply, or why the connection failed under it; none while it waits.
  std::optional<platform::Result<Reply>> outcome;
  bool suspended = false;    // waiting for its reply or for its turn to read
  platform::fiber::Waker waker;
};

// The fibers of one loop share one connection, and their commands go
// out together: those queued in one turn of the loop are written in one write
// after the turn, and the replies, which come back in order, are read for all
// by one of the fibers waiting. Each message across the loopback wakes the
// other side, and on a busy thread that, not the bytes, is most of a
// command's cost.
struct Pipe {
  explicit Pipe(boost::asio::io_context&) {}

  const Connection* owner = nullptr;
  // The loop is a thread's own, which runs only that thread's commands made
  // outside a fiber (see command).
  bool threadsOwn = false;
  Live live;
  uint64_t generation = 0;        // one more for each connection that ends
  uint64_t binding = 0;           // one more for each rebind
  std::deque<Pending*> waiting;   // queued commands, in the order of their replies
  // Those of them that no command queued later has to end before, in queue
  // order: the front has the first deadline, which bounds each read. Kept
  // apart, since a loop under load has hundreds of commands queued and reads
  // many times; deadlines mostly come in queue order, so a queued command
  // mostly joins the back.
  std::deque<Pending*> earliest;
  Pending* reader = nullptr;      // the fiber that reads the replies, when one does
  bool flushing = false;          // a fiber is writing the queued commands
  platform::Error writeFailure;   // why the last write failed, for the commands it fails
  // While one fiber makes a new connection, the others wait for it rather
  // than make one each.
  bool dialing = false;
  std::vector<platform::fiber::Waker> dialWaiters;
  platform::Error dialError;
  // After a command failed for good, every command of this loop is a miss
  // at once until retryAt; then one command at a time tries the cache again
  // (probing), and its success ends the outage.
  bool down = false;
  bool probing = false;
  Clock::time_point retryAt;

  // Whether a command may go to the cache now; when the loop's cache is
  // down and the time to try again has come, this command is the one that
  // tries.
  bool mayTry() {
    if (!down) return true;
    if (probing || Clock::now() < retryAt) return false;
    probing = true;
    return true;
  }
  void markDown() {
    down = true;
    probing = false;
    retryAt = Clock::now() + kRetryAfter;
  }
  void markUp() {
    down = false;
    probing = false;
  }

  // Resumes the fibers waiting for the connection being made.
  void releaseDialWaiters() {
    std::vector<platform::fiber::Waker> waiters;
    waiters.swap(dialWaiters);
    for (const auto& w : waiters) w.Wake();
  }
  void wake(Pending* p) {
    if (!p->suspended) return;
    p->suspended = false;
    p->waker.Wake();
  }
  void queue(Pending* p) {
    waiting.push_back(p);
    while (!earliest.empty() && earliest.back()->deadline > p->deadline) earliest.pop_back();
    earliest.push_back(p);
  }
  Pending* dequeue() {
    Pending* p = waiting.front();
    waiting.pop_front();
    if (earliest.front() == p) earliest.pop_front();
    return p;
  }
  // The connection is unusable: every queued command fails with why.
  void fail(const platform::Error& why) {
    for (Pending* p : waiting) {
      p->outcome.emplace(why);
      wake(p);
    }
    waiting.clear();
    earliest.clear();
    reader = nullptr;
    flushing = false;
    writeFailure = platform::Error();
    live.close();
    ++generation;
  }
};

platform::Error failureOf(redisContext* ctx) {
  return ctx->err && ctx->errstr[0] ? unavailable(ctx->errstr) : connectionLost();
}

// Writes what the loop's commands queued, after the turn that queued them,
// by deadline.
void flush(Pipe& p, Clock::time_point deadline) {
  const uint64_t gen = p.generation;
  p.flushing = true;
  yieldTurn();
  while (p.generation == gen) {
    int done = 0;
    if (redisBufferWrite(p.live.ctx, &done) != REDIS_OK) {
      // The reader, or the first fiber to read, sees the connection end.
      p.writeFailure = failureOf(p.live.ctx);
      ::shutdown(p.live.ctx->fd, SHUT_RDWR);
      break;
    }
    if (done) break;
    // The socket's buffer is full: the replies being read make room. A wait
    // for the socket to take more would be a second wait on the watch the
    // reader waits on, so the turns of the loop are the wait.
    if (Clock::now() > deadline) {
      p.writeFailure = timedOut(*p.owner);
      p.markDown();
      ::shutdown(p.live.ctx->fd, SHUT_RDWR);
      break;
    }
    yieldTurn();
  }
  // A connection that ended meanwhile took its flush along; a new one may
  // have a flush of its own under way.
  if (p.generation == gen) p.flushing = false;
}

// The first deadline of the commands waiting for their replies.
Clock::time_point firstDeadline(const Pipe& p) {
  return p.earliest.empty() ? Clock::time_point::max() : p.earliest.front()->deadline;
}

// Suspends until me has its reply or its connection failed; reads the
// replies for every queued command while no other fiber does. The reads
// wait until the first deadline of those queued: past it the connection is
// given up, and every command on it fails at once.
void awaitReply(Pipe& p, Pending& me) {
  while (!me.outcome) {
    if (!p.reader) p.reader = &me;
    if (p.reader != &me) {
      me.suspended = true;
      platform::fiber::Suspend(me.waker);
      continue;
    }
    const uint64_t gen = p.generation;
    const ssize_t n = p.live.watch.ReadSome(p.live.in.get(), Live::kReadSize, remainingMs(firstDeadline(p)));
    // Given up meanwhile (see rebind): me failed with the rest.
    if (p.generation != gen) continue;
    redisContext* ctx = p.live.ctx;
    if (n < 0 && errno == ETIMEDOUT) {
      p.markDown();
      p.fail(timedOut(*p.owner));
      continue;
    }
    if (n <= 0) {
      noteReadFailure(ctx, n);
      p.fail(p.writeFailure ? p.writeFailure : failureOf(ctx));
      continue;
    }
    if (redisReaderFeed(ctx->reader, p.live.in.get(), static_cast<size_t>(n)) != REDIS_OK) {
      p.fail(failureOf(ctx));
      continue;
    }
    for (;;) {
      void* reply = nullptr;
      if (redisGetReplyFromReader(ctx, &reply) != REDIS_OK) {
        p.fail(failureOf(ctx));
        break;
      }
      if (!reply) break;
      if (p.waiting.empty()) {  // a reply to no command: the stream is not to be trusted
        freeReplyObject(reply);
        p.fail(unavailable("redis: reply to no command"));
        break;
      }
      Pending* front = p.dequeue();
      front->outcome.emplace(Reply(static_cast<redisReply*>(reply), freeReplyObject));
      if (front != &me) p.wake(front);
    }
  }
  if (p.reader == &me) {
    // The next in line reads on.
    p.reader = p.waiting.empty() ? nullptr : p.waiting.front();
    if (p.reader) p.wake(p.reader);
  }
}

// The loop's connection is for another client (start-up and tests make new
// clients): what is still on the way ends within c's deadline, what is left
// fails, and a new connection is made for c, which has had no failure yet.
void rebind(Pipe& p, Connection* c) {
  const Clock::time_point deadline = Clock::now() + c->timeout;
  while ((!p.waiting.empty() || p.flushing || p.dialing) && Clock::now() < deadline) yieldTurn();
  p.fail(connectionLost());
  p.releaseDialWaiters();
  p.dialing = false;
  p.markUp();
  ++p.binding;
  p.owner = c;
}

// Makes the loop's connection by deadline, or waits for the one another
// fiber is making; the error when none could be made. The host name is
// looked up on the loop; the connect runs on the blocking pool when the loop
// serves requests.
platform::Error connect(Pipe& p, Connection* c, Clock::time_point deadline) {
  if (p.dialing) {
    platform::fiber::Waker w;
    p.dialWaiters.push_back(w);
    platform::fiber::Suspend(w);
    if (p.live.ctx) return platform::Error();
    return p.dialError ? p.dialError : connectionLost();
  }
  p.dialing = true;
  const uint64_t binding = p.binding;
  std::optional<platform::Result<redisContext*>> fresh;
  const platform::Result<std::vector<std::string>> addresses = platform::ResolveHost(c->host, deadline);
  if (!addresses) {
    fresh = resolveFailed(*c, addresses.err());
  } else if (p.threadsOwn) {
    // The thread's own loop serves no other fiber: its thread may wait on
    // the connect itself rather than hand it to the pool.
    fresh = dial(*c, *addresses, deadline);
  } else {
    const platform::Error ran = platform::fiber::Blocking([&] { fresh = dial(*c, *addresses, deadline); }, deadline);
    if (ran.Is(platform::Error::kTimeout)) {
      fresh = timedOut(*c);
    } else if (ran) {
      fresh = ran;
    }
  }
  if (p.binding != binding) {
    // Given up meanwhile (see rebind), with the waiters.
    if (*fresh) redisFree(**fresh);
    return fresh->ok() ? connectionLost() : fresh->err();
  }
  if (*fresh) {
    redisContext* ctx = **fresh;
    ctx->flags &= ~REDIS_BLOCK;
    ::fcntl(ctx->fd, F_SETFL, ::fcntl(ctx->fd, F_GETFL) | O_NONBLOCK);
    p.live = Live(ctx);
  }
  p.dialError = fresh->err();
  p.dialing = false;
  p.releaseDialWaiters();
  return p.dialError;
}

// Set for the rest of a request once one of its commands failed for good:
// the request then reads and writes no more keys, so that a cache that
// hangs costs it one deadline, however many keys it reads.
const platform::fiber::Local requestMetFailure;

// Sends one command from a fiber; an error for a failed connection or an
// error reply.
platform::Result<Reply> commandInFiber(Connection* c, const std::vector<std::string_view>& args) {
  Pipe& p = platform::fiber::OfLoop<Pipe>();
  if (p.owner != c) rebind(p, c);
  void*& metFailure = requestMetFailure.Get();
  if (metFailure || !p.mayTry()) return unavailable("redis: skipped after a failure");
  // A failed command ends the outage state's wait, or starts it.
  const auto failed = [&](platform::Error err) {
    p.markDown();
    metFailure = &p;
    return err;
  };
  const Clock::time_point deadline = Clock::now() + c->timeout;
  for (int attempt = 0;; ++attempt) {
    const bool wasKept = p.live.ctx != nullptr;
    if (!p.live.ctx) {
      if (platform::Error err = connect(p, c, deadline)) return failed(err);
    }
    Pending me;
    me.deadline = deadline;
    Argv a(args);
    if (redisAppendCommandArgv(p.live.ctx, a.count(), a.argv.data(), a.lens.data()) != REDIS_OK) {
      // Out of memory: a try of the cache that ends here must still end.
      return failed(platform::Error("redis: cannot format the command"));
    }
    p.queue(&me);
    if (!p.flushing) flush(p, deadline);
    awaitReply(p, me);
    if (!*me.outcome) {
      // The server went away under the kept connection.
      if (wasKept && attempt == 0 && !p.down && Clock::now() < deadline) continue;
      return failed(me.outcome->err());
    }
    p.markUp();
    Reply& reply = me.outcome->value();
    if (reply->type == REDIS_REPLY_ERROR) return replied(*reply);
    return std::move(reply);
  }
}

// Sends one command; an error for a failed connection or an error reply.
// Outside a fiber (start-up, tools, tests) the same command runs as a fiber
// of a loop of the thread's own.
platform::Result<Reply> command(Connection* c, const std::vector<std::string_view>& args) {
  if (!c) return unavailable("redis: client is not initialised");
  if (platform::fiber::InFiber()) return commandInFiber(c, args);
  std::optional<platform::Result<Reply>> out;
  const platform::Error failed = platform::fiber::OnOwnLoop([&] {
    platform::fiber::OfLoop<Pipe>().threadsOwn = true;
    out = commandInFiber(c, args);
  });
  if (failed) return failed;
  return std::move(*out);
}

RedisClient shared;  // the one client; c is replaced only during start-up
std::mutex initMu;

}  // namespace

platform::Result<std::string> RedisClient::GetRaw(std::string_view key) {
  platform::Result<Reply> r = command(c.get(), {"GET", key});
  if (!r) return r.err();
  if ((*r)->type == REDIS_REPLY_NIL) return platform::Error(platform::Error::kNotFound, "redis: nil");
  if ((*r)->type != REDIS_REPLY_STRING) return platform::Error(platform::Error::kInvalid, "redis: unexpected reply to GET");
  return std::string((*r)->str, (*r)->len);
}

platform::Error RedisClient::SetRaw(std::string_view key, std::string_view text) {
  const std::string ttl = std::to_string(kExpirySeconds);
  return command(c.get(), {"SET", key, text, "EX", ttl}).err();
}

RedisClient& Initialize() {
  // hiredis sends with write(2): a command written to a connection the
  // server has already dropped would end the process with SIGPIPE rather
  // than fail, and be sent again on a new connection.
  std::signal(SIGPIPE, SIG_IGN);
  auto conn = std::make_shared<Connection>();
  conn->host = configuration::GetConfig("host", "redis");
  conn->port = static_cast<int>(parseNumber(configuration::GetConfig("port", "redis")));
  conn->password = configuration::GetConfig("password", "redis");
  conn->db = parseNumber(configuration::GetConfig("db", "redis"));
  const int64_t timeoutMs = parseNumber(configuration::GetConfig("timeout", "redis"));
  conn->timeout = timeoutMs > 0 ? std::chrono::milliseconds(timeoutMs) : kDefaultTimeout;
  if (platform::Error err = command(conn.get(), {"PING"}).err()) SSP_LOG("Unable to connect to redis " + err.Text());
  std::lock_guard<std::mutex> lock(initMu);
  shared.c = std::move(conn);
  return shared;
}

RedisClient& Shared() { return shared; }

}  // namespace redisClient
