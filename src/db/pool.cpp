// The process's one pool of database connections, its queue and its pause
// between failed connects.
#include "db/pool.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/resolver.h"

namespace db {

Conn::~Conn() { mysql_close(handle); }

namespace {

constexpr Clock::duration kFirstPause = std::chrono::milliseconds(100);
constexpr Clock::duration kLongestPause = std::chrono::milliseconds(3200);

// Where to connect for t: for TCP to a host name, its first address, looked
// up on the loop by the deadline, so that the client library's own look-up
// (a getaddrinfo with no bound) never runs; a numeric host is its own
// address. "localhost" and a socket's path go to the library as they are,
// which treats them as its documentation says.
platform::Result<std::string> addressOf(const Pool& t, Clock::time_point deadline) {
  const std::string host = t.host.empty() ? "127.0.0.1" : t.host;
  if (t.protocol == "unix" || host == "localhost") return host;
  platform::Result<std::vector<std::string>> found = platform::ResolveHost(host, deadline);
  if (found.Is(platform::Error::kTimeout)) return DeadlineError(t.timeout);
  if (!found) return found.err();
  return found->front();
}

// A new connection for t to address, opened and set up by the deadline. Its
// calls are made in the library's non-blocking form, so that each wait is
// bounded. Every failure is of kind kUnavailable, but for the deadline
// (kTimeout).
platform::Result<MYSQL*> openConn(const Pool& t, const std::string& address, Clock::time_point deadline) {
  static std::once_flag libInit;
  std::call_once(libInit, [] { mysql_library_init(0, nullptr, nullptr); });
  MYSQL* conn = mysql_init(nullptr);
  if (!conn) return platform::Error(platform::Error::kUnavailable, "mysql: out of memory");
  mysql_optionsv(conn, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  mysql_optionsv(conn, MYSQL_OPT_NONBLOCK, 0);
  const char* host = nullptr;
  const char* socket = nullptr;
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  if (t.protocol == "unix") {
    // The address between the parentheses is the socket's path.
    protocol = MYSQL_PROTOCOL_SOCKET;
    socket = address.c_str();
  } else {
    host = address.c_str();
  }
  mysql_optionsv(conn, MYSQL_OPT_PROTOCOL, &protocol);
  platform::Error err;
  {
    Io io(conn, deadline);
    MYSQL* opened = SSP_DB_CALL(io, MYSQL*, mysql_real_connect, conn, host, t.user.c_str(), t.password.c_str(),
                                t.name.c_str(), t.port, socket, 0);
    if (opened && mariadb_connection(conn)) {
      // The server ends a statement that outlives the deadline, the client
      // being gone by then.
      char set[80];
      std::snprintf(set, sizeof set, "SET SESSION max_statement_time = %.3f",
                    static_cast<double>(t.timeout.count()) / 1000);
      if (SSP_DB_CALL(io, int, mysql_real_query, conn, set, std::strlen(set)) != 0) opened = nullptr;
    }
    if (io.givenUp()) {
      err = DeadlineError(t.timeout);
    } else if (!opened) {
      err = platform::Error(platform::Error::kUnavailable,
                            ErrorOf(mysql_errno(conn), mysql_sqlstate(conn), mysql_error(conn)).Text());
    }
  }
  if (err) {
    mysql_close(conn);
    return err;
  }
  return conn;
}

// A command waiting for a connection; its wait ends once, by what settle
// hands it or by its deadline, whichever comes first, and it is off the
// queue from then on.
struct Waiter {
  enum Outcome { kWaiting, kHanded, kPlace, kRefused, kTimedOut };
  explicit Waiter(Clock::time_point d) : waker(d), deadline(d) {}
  platform::fiber::Waker waker;  // ends the wait at the deadline too
  Clock::time_point deadline;
  Outcome outcome = kWaiting;
  std::unique_ptr<Conn> handed;  // kHanded: the connection given to it
  bool probe = false;            // kPlace: its connect is the one attempt after a failed one
  platform::Error err;           // kRefused: why
};

// The pool. Invariant (under mu_): open_ counts the connections of key_'s
// settings that are idle, in use or being opened (opening_ of them), and is
// at most limit_ but after the bound was lowered; every idle one is open with
// no pending result; a waiter is queued only while it could be handed
// nothing: no idle connection, no place to open one, and something open or
// being opened to wait for.
class Connections {
 public:
  platform::Result<Lease> acquire(const Pool& t, Clock::time_point deadline) {
    bool front = false;  // a waiter whose connect failed keeps its turn
    for (;;) {
      std::shared_ptr<Waiter> w;
      bool served;
      {
        std::vector<std::unique_ptr<Conn>> stale;
        Woken woken;
        {
          std::lock_guard<std::mutex> lock(mu_);
          if (key_ != t.key) switchTo(t.key, stale);
          limit_ = t.maxConns;
          // Most commands find a connection idle and nobody waiting.
          if (!front && waiting_.empty() && !idle_.empty()) {
            std::unique_ptr<Conn> conn = std::move(idle_.back());
            idle_.pop_back();
            return Lease{std::move(conn), true};
          }
          w = std::make_shared<Waiter>(deadline);
          if (front) {
            waiting_.push_front(w);
          } else {
            waiting_.push_back(w);
          }
          settle(woken);
          served = w->outcome != Waiter::kWaiting;
        }
        wake(woken, w.get());
      }
      if (!served && !platform::fiber::Suspend(w->waker)) {
        // The deadline ended the wait, unless settle served it meanwhile:
        // what it was handed then is used as if the hand-over came first.
        std::lock_guard<std::mutex> lock(mu_);
        if (w->outcome == Waiter::kWaiting) {
          w->outcome = Waiter::kTimedOut;
          std::erase(waiting_, w);
        }
      }
      switch (w->outcome) {
        case Waiter::kHanded:
          return Lease{std::move(w->handed), true};
        case Waiter::kRefused:
          return w->err;
        case Waiter::kTimedOut:
        case Waiter::kWaiting:
          return DeadlineError(t.timeout);
        case Waiter::kPlace:
          break;
      }
      MYSQL* conn = nullptr;
      const Clock::time_point begun = Clock::now();
      platform::Result<std::string> address = addressOf(t, deadline);
      platform::Error err = address.err();
      if (address) {
        const platform::Error queued = platform::fiber::Blocking(
            [&] {
              platform::Result<MYSQL*> opened = openConn(t, *address, deadline);
              if (opened) {
                conn = *opened;
              } else {
                err = opened.err();
              }
            },
            deadline);
        if (queued) err = queued.Is(platform::Error::kTimeout) ? DeadlineError(t.timeout) : queued;
      }
      // A connect cut short by its command's deadline says something of the
      // server only when it had at least half of database_timeout: one begun
      // late in a long wait for a connection (behind queries held by a locked
      // table, say) runs out of time on a server that answers.
      const bool telling = !err.Is(platform::Error::kTimeout) || deadline - begun >= t.timeout / 2;
      const bool connected = !err;
      err = opened(w->probe, telling, std::move(err), deadline);
      if (connected) return Lease{std::make_unique<Conn>(conn, t.key), false};
      if (err) return err;
      front = true;
    }
  }

  void release(std::unique_ptr<Conn> conn) {
    Woken woken;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (conn->key == key_) {
        idle_.push_back(std::move(conn));
      } else {
        // Taken before the settings changed: not kept for the new ones.
        --open_;
      }
      settle(woken);
    }
    wake(woken, nullptr);
  }

  void discard(std::unique_ptr<Conn> conn, bool serverGone) {
    std::vector<std::unique_ptr<Conn>> dead;
    Woken woken;
    {
      std::lock_guard<std::mutex> lock(mu_);
      --open_;
      if (serverGone) {
        open_ -= idle_.size();
        dead = std::move(idle_);
        idle_.clear();
      }
      settle(woken);
    }
    conn.reset();
    dead.clear();
    wake(woken, nullptr);
  }

 private:
  using Woken = std::vector<std::shared_ptr<Waiter>>;

  // New settings: the idle connections of the old ones are closed (into
  // stale), those in use are when given back, and connects are tried afresh.
  void switchTo(const std::string& key, std::vector<std::unique_ptr<Conn>>& stale) {
    key_ = key;
    open_ -= idle_.size();
    stale = std::move(idle_);
    idle_.clear();
    failing_ = false;
    probing_ = false;
    pause_ = Clock::duration::zero();
  }

  // Hands what is free to the waiters in their order, and refuses them at
  // once when nothing open is left to wait for while connects pause; the
  // waiters served go into woken, off the queue.
  void settle(Woken& woken) {
    const Clock::time_point now = Clock::now();
    while (!waiting_.empty()) {
      Waiter& w = *waiting_.front();
      if (now >= w.deadline) {
        // Its timer is due: a connection handed now would be given up at once.
        w.outcome = Waiter::kTimedOut;
      } else if (!idle_.empty()) {
        w.handed = std::move(idle_.back());
        idle_.pop_back();
        w.outcome = Waiter::kHanded;
      } else if (open_ < limit_ && mayConnect(now, w)) {
        ++open_;
        ++opening_;
        w.outcome = Waiter::kPlace;
      } else if (failing_ && open_ == opening_) {
        w.err = platform::Error(platform::Error::kUnavailable,
                                "sql: no connection to the database, and the next connect is not due yet after: " +
                                    lastFailure_.Text());
        w.outcome = Waiter::kRefused;
      } else {
        return;
      }
      woken.push_back(std::move(waiting_.front()));
      waiting_.pop_front();
    }
  }

  // Whether w may connect now: always until a connect fails, then only as
  // the one attempt due.
  bool mayConnect(Clock::time_point now, Waiter& w) {
    if (!failing_) return true;
    if (probing_ || now < retryAt_) return false;
    probing_ = true;
    w.probe = true;
    return true;
  }

  // Records a connect's outcome (err set for a failure, which pauses the
  // connects when telling). What the command then fails with: err, or
  // nothing after a success and when the command should wait for a
  // connection still open instead, within its deadline.
  platform::Error opened(bool probe, bool telling, platform::Error err, Clock::time_point deadline) {
    const bool ok = !err;
    Woken woken;
    bool wait = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      --opening_;
      if (probe) probing_ = false;
      if (ok) {
        failing_ = false;
        pause_ = Clock::duration::zero();
      } else if (!telling) {
        --open_;
      } else {
        --open_;
        // Only the attempt due lengthens the pause: those begun before the
        // first failure end the same way and say nothing new.
        if (probe) pause_ = pause_ == Clock::duration::zero() ? kFirstPause : std::min(2 * pause_, kLongestPause);
        if (probe || !failing_) retryAt_ = Clock::now() + pause_;
        failing_ = true;
        lastFailure_ = err;
        wait = open_ > opening_ && Clock::now() < deadline;
      }
      settle(woken);
    }
    wake(woken, nullptr);
    if (wait) return platform::Error();
    return err;
  }

