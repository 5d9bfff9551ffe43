#include "platform/fiber.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A reply read as it comes, through a watch kept for many reads, as the
// cache's connections are read: whole when it is in, an error after the
// timeout when nothing comes (the loop going on meanwhile), 0 when the peer
// closes.
TEST(FiberWatch, ReadSomeWaitsForTheBytesTimesOutAndSeesTheClose) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
  boost::asio::io_context loop;
  boost::asio::steady_timer later(loop);
  int ticks = 0;
  std::function<void()> tick = [&] {
    later.expires_after(5ms);
    later.async_wait([&](boost::system::error_code ec) {
      if (ec) return;
      ++ticks;
      if (ticks == 20) (void)!::write(fds[1], "late", 4);
      tick();
    });
  };
  tick();
  std::string got;
  ssize_t timedOut = 0, late = 0, closed = -2;
  int timeoutErrno = 0, ticksWhileWaiting = 0;
  platform::fiber::Spawn(loop, [&] {
    platform::fiber::Watch watch(fds[0]);
    char buf[8];
    (void)!::write(fds[1], "0123456789", 10);
    // More than the buffer holds: the rest is read next, without a wait.
    for (ssize_t n; got.size() < 10 && (n = watch.ReadSome(buf, sizeof buf, 1s)) > 0;) got.append(buf, n);
    const int before = ticks;
    timedOut = watch.ReadSome(buf, sizeof buf, 30ms);
    timeoutErrno = errno;
    ticksWhileWaiting = ticks - before;
    late = watch.ReadSome(buf, sizeof buf, 2s);
    ::close(fds[1]);
    closed = watch.ReadSome(buf, sizeof buf, 1s);
    later.cancel();
    tick = nullptr;
  });
  loop.run();
  ::close(fds[0]);
  EXPECT_EQ(got, "0123456789");
  EXPECT_EQ(timedOut, -1);
  EXPECT_EQ(timeoutErrno, ETIMEDOUT);
  // Five-millisecond ticks in a 30 ms wait: at least one even on a loaded machine.
  EXPECT_GE(ticksWhileWaiting, 1) << "the loop went on while the fiber waited";
  EXPECT_EQ(late, 4) << "the bytes that came after a timed-out read";
  EXPECT_EQ(closed, 0);
}

// A fiber waiting on another thread (a pool's job) with nothing pending on
// its loop keeps the loop running until it is woken and ends, rather than
// being left suspended by a loop that returned.
TEST(FiberSuspend, AFiberWokenByAnotherThreadKeepsItsLoopRunning) {
  boost::asio::io_context loop;
  bool ended = false;
  platform::fiber::Spawn(loop, [&] {
    platform::fiber::Blocking([] { std::this_thread::sleep_for(100ms); });
    ended = true;
  });
  loop.run();
  EXPECT_TRUE(ended);
}

// A fiber that yields lets what is ready on its loop run (here a fiber
// started after it) and then goes on; outside a fiber Yield just returns.
TEST(FiberYield, OthersReadyOnTheLoopRunBeforeTheYieldingFiberGoesOn) {
  boost::asio::io_context loop;
  std::string order;
  platform::fiber::Spawn(loop, [&] {
    for (char step : {'1', '2', '3'}) {
      order += step;
      platform::fiber::Yield();
    }
  });
  platform::fiber::Spawn(loop, [&] { order += 'b'; });
  loop.run();
  EXPECT_EQ(order, "1b23");
  platform::fiber::Yield();
}

// Children of a fiber run side by side on its loop: each waits for a timer,
// the later ones for shorter, so they end in the reverse of their order;
// the caller goes on once all have ended, and what the first of them (in
// index order) threw is thrown to it.
TEST(FiberTogether, ChildrenRunSideBySideAndTheCallerWaitsForAll) {
  boost::asio::io_context loop;
  std::vector<size_t> ended;
  size_t endedBeforeReturn = 0;
  std::string thrown;
  platform::fiber::Spawn(loop, [&] {
    try {
      platform::fiber::Together(5, [&](size_t i) {
        boost::asio::steady_timer timer(loop);
        timer.expires_after(std::chrono::milliseconds(20 * (5 - i)));
        platform::fiber::Waker w;
        timer.async_wait([w](boost::system::error_code) { w.Wake(); });
        platform::fiber::Suspend(w);
        ended.push_back(i);
        if (i == 1 || i == 3) throw std::runtime_error("child " + std::to_string(i));
      });
    } catch (const std::runtime_error& e) {
      thrown = e.what();
    }
    endedBeforeReturn = ended.size();
    platform::fiber::Together(0, [&](size_t) { ended.push_back(99); });
  });
  loop.run();
  EXPECT_EQ(ended, (std::vector<size_t>{4, 3, 2, 1, 0}));
  EXPECT_EQ(endedBeforeReturn, 5u);
  EXPECT_EQ(thrown, "child 1");
  // Outside a fiber: one after another.
  std::vector<size_t> order;
  platform::fiber::Together(3, [&](size_t i) { order.push_back(i); });
  EXPECT_EQ(order, (std::vector<size_t>{0, 1, 2}));
}

// The parts of a request share its slots, but those made per fiber: what one
// part sets in a request's slot, the request and the later parts see.
TEST(FiberTogether, PartsShareTheRequestsSlotsButThosePerFiber) {
  static const platform::fiber::Local request;
  static const platform::fiber::Local own(platform::fiber::Local::kFiber);
  boost::asio::io_context loop;
  int marker = 0;
  std::vector<bool> sawRequest, sawOwn;
  bool requestAfter = false, ownAfter = true;
  platform::fiber::Spawn(loop, [&] {
    platform::fiber::Together(3, [&](size_t i) {
      // One after another: each part waits i turns of the loop first.
      for (size_t turn = 0; turn < i; ++turn) {
        platform::fiber::Waker w;
        boost::asio::post(loop, [w] { w.Wake(); });
        platform::fiber::Suspend(w);
      }
      sawRequest.push_back(request.Get() == &marker);
      sawOwn.push_back(own.Get() == &marker);
      request.Get() = &marker;
      own.Get() = &marker;
    });
    requestAfter = request.Get() == &marker;
    ownAfter = own.Get() == &marker;
  });
  platform::fiber::Spawn(loop, [&] { EXPECT_EQ(request.Get(), nullptr) << "another request's slot"; });
  loop.run();
  EXPECT_EQ(sawRequest, (std::vector<bool>{false, true, true}));
  EXPECT_EQ(sawOwn, (std::vector<bool>{false, false, false}));
  EXPECT_TRUE(requestAfter);
  EXPECT_FALSE(ownAfter);
}

}  // namespace
