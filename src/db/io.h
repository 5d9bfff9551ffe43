// The client library's calls that may wait on the server, each made in its
// non-blocking _start/_cont form under one deadline, and the errors they
// leave. Internal to the database directory.
#pragma once

#include <mysql.h>

#include <chrono>

#include "platform/error.h"
#include "platform/fiber.h"

namespace db {

using Clock = std::chrono::steady_clock;

// Makes one command's calls on one connection: in a fiber the fiber waits on
// the socket in between while its thread serves others, elsewhere (a thread
// of the blocking pool) the thread waits. The socket is watched by the loop
// the command runs on, from its first wait until the Io is gone, so a
// connection may serve a command on any loop; an Io must go before its
// connection is closed. No wait lasts past the deadline: then the
// connection is given up, its socket shut down so that the library's call
// ends at once as on a lost connection, and every later call on it as well;
// the library is never left in the middle of one.
class Io {
 public:
  Io(MYSQL* conn, Clock::time_point deadline) : conn_(conn), deadline_(deadline) {}

  template <class R, class Start, class Cont>
  R call(Start start, Cont cont) {
    R ret{};
    for (int status = start(&ret); status != 0;) status = cont(&ret, wait(status));
    return ret;
  }

  // The deadline passed during a call: the connection is of no further use.
  bool givenUp() const { return givenUp_; }

 private:
  int wait(int status);

  MYSQL* conn_;
  platform::fiber::Watch watch_;
  bool watched_ = false;  // watch_ made: the socket exists once the first call has begun
  Clock::time_point deadline_;
  bool givenUp_ = false;
};

// One call through an Io: fn(handle, args...) as its fn_start / fn_cont pair,
// which the client library names after it.
#define SSP_DB_CALL(io, R, fn, handle, ...)                                          \
  (io).call<R>([&](R* ret) { return fn##_start(ret, handle __VA_OPT__(, ) __VA_ARGS__); }, \
               [&](R* ret, int status) { return fn##_cont(ret, handle, status); })

// The error of a failed call, from the library's code, state and text: of
// kind kUnavailable when the connection itself is unusable afterwards (the
// server went away or ended it), else kOther.
platform::Error ErrorOf(unsigned code, const char* state, const char* text);

// The error of a command given up at its deadline, of kind kTimeout.
platform::Error DeadlineError(std::chrono::milliseconds timeout);

// True when a command's error leaves its connection unusable.
inline bool Lost(const platform::Error& err) {
  return err.Is(platform::Error::kUnavailable) || err.Is(platform::Error::kTimeout);
}

}  // namespace db
