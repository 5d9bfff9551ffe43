// The fibers' stacks and switches, Together, Waker and Suspend, the blocking pool
// and its deadlines, and the socket Watch. Which thread runs what is fiber.h's table.
#include "platform/fiber.h"

#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/context/fiber.hpp>
#include <boost/context/stack_context.hpp>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define SSP_FIBER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SSP_FIBER_ASAN 1
#endif
#endif

#ifdef SSP_FIBER_ASAN
extern "C" {
void __sanitizer_start_switch_fiber(void** fake_stack_save, const void* bottom, size_t size);
void __sanitizer_finish_switch_fiber(void* fake_stack_save, const void** bottom_old, size_t* size_old);
}
#endif

namespace platform::fiber {

namespace {

namespace ctx = boost::context;

// A request's deepest path (renderers over nested JSON, the regex engine,
// libcurl's and the TLS library's own frames) stays well inside this; the
// sanitizers' frames are several times larger.
#ifdef SSP_FIBER_ASAN
constexpr size_t kStackSize = 4 << 20;
#else
constexpr size_t kStackSize = 1 << 20;
#endif
// Kept stacks that no fiber took for this long are given back, as often as
// the server returns its allocator's free memory.
constexpr auto kStackPeriod = std::chrono::seconds(10);

size_t pageSize() {
  static const size_t size = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

// Stacks of mapped memory with an inaccessible page below, so that an overflow
// faults instead of writing over a neighbour. Only what a fiber touches is
// ever backed by memory. Each thread keeps its freed stacks for the next
// fibers, as fibers start and end on the same thread, and gives back only
// those that no fiber took for a whole period: giving a stack back costs
// every core running the process a flush of its address cache, and the next
// fiber a new mapping and the faults of its first pages, which per request
// grew with the requests waiting at once. The stacks of a burst go back when
// the first fiber starts two periods after it at the latest.
class StackPool {
 public:
  ~StackPool() {
    for (void* base : free_) ::munmap(base, mapped());
  }

  ctx::stack_context allocate() {
    void* base;
    if (!free_.empty()) {
      base = free_.back();
      free_.pop_back();
      untaken_ = std::min(untaken_, free_.size());
    } else {
      base = ::mmap(nullptr, mapped(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (base == MAP_FAILED) throw std::bad_alloc();
      ::mprotect(base, pageSize(), PROT_NONE);
    }
    ctx::stack_context sc;
    sc.size = kStackSize;
    sc.sp = static_cast<char*>(base) + mapped();
    giveBackUntaken();
    return sc;
  }

  void deallocate(ctx::stack_context& sc) {
    free_.push_back(static_cast<char*>(sc.sp) - mapped());
  }

 private:
  static size_t mapped() { return kStackSize + pageSize(); }

  // At the end of a period, the stacks below the lowest the kept ones fell to
  // in it: taken last in, first out, those were not taken at all.
  void giveBackUntaken() {
    const auto now = std::chrono::steady_clock::now();
    if (now < periodEnd_) return;
    for (size_t i = 0; i < untaken_; ++i) ::munmap(free_[i], mapped());
    free_.erase(free_.begin(), free_.begin() + static_cast<std::ptrdiff_t>(untaken_));
    untaken_ = free_.size();
    periodEnd_ = now + kStackPeriod;
  }

  std::vector<void*> free_;
  size_t untaken_ = 0;  // the fewest stacks kept at once in this period
  std::chrono::steady_clock::time_point periodEnd_;
};

StackPool& stacks() {
  thread_local StackPool pool;
  return pool;
}

// The stack this thread allocated last: the bounds the sanitizer is told of.
thread_local ctx::stack_context lastStack;

// The allocator handed to Boost.Context: a view of this thread's pool.
struct PooledStack {
  ctx::stack_context allocate() { return lastStack = stacks().allocate(); }
  void deallocate(ctx::stack_context& sc) { stacks().deallocate(sc); }
};

struct Fiber {
  boost::asio::io_context* loop = nullptr;
  std::function<void()> fn;
  // While the fiber runs: the loop side, to switch back to. While it is
  // suspended: the fiber itself, to resume.
  ctx::fiber other;
  std::vector<void*> locals;
  // The fiber of the request this one runs a part of (Together), whose
  // locals of kRequest scope this one shares; itself for a request's own.
  Fiber* request = this;
  // On a request's own fiber: the first failure of one of its parts.
  Error failure;
  // When it last got its loop's thread, from which YieldIfDue counts.
  std::chrono::steady_clock::time_point resumed;
  bool done = false;
#ifdef SSP_FIBER_ASAN
  const void* stackBottom = nullptr;
  size_t stackSize = 0;
  const void* loopBottom = nullptr;
  size_t loopSize = 0;
  void* fakeStack = nullptr;
#endif
};

thread_local Fiber* current = nullptr;

// Switches from the fiber to its loop; returns when the fiber is resumed.
void toLoop(Fiber* f) {
#ifdef SSP_FIBER_ASAN
  __sanitizer_start_switch_fiber(&f->fakeStack, f->loopBottom, f->loopSize);
#endif
  f->other = std::move(f->other).resume();
#ifdef SSP_FIBER_ASAN
  __sanitizer_finish_switch_fiber(f->fakeStack, &f->loopBottom, &f->loopSize);
#endif
}

// Runs the fiber from its loop until it suspends or ends; an ended fiber is freed.
void resume(Fiber* f) {
  Fiber* outer = current;
  current = f;
  f->resumed = std::chrono::steady_clock::now();
#ifdef SSP_FIBER_ASAN
  void* fake = nullptr;
  __sanitizer_start_switch_fiber(&fake, f->stackBottom, f->stackSize);
#endif
  f->other = std::move(f->other).resume();
#ifdef SSP_FIBER_ASAN
  __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
  current = outer;
  if (f->done) delete f;
}

std::atomic<size_t> nextLocal{0};

std::vector<void*>& threadLocals() {
  thread_local std::vector<void*> locals;
  return locals;
}

// Threads that run blocking calls for fibers, so that the loop goes on
// meanwhile. The calls mostly wait on a server's round trip rather than
// compute, so the pool holds several threads per core: with two per core the
// bidder load of a full machine already queued requests behind each other's
// database calls.
class BlockingPool {
 public:
  BlockingPool() {
    for (size_t i = 0; i < BlockingThreads(); ++i) {
      std::thread([this] {
        ::pthread_setname_np(::pthread_self(), "ssp-blocking");
        loop();
      }).detach();
    }
  }

  void submit(std::function<void()> job) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

 private:
  void loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
};

BlockingPool& blockingPool() {
  // Never destroyed: its threads serve until the process ends.
  static BlockingPool* pool = new BlockingPool();
  return *pool;
}

}  // namespace

size_t LoopThreads() { return std::clamp<size_t>(std::thread::hardware_concurrency() / 2, 1, 32); }

size_t BlockingThreads() { return std::clamp<size_t>(std::thread::hardware_concurrency() * 8, 16, 128); }

namespace {

// Spawn, for a part of request's (null: a request of its own).
void spawn(boost::asio::io_context& loop, std::function<void()> fn, Fiber* request) {
  auto* f = new Fiber();
  if (request) f->request = request;
  f->loop = &loop;
  f->fn = std::move(fn);
  f->other = ctx::fiber(std::allocator_arg, PooledStack(), [f](ctx::fiber&& from) {
#ifdef SSP_FIBER_ASAN
    __sanitizer_finish_switch_fiber(nullptr, &f->loopBottom, &f->loopSize);
#endif
    f->other = std::move(from);
    try {
      f->fn();
    } catch (...) {
      // The caller's function catches what it can answer; nothing may leave a fiber.
    }
    f->fn = nullptr;
    f->done = true;
#ifdef SSP_FIBER_ASAN
    // The fiber's fake stack goes with it.
    __sanitizer_start_switch_fiber(nullptr, f->loopBottom, f->loopSize);
#endif
    return std::move(f->other);
  });
#ifdef SSP_FIBER_ASAN
  // Recorded before the first switch: the sanitizer needs the bounds of the stack it switches to.
  f->stackBottom = static_cast<char*>(lastStack.sp) - lastStack.size;
  f->stackSize = lastStack.size;
#endif
  if (current) {
    // A fiber is resumed only from its loop, never from inside another fiber.
    boost::asio::post(loop, [f] { resume(f); });
    return;
  }
  resume(f);
}

}  // namespace

void Spawn(boost::asio::io_context& loop, std::function<void()> fn) { spawn(loop, std::move(fn), nullptr); }

namespace {

// Inside a catch: the failure that what was thrown stands for, with the text
// of a standard exception (none for another). Allocates nothing when there is
// no memory for the text: the failure must be had all the same.
Error thrownFailure() noexcept {
  try {
    try {
      throw;
    } catch (const std::exception& e) {
      return Error(e.what());
    }
  } catch (...) {
  }
  return Error(std::string());
}

}  // namespace

Error Together(size_t count, const std::function<void(size_t)>& fn) {
  if (!current) {
    for (size_t i = 0; i < count; ++i) fn(i);
    return Error();
  }
  if (count == 0) return Error();
  // The children start on the loop's next turns, after this fiber has
  // suspended, and all run on this thread: the count needs no lock, and the
  // last to end wakes a fiber that is surely waiting.
  std::vector<Error> failures(count);
  size_t running = count;
  Waker w;
  for (size_t i = 0; i < count; ++i) {
    try {
      spawn(
          *current->loop,
          [&fn, &failures, &running, &w, i] {
            try {
              fn(i);
            } catch (...) {
              // Ends here, in the part's own fiber: nothing is thrown to the caller.
              failures[i] = thrownFailure();
            }
            if (--running == 0) w.Wake();
          },
          current->request);
    } catch (...) {
      // No fiber for this one (no stack to be had): it and the rest fail,
      // and the ones started are still waited for, since they use this frame.
      failures[i] = thrownFailure();
      running -= count - i;
      break;
    }
  }
  if (running > 0) Suspend(w);
  for (const Error& failure : failures) {
    if (!failure) continue;
    if (!current->request->failure) current->request->failure = failure;
    return failure;
  }
  return Error();
}

Error Failure() { return current ? current->request->failure : Error(); }

Error OnOwnLoop(const std::function<void()>& fn) {
  thread_local boost::asio::io_context own;
  Error failure;
  bool done = false;
  own.restart();
  Spawn(own, [&] {
    try {
      fn();
    } catch (...) {
      failure = thrownFailure();
    }
    done = true;
  });
  while (!done && own.run_one() > 0) {
  }
  return failure;
}

bool InFiber() { return current != nullptr; }

boost::asio::io_context* CurrentLoop() { return current ? current->loop : nullptr; }

namespace {
enum WaitEnd { kWaiting, kWoken, kLate };
}  // namespace

Waker::Waker() : fiber_(current) {}

Waker::Waker(std::chrono::steady_clock::time_point deadline)
    : fiber_(current), ended_(std::make_shared<std::atomic<int>>(kWaiting)), deadline_(deadline) {}

void Waker::Wake() const { end(kWoken); }

void Waker::end(int how) const {
  if (ended_) {
    int waiting = kWaiting;
    if (!ended_->compare_exchange_strong(waiting, how)) return;
  }
  auto* f = static_cast<Fiber*>(fiber_);
  boost::asio::post(*f->loop, [f] { resume(f); });
}

void Waker::WakeNow() const {
  // The flag before the fiber: a Waker with a deadline may outlive its fiber.
  if (ended_) {
    int waiting = kWaiting;
    if (!ended_->compare_exchange_strong(waiting, kWoken)) return;
  }
  auto* f = static_cast<Fiber*>(fiber_);
  if (current || !f->loop->get_executor().running_in_this_thread()) {
    boost::asio::post(*f->loop, [f] { resume(f); });
    return;
  }
  resume(f);
}

namespace {

// Switches from the current fiber to its loop until something resumes it.
// A suspended fiber is work ahead for its loop, even when what it waits for
// (another thread, a pool's job) has nothing pending on the loop yet: the
// loop must not stop running meanwhile. Ended once resumed, inside the
// handler that resumed it, so the count never falls to zero here.
void park(Fiber* f) {
  auto executor = f->loop->get_executor();
  executor.on_work_started();
  toLoop(f);
  executor.on_work_finished();
}

// The fibers that yielded on a loop, first in, first out, resumed one slice
// per turn: a single turn is queued on the loop at a time, behind what is
// ready there. With every yielding fiber queued on the loop itself, each of
// a loop's heavy requests took its slice before a handler that became ready
// meanwhile (a new request's read) ran, so that handler waited as many
// slices as the loop had heavy requests, at each of its steps. Through the
// lane it waits for at most the one slice already queued; the yielding
// fibers still have the whole thread whenever nothing else is ready.
class YieldLane {
 public:
  explicit YieldLane(boost::asio::io_context& loop) : loop_(loop) {}

  void Add(Fiber* f) {
    fibers_.push_back(f);
    queueTurn();
  }

 private:
  void queueTurn() {
    if (turnQueued_ || fibers_.empty()) return;
    turnQueued_ = true;
    boost::asio::post(loop_, [this] { turn(); });
  }

  void turn() {
    turnQueued_ = false;
    Fiber* f = fibers_.front();
    fibers_.pop_front();
    resume(f);
    // The next slice goes behind what became ready during this one.
    queueTurn();
  }

  boost::asio::io_context& loop_;
  std::deque<Fiber*> fibers_;
  bool turnQueued_ = false;
};

}  // namespace

bool Suspend(const Waker& w) {
  auto* f = static_cast<Fiber*>(w.fiber_);
  if (!f || f != current) std::abort();
  std::optional<boost::asio::steady_timer> deadline;
  if (w.ended_) {
    deadline.emplace(*f->loop, w.deadline_);
    // The handler keeps a copy of the Waker, not of the frame: it may run
    // after the fiber has gone on, cancelled or beaten by a Wake.
    deadline->async_wait([w](boost::system::error_code ec) {
      if (!ec) w.end(kLate);
    });
  }
  park(f);
  return !w.ended_ || *w.ended_ != kLate;
}

void Yield() {
  if (!current) return;
  Fiber* f = current;
  OfLoop<YieldLane>().Add(f);
  park(f);
}

void YieldIfDue() {
  constexpr auto kSlice = std::chrono::milliseconds(1);
  if (current && std::chrono::steady_clock::now() - current->resumed >= kSlice) Yield();
}

namespace {

// A job handed to the blocking pool, shared by its caller and the pool's
// thread, so that either may be gone first. Whoever moves state on from
// kQueued (or from kRunning) decides: the pool's thread runs the job only
// when it takes it from kQueued, and a caller still waiting past the
// deadline for a job that runs (kOverdue) is woken by the job's end.
struct Job {
  enum State { kQueued, kRunning, kDone, kGivenUp, kOverdue };
  Job(std::function<void()> f, std::chrono::steady_clock::time_point deadline) : fn(std::move(f)), waker(deadline) {}
  std::function<void()> fn;
  std::atomic<int> state{kQueued};
  Waker waker;    // of the caller, whose wait it also ends at the deadline
  Waker overdue;  // of the caller, for the job that still runs then
  Error failure;  // what the job threw, as the caller gets it
};

// Blocking and BlockingOwned: whether the caller is released at the deadline
// also while the job runs.
Error runOnPool(std::function<void()> fn, std::chrono::steady_clock::time_point deadline, bool releaseRunning) {
  const Error late(Error::kTimeout, "blocking pool: the job was not done by its deadline");
  if (!current) {
    if (std::chrono::steady_clock::now() >= deadline) return late;
    try {
      fn();
    } catch (...) {
      return thrownFailure();
    }
    return Error();
  }
  auto job = std::make_shared<Job>(std::move(fn), deadline);
  blockingPool().submit([job] {
    int s = Job::kQueued;
    if (!job->state.compare_exchange_strong(s, Job::kRunning)) return;  // given up in the queue
    try {
      job->fn();
    } catch (...) {
      // Ends here, on the pool's thread: the caller gets it as an Error.
      job->failure = thrownFailure();
    }
    s = Job::kRunning;
    if (job->state.compare_exchange_strong(s, Job::kDone)) {
      job->waker.Wake();
    } else if (s == Job::kOverdue) {
      job->state = Job::kDone;
      job->overdue.Wake();
    }
  });
  if (!Suspend(job->waker)) {
    // The deadline came first.
    int s = Job::kQueued;
    if (job->state.compare_exchange_strong(s, Job::kGivenUp)) {
      // Never to run: what it holds goes now, not when a pool thread comes to it.
      job->fn = nullptr;
      return late;
    }
    if (s == Job::kRunning && releaseRunning && job->state.compare_exchange_strong(s, Job::kGivenUp)) return late;
    // Blocking's job may use the caller's frame: it is waited for to its end.
    if (s == Job::kRunning && !releaseRunning && job->state.compare_exchange_strong(s, Job::kOverdue)) {
      Suspend(job->overdue);
    }
  }
  return std::move(job->failure);
}

}  // namespace

Error Blocking(const std::function<void()>& fn, std::chrono::steady_clock::time_point deadline) {
  return runOnPool(fn, deadline, false);
}

Error BlockingOwned(std::function<void()> fn, std::chrono::steady_clock::time_point deadline) {
  return runOnPool(std::move(fn), deadline, true);
}

// Shared with the handlers of a wait, which may run after the Watch is gone.
struct Watch::State {
  explicit State(boost::asio::io_context& l) : loop(&l), sd(l), timer(l) {}
  boost::asio::io_context* loop;
  boost::asio::posix::stream_descriptor sd;
  boost::asio::steady_timer timer;
  // Which wait the handlers belong to: the handlers of an earlier one, ended
  // by its other handler, are ignored when they come.
  uint64_t wait = 0;
  bool done = false;
  bool byOperation = false;  // the wait was ended by its operation, not by the timer
};

Watch::Watch(int fd) : fd_(fd) {
  if (!current) return;
  auto state = std::make_shared<State>(*current->loop);
  boost::system::error_code ec;
  state->sd.assign(fd, ec);
  if (!ec) state_ = std::move(state);
}

Watch::~Watch() { reset(); }

Watch& Watch::operator=(Watch&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void Watch::reset() {
  if (!state_) return;
  boost::system::error_code ec;
  state_->sd.cancel(ec);
  state_->timer.cancel();
  // The descriptor is only lent: released, not closed.
  state_->sd.release();
  state_.reset();
}

// Bounded by the Watch's own timer, made once with it and set again at each
// wait, not by a Waker with a deadline as the other timed waits are: this is
// the wait of every reply packet of the database and the cache, and a Waker
// with a deadline costs each wait a shared end flag and a timer made and
// destroyed. Measured on a ping-pong of two fibers over a socket pair, that
// form ran about 300 more instructions a wait (2,354 against 2,654 under
// callgrind, 13%), and about 4% more time (the median of 14 pairs).
template <typename Start>
boost::system::error_code Watch::await(std::chrono::milliseconds timeout, Start start, size_t& bytes) {
  std::shared_ptr<State> s = state_;
  const uint64_t wait = ++s->wait;
  s->done = false;
  s->byOperation = false;
  boost::system::error_code outcome = boost::asio::error::operation_aborted;
  Waker w;
  start([s, w, wait, &outcome, &bytes](boost::system::error_code ec, size_t n) {
    if (s->wait != wait || s->done) return;
    s->done = true;
    s->byOperation = true;
    outcome = ec;
    bytes = n;
    w.WakeNow();
  });
  s->timer.expires_after(timeout);
  s->timer.async_wait([s, w, wait](boost::system::error_code ec) {
    if (ec || s->wait != wait || s->done) return;
    s->done = true;
    w.WakeNow();
  });
  Suspend(w);
  if (s->byOperation) {
    s->timer.cancel();
  } else {
    // Cancelled here, on the loop's thread, an operation still waiting is
    // taken off at once: nothing it was given is touched afterwards.
    boost::system::error_code ec;
    s->sd.cancel(ec);
  }
  return outcome;
}

bool Watch::Wait(bool write, std::chrono::milliseconds timeout) {
  // No look before the wait: callers wait after the descriptor was found not
  // ready, and a wait on a descriptor that became ready meanwhile ends on the
  // loop's next turn (Asio re-arms the registration at every wait, which makes
  // the kernel look again).
  auto block = [&] {
    pollfd p{fd_, static_cast<short>(write ? POLLOUT : POLLIN), 0};
    return ::poll(&p, 1, static_cast<int>(std::min<std::chrono::milliseconds::rep>(timeout.count(), INT_MAX))) > 0;
  };
  if (!current) return block();
  if (!state_ || current->loop != state_->loop) {
    // Made outside this fiber's loop: a watch of its own for this one wait.
    Watch here(fd_);
    return here.state_ ? here.Wait(write, timeout) : block();
  }
  size_t unused = 0;
  const auto kind = write ? boost::asio::posix::stream_descriptor::wait_write
                          : boost::asio::posix::stream_descriptor::wait_read;
  State* s = state_.get();
  return !await(
      timeout,
      [s, kind](auto handler) {
        s->sd.async_wait(kind, [handler](boost::system::error_code ec) { handler(ec, 0); });
      },
      unused);
}

ssize_t Watch::ReadSome(char* buf, size_t len, std::chrono::milliseconds timeout) {
  if (!current || !state_ || current->loop != state_->loop) {
    for (;;) {
      const ssize_t n = ::read(fd_, buf, len);
      if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return n < 0 ? -1 : n;
      if (errno != EINTR && !Wait(false, timeout)) {
        errno = ETIMEDOUT;
        return -1;
      }
    }
  }
  size_t n = 0;
  State* s = state_.get();
  // Asio reads at once, and when that finds nothing waits for the loop's
  // report that bytes came, on the registration the watch already has.
  const boost::system::error_code ec = await(
      timeout,
      [s, buf, len](auto handler) { s->sd.async_read_some(boost::asio::buffer(buf, len), handler); },
      n);
  if (ec == boost::asio::error::eof) return 0;
  if (!ec) return static_cast<ssize_t>(n);
  errno = ec == boost::asio::error::operation_aborted ? ETIMEDOUT : ec.value();
  return -1;
}

Local::Local(Scope scope) : index_(nextLocal++), scope_(scope) {}

void*& Local::Get() const {
  std::vector<void*>& locals =
      !current ? threadLocals() : scope_ == kRequest ? current->request->locals : current->locals;
  // Every slot at once (they are all made before any request starts), so
  // that the vector never grows under a reference still held to a slot.
  if (locals.size() <= index_) locals.resize(std::max(index_ + 1, nextLocal.load()), nullptr);
  return locals[index_];
}

}  // namespace platform::fiber
