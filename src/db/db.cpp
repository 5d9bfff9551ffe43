// Queries on MariaDB Connector/C over a pool of open connections. Opening a
// connection costs more than most of our queries, so connections are kept and
// reused; a query that fails on a kept connection because the connection is
// gone (the server restarted, or closed it while idle) is run once more on a
// fresh one, so the caller never sees it.
//
// Every command has one deadline, database_timeout from its start: waiting for
// a pooled connection, connecting and the query with all its rows end within
// it, retry included. A stopped server still completes TCP connects in the
// kernel, and a locked table holds a query without a byte sent, so without
// the deadline a request would wait as long as the fault lasts. Past it the connection is given up (its socket
// shut down, then closed), and on MariaDB the server ends the statement by
// itself: each connection runs with max_statement_time set to the same time,
// which also ends a wait on a table lock (a closed client alone is noticed
// there only about a second later).
#include "db/db.h"

#include <mysql.h>
#include <errmsg.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "configuration/configuration.h"
#include "logger/logger.h"
#include "platform/fiber.h"

namespace db {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxIdle = 300;

// The kept connections. Invariant: every entry is an open connection with no
// pending result, made for the settings named by its key.
struct Idle {
  std::string key;
  MYSQL* conn;
};
// Closes what is still kept when the process ends.
struct IdleList : std::vector<Idle> {
  ~IdleList() {
    for (Idle& i : *this) mysql_close(i.conn);
  }
};
std::mutex poolMu;
IdleList idle;

void closeAll(std::vector<MYSQL*>& conns) {
  for (MYSQL* c : conns) mysql_close(c);
}

// A kept connection for t, or nullptr. Connections kept for other settings are
// closed: the settings changed, and they will not be asked for again.
MYSQL* takeIdle(const Pool& t) {
  std::vector<MYSQL*> stale;
  MYSQL* found = nullptr;
  {
    std::lock_guard<std::mutex> lock(poolMu);
    for (size_t i = idle.size(); i-- > 0;) {
      if (idle[i].key != t.key) {
        stale.push_back(idle[i].conn);
        idle.erase(idle.begin() + static_cast<std::ptrdiff_t>(i));
      } else if (!found) {
        found = idle[i].conn;
        idle.erase(idle.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }
  closeAll(stale);
  return found;
}

void putIdle(const Pool& t, MYSQL* conn) {
  {
    std::lock_guard<std::mutex> lock(poolMu);
    if (idle.size() < kMaxIdle) {
      idle.push_back({t.key, conn});
      return;
    }
  }
  mysql_close(conn);
}

// After one kept connection turned out dead, the others of the same server
// are dead too; dropping them spares the next requests a failed attempt each.
void dropIdle(const Pool& t) {
  std::vector<MYSQL*> dead;
  {
    std::lock_guard<std::mutex> lock(poolMu);
    for (size_t i = idle.size(); i-- > 0;) {
      if (idle[i].key == t.key) {
        dead.push_back(idle[i].conn);
        idle.erase(idle.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }
  closeAll(dead);
}

platform::Error errorOf(unsigned code, const char* state, const char* text) {
  if (code >= 2000 && code < 3000) return platform::Error(text);  // client side: no server code
  return platform::Error("Error " + std::to_string(code) + " (" + state + "): " + text);
}

// True for the errors that mean the connection itself is unusable.
bool connectionLost(unsigned code) {
  switch (code) {
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_LOST:
    case CR_CONNECTION_ERROR:
    case CR_CONN_HOST_ERROR:
    case CR_COMMANDS_OUT_OF_SYNC:
    case 1053:  // server shutdown in progress
    case 1927:  // connection killed
    case 4031:  // idle connection closed by the server
      return true;
    default:
      return code == CR_SERVER_LOST_EXTENDED;
  }
}

// The outcome of running one statement on one connection.
struct Outcome {
  platform::Error err;
  bool lost = false;  // the connection is unusable afterwards
  Rows rows;
};

platform::Error deadlineError(const Pool& t) {
  return platform::Error("sql: no answer from the database within database_timeout (" +
                         std::to_string(t.timeout.count()) + " ms)");
}

// Makes the client library's calls that may wait on the server, each as its
// _start/_cont pair: in a fiber the fiber waits on the socket in between
// while its thread serves others, elsewhere the thread waits. No wait lasts
// past the deadline: then the connection is given up, its socket shut down so
// that the library's call ends at once as on a lost connection, and every
// later call on it as well; the library is never left in the middle of one.
class Io {
 public:
  // watch: the fiber's watch of conn's socket; null for a plain wait.
  Io(MYSQL* conn, platform::fiber::Watch* watch, Clock::time_point deadline)
      : conn_(conn), watch_(watch), deadline_(deadline) {}

  template <class R, class Start, class Cont>
  R call(Start start, Cont cont) {
    R ret{};
    for (int status = start(&ret); status != 0;) status = cont(&ret, wait(status));
    return ret;
  }

  // The deadline passed during a call: the connection is of no further use.
  bool givenUp() const { return givenUp_; }

 private:
  int wait(int status) {
    // Asked for both, the socket is waited on to read: a socket is almost
    // always writable, and a write that was not is retried by the library.
    const bool write = (status & MYSQL_WAIT_WRITE) && !(status & MYSQL_WAIT_READ);
    const int ready = write ? MYSQL_WAIT_WRITE : MYSQL_WAIT_READ;
    if (givenUp_) return ready;  // a shut-down socket is ready at once
    if (!watch_) {
      // The socket exists once the first call has begun.
      own_ = platform::fiber::Watch(mysql_get_socket(conn_));
      watch_ = &own_;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
    if (left.count() > 0) {
      std::chrono::milliseconds limit = left;
      // The library asks for a timeout only when it has one of its own.
      const bool ownTimeout = (status & MYSQL_WAIT_TIMEOUT) && mysql_get_timeout_value_ms(conn_) < left.count();
      if (ownTimeout) limit = std::chrono::milliseconds(mysql_get_timeout_value_ms(conn_));
      if (watch_->Wait(write, limit)) return ready;
      if (ownTimeout) return MYSQL_WAIT_TIMEOUT;
    }
    givenUp_ = true;
    ::shutdown(mysql_get_socket(conn_), SHUT_RDWR);
    return ready;
  }

  MYSQL* conn_;
  platform::fiber::Watch own_;
  platform::fiber::Watch* watch_;
  Clock::time_point deadline_;
  bool givenUp_ = false;
};

// One call through an Io: fn(handle, args...) as its fn_start / fn_cont pair,
// which the client library names after it.
#define SSP_DB_CALL(io, R, fn, handle, ...)                                          \
  (io).call<R>([&](R* ret) { return fn##_start(ret, handle __VA_OPT__(, ) __VA_ARGS__); }, \
               [&](R* ret, int status) { return fn##_cont(ret, handle, status); })

Outcome runText(MYSQL* conn, Io& io, std::string_view statement) {
  Outcome out;
  auto fail = [&] {
    const unsigned code = mysql_errno(conn);
    out.err = errorOf(code, mysql_sqlstate(conn), mysql_error(conn));
    out.lost = connectionLost(code);
  };
  if (SSP_DB_CALL(io, int, mysql_real_query, conn, statement.data(), statement.size()) != 0) {
    fail();
    return out;
  }
  MYSQL_RES* res = SSP_DB_CALL(io, MYSQL_RES*, mysql_store_result, conn);
  if (!res) {
    if (mysql_field_count(conn) != 0) fail();
    return out;
  }
  const unsigned n = mysql_num_fields(res);
  MYSQL_FIELD* fields = mysql_fetch_fields(res);
  std::vector<std::string> columns;
  for (unsigned i = 0; i < n; ++i) columns.emplace_back(fields[i].name, fields[i].name_length);
  std::vector<std::vector<Cell>> rows;
  rows.reserve(mysql_num_rows(res));
  while (MYSQL_ROW row = mysql_fetch_row(res)) {
    unsigned long* lengths = mysql_fetch_lengths(res);
    std::vector<Cell> cells(n);
    for (unsigned i = 0; i < n; ++i) {
      if (row[i]) cells[i] = Cell{false, std::string(row[i], lengths[i])};
    }
    rows.push_back(std::move(cells));
  }
  mysql_free_result(res);
  // Further result sets (a procedure call) are read and dropped so the
  // connection is clean for its next user.
  while (SSP_DB_CALL(io, int, mysql_next_result, conn) == 0) {
    if (MYSQL_RES* more = SSP_DB_CALL(io, MYSQL_RES*, mysql_store_result, conn)) mysql_free_result(more);
  }
  out.rows = Rows(std::move(columns), std::move(rows));
  return out;
}

// A new connection for t, opened and set up by the deadline. Its calls are
// made in the library's non-blocking form wherever it is used, so that each
// wait is bounded.
MYSQL* openConn(const Pool& t, Clock::time_point deadline, platform::Error& err) {
  static std::once_flag libInit;
  std::call_once(libInit, [] { mysql_library_init(0, nullptr, nullptr); });
  MYSQL* conn = mysql_init(nullptr);
  if (!conn) {
    err = platform::Error("mysql: out of memory");
    return nullptr;
  }
  mysql_optionsv(conn, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  mysql_optionsv(conn, MYSQL_OPT_NONBLOCK, 0);
  const char* host = nullptr;
  const char* socket = nullptr;
  std::string socketPath;
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  if (t.protocol == "unix") {
    // The address between the parentheses is the socket's path.
    protocol = MYSQL_PROTOCOL_SOCKET;
    socketPath = t.host;
    socket = socketPath.c_str();
  } else {
    host = t.host.empty() ? "127.0.0.1" : t.host.c_str();
  }
  mysql_optionsv(conn, MYSQL_OPT_PROTOCOL, &protocol);
  Io io(conn, nullptr, deadline);
  MYSQL* opened = SSP_DB_CALL(io, MYSQL*, mysql_real_connect, conn, host, t.user.c_str(), t.password.c_str(),
                              t.name.c_str(), t.port, socket, 0);
  if (opened && mariadb_connection(conn)) {
    // The server ends a statement that outlives the deadline, the client
    // being gone by then.
    char set[80];
    std::snprintf(set, sizeof set, "SET SESSION max_statement_time = %.3f",
                  static_cast<double>(t.timeout.count()) / 1000);
    err = runText(conn, io, set).err;
  } else if (!opened) {
    err = errorOf(mysql_errno(conn), mysql_sqlstate(conn), mysql_error(conn));
  }
  if (io.givenUp()) err = deadlineError(t);
  if (err) {
    mysql_close(conn);
    return nullptr;
  }
  return conn;
}

// The prepared statements kept on one connection, so that a statement run
// again is not parsed again: the server then answers it markedly faster than
// the same statement as text. Few are kept, the most recently used last, since
// each holds memory in the server, whose limit on them is shared by all its
// clients.
class Statements {
 public:
  Statements() = default;
  Statements(const Statements&) = delete;
  Statements& operator=(const Statements&) = delete;

  // The kept statement of that text, now the caller's; null when none.
  MYSQL_STMT* take(std::string_view text) {
    for (size_t i = kept_.size(); i-- > 0;) {
      if (kept_[i].first != text) continue;
      MYSQL_STMT* st = kept_[i].second;
      kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(i));
      return st;
    }
    return nullptr;
  }
  // Keeps st for its text; the least recently used past the limit is closed.
  void put(std::string_view text, MYSQL_STMT* st, Io& io);
  // Frees them all once their connection is closed, which also ended them in
  // the server.
  void freeAfterClose() {
    for (auto& k : kept_) mysql_stmt_close(k.second);
    kept_.clear();
  }

 private:
  static constexpr size_t kLimit = 8;
  std::vector<std::pair<std::string, MYSQL_STMT*>> kept_;
};

void Statements::put(std::string_view text, MYSQL_STMT* st, Io& io) {
  kept_.emplace_back(std::string(text), st);
  if (kept_.size() <= kLimit) return;
  MYSQL_STMT* oldest = kept_.front().second;
  kept_.erase(kept_.begin());
  SSP_DB_CALL(io, my_bool, mysql_stmt_close, oldest);
}

// A statement with bound arguments runs as a prepared statement; an integer
// column is fetched as its value, every other one as text (NULL kept apart),
// as the text protocol would give it.
// With kept, the connection's statements: the statement is taken from them
// when it was prepared before, and kept there afterwards unless it failed.
Outcome runPrepared(MYSQL* conn, Io& io, std::string_view statement, const Args& args, Statements* kept) {
  Outcome out;
  MYSQL_STMT* st = kept ? kept->take(statement) : nullptr;
  const bool prepared = st != nullptr;
  if (!st) st = mysql_stmt_init(conn);
  if (!st) {
    out.err = errorOf(mysql_errno(conn), mysql_sqlstate(conn), mysql_error(conn));
    out.lost = true;
    return out;
  }
  auto fail = [&] {
    const unsigned code = mysql_stmt_errno(st);
    out.err = errorOf(code, mysql_stmt_sqlstate(st), mysql_stmt_error(st));
    out.lost = connectionLost(code);
  };
  struct Param {
    long long i = 0;
    double d = 0;
    unsigned long len = 0;
  };
  std::vector<MYSQL_BIND> binds(args.size());
  std::vector<Param> params(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    MYSQL_BIND& b = binds[i];
    b = MYSQL_BIND{};
    if (std::holds_alternative<std::nullptr_t>(args[i])) {
      b.buffer_type = MYSQL_TYPE_NULL;
    } else if (const auto* v = std::get_if<int64_t>(&args[i])) {
      params[i].i = *v;
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &params[i].i;
    } else if (const auto* d = std::get_if<double>(&args[i])) {
      params[i].d = *d;
      b.buffer_type = MYSQL_TYPE_DOUBLE;
      b.buffer = &params[i].d;
    } else {
      const std::string& s = std::get<std::string>(args[i]);
      params[i].len = s.size();
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = const_cast<char*>(s.data());
      b.buffer_length = s.size();
      b.length = &params[i].len;
    }
  }
  if (!prepared && SSP_DB_CALL(io, int, mysql_stmt_prepare, st, statement.data(), statement.size()) != 0) {
    fail();
  } else if (mysql_stmt_param_count(st) != args.size()) {
    out.err = platform::Error("sql: expected " + std::to_string(mysql_stmt_param_count(st)) +
                              " arguments, got " + std::to_string(args.size()));
  } else if ((!args.empty() && mysql_stmt_bind_param(st, binds.data())) ||
             SSP_DB_CALL(io, int, mysql_stmt_execute, st) != 0) {
    fail();
  } else if (MYSQL_RES* meta = mysql_stmt_result_metadata(st)) {
    const unsigned n = mysql_num_fields(meta);
    MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    std::vector<std::string> columns;
    // Integer columns come as values; ZEROFILL ones as text, which the
    // value alone would not give back.
    std::vector<char> integer(n), isUnsigned(n);
    for (unsigned i = 0; i < n; ++i) {
      columns.emplace_back(fields[i].name, fields[i].name_length);
      switch (fields[i].type) {
        case MYSQL_TYPE_TINY:
        case MYSQL_TYPE_SHORT:
        case MYSQL_TYPE_INT24:
        case MYSQL_TYPE_LONG:
        case MYSQL_TYPE_LONGLONG:
          integer[i] = (fields[i].flags & ZEROFILL_FLAG) == 0;
          isUnsigned[i] = (fields[i].flags & UNSIGNED_FLAG) != 0;
          break;
        default:
          break;
      }
    }
    mysql_free_result(meta);
    if (SSP_DB_CALL(io, int, mysql_stmt_store_result, st) != 0) {
      fail();
    } else {
      // Each column is fetched into a small buffer, which also reports its
      // full length; a longer value is then read whole with
      // mysql_stmt_fetch_column.
      constexpr unsigned long kSmall = 64;
      std::vector<MYSQL_BIND> res(n);
      std::vector<unsigned long> lengths(n);
      std::vector<my_bool> nulls(n), errs(n);
      std::vector<char> small(static_cast<size_t>(n) * kSmall);
      std::vector<unsigned long long> values(n);
      for (unsigned i = 0; i < n; ++i) {
        res[i] = MYSQL_BIND{};
        if (integer[i]) {
          res[i].buffer_type = MYSQL_TYPE_LONGLONG;
          res[i].buffer = &values[i];
          res[i].buffer_length = sizeof values[i];
          res[i].is_unsigned = isUnsigned[i];
        } else {
          res[i].buffer_type = MYSQL_TYPE_STRING;
          res[i].buffer = small.data() + static_cast<size_t>(i) * kSmall;
          res[i].buffer_length = kSmall;
        }
        res[i].length = &lengths[i];
        res[i].is_null = &nulls[i];
        res[i].error = &errs[i];
      }
      std::vector<std::vector<Cell>> rows;
      if (mysql_stmt_bind_result(st, res.data()) != 0) {
        fail();
      } else {
        for (;;) {
          // The rows are all in memory once stored: fetching one waits on
          // nothing, so it needs no non-blocking form.
          const int rc = mysql_stmt_fetch(st);
          if (rc == MYSQL_NO_DATA) break;
          if (rc == 1) {
            fail();
            break;
          }
          std::vector<Cell> cells(n);
          for (unsigned i = 0; i < n; ++i) {
            if (nulls[i]) continue;
            cells[i].null = false;
            if (integer[i]) {
              cells[i].binary = true;
              cells[i].isUnsigned = isUnsigned[i];
              cells[i].bits = values[i];
              continue;
            }
            if (lengths[i] <= kSmall) {
              cells[i].text.assign(small.data() + static_cast<size_t>(i) * kSmall, lengths[i]);
              continue;
            }
            cells[i].text.assign(lengths[i], '\0');
            MYSQL_BIND one{};
            unsigned long got = 0;
            one.buffer_type = MYSQL_TYPE_STRING;
            one.buffer = cells[i].text.data();
            one.buffer_length = lengths[i];
            one.length = &got;
            mysql_stmt_fetch_column(st, &one, i, 0);
            cells[i].text.resize(std::min(got, lengths[i]));
          }
          rows.push_back(std::move(cells));
        }
      }
      if (!out.err) out.rows = Rows(std::move(columns), std::move(rows));
    }
    SSP_DB_CALL(io, my_bool, mysql_stmt_free_result, st);
  } else if (mysql_stmt_errno(st) != 0) {
    fail();
  }
  if (kept && !out.err) {
    kept->put(statement, st, io);
  } else {
    SSP_DB_CALL(io, my_bool, mysql_stmt_close, st);
  }
  // A kept statement can fail where a new one would not: the server may have
  // changed its columns since (a table altered), which the client library
  // does not follow.
  if (prepared && out.err && !out.lost) return runPrepared(conn, io, statement, args, kept);
  return out;
}

// The outcome of a statement whose connection was given up at the deadline.
Outcome givenUp(const Pool& t) {
  Outcome out;
  out.err = deadlineError(t);
  out.lost = true;
  return out;
}

// Runs the statement on a kept or fresh connection outside any fiber, the
// thread waiting; the error is set when no connection could be had or the
// statement failed.
Outcome runHere(std::string_view statement, const Args& args) {
  Outcome out;
  std::optional<Pool> t = DbConnect(out.err);
  if (!t) return out;
  const Clock::time_point deadline = Clock::now() + t->timeout;
  for (int attempt = 0;; ++attempt) {
    MYSQL* conn = attempt == 0 ? takeIdle(*t) : nullptr;
    const bool kept = conn != nullptr;
    if (!conn) {
      platform::Error err;
      conn = openConn(*t, deadline, err);
      if (!conn) {
        DbCheckErr(err);
        out.err = err;
        return out;
      }
    }
    Io io(conn, nullptr, deadline);
    out = args.empty() ? runText(conn, io, statement) : runPrepared(conn, io, statement, args, nullptr);
    if (io.givenUp()) out = givenUp(*t);
    if (!out.lost) {
      putIdle(*t, conn);
      return out;
    }
    mysql_close(conn);
    if (!kept || io.givenUp()) return out;
    dropIdle(*t);
  }
}

// A connection of a loop thread, with the watch of its socket and its
// prepared statements.
struct Live {
  MYSQL* conn = nullptr;
  platform::fiber::Watch watch;
  Statements statements;

  explicit Live(MYSQL* c) : conn(c), watch(mysql_get_socket(c)) {}
  ~Live() {
    // The watch goes before the socket it watches.
    watch = platform::fiber::Watch();
    mysql_close(conn);
    statements.freeAfterClose();
  }
};

// The connections of one loop thread, used only by its fibers, at most
// LoopConnectionLimit(); a fiber that finds them all busy waits for one.
class ThreadConnections {
 public:
  ThreadConnections() : limit_(LoopConnectionLimit()) {}

  // A kept connection of t's settings (l set), or a free place to open one
  // (l empty); false when neither was free by the deadline. The wait counts
  // within the command's deadline, so that a request queued behind queries
  // held by a locked table costs no more than they do.
  bool take(const Pool& t, Clock::time_point deadline, std::unique_ptr<Live>& l) {
    if (key_ != t.key) {
      drop();
      key_ = t.key;
    }
    // Fibers take their turns in order: while others wait, a new one queues
    // behind them, and what is given back goes to the first in the queue.
    // Were a connection left for the woken fiber to pick up, one arriving
    // meanwhile would take it, and under load a waiter could lose its turn
    // again and again until its deadline.
    if (waiting_.empty()) {
      if (!idle_.empty()) {
        l = std::move(idle_.back());
        idle_.pop_back();
        return true;
      }
      if (open_ < limit_) {
        ++open_;
        l.reset();
        return true;
      }
    }
    return await(deadline, l);
  }
  void put(const Pool& t, std::unique_ptr<Live> l) {
    if (t.key != key_) {
      // Taken before the settings changed: not kept for the new ones.
      l.reset();
      return lost();
    }
    if (std::shared_ptr<Waiter> w = nextWaiter()) {
      w->handed = std::move(l);
      return w->waker.Wake();
    }
    idle_.push_back(std::move(l));
  }
  // A connection taken (or a place to open one) that is gone: its place goes
  // to the first waiter, which opens a connection in it.
  void lost() {
    if (std::shared_ptr<Waiter> w = nextWaiter()) return w->waker.Wake();
    --open_;
  }
  // The kept connections are dead: the server went away under all of them.
  void drop() {
    for (size_t freed = idle_.size(); freed > 0; --freed) lost();
    idle_.clear();
  }

 private:
  // A fiber waiting for a connection; woken once, by a hand-over or its timer,
  // whichever comes first, and off the queue from then on.
  struct Waiter {
    Waiter() : timer(*platform::fiber::CurrentLoop()) {}
    platform::fiber::Waker waker;
    boost::asio::steady_timer timer;
    bool woken = false;
    bool timedOut = false;
    std::unique_ptr<Live> handed;  // the connection given to it; empty for a place to open one
  };

  // Suspends the fiber until it is given a connection (l set) or a place to
  // open one (l empty), true; false when the deadline passed first.
  bool await(Clock::time_point deadline, std::unique_ptr<Live>& l) {
    auto w = std::make_shared<Waiter>();
    waiting_.push_back(w);
    w->timer.expires_at(deadline);
    w->timer.async_wait([this, w](boost::system::error_code ec) {
      if (ec || w->woken) return;
      w->woken = true;
      w->timedOut = true;
      std::erase(waiting_, w);
      w->waker.Wake();
    });
    platform::fiber::Suspend(w->waker);
    // A wait ended by a hand-over leaves the timer's handler to find it woken.
    w->timer.cancel();
    l = std::move(w->handed);
    return !w->timedOut;
  }

  // The first waiter, taken off the queue and marked woken; the caller hands
  // it what is free and wakes it. Null when none waits.
  std::shared_ptr<Waiter> nextWaiter() {
    if (waiting_.empty()) return nullptr;
    std::shared_ptr<Waiter> w = std::move(waiting_.front());
    waiting_.pop_front();
    w->woken = true;
    return w;
  }

  const size_t limit_;
  std::string key_;
  size_t open_ = 0;  // kept, in use, or handed to a waiter
  std::vector<std::unique_ptr<Live>> idle_;
  std::deque<std::shared_ptr<Waiter>> waiting_;
};

ThreadConnections& threadConnections() {
  thread_local ThreadConnections kept;
  return kept;
}

// In a fiber, on one of its loop's connections, the fiber waiting on the
// socket. Only opening a connection runs on the blocking pool, as it may have
// to resolve a host name; it ends by the deadline too, so a stopped server
// holds each pool thread no longer than that, and no more of them than the
// loop's connection limit.
Outcome runInFiber(std::string_view statement, const Args& args) {
  Outcome out;
  std::optional<Pool> t = DbConnect(out.err);
  if (!t) return out;
  Clock::time_point deadline = Clock::now() + t->timeout;
  ThreadConnections& kept = threadConnections();
  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<Live> l;
    if (!kept.take(*t, deadline, l)) {
      out = givenUp(*t);
      DbCheckErr(out.err);
      return out;
    }
    const bool wasKept = l != nullptr;
    if (!l) {
      platform::Error err;
      MYSQL* conn = nullptr;
      if (platform::fiber::Blocking([&] { conn = openConn(*t, deadline, err); }, deadline)) err = deadlineError(*t);
      if (!conn) {
        kept.lost();
        DbCheckErr(err);
        out.err = err;
        return out;
      }
      l = std::make_unique<Live>(conn);
    }
    Io io(l->conn, &l->watch, deadline);
    out = args.empty() ? runText(l->conn, io, statement) : runPrepared(l->conn, io, statement, args, &l->statements);
    if (io.givenUp()) out = givenUp(*t);
    if (!out.lost) {
      kept.put(*t, std::move(l));
      return out;
    }
    l.reset();
    kept.lost();
    if (!wasKept || attempt > 0 || io.givenUp()) return out;
    kept.drop();
  }
}

Outcome run(std::string_view statement, const Args& args) {
  return platform::fiber::InFiber() ? runInFiber(statement, args) : runHere(statement, args);
}

}  // namespace

std::optional<Pool> DbConnect(platform::Error& err) {
  // Every query asks for the settings again, so that changed ones are
  // followed; only those the connection uses are read.
  const auto setting = [](std::string_view key) { return configuration::GetConfig(key, "database"); };
  const std::string type = setting("type");
  if (type != "mysql") {
    err = platform::Error("sql: unknown driver \"" + type + "\" (forgotten import?)");
    DbCheckErr(err);
    return std::nullopt;
  }
  Pool p;
  p.user = setting("username");
  p.password = setting("password");
  p.protocol = setting("protocol");
  p.host = setting("host");
  p.name = setting("name");
  const std::string port = setting("port");
  if (!port.empty()) p.port = static_cast<unsigned>(std::strtoul(port.c_str(), nullptr, 10));
  // Whole milliseconds above 0; any other text keeps the default.
  const std::string timeout = setting("timeout");
  if (!timeout.empty() && timeout.size() <= 9 && timeout.find_first_not_of("0123456789") == std::string::npos &&
      std::stol(timeout) > 0)
    p.timeout = std::chrono::milliseconds(std::stol(timeout));
  // The timeout is part of the key: a connection runs with its own.
  p.key = p.user + ":" + p.password + "@" + p.protocol + "(" + p.host + ":" + port + ")/" + p.name + "~" +
          std::to_string(p.timeout.count());
  return p;
}

platform::Error DbQuery(std::string_view statement, const Args& args, Rows& rows) {
  logger::Err("DB Ex");
  Outcome out = run(statement, args);
  if (out.err) {
    DbCheckErr(out.err);
    rows = Rows();
    return out.err;
  }
  rows = std::move(out.rows);
  return platform::Error();
}

Row DbQueryRow(std::string_view statement, const Args& args) {
  Outcome out = run(statement, args);
  return Row(out.err, std::move(out.rows));
}

// Two queries running a core, shared among the loops. The database serves a
// few queries a core at once best: with more, its threads take turns on the
// cores and each query costs it more (the candidate query of an ad request
// took about a fifth more of its CPU over 64 connections than over 16, on 8
// cores), while the queries past the limit lose only their turn waiting here.
// It also keeps all loops together well under the database's own limit, which
// its other clients share.
size_t LoopConnectionLimit() {
  return std::max<size_t>(2, 2 * std::max(1u, std::thread::hardware_concurrency()) / platform::fiber::LoopThreads());
}

void DbCheckErr(const platform::Error& err) {
  if (err) logger::Err(err.Text());
}

}  // namespace db
