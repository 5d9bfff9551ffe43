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
// A command holds its connection only while the database talks: the client
// library stores the whole result apart from the connection, which then goes
// back to the pool at once, and the rows are read where they were stored,
// by the caller, who reads thousands of them in slices. So a result of
// thousands of rows costs the other commands no connection, and nothing is
// copied out of it before the caller reads it.
//
// A command runs in a fiber: the request's, or outside any one of a loop of
// the calling thread's own, which the thread runs until the command has
// ended, so that start-up and tools take the very path that requests take.
#include "db/db.h"

#include <mysql.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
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

// The result is stored whole by the client library, which holds it apart
// from the connection: the rows are read there, in place, once the
// connection is back in the pool.
platform::Result<Rows> runText(MYSQL* conn, Io& io, std::string_view statement) {
  auto failure = [&] { return ErrorOf(mysql_errno(conn), mysql_sqlstate(conn), mysql_error(conn)); };
  if (SSP_DB_CALL(io, int, mysql_real_query, conn, statement.data(), statement.size()) != 0) return failure();
  MYSQL_RES* res = SSP_DB_CALL(io, MYSQL_RES*, mysql_store_result, conn);
  if (!res) {
    if (mysql_field_count(conn) != 0) return failure();
    return Rows();
  }
  std::shared_ptr<void> stored(res, mysql_free_result);
  const unsigned n = mysql_num_fields(res);
  MYSQL_FIELD* fields = mysql_fetch_fields(res);
  std::vector<std::string> columns;
  for (unsigned i = 0; i < n; ++i) columns.emplace_back(fields[i].name, fields[i].name_length);
  // Further result sets (a procedure call) are read and dropped so the
  // connection is clean for its next user.
  while (SSP_DB_CALL(io, int, mysql_next_result, conn) == 0) {
    if (MYSQL_RES* more = SSP_DB_CALL(io, MYSQL_RES*, mysql_store_result, conn)) mysql_free_result(more);
  }
  return Rows(std::move(columns), std::move(stored));
}

// A statement with bound arguments runs prepared by name in the server,
// EXECUTE ... USING its arguments written as literals of their types: the
// server parses it once per connection, and its rows come as a text result,
// which the client library stores apart from the connection. A statement
// is prepared under its name on its first run on a connection and kept
// there; a kept one that fails is prepared afresh once.
platform::Result<Rows> runExecute(MYSQL* conn, Io& io, std::string_view statement, const Args& args,
                                  Statements& kept) {
  // A text as a quoted literal, escaped for the connection's character set.
  const auto quoted = [&](std::string_view text, std::string& out) {
    const size_t at = out.size();
    out.resize(at + 2 * text.size() + 3);
    out[at] = '\'';
    const unsigned long len = mysql_real_escape_string(conn, out.data() + at + 1, text.data(), text.size());
    out.resize(at + 1 + len);
    out += '\'';
  };
  const auto [name, prepared] = kept.name(statement);
  if (!prepared) {
    std::string prepare = "PREPARE " + name + " FROM ";
    quoted(statement, prepare);
    if (SSP_DB_CALL(io, int, mysql_real_query, conn, prepare.data(), prepare.size()) != 0) {
      kept.forget(statement);
      return ErrorOf(mysql_errno(conn), mysql_sqlstate(conn), mysql_error(conn));
    }
  }
  std::string execute = "EXECUTE " + name;
  for (size_t i = 0; i < args.size(); ++i) {
    execute += i == 0 ? " USING " : ", ";
    if (std::holds_alternative<std::nullptr_t>(args[i])) {
      execute += "NULL";
    } else if (const auto* v = std::get_if<int64_t>(&args[i])) {
      execute += std::to_string(*v);
    } else if (const auto* d = std::get_if<double>(&args[i])) {
      // With an exponent the literal is a DOUBLE, as the argument is; 17
      // digits give its value back exactly.
      char text[40];
      std::snprintf(text, sizeof text, "%.16e", *d);
      execute += text;
    } else {
      quoted(std::get<std::string>(args[i]), execute);
    }
  }
  platform::Result<Rows> out = runText(conn, io, execute);
  if (!out && !Lost(out.err())) {
    kept.forget(statement);
    if (prepared) return runExecute(conn, io, statement, args, kept);
  }
  return out;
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
                               : runExecute(c.handle, io, statement, args, c.statements));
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
  if (platform::Error failed = platform::fiber::OnOwnLoop([&] { result.emplace(fn()); })) return failed;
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
