// The process once it serves: its limit of open files, the serving loops and
// their threads, the accept thread (listeners.cpp), the memory trim, and the
// shutdown on SIGTERM or SIGINT.
#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "logger/logger.h"
#include "platform/fiber.h"
#include "router/listeners.h"
#include "router/server.h"
#include "router/session.h"

namespace router {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// Gives what the allocator holds free back to the system. The server runs on
// jemalloc where it was linked with it, else on the C library's allocator.
// jemalloc is asked for its decay of every arena (4096 is its
// MALLCTL_ARENAS_ALL): the pages left unused for its decay time go back, also
// from an arena that no longer allocates, while those that requests took and
// gave back lately stay. A purge of all of them, under load, handed back the
// pages of the requests in flight, which the next requests then faulted back
// in, one page at a time, and every thread of the process paid for the TLB
// flushes of each hand-back.
void returnFreeMemory() {
  using mallctlFn = int (*)(const char*, void*, size_t*, void*, size_t);
  static const auto mallctl = reinterpret_cast<mallctlFn>(::dlsym(RTLD_DEFAULT, "mallctl"));
  if (mallctl) {
    mallctl("arena.4096.decay", nullptr, nullptr, nullptr, 0);
  } else {
    ::malloc_trim(0);
  }
}

// What the allocator holds free goes back to the system every few seconds:
// after a burst of large requests or thousands of connections it would
// otherwise keep the process at its peak size for good. On a thread of its
// own, "ssp-memtrim", so that however long the allocator takes no loop waits
// for it; detached, it never holds up the exit (_exit ends it with the rest).
void startMemoryTrim() {
  std::thread([] {
    ::pthread_setname_np(::pthread_self(), "ssp-memtrim");
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(10));
      returnFreeMemory();
    }
  }).detach();
}

// The start-up thread's loop, which becomes the first of the serving loops
// and handles the stop signal.
asio::io_context& firstLoop() {
  static asio::io_context ctx;
  return ctx;
}

// The serving loops, the first one first; filled before any of them runs.
std::vector<asio::io_context*> loops;

// Written to by the signal handler, read by the first loop.
int stopPipe[2] = {-1, -1};

// The first stop signal gives the next one its default action, so that it
// ends the process at once, and tells the first loop.
void onStopSignal(int) {
  const int saved = errno;
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGTERM, &dfl, nullptr);
  ::sigaction(SIGINT, &dfl, nullptr);
  const char byte = 0;
  [[maybe_unused]] ssize_t n = ::write(stopPipe[1], &byte, 1);
  errno = saved;
}

// Ends the process once no connection is left or the bound has passed,
// whichever comes first: a request still running then is cut off.
void exitWhenDone(std::chrono::steady_clock::time_point deadline) {
  static asio::steady_timer timer(firstLoop());
  if (liveConnections() != 0 && std::chrono::steady_clock::now() < deadline) {
    timer.expires_after(std::chrono::milliseconds(10));
    timer.async_wait([deadline](error_code) { exitWhenDone(deadline); });
    return;
  }
  // The trace lines of the requests just answered go out too, within what
  // is left of the bound: a stream that does not drain cannot hold the exit.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  logger::Drain(std::max(left, std::chrono::milliseconds(0)));
  std::fflush(nullptr);
  ::_exit(0);
}

// New connections are refused from here on, and those that have sent nothing
// are closed; a request that has begun to arrive is read, answered and
// written as ever.
void shutDown() {
  const auto deadline = std::chrono::steady_clock::now() + limits.shutdown;
  // Posted by the accept thread once it has closed the listeners, each loop's
  // look for idle connections comes after the last connection it was handed.
  stopAccepting([] {
    for (asio::io_context* loop : loops) asio::post(*loop, closeIdleSessions);
  });
  exitWhenDone(deadline);
}

void handleStopSignals() {
  if (::pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  static asio::posix::stream_descriptor signals(firstLoop(), stopPipe[0]);
  signals.async_wait(asio::posix::stream_descriptor::wait_read, [](error_code ec) {
    if (!ec) shutDown();
  });
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGTERM);
  sigaddset(&action.sa_mask, SIGINT);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
}

}  // namespace

void runForever() {
  // Every connection, idle ones included, holds a descriptor: the soft limit a
  // shell or a service manager starts us with (often 1,024) would stop the
  // accepts long before the hard limit the system grants. Where it cannot be
  // raised the server runs within the limit it has.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  // Requests that wait hold no thread, so a few loops serve them all.
  const size_t ioThreads = platform::fiber::LoopThreads();
  // Never freed: the loops serve until the process ends.
  loops.push_back(&firstLoop());
  while (loops.size() < ioThreads) loops.push_back(new asio::io_context(1));
  handleStopSignals();
  // A loop waits for the connections the accept thread hands it even while
  // it has nothing else to do.
  const auto serve = [](asio::io_context* loop) {
    const auto work = asio::make_work_guard(*loop);
    loop->run();
  };
  // The start-up thread keeps the process's name; the others are named so
  // that an operator (top -H) tells them from the pools.
  for (asio::io_context* loop : loops) {
    if (loop == &firstLoop()) continue;
    std::thread([serve, loop] {
      ::pthread_setname_np(::pthread_self(), "ssp-loop");
      serve(loop);
    }).detach();
  }
  startAccepting(loops);
  startMemoryTrim();
  serve(&firstLoop());
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace router
