#include "platform/fiber.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/blocking_pool.h"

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
    platform::fiber::Blocking([] { std::this_thread::sleep_for(100ms); }, std::chrono::steady_clock::now() + 10s);
    ended = true;
  });
  loop.run();
  EXPECT_TRUE(ended);
}

// A Waker with a deadline ends its wait once, by whichever comes first of a
// Wake (from another thread, or before the fiber suspended) and the deadline;
// the Wakes that come after it, the last when the fiber is gone, are ignored.
TEST(FiberSuspend, AWakerWithADeadlineIsEndedOnceByTheFirstOfAWakeAndTheDeadline) {
  using Clock = std::chrono::steady_clock;
  struct Case {
    const char* name;
    Clock::duration deadline;  // after the fiber starts
    bool wakeFirst;            // a Wake before Suspend
    Clock::duration wakeAt;    // a Wake from another thread, twice
    bool woken;                // what Suspend says
  };
  const Case cases[] = {
      {"woken by another thread", 10s, false, 50ms, true},
      {"woken before it suspends", 100ms, true, 300ms, true},
      {"the deadline first", 50ms, false, 300ms, false},
  };
  for (const Case& c : cases) {
    boost::asio::io_context loop;
    bool woken = !c.woken;
    Clock::duration took{};
    std::thread waking;
    platform::fiber::Spawn(loop, [&] {
      const auto start = Clock::now();
      const platform::fiber::Waker w(start + c.deadline);
      waking = std::thread([w, at = start + c.wakeAt] {
        std::this_thread::sleep_until(at);
        w.Wake();
        w.Wake();
      });
      if (c.wakeFirst) w.Wake();
      woken = platform::fiber::Suspend(w);
      took = Clock::now() - start;
    });
    loop.run();
    waking.join();
    // The Wakes that came after the end resume nothing.
    loop.restart();
    EXPECT_EQ(loop.poll(), 0u) << c.name;
    EXPECT_EQ(woken, c.woken) << c.name;
    if (c.wakeFirst) EXPECT_LT(took, c.deadline) << c.name;
    else if (c.woken) EXPECT_GE(took, c.wakeAt) << c.name;
    else EXPECT_GE(took, c.deadline) << c.name;
  }
}

// A job's wait in the blocking pool's queue counts within its caller's
// deadline: behind a pool whose every thread runs a slow job, each caller is
// given up at its deadline and its job never runs. A job that runs past the
// deadline is waited for by Blocking, whose job may use the caller's frame,
// and not by BlockingOwned, whose job ends on its own.
TEST(FiberBlocking, AQueueFullOfSlowJobsCostsEachCallerAtMostItsDeadline) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kSlow = 1500ms;
  constexpr auto kDeadline = 100ms;
  constexpr int kCallers = 8;
  boost::asio::io_context loop;
  std::atomic<int> queuedRan{0};
  std::vector<platform::Error> queued(kCallers);
  std::vector<Clock::duration> waited(kCallers);
  platform::Error owned, waitedFor;
  Clock::duration ownedWaited{}, waitedForTook{};
  auto ownedDone = std::make_shared<std::atomic<bool>>(false);
  platform::fiber::Spawn(loop, [&] {
    testsupport::WithBlockingPoolTaken(kSlow, [&] {
      platform::fiber::Together(kCallers, [&](size_t k) {
        const auto start = Clock::now();
        queued[k] = platform::fiber::Blocking([&] { ++queuedRan; }, start + kDeadline);
        waited[k] = Clock::now() - start;
      });
    });
    auto start = Clock::now();
    owned = platform::fiber::BlockingOwned(
        [ownedDone] {
          std::this_thread::sleep_for(500ms);
          *ownedDone = true;
        },
        start + kDeadline);
    ownedWaited = Clock::now() - start;
    start = Clock::now();
    waitedFor = platform::fiber::Blocking([] { std::this_thread::sleep_for(300ms); }, start + kDeadline);
    waitedForTook = Clock::now() - start;
  });
  loop.run();
  for (int k = 0; k < kCallers; ++k) {
    EXPECT_TRUE(queued[k].Is(platform::Error::kTimeout)) << k;
    EXPECT_GE(waited[k], kDeadline) << k;
    // The deadline, and a margin for a loaded machine.
    EXPECT_LT(waited[k], kDeadline + 700ms) << k;
  }
  EXPECT_EQ(queuedRan, 0) << "a job given up in the queue ran";
  EXPECT_TRUE(owned.Is(platform::Error::kTimeout));
  EXPECT_LT(ownedWaited, kDeadline + 300ms);
  EXPECT_FALSE(waitedFor) << waitedFor.Text();
  EXPECT_GE(waitedForTook, 300ms);
  for (int i = 0; i < 300 && !*ownedDone; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(*ownedDone) << "the owned job ended on its own";
}

