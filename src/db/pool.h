// The database connections of the process: one pool, shared by every loop
// and by the threads outside them, of at most database_maxconns open
// connections. Internal to the database directory.
//
// A command takes any idle connection, or opens one while the bound allows,
// or else waits in one queue, first come first served, for the next one
// given back anywhere, within its deadline. A connection is used by one
// command at a time, so its client handle is never used by two threads at
// once; the loop a command runs on watches the socket for that command
// alone (see Io).
//
// After a connect fails (refused, a full server, no answer by the deadline),
// one further attempt is made for the whole process, and after each failed
// one the next waits a pause that doubles from 100 ms to 3.2 s; the first
// success ends the pauses. Meanwhile a command that would need a new
// connection waits for one of those still open, or fails at once with
// kUnavailable when none is, so a full or stopped server sees a few connects
// a second at most, never one per request.
#pragma once

#include <memory>
#include <string>

#include "db/db.h"
#include "db/io.h"
#include "db/statements.h"
#include "platform/error.h"

namespace db {

// An open connection of the pool, with the settings it was made for.
struct Conn {
  Conn(MYSQL* h, std::string k) : handle(h), key(std::move(k)) {}
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  MYSQL* handle;
  std::string key;  // of the Pool settings it was opened with
  Statements statements;
};

// A connection taken from the pool; kept is false for one just opened.
struct Lease {
  std::unique_ptr<Conn> conn;
  bool kept = false;
};

// A connection for t by the deadline: an idle one, a new one, or the next
// one given back. Must be called in a fiber. The error is kTimeout past the
// deadline, kUnavailable while connects pause and no connection is open, or
// the connect's own.
platform::Result<Lease> Acquire(const Pool& t, Clock::time_point deadline);
// Gives back a connection clean for its next user (no pending result).
void Release(std::unique_ptr<Conn> conn);
// Closes a connection that is no longer usable; with serverGone, the idle
// ones too, since the server went away under all of them.
void Discard(std::unique_ptr<Conn> conn, bool serverGone);

}  // namespace db
