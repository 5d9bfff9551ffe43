// The deadline of the client library's calls, and the kinds of its errors.
#include "db/io.h"

#include <errmsg.h>
#include <sys/socket.h>

#include <string>

namespace db {

namespace {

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

}  // namespace

int Io::wait(int status) {
  // Asked for both, the socket is waited on to read: a socket is almost
  // always writable, and a write that was not is retried by the library.
  const bool write = (status & MYSQL_WAIT_WRITE) && !(status & MYSQL_WAIT_READ);
  const int ready = write ? MYSQL_WAIT_WRITE : MYSQL_WAIT_READ;
  if (givenUp_) return ready;  // a shut-down socket is ready at once
  if (!watched_) {
    watch_ = platform::fiber::Watch(mysql_get_socket(conn_));
    watched_ = true;
  }
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
  if (left.count() > 0) {
    std::chrono::milliseconds limit = left;
    // The library asks for a timeout only when it has one of its own.
    const bool ownTimeout = (status & MYSQL_WAIT_TIMEOUT) && mysql_get_timeout_value_ms(conn_) < left.count();
    if (ownTimeout) limit = std::chrono::milliseconds(mysql_get_timeout_value_ms(conn_));
    if (watch_.Wait(write, limit)) return ready;
    if (ownTimeout) return MYSQL_WAIT_TIMEOUT;
  }
  givenUp_ = true;
  ::shutdown(mysql_get_socket(conn_), SHUT_RDWR);
  return ready;
}

platform::Error ErrorOf(unsigned code, const char* state, const char* text) {
  const platform::Error::Kind kind = connectionLost(code) ? platform::Error::kUnavailable : platform::Error::kOther;
  if (code >= 2000 && code < 3000) return platform::Error(kind, text);  // client side: no server code
  return platform::Error(kind, "Error " + std::to_string(code) + " (" + state + "): " + text);
}

platform::Error DeadlineError(std::chrono::milliseconds timeout) {
  return platform::Error(platform::Error::kTimeout, "sql: no answer from the database within database_timeout (" +
                                                        std::to_string(timeout.count()) + " ms)");
}

}  // namespace db
