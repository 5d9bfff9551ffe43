// The process once it serves: its limit of open files, the serving loops and
// their threads, and the memory trim.
#include <dlfcn.h>
#include <malloc.h>
#include <sys/resource.h>

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <thread>

#include "platform/fiber.h"
#include "router/listeners.h"
#include "router/server.h"

namespace router {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// Gives what the allocator holds free back to the system. The server runs on
// jemalloc where it was linked with it (its purge of every arena; 4096 is
// jemalloc's MALLCTL_ARENAS_ALL), else on the C library's allocator.
void returnFreeMemory() {
  using mallctlFn = int (*)(const char*, void*, size_t*, void*, size_t);
  static const auto mallctl = reinterpret_cast<mallctlFn>(::dlsym(RTLD_DEFAULT, "mallctl"));
  if (mallctl) {
    mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
  } else {
    ::malloc_trim(0);
  }
}

// What the allocator holds free goes back to the system every few seconds:
// after a burst of large requests or thousands of connections it would
// otherwise keep the process at its peak size for good.
void trimMemory() {
  static asio::steady_timer timer(firstLoop());
  timer.expires_after(std::chrono::seconds(10));
  timer.async_wait([](error_code ec) {
    if (ec) return;
    returnFreeMemory();
    trimMemory();
  });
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
  for (size_t i = 0; i < ioThreads; ++i) {
    // Never freed: the loops serve until the process ends.
    asio::io_context& ctx = i == 0 ? firstLoop() : *new asio::io_context(1);
    acceptOn(ctx);
    if (i > 0) std::thread([&ctx] { ctx.run(); }).detach();
  }
  trimMemory();
  firstLoop().run();
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace router