// A job that throws, whichever thread runs it (a pool thread for a fiber, the
// caller's outside one, a loop of the caller's own), ends there and comes
// back as a kOther Error with the exception's text; the caller's thread
// goes on and nothing is thrown to it.
TEST(FiberBlocking, AJobThatThrowsComesBackAsAnErrorWithItsText) {
  using Clock = std::chrono::steady_clock;
  namespace fiber = platform::fiber;
  const std::function<void()> throwing = [] { throw std::runtime_error("job failed"); };
  struct Case {
    const char* name;
    bool inFiber;
    std::function<platform::Error()> run;
    const char* text;
  };
  const Case cases[] = {
      {"Blocking in a fiber", true, [&] { return fiber::Blocking(throwing, Clock::now() + 10s); }, "job failed"},
      {"BlockingOwned in a fiber", true, [&] { return fiber::BlockingOwned(throwing, Clock::now() + 10s); },
       "job failed"},
      {"Blocking outside a fiber", false, [&] { return fiber::Blocking(throwing, Clock::now() + 10s); },
       "job failed"},
      {"OnOwnLoop", false, [&] { return fiber::OnOwnLoop(throwing); }, "job failed"},
      {"OnOwnLoop, not a standard exception", false, [] { return fiber::OnOwnLoop([] { throw 7; }); }, ""},
  };
  for (const Case& c : cases) {
    platform::Error got;
    bool threw = false;
    try {
      if (c.inFiber) {
        boost::asio::io_context loop;
        fiber::Spawn(loop, [&] { got = c.run(); });
        loop.run();
      } else {
        got = c.run();
      }
    } catch (...) {
      threw = true;
    }
    EXPECT_FALSE(threw) << c.name;
    EXPECT_TRUE(got.Is(platform::Error::kOther)) << c.name;
    EXPECT_EQ(got.Text(), c.text) << c.name;
  }
  EXPECT_FALSE(fiber::OnOwnLoop([] {}));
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

// Fibers that yield in a loop, as long work does between its slices, take
// their turns one slice at a time behind what became ready on the loop: a
// read that becomes ready during a slice is handled after at most one more
// slice, however many fibers yield there, and every slice still runs.
TEST(FiberYield, AReadyReadWaitsForAtMostOneSliceHoweverManyFibersYield) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
  boost::asio::io_context loop;
  boost::asio::posix::stream_descriptor reader(loop, fds[0]);
  constexpr int kFibers = 16, kSlices = 10;
  int slices = 0, slicesAtWrite = -1, slicesAtRead = -1;
  char byte = 0;
  reader.async_read_some(boost::asio::buffer(&byte, 1), [&](boost::system::error_code ec, size_t) {
    if (!ec) slicesAtRead = slices;
  });
  for (int i = 0; i < kFibers; ++i) {
    platform::fiber::Spawn(loop, [&] {
      for (int s = 0; s < kSlices; ++s) {
        // In the middle of the second round, with every fiber waiting for its turn.
        if (++slices == kFibers + kFibers / 2) {
          ASSERT_EQ(::write(fds[1], "x", 1), 1);
          slicesAtWrite = slices;
        }
        platform::fiber::Yield();
      }
    });
  }
  loop.run();
  ::close(fds[1]);
  EXPECT_EQ(slices, kFibers * kSlices);
  ASSERT_GE(slicesAtRead, 0) << "the read was handled";
  EXPECT_LE(slicesAtRead - slicesAtWrite, 1) << "slices that ran between the byte's coming and its read";
}

// Children of a fiber run side by side on its loop: each waits for a timer,
// the later ones for shorter, so they end in the reverse of their order;
// the caller goes on once all have ended. What a child throws ends in the
// child's own fiber: the caller is handed the first failure in index order
// as a value, which becomes its request's failure and no other request's.
TEST(FiberTogether, ChildrenRunSideBySideAndTheCallerWaitsForAll) {
  boost::asio::io_context loop;
  std::vector<size_t> ended;
  size_t endedBeforeReturn = 0;
  bool threwToCaller = false;
  platform::Error returned, failure, untouched, foreign, otherRequest;
  platform::fiber::Spawn(loop, [&] {
    try {
      returned = platform::fiber::Together(5, [&](size_t i) {
        boost::asio::steady_timer timer(loop);
        timer.expires_after(std::chrono::milliseconds(20 * (5 - i)));
        platform::fiber::Waker w;
        timer.async_wait([w](boost::system::error_code) { w.Wake(); });
        platform::fiber::Suspend(w);
        ended.push_back(i);
        if (i == 1 || i == 3) throw std::runtime_error("child " + std::to_string(i));
      });
    } catch (...) {
      threwToCaller = true;
    }
    failure = platform::fiber::Failure();
    endedBeforeReturn = ended.size();
    untouched = platform::fiber::Together(0, [&](size_t) { ended.push_back(99); });
    foreign = platform::fiber::Together(1, [&](size_t) { throw 7; });
    // A request started afterwards on the same loop.
    platform::fiber::Spawn(loop, [&] { otherRequest = platform::fiber::Failure(); });
  });
  loop.run();
  EXPECT_EQ(ended, (std::vector<size_t>{4, 3, 2, 1, 0}));
  EXPECT_EQ(endedBeforeReturn, 5u);
  EXPECT_FALSE(threwToCaller);
  EXPECT_TRUE(returned.Is(platform::Error::kOther));
  EXPECT_EQ(returned.Text(), "child 1");
  EXPECT_EQ(failure.Text(), "child 1");
  EXPECT_FALSE(untouched);
  EXPECT_TRUE(foreign);
  EXPECT_EQ(foreign.Text(), "");
  EXPECT_FALSE(otherRequest);
  // Outside a fiber: one after another.
  std::vector<size_t> order;
  EXPECT_FALSE(platform::fiber::Together(3, [&](size_t i) { order.push_back(i); }));
  EXPECT_EQ(order, (std::vector<size_t>{0, 1, 2}));
  EXPECT_FALSE(platform::fiber::Failure());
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
