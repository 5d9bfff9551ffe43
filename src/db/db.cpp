// Queries on MariaDB Connector/C over the process's pool of open connections.
// Opening a connection costs more than most of our queries, so connections are
// kept and reused; a query that fails on a kept connection because the
// connection is gone (the server restarted, or closed it while idle) is run
// once more on a fresh one, so the caller never sees it.
//
// Every command has one deadline, database_timeout from its start: waiting for
// a pooled connection, connecting and the query with all its rows end within
// it, retry included. A stopped server still completes TCP connects in the
// kernel, and a locked table holds a query without a byte sent, so without
// the deadline a request would wait as long as the fault lasts. Past it the
// connection is given up (its socket shut down, then closed), and on MariaDB
// the server ends the statement by itself: each connection runs with
// max_statement_time set to the same time, which also ends a wait on a table
// lock (a closed client alone is noticed there only about a second later).
//
// A command runs in a fiber: the request's, or outside any one of a loop of
// the calling thread's own, which the thread runs until the command has
// ended, so that start-up and tools take the very path that requests take.
#include "db/db.h"

#include <mysql.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include "configuration/configuration.h"
#include "db/io.h"
#include "db/pool.h"
#include "db/statements.h"
#include "logger/logger.h"
#include "platform/fiber.h"

namespace db {

namespace {

platform::Result<Rows> runText(MYSQL* conn, Io& io, std::string_view statement) {
  auto failure = [&] { return ErrorOf(mysql_errno(conn), mysql_sqlstate(conn), mysql_error(conn)); };
  if (SSP_DB_CALL(io, int, mysql_real_query, conn, statement.data(), statement.size()) != 0) return failure();
  MYSQL_RES* res = SSP_DB_CALL(io, MYSQL_RES*, mysql_store_result, conn);
  if (!res) {
    if (mysql_field_count(conn) != 0) return failure();
    return Rows();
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
  return Rows(std::move(columns), std::move(rows));
}

// A statement with bound arguments runs as a prepared statement; an integer
// column is fetched as its value, every other one as text (NULL kept apart),
// as the text protocol would give it.
// The statement is taken from the connection's kept ones when it was
// prepared before, and kept there afterwards unless it failed.
platform::Result<Rows> runPrepared(MYSQL* conn, Io& io, std::string_view statement, const Args& args,
                                   Statements& kept) {
  MYSQL_STMT* st = kept.take(statement);
  const bool prepared = st != nullptr;
  if (!st) st = mysql_stmt_init(conn);
  if (!st) {
    // Out of memory: the connection is given up with it.
    return platform::Error(platform::Error::kUnavailable,
                           ErrorOf(mysql_errno(conn), mysql_sqlstate(conn), mysql_error(conn)).Text());
  }
  platform::Error err;
  Rows result;
  auto fail = [&] { err = ErrorOf(mysql_stmt_errno(st), mysql_stmt_sqlstate(st), mysql_stmt_error(st)); };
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
    err = platform::Error("sql: expected " + std::to_string(mysql_stmt_param_count(st)) +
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
      if (!err) result = Rows(std::move(columns), std::move(rows));
    }
    SSP_DB_CALL(io, my_bool, mysql_stmt_free_result, st);
  } else if (mysql_stmt_errno(st) != 0) {
    fail();
  }
  if (!err) {
    kept.put(statement, st, io);
  } else {
    SSP_DB_CALL(io, my_bool, mysql_stmt_close, st);
  }
  // A kept statement can fail where a new one would not: the server may have
  // changed its columns since (a table altered), which the client library
  // does not follow.
  if (prepared && err && !Lost(err)) return runPrepared(conn, io, statement, args, kept);
  if (err) return err;
  return result;
}

// Which errors of a command are written on standard error.
enum class Written { kConnection, kAll };

// Runs the statement on a pooled connection, in the current fiber. Failures
// to get a connection are written, and with Written::kAll the statement's
// too; each once.
platform::Result<Rows> command(std::string_view statement, const Args& args, Written written) {
  platform::Result<Pool> t = DbConnect();
  if (!t) return t.err();  // written by DbConnect
  const Clock::time_point deadline = Clock::now() + t->timeout;
  for (int attempt = 0;; ++attempt) {
    platform::Result<Lease> l = Acquire(*t, deadline);
    if (!l) {
      DbCheckErr(l.err());
      return l.err();
    }
    Conn& c = *l->conn;
    std::optional<platform::Result<Rows>> out;
    bool givenUp;
    {
      // Gone before the connection is given back or closed: see Io.
      Io io(c.handle, deadline);
      out.emplace(args.empty() ? runText(c.handle, io, statement)
                               : runPrepared(c.handle, io, statement, args, c.statements));
      givenUp = io.givenUp();
    }
    if (givenUp) out.emplace(DeadlineError(t->timeout));
    if (out->ok() || !Lost(out->err())) {
      Release(std::move(l->conn));
      if (!out->ok() && written == Written::kAll) DbCheckErr(out->err());
      return std::move(*out);
    }
    // Retried once when a kept connection turned out to be dead: then the
    // others kept are dead too, and dropping them spares the next commands a
    // failed attempt each.
    const bool retry = l->kept && attempt == 0 && !givenUp;
    Discard(std::move(l->conn), retry);
    if (!retry) {
      if (written == Written::kAll) DbCheckErr(out->err());
      return std::move(*out);
    }
  }
}

// fn() in a fiber: the current one, or outside any one of a loop of the
// thread's own.
template <class F>
auto inFiber(F&& fn) -> decltype(fn()) {
  if (platform::fiber::InFiber()) return fn();
  std::optional<decltype(fn())> result;
  platform::fiber::OnOwnLoop([&] { result.emplace(fn()); });
  return std::move(*result);
}

// A whole number above 0 of at most nine digits; 0 for any other text.
long positive(const std::string& text) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return 0;
  return std::stol(text);
}

}  // namespace

