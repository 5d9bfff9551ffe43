// Requests as fibers: stackful coroutines that take turns on the thread of an
// event loop, so a request keeps its plain call structure while a wait (the
// bidder's reply, a database round trip) suspends only that request and the
// thread goes on serving others.
//
// THREADS. These are all the threads of the process:
// - the event loops, LoopThreads() of them (the start-up thread becomes loop
//   0, the others are "ssp-loop"; router/process.cpp): each serves the
//   connections it took, reads their requests, runs every request as a fiber
//   and drives its waits (timers, sockets, libcurl and c-ares). A loop
//   thread waits on nothing that may not end soon.
// - the accept thread, "ssp-accept" (router/listeners.cpp): it alone accepts
//   on the listening sockets, plain and TLS, and offers each connection to
//   the loop with the fewest live connections among those that have looked
//   at all they were offered (and to a second loop while loops are slow to
//   get to their offers); the first to get to it takes it. It waits only
//   for connections, and after an accept that failed (out of descriptors)
//   20 ms before the next.
// - the blocking pool, BlockingThreads() threads, "ssp-blocking"
//   (fiber.cpp): work a loop must not wait on, handed over with Blocking or
//   BlockingOwned: opening database and cache connections, reading a segment
//   file, a look at the GeoIP2 file, reading a changed js/async.js, giving a
//   large zone's candidate list and stored result back to the allocator
//   (ads/linked.cpp).
// - three log writers, "ssp-log", one per stream (standard output, standard
//   error, the log file; logger/logger.cpp), the only threads that wait on a
//   stream, so that a stream that does not drain stops no request and none
//   of the other streams.
// - the memory trim, "ssp-memtrim" (router/process.cpp): every 10 s it gives
//   what the allocator holds free back to the system, on no loop's time.
// libcurl, c-ares and the database and cache clients start no threads.
//
// WAITS. Every wait a request can make, one block each: what waits; its
// bound; the function that enforces it; the test that checks it.
//
// - the client's TLS handshake, its whole request, the answer's write
//   bound: server_tls_timeout (10 s), server_head_timeout (60 s),
//          server_write_timeout (60 s): then the connection is closed
//   by:    router Session::armDeadline (session.cpp)
//   test:  RouterTest.IdleAndSlowClientsDoNotHoldUpOthers
//
// - the stop: on SIGTERM or SIGINT, the requests that have begun
//   bound: server_shutdown_timeout (10 s); then the process exits (a second
//          signal ends it at once)
//   by:    exitWhenDone (router/process.cpp)
//   test:  ShutdownTest.RequestsInFlightAreAnsweredInFullAndNewConnectionsRefused,
//          ShutdownTest.TheBoundOrASecondSignalEndsIt
//
// - a request past server_max_inflight requests in flight
//   bound: none to wait: the answer is a 503 at once
//   by:    router Session::dispatch (session.cpp)
//   test:  ConcurrencyTest.PastTheBoundOfRequestsInFlightTheAnswerIs503
//
// - the bidder: the name look-ups, the connection, every redirect and a body
//   of at most ssp_maxreply bytes
//   bound: the admin settings' response time, else ssp_maxwait (5 s), for the
//          whole exchange
//   by:    HttpPost (http_client.cpp), with CURLOPT_TIMEOUT_MS per request
//   test:  HttpClient.ASlowServerIsCutOffAtTheDeadline,
//          ExchangeTest.WithoutAResponseTimeTheWaitIsStillBounded
//
// - a host name's look-up (c-ares on the loop, answers kept 60 s, one look-up
//   of a host shared by the fibers that want it)
//   bound: the caller's deadline
//   by:    the look-up's Waker with the deadline (Resolver::lookup,
//          resolver.cpp)
//   test:  ResolveHost.ANameserverThatNeverAnswersCostsTheDeadline,
//          NameResolution.ANameserverThatNeverAnswersCostsOnlyTheRequestsThatWaitOnIt
//
// - the cache: each command, the look-up of its host name (ResolveHost), its
//   connect and second try included
//   bound: redis_timeout (500 ms) per command; a request of several commands
//          waits for each, and only after a failure does the next one fail at
//          once: the loop's commands then skip the cache for a second, each
//          loop holding its own connection and its own skip
//   by:    redisClient's deadline per command (redisClient.cpp)
//   test:  StoppedRedisTest.EveryFiberWaitingOnAStoppedCacheIsReleasedAtTheDeadline,
//          NameResolution.DatabaseAndCacheHostsWhoseNameserverNeverAnswersCostEachRequestItsDeadlines
//
// - the database: each command's wait for one of the process's
//   database_maxconns connections (one queue for every loop, first come first
//   served), the look-up of its host name (ResolveHost), the connect, the
//   query and all its rows
//   bound: database_timeout (1 s) per command; a command given up closes its
//          connection, and the database ends the query by the same time.
//          While connects pause after a failed one (100 ms doubling to
//          3.2 s), a command with no connection open to wait for fails at once
//   by:    db's Io (db/io.cpp), and Acquire's queue, whose wait is a Waker
//          with the deadline, and back-off (db/pool.cpp)
//   test:  DependencyFaultTest.StoppedDatabaseCostsEachRequestAtMostTheDeadline,
//          DependencyFaultTest.LockedTablesCostEachRequestAtMostTheDeadline,
//          DependencyFaultTest.NoRoomGivesThePassbackAndLeavesTheAdministratorsConnection,
//          DbTest.AFailedConnectIsTriedAgainOnlyAfterAPause,
//          NameResolution.DatabaseAndCacheHostsWhoseNameserverNeverAnswersCostEachRequestItsDeadlines
//
// - a job's wait in the blocking pool's queue, behind up to BlockingThreads()
//   running jobs (a segment file read may take seconds)
//   bound: the caller's deadline: a job not started by then never runs; a job
//          that started is waited for (Blocking), bounded by what it does
//          itself, or not (BlockingOwned: it ends on its own)
//   by:    Blocking and BlockingOwned's Waker with the deadline (runOnPool,
//          fiber.cpp)
//   test:  FiberBlocking.AQueueFullOfSlowJobsCostsEachCallerAtMostItsDeadline
//
// - the log streams: none for a request. Every line, a request's
//   standard-output batch too, is handed to its stream's writer and the
//   caller goes on
//   bound: past 4 MB waiting for a stream (the memory its texts hold; eight
//          times the longest while one of over 512 KB waits) lines are
//          dropped and counted, as are those of a write that fails, and
//          "... N lines dropped" follows once the stream takes lines again;
//          only logger::Drain waits for them, within its bound, before the
//          process ends on purpose
//   by:    logger's Stream::Put and its writer (logger.cpp)
//   test:  Streams.StandardOutputThatNobodyReadsHoldsUpNoAnswer,
//          Streams.StandardErrorOnAFullDiskCountsTheLinesLost,
//          StandardStreams.AStreamNobodyReadsHoldsUpNoLoop
//
// - segment files: the first request to need a file in a new state reads it
//   on the blocking pool (files over 512 MiB are not read), and the requests
//   that need it meanwhile wait for that reading; later ones probe the kept
//   members after one stat
//   bound: for the reader, the reading's start within 1 s (else the file
//          counts as one that cannot be read), then the reading of at most
//          512 MiB; for a request waiting on another's reading, 1 s, the
//          bound of the reading's start (then the file counts as one that
//          cannot be read for that request only, and the reading goes on for
//          the requests after it)
//   by:    segmentHolds (deliveryLimitation/client/segments.cpp), with a
//          Waker's deadline
//   test:  FilesTest.TheNextRequestSeesEveryChangeOfASegmentFile,
//          Segments.AWaitOnAReadingHeldUpEndsAfterASecondAndTheReadingServesTheNextCall
//
// - the GeoIP2 file: a look at it once a second (one stat), a changed file
//   copied and opened on the blocking pool by one request's look while the
//   others go on with the previous copy, or without GeoIP2 while the first
//   look at the file is under way
//   bound: 1 s for the request that makes the look, which then ends on its own
//   by:    database (globalvariables/geoip.cpp)
//   test:  ProfileTest.TheFirstLookAtAFileHoldsOnlyItsRequestAndThatForASecond,
//          FilesTest.GeoIpFileRewrittenInPlaceWhileRequestsRun
//
// - js/async.js for each "/asyncjs": one stat while the file is as last read;
//   a changed file is read on the blocking pool
//   bound: the reading's start within 1 s (else the answer is made as for a
//          file that cannot be read), then the reading of the file
//   by:    loaderText (zone/scripts.cpp)
//   test:  FilesTest.TheNextAsyncjsSeesEveryChangeOfTheLoaderFile
//
// - the parts of a request (the elements of "/async", in fibers of their own
//   through Together)
//   bound: the slowest part, each bounded as above
//   by:    Together (fiber.cpp)
//   test:  AsyncTest.ElementsWaitForTheBidderSideBySideAndTraceInElementOrder
//
// - the memory trim: none for a request or a loop. Its own thread asks
//   jemalloc for the decay of every arena (arena.4096.decay), or the C
//   library's allocator for malloc_trim, every 10 s; it holds up no exit
//   bound: none needed: nothing waits for it
//   by:    startMemoryTrim (router/process.cpp)
//   test:  ShutdownTest.TheMemoryTrimIsAThreadOfItsOwnThatHoldsUpNoExit
//
// LEFT OUT. What a loop thread does between waits is not bounded here: a
// large request's rendering, a regex, a page fault, the kernel's scheduling.
// Nor is the start-up (configuration, the first connections), which runs
// before any request is served, nor what the operating system does to a
// blocked write of a log writer.
//
// A fiber lives on the loop thread that spawned it and is resumed only there.
// Nothing here is shared between threads but the blocking pool, which is safe
// from any thread. Outside a fiber (start-up, unit tests) the database, the
// cache, the resolver, the HTTP client and the segment test run the same
// code on a loop of the calling thread's own (OnOwnLoop), which blocks that
// thread meanwhile.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include <sys/types.h>

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include "platform/error.h"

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
// returned, so that they may use what the caller holds. Outside a fiber they
// run one after another right here (and what one throws leaves from here).
//
// The parts report their failures as values, in what they leave for the
// caller (an Error, a Result, an empty markup): nothing is thrown from one
// fiber to another. The code the parts run throws nothing of its own; what
// may still come is the standard library's want of memory (std::bad_alloc),
// a programming fault (a Result's value read where an error stands), or a
// part that no fiber could be had for. Such a part ends in its own fiber,
// the others run to their end, and the failure (the first in index order:
// kOther, the exception's what() as its text, none for an exception of
// another type) is returned and becomes the request's Failure(). The request
// then ends as one that threw: the router logs "http: panic serving" and
// sends no answer. A caller therefore stops at a failure rather than answer
// with what the parts left.
Error Together(size_t count, const std::function<void(size_t)>& fn);

