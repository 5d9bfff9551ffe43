/*
 * Fills the blocking pool with sleeping jobs and runs the callback once a shared count shows that
 * all of them have started.
 */
#include "support/blocking_pool.h"

#include <boost/asio/post.hpp>
#include <atomic>
#include <thread>

#include "platform/fiber.h"

namespace testsupport {

void WithBlockingPoolTaken(std::chrono::milliseconds hold, const std::function<void()>& then) {
  namespace fiber = platform::fiber;
  const size_t threads = fiber::BlockingThreads();
  std::atomic<size_t> started{0};
  fiber::Together(threads + 1, [&](size_t i) {
    if (i < threads) {
      fiber::Blocking(
          [&] {
            ++started;
            std::this_thread::sleep_for(hold);
          },
          std::chrono::steady_clock::now() + hold + std::chrono::seconds(10));
      return;
    }
    // Posting its own wake-up lets the loop run other fibers between checks; a plain spin would
    // keep them from running.
    while (started < threads) {
      fiber::Waker w;
      boost::asio::post(*fiber::CurrentLoop(), [w] { w.Wake(); });
      fiber::Suspend(w);
    }
    then();
  });
}

}  // namespace testsupport
