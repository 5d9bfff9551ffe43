// Requests as fibers: stackful coroutines that take turns on the thread of an
// event loop, so a request keeps its plain call structure while a wait (the
// bidder's reply, a database round trip) suspends only that request and the
// thread goes on serving others.
//
// The threads of the process:
// - the event loops, LoopThreads() of them (the start-up thread becomes the
//   first): they accept connections, read requests, run every request as a
//   fiber and drive the waits below. A loop thread never blocks: on a write to
//   a log stream, a file that can be large, a name look-up or a connect.
// - the blocking pool, BlockingThreads() threads: opening database and cache
//   connections (bounded by their deadlines, and no more at once than a loop
//   holds connections), reading a segment file and copying a changed GeoIP2
//   file. A fiber hands such work over with Blocking and suspends meanwhile.
// - one writer for each log stream (standard output, standard error, the log
//   file), so that a stream that does not drain stops none of the others.
// libcurl and c-ares start no threads: both run on the loops.
//
// Every wait a request can make, and what ends it:
// - the client: the TLS handshake within server_tls_timeout (10 s), the whole
//   request within server_head_timeout (60 s), the answer written within
//   server_write_timeout (60 s); past server_max_inflight requests in flight
//   the answer is a 503 at once.
// - the bidder: the admin settings' response time, else ssp_maxwait (5 s),
//   for the whole exchange: the name look-ups (c-ares on the loop, answers
//   kept 60 s, one look-up of a host shared by the requests that want it),
//   the connection, every redirect and a body of at most ssp_maxreply bytes.
// - the cache: redis_timeout (500 ms) in all for one request, its connects and
//   second tries included; after a failure the thread's requests take the
//   cache for a miss, without a wait, until a retry a second later finds it.
// - the database: database_timeout (1 s) for each command: the wait for one
//   of the loop's connections (in turn, first come first served), the
//   connect, the query and all its rows. A command given up
//   closes its connection, and the database ends the query by the same time.
// - the log streams: a standard-error or log-file line never waits (past some
//   megabytes queued for a stream, lines are dropped and counted). A request's
//   standard-output lines are written by their writer while the request waits;
//   a standard output that does not drain holds up only the requests that
//   write to it, with some megabytes waiting at most.
// - files: the first request to need a segment file in a new state waits for
//   its reading on the blocking pool (files over 512 MiB are not read), and so
//   do the requests that need it meanwhile; later ones probe the kept members.
//   A changed GeoIP2 file is copied by one request's look while the others go
//   on with the previous copy.
// - the parts of a request (the elements of "/async", in fibers of their own
//   through Together): the request waits for the slowest, each bounded as
//   above.
//
// A fiber lives on the loop thread that spawned it and is resumed only there.
// Nothing here is shared between threads but the blocking pool, which is safe
// from any thread. Outside a fiber (start-up, unit tests) every call falls
// back to plain blocking behaviour, so the same code serves both.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include <sys/types.h>

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

namespace platform::fiber {

// The number of event loops the server runs: one for every two cores, since
// the database, the cache and the kernel's network work need the other cores
// (measured on one machine: half the cores served the tags faster than all of
// them).
size_t LoopThreads();
// The number of threads of the blocking pool.
size_t BlockingThreads();

// Starts fn as a fiber on loop, which must be the loop the calling thread
// runs; it runs at once until it first waits or ends.
void Spawn(boost::asio::io_context& loop, std::function<void()> fn);

// Runs fn(0) to fn(count - 1) each in a fiber of its own on the current
// fiber's loop, side by side, and suspends the current fiber until all have
// returned, so that they may use what the caller holds; what the first of
// them in index order threw is then thrown here. Outside a fiber they run
// one after another right here.
void Together(size_t count, const std::function<void(size_t)>& fn);

// Runs fn as a fiber of a loop of the calling thread's own, and runs that
// loop until fn has returned (what it throws is thrown here): how a call that
// suspends is made outside a fiber (start-up, tests), the same code as inside
// one, blocking the thread instead. Must be called outside a fiber.
void OnOwnLoop(const std::function<void()>& fn);

// True inside a fiber.
bool InFiber();
// The loop of the current fiber; null outside one.
boost::asio::io_context* CurrentLoop();
// True on a thread that serves requests: one that runs an event loop, in a
// fiber or between them, or one of the blocking pool, whose job a fiber waits
// for. Such a thread must never wait on anything that may not end soon.
bool OnServingThread();

// The T of the current fiber's loop, such as the loop's resolver: made as
// T(loop) on its first use there, destroyed with the loop. Used only from the
// loop's thread, so it needs no lock. Must be called inside a fiber.
template <class T>
T& OfLoop();

// Suspends the current fiber until its Waker's Wake. Must be called inside a
// fiber. Every wait is: make a Waker, hand it to whoever finishes the wait,
// Suspend.
class Waker {
 public:
  Waker();
  // Resumes the fiber from its loop; callable from any thread, once.
  void Wake() const;

