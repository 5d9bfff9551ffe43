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
// A command holds its connection only while the database talks: its whole
// result is stored apart from the connection (by the client library, or for
// a prepared statement copied a row at a time out of the statement, which
// stays with the connection), which then goes back to the pool at once, and
// the rows are read where they were stored, by the caller, who reads
// thousands of them in slices. So a result of thousands of rows costs the
// other commands no connection, and no value is copied out of it before the
// caller reads it.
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
#include <cstring>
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

// The error a call on a statement handle left.
platform::Error stmtError(MYSQL_STMT* stmt) {
  return ErrorOf(mysql_stmt_errno(stmt), mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt));
}

// Closes a statement handle no longer kept: the server is told, through the Io.
void closeStatement(Io& io, MYSQL_STMT* stmt) {
  if (stmt) (void)SSP_DB_CALL(io, my_bool, mysql_stmt_close, stmt);
}

// The rows the library stored for a statement, copied into blocks of our
// own: the library keeps them with the statement, which its connection's
// next command uses. One copy a row, not a value, in one pass over them
// (the stored rows are a list, and a second walk of it cost as much as the
// copy), and no text to parse.
Rows storedRows(MYSQL_STMT* stmt) {
  const unsigned n = mysql_stmt_field_count(stmt);
  std::vector<std::string> columns;
  std::vector<Rows::BinaryColumn> types;
  columns.reserve(n);
  types.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    const MYSQL_FIELD& f = stmt->fields[i];
    columns.emplace_back(f.name, f.name_length);
    types.push_back(Rows::BinaryColumn{static_cast<uint8_t>(f.type), static_cast<uint8_t>(std::min(f.decimals, 255u)),
                                       static_cast<uint16_t>(f.flags), static_cast<uint32_t>(f.length)});
  }
  constexpr size_t kBlock = 256 << 10;
  constexpr uint32_t kEnd = Rows::BinaryRows::kBlockEnd;
  auto stored = std::make_shared<Rows::BinaryRows>();
  char* at = nullptr;
  size_t left = 0;  // in the current block, past room for its end mark
  size_t count = 0;
  const size_t rows = static_cast<size_t>(mysql_stmt_num_rows(stmt));
  for (const MYSQL_ROWS* r = mysql_stmt_row_tell(stmt); r; r = r->next, ++count) {
    const uint32_t size = static_cast<uint32_t>(r->length);
    const size_t need = sizeof size + size;
    if (need > left) {
      if (at) std::memcpy(at, &kEnd, sizeof kEnd);
      // The first block is sized for rows like the first, so that a result
      // of a few rows takes little; it grows by whole blocks from there.
      const size_t wanted = at ? kBlock : std::min(kBlock, (rows - count) * need + sizeof kEnd);
      const size_t room = std::max(wanted, need + sizeof kEnd);
      stored->blocks.push_back(std::make_unique_for_overwrite<char[]>(room));
      at = stored->blocks.back().get();
      left = room - sizeof kEnd;
    }
    std::memcpy(at, &size, sizeof size);
    std::memcpy(at + sizeof size, r->data, size);
    at += need;
    left -= need;
  }
  if (at) std::memcpy(at, &kEnd, sizeof kEnd);
  return Rows(std::move(columns), std::move(types), std::move(stored), count);
}

// A statement with bound arguments runs prepared in the server, its
// arguments bound as values of their types, and its rows come in the
// binary protocol, which the client library stores with the statement and
// which are copied from there before the connection goes back. A statement
// is prepared on its first run on a connection and kept there; a kept one
// that fails is prepared afresh once.
platform::Result<Rows> runExecute(MYSQL* conn, Io& io, std::string_view statement, const Args& args,
                                  Statements& kept) {
  MYSQL_STMT* stmt = kept.find(statement);
  const bool wasKept = stmt != nullptr;
  if (!stmt) {
    stmt = mysql_stmt_init(conn);
    if (!stmt) return ErrorOf(mysql_errno(conn), mysql_sqlstate(conn), mysql_error(conn));
    if (SSP_DB_CALL(io, int, mysql_stmt_prepare, stmt, statement.data(), statement.size()) != 0) {
      platform::Error err = stmtError(stmt);
      closeStatement(io, stmt);
      return err;
    }
    closeStatement(io, kept.keep(statement, stmt));
  }
  // Fails the statement: it is not kept, and a kept one is prepared afresh once.
  const auto failed = [&](platform::Error err) -> platform::Result<Rows> {
    if (Lost(err) || io.givenUp()) return err;
    closeStatement(io, kept.forget(statement));
    if (wasKept) return runExecute(conn, io, statement, args, kept);
    return err;
  };
  // The caller's mistake, which preparing again would not mend: the kept
  // statement stays as it is.
  if (mysql_stmt_param_count(stmt) != args.size())
    return platform::Error("sql: expected " + std::to_string(mysql_stmt_param_count(stmt)) + " arguments, got " +
                           std::to_string(args.size()));
  std::vector<MYSQL_BIND> binds(args.size());
  std::vector<double> reals(args.size());
  std::vector<long long> ints(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    MYSQL_BIND& b = binds[i];
    if (std::holds_alternative<std::nullptr_t>(args[i])) {
      b.buffer_type = MYSQL_TYPE_NULL;
    } else if (const auto* v = std::get_if<int64_t>(&args[i])) {
      ints[i] = *v;
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &ints[i];
    } else if (const auto* d = std::get_if<double>(&args[i])) {
      reals[i] = *d;
      b.buffer_type = MYSQL_TYPE_DOUBLE;
      b.buffer = &reals[i];
    } else {
      const std::string& text = std::get<std::string>(args[i]);
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = const_cast<char*>(text.data());
      b.buffer_length = text.size();
      b.length_value = text.size();
    }
  }
  if (!args.empty() && mysql_stmt_bind_param(stmt, binds.data())) return failed(stmtError(stmt));
  if (SSP_DB_CALL(io, int, mysql_stmt_execute, stmt) != 0) return failed(stmtError(stmt));
  platform::Result<Rows> out = Rows();
  if (mysql_stmt_field_count(stmt) != 0) {
    if (SSP_DB_CALL(io, int, mysql_stmt_store_result, stmt) != 0) return failed(stmtError(stmt));
    out = storedRows(stmt);
    mysql_stmt_free_result(stmt);  // stored whole: nothing left to read
  }
  // Further result sets (a procedure call) are read and dropped so the
  // connection is clean for its next user.
  while (mysql_stmt_more_results(stmt)) {
    if (SSP_DB_CALL(io, int, mysql_stmt_next_result, stmt) != 0) break;
    if (mysql_stmt_field_count(stmt) != 0 && SSP_DB_CALL(io, int, mysql_stmt_store_result, stmt) == 0)
      mysql_stmt_free_result(stmt);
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