  // Wakes the waiters served, but self, which was served before it slept.
  static void wake(const Woken& woken, const Waiter* self) {
    for (const auto& w : woken)
      if (w.get() != self) w->waker.Wake();
  }

  std::mutex mu_;
  std::string key_;
  size_t limit_ = 1;
  size_t open_ = 0;
  size_t opening_ = 0;
  std::vector<std::unique_ptr<Conn>> idle_;
  std::deque<std::shared_ptr<Waiter>> waiting_;
  // The pause between connects: failing_ from a failed connect to the next
  // success; then at most one attempt runs at a time (probing_), none before
  // retryAt_.
  bool failing_ = false;
  bool probing_ = false;
  Clock::duration pause_ = Clock::duration::zero();
  Clock::time_point retryAt_;
  platform::Error lastFailure_;
};

Connections& connections() {
  // Never destroyed: loop threads may still give connections back while the
  // process ends.
  static Connections* pool = new Connections();
  return *pool;
}

}  // namespace

platform::Result<Lease> Acquire(const Pool& t, Clock::time_point deadline) {
  return connections().acquire(t, deadline);
}

void Release(std::unique_ptr<Conn> conn) { connections().release(std::move(conn)); }

void Discard(std::unique_ptr<Conn> conn, bool serverGone) { connections().discard(std::move(conn), serverGone); }

}  // namespace db