 private:
  friend void Suspend(const Waker&);
  void* fiber_;
};
void Suspend(const Waker& w);

// Lets the other fibers and handlers ready on the current fiber's loop run,
// then goes on: long work on a loop thread calls it between slices. Outside a
// fiber it returns at once.
void Yield();

// Runs fn on the blocking pool and suspends the current fiber until it has
// returned (what it throws is thrown here); outside a fiber runs fn right
// here. fn must not write standard-output lines, which belong to the
// request's batch: it runs on another thread.
void Blocking(const std::function<void()>& fn);

// A descriptor that the current fiber's loop watches, such as a kept
// connection's socket: it is registered with the loop once for all its waits.
// Made, waited on and destroyed on one loop's fibers; fd stays the caller's
// and must stay open until the Watch is gone.
class Watch {
 public:
  Watch() = default;
  // Inside a fiber; outside one an empty Watch, whose waits block the thread.
  explicit Watch(int fd);
  ~Watch();
  Watch(Watch&& other) noexcept = default;
  Watch& operator=(Watch&& other) noexcept;
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // Suspends the current fiber until fd is ready to read (or to write);
  // false when timeout passed first. Meant for a descriptor just found not
  // ready; one that is ready already ends the wait on the loop's next turn.
  // Outside a fiber it blocks the thread instead.
  bool Wait(bool write, std::chrono::milliseconds timeout);

  // Reads what fd has, up to len bytes into buf, suspending the current fiber
  // until there is some: the number of bytes read, 0 when the peer closed, -1
  // on an error or when timeout passed first (errno says which, ETIMEDOUT for
  // the timeout). For a reply awaited right after its request: unlike a read
  // followed by Wait, the wait costs the kernel no call to re-arm the watch.
  // buf is not touched once it returns. Outside a fiber it blocks the thread.
  ssize_t ReadSome(char* buf, size_t len, std::chrono::milliseconds timeout);

 private:
  struct State;
  void reset();
  // Suspends the current fiber until start's operation (handed the handler
  // to call with its outcome) ends or timeout passes; the outcome, or
  // operation_aborted for the timeout.
  template <typename Start>
  boost::system::error_code await(std::chrono::milliseconds timeout, Start start, size_t& bytes);
  std::shared_ptr<State> state_;
  int fd_ = -1;
};

// A per-request slot: each request's fiber has its own value (null at its
// start), and a thread outside any fiber has one of its own. For state that
// several requests on one thread must not share, such as whether a request
// met a failure. The fibers a request runs its parts in (Together) share its
// value, unless the slot is made per fiber: then each has its own, such as a
// batch of output lines that each part gathers apart.
class Local {
 public:
  enum Scope { kRequest, kFiber };
  explicit Local(Scope scope = kRequest);
  // The slot of the current request (or fiber); it stays where it is while
  // the fiber runs, so a reference to it may be held across waits.
  void*& Get() const;

 private:
  size_t index_;
  Scope scope_;
};

// An Asio service holds the loop's T, so that it goes with the loop. It is
// destroyed when the loop shuts down, while the loop's other services, which
// its sockets and timers belong to, still exist.
template <class T>
class LoopObject : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;
  explicit LoopObject(boost::asio::execution_context& loop)
      : service(loop), object(std::make_unique<T>(static_cast<boost::asio::io_context&>(loop))) {}
  std::unique_ptr<T> object;

 private:
  void shutdown() override { object.reset(); }
};

template <class T>
T& OfLoop() {
  return *boost::asio::use_service<LoopObject<T>>(*CurrentLoop()).object;
}

}  // namespace platform::fiber