platform::Result<Pool> DbConnect() {
  // Every query asks for the settings again, so that changed ones are
  // followed; only those the connection uses are read.
  const auto setting = [](std::string_view key) { return configuration::GetConfig(key, "database"); };
  const std::string type = setting("type");
  if (type != "mysql") {
    platform::Error err("sql: unknown driver \"" + type + "\" (forgotten import?)");
    DbCheckErr(err);
    return err;
  }
  Pool p;
  p.user = setting("username");
  p.password = setting("password");
  p.protocol = setting("protocol");
  p.host = setting("host");
  p.name = setting("name");
  const std::string port = setting("port");
  if (!port.empty()) p.port = static_cast<unsigned>(std::strtoul(port.c_str(), nullptr, 10));
  if (const long timeout = positive(setting("timeout"))) p.timeout = std::chrono::milliseconds(timeout);
  const long maxConns = positive(setting("maxconns"));
  p.maxConns = maxConns > 0 ? static_cast<size_t>(maxConns) : DefaultMaxConns();
  // The timeout is part of the key: a connection runs with its own.
  p.key = p.user + ":" + p.password + "@" + p.protocol + "(" + p.host + ":" + port + ")/" + p.name + "~" +
          std::to_string(p.timeout.count());
  return p;
}

platform::Error DbQuery(std::string_view statement, const Args& args, Rows& rows) {
  logger::Err("DB Ex");
  platform::Result<Rows> out = inFiber([&] { return command(statement, args, Written::kAll); });
  rows = out ? std::move(*out) : Rows();
  return out.err();
}

Row DbQueryRow(std::string_view statement, const Args& args) {
  platform::Result<Rows> out = inFiber([&] { return command(statement, args, Written::kConnection); });
  if (!out) return Row(out.err(), Rows());
  return Row(platform::Error(), std::move(*out));
}

void ReportUnreachable() {
  platform::Result<Pool> t = DbConnect();
  if (!t) return;  // written by DbConnect
  const platform::Error err = inFiber([&] {
    platform::Result<Lease> l = Acquire(*t, Clock::now() + t->timeout);
    if (!l) return l.err();
    Release(std::move(l->conn));
    return platform::Error();
  });
  if (!err) return;
  const std::string where =
      t->protocol == "unix" ? t->host : (t->host.empty() ? "127.0.0.1" : t->host) + ":" + std::to_string(t->port);
  logger::Err("database " + where + " cannot be reached: " + err.Text());
}

size_t DefaultMaxConns() {
  const size_t loops = platform::fiber::LoopThreads();
  return loops * std::max<size_t>(2, 2 * std::max(1u, std::thread::hardware_concurrency()) / loops);
}

void DbCheckErr(const platform::Error& err) {
  if (err) logger::Err(err.Text());
}

}  // namespace db