// The failure of a part of the current request (Together, the first one
// met); empty while there is none, and outside a fiber.
Error Failure();

// Runs fn as a fiber of a loop of the calling thread's own, and runs that
// loop until fn has returned: how a call that suspends is made outside a
// fiber (start-up, tests), the same code as inside one, blocking the thread
// instead. Must be called outside a fiber. What fn throws ends in its fiber
// and comes back as the Error returned, as a part's failure does in
// Together (kOther, the exception's what() as its text); empty otherwise.
Error OnOwnLoop(const std::function<void()>& fn);

// True inside a fiber.
bool InFiber();
// The loop of the current fiber; null outside one.
boost::asio::io_context* CurrentLoop();

// The T of the current fiber's loop, such as the loop's resolver: made as
// T(loop) on its first use there, destroyed with the loop. Used only from the
// loop's thread, so it needs no lock. Must be called inside a fiber.
template <class T>
T& OfLoop();

// Suspends the current fiber until its Waker's Wake. Must be called inside a
// fiber. Every wait is: make a Waker, hand it to whoever finishes the wait,
// Suspend; true unless the Waker's deadline ended the wait.
class Waker {
 public:
  Waker();
  // A Waker whose wait also ends at deadline, for a wait on something that
  // does not end it by then itself: the first of a Wake and the deadline
  // resumes the fiber, and any Wake after that is ignored, even once the
  // fiber is gone. What bounds every fiber's wait that needs a bound of its
  // own (the database's queue, a look-up, a pool job, another request's
  // segment reading); only a Watch's waits keep a timer of their own
  // (fiber.cpp says why), and an HTTP transfer is bounded by libcurl.
  explicit Waker(std::chrono::steady_clock::time_point deadline);
  // Resumes the fiber from its loop; callable from any thread, once (as
  // often as wanted for a Waker with a deadline).
  void Wake() const;
  // Wake from a handler of the fiber's own loop that touches nothing after
  // it: the fiber goes on at once, inside the handler, instead of after the
  // loop's next look for I/O and all it finds, which under load is a batch
  // of other requests' work later, at each of a request's waits. Elsewhere
  // (another thread, inside a fiber) it is Wake.
  void WakeNow() const;

 private:
  friend bool Suspend(const Waker&);
  // Resumes the fiber, but for a wait with a deadline that has ended
  // already; how (a Wake, the deadline) is kept for Suspend to say.
  void end(int how) const;
  void* fiber_;
  // With a deadline only: how its wait ended (kWaiting until it did), shared
  // by the copies handed out, which may outlive the fiber.
  std::shared_ptr<std::atomic<int>> ended_;
  std::chrono::steady_clock::time_point deadline_;
};
bool Suspend(const Waker& w);

// Lets the other fibers and handlers ready on the current fiber's loop run,
// then goes on: long work on a loop thread calls it between slices. The
// yielding fibers of a loop take their turns one slice at a time, each after
// what became ready on the loop meanwhile, so a ready handler waits for at
// most one slice, however many fibers yield there. Outside a fiber it returns
// at once.
void Yield();

// Yields once the current fiber has held its loop's thread for a slice
// (about a millisecond) since it last got it, whether by a wait's end or a
// yield: long work calls it between items, and between the steps of a
// request that each take a good part of a slice, since the time counts from
// the fiber's resumption and not from where a step began. Outside a fiber it
// returns at once.
void YieldIfDue();

// Runs fn on the blocking pool and suspends the current fiber until it has
// returned; outside a fiber runs fn right here. The wait in the pool's queue
// counts within the deadline: a job not started by then is never run, and
// the caller gets kTimeout at the deadline. A job that started is waited for
// to its end, so fn may use what the caller holds; how long it runs is
// bounded by fn itself (a connect by its own deadline). What fn throws ends
// where fn ran and comes back as the Error returned (kOther, the exception's
// what() as its text, as in Together): nothing is thrown from the pool's
// thread to the caller's. fn must not write standard-output lines, which
// belong to the request's batch: it runs on another thread.
Error Blocking(const std::function<void()>& fn, std::chrono::steady_clock::time_point deadline);

// Blocking for a job that can finish on its own: the caller is released at
// the deadline with kTimeout even while fn runs, and fn then ends later with
// no one waiting (what it throws then is dropped). fn must therefore own all
// it uses (held by value or through a shared_ptr) and never touch the
// caller's stack.
Error BlockingOwned(std::function<void()> fn, std::chrono::steady_clock::time_point deadline);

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
