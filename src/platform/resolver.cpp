// c-ares driven by the event loop of the calling fiber's thread: each loop
// has its own channel, so no handle is ever used by two threads, and a
// look-up suspends only the fibers that wait for it.
#include "platform/resolver.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/stat.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <tuple>

#include "platform/fiber.h"

namespace platform {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

Sockets::Watch::Watch(asio::io_context& loop, int fd) : sd(loop), fd(fd) {
  error_code ec;
  // The family is never used: the socket is only peeked at and waited on.
  sd.assign(asio::generic::raw_protocol(AF_UNSPEC, 0), fd, ec);
}

std::shared_ptr<Sockets::Watch>* Sockets::find(int fd) {
  if (fd < 0 || static_cast<size_t>(fd) >= watches_.size() || !watches_[fd]) return nullptr;
  return &watches_[fd];
}

void Sockets::want(int fd, bool in, bool out) {
  if (!in && !out) return forget(fd);
  if (fd < 0) return;
  if (static_cast<size_t>(fd) >= watches_.size()) watches_.resize(static_cast<size_t>(fd) + 1);
  std::shared_ptr<Watch>& w = watches_[fd];
  if (!w) w = std::make_shared<Watch>(loop_, fd);
  w->in = in;
  w->out = out;
  arm(w);
}

void Sockets::idle(int fd) {
  std::shared_ptr<Watch>* w = find(fd);
  if (!w) return;
  // A wait still pending stays: readiness it reports is dropped unless
  // wanted again by then, and a later want finds it armed.
  (*w)->in = false;
  (*w)->out = false;
}

void Sockets::forget(int fd) {
  std::shared_ptr<Watch>* w = find(fd);
  if (!w) return;
  (*w)->gone = true;
  (*w)->sd.release();
  w->reset();
}

// Waits for what the library wants of the socket. The loop reports a socket
// becoming ready only to a wait already pending, so readiness that came while
// none was pending is looked for first: by the peek for reading, which the
// loop tries before it waits, and by a poll for writing.
void Sockets::arm(const std::shared_ptr<Watch>& w) {
  if (w->in && !w->reading) {
    w->reading = true;
    w->sd.async_receive(asio::buffer(&w->peeked, 1), asio::socket_base::message_peek,
                        [this, w](error_code ec, size_t) { ready(w, ec, true); });
  }
  if (w->out && !w->writing) {
    pollfd p{w->fd, POLLOUT, 0};
    if (::poll(&p, 1, 0) < 0) p.revents = 0;
    w->writing = true;
    if (p.revents & (POLLOUT | POLLERR | POLLHUP | POLLNVAL)) {
      asio::post(loop_, [this, w] { ready(w, error_code(), false); });
    } else {
      w->sd.async_wait(asio::socket_base::wait_write, [this, w](error_code ec) { ready(w, ec, false); });
    }
  }
}

void Sockets::ready(const std::shared_ptr<Watch>& w, error_code ec, bool in) {
  (in ? w->reading : w->writing) = false;
  // The peek's own failure (a reset, say) is readiness: the library finds
  // out what it is. Only a cancelled wait reports nothing.
  if (w->gone || ec == asio::error::operation_aborted) return;
  // Only what the library still wants is reported.
  if (!(in ? w->in : w->out)) return;
  ready_(w->fd, in);
  if (!w->gone) arm(w);
}

namespace {

// How long an answer of the nameservers is used, as libcurl's own cache does.
constexpr auto kAnswerLife = std::chrono::seconds(60);
// Hosts whose answers a loop keeps; a process talks to a handful.
constexpr size_t kMaxCachedHosts = 64;

using Addresses = Result<std::vector<std::string>>;

// One loop's look-ups (fiber::OfLoop). Answers are kept for a while, and the
// fibers that want one host while it is being looked up share that one
// look-up.
class Resolver {
 public:
  explicit Resolver(asio::io_context& loop)
      : loop_(loop), timer_(loop), sockets_(loop, [this](int fd, bool in) {
          process(in ? fd : ARES_SOCKET_BAD, in ? ARES_SOCKET_BAD : fd);
        }) {}
  ~Resolver() {
    if (channel_) ares_destroy(channel_);
  }
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // The addresses of host, suspending the calling fiber while it is looked up.
  Addresses lookup(const std::string& host, Clock::time_point deadline) {
    if (auto it = cache_.find(host); it != cache_.end()) {
      if (it->second.expires > Clock::now()) return it->second.addresses;
      cache_.erase(it);
    }
    if (pending_.empty()) refresh();
    if (!channel_) return Error(Error::kUnavailable, "look-up of " + host + ": the resolver could not start");
    auto waiter = std::make_shared<Waiter>(deadline);
    auto [pending, first] = pending_.try_emplace(host);
    pending->second.push_back(waiter);
    if (first) {
      ares_addrinfo_hints hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      ares_getaddrinfo(channel_, host.c_str(), nullptr, &hints, onAnswer, new Query{this, host});
    }
    if (waiter->done) return std::move(waiter->answer);  // answered at once, from /etc/hosts say
    armTimer();
    waiter->waiting = true;
    if (!fiber::Suspend(waiter->waker) && !waiter->done) {
      // The deadline came first: the look-up goes on for the others that want it.
      waiter->done = true;
      waiter->answer = Error(Error::kTimeout, "look-up of " + host + ": the deadline passed");
      auto it = pending_.find(host);
      if (it != pending_.end()) std::erase(it->second, waiter);
    }
    return std::move(waiter->answer);
  }

 private:
  struct Waiter {
    explicit Waiter(Clock::time_point deadline)
        : waker(deadline == Clock::time_point::max() ? fiber::Waker() : fiber::Waker(deadline)) {}
    fiber::Waker waker;  // of the fiber that made it, ending its wait at the deadline
    Addresses answer = Error(Error::kOther, "no answer yet");
    bool done = false;     // answered or given up
    bool waiting = false;  // suspended
  };
  struct Query {
    Resolver* self;
    std::string host;
  };
  struct Answer {
    std::vector<std::string> addresses;
    Clock::time_point expires;
  };

  static void onSocketState(void* data, ares_socket_t fd, int readable, int writable) {
    static_cast<Resolver*>(data)->sockets_.want(fd, readable, writable);
  }

  static void onAnswer(void* arg, int status, int, ares_addrinfo* result) {
    std::unique_ptr<Query> query(static_cast<Query*>(arg));
    std::vector<std::string> addresses;
    if (status == ARES_SUCCESS && result) addresses = addressesOf(result);
    if (result) ares_freeaddrinfo(result);
    // The channel going away (the loop's end) wakes no one.
    if (status == ARES_EDESTRUCTION) return;
    if (!addresses.empty()) return query->self->answered(query->host, std::move(addresses));
    query->self->answered(query->host, failure(query->host, status));
  }

  static Error failure(const std::string& host, int status) {
    std::string text = "look-up of " + host + ": " + ares_strerror(status);
    switch (status) {
      case ARES_SUCCESS:  // an answer without an address of either family
      case ARES_ENODATA:
      case ARES_ENOTFOUND:
      case ARES_ENONAME:
        return Error(Error::kNotFound, std::move(text));
      case ARES_ETIMEOUT:
        return Error(Error::kTimeout, std::move(text));
      default:
        return Error(Error::kUnavailable, std::move(text));
    }
  }

  static std::vector<std::string> addressesOf(const ares_addrinfo* result) {
    std::vector<std::string> out;
    for (const ares_addrinfo_node* n = result->nodes; n; n = n->ai_next) {
      char text[INET6_ADDRSTRLEN];
      if (n->ai_family == AF_INET &&
          inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(n->ai_addr)->sin_addr, text, sizeof text)) {
        out.emplace_back(text);
      } else if (n->ai_family == AF_INET6 &&
                 inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(n->ai_addr)->sin6_addr, text,
                           sizeof text)) {
        out.emplace_back(text);
      }
    }
    return out;
  }

  void answered(const std::string& host, Addresses answer) {
    if (answer) {
      const auto now = Clock::now();
      if (cache_.size() >= kMaxCachedHosts) {
        std::erase_if(cache_, [&](const auto& e) { return e.second.expires <= now; });
      }
      if (cache_.size() >= kMaxCachedHosts) cache_.clear();
      cache_[host] = Answer{*answer, now + kAnswerLife};
    }
    auto it = pending_.find(host);
    if (it == pending_.end()) return;
    std::vector<std::shared_ptr<Waiter>> waiters = std::move(it->second);
    pending_.erase(it);
    for (const std::shared_ptr<Waiter>& w : waiters) {
      if (w->done) continue;
      w->done = true;
      w->answer = answer;
      if (w->waiting) w->waker.Wake();
    }
  }

  // c-ares reads /etc/resolv.conf when a channel is made: with no look-up
  // under way, the channel is made anew once the file changed, so that a new
  // nameserver is followed as the C library follows it.
  void refresh() {
    struct stat st {};
    const bool present = ::stat("/etc/resolv.conf", &st) == 0;
    const auto stamp = std::tuple(present, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    if (channel_ && stamp == stamp_) return;
    stamp_ = stamp;
    if (channel_) ares_destroy(channel_);
    ares_options options{};
    options.sock_state_cb = onSocketState;
    options.sock_state_cb_data = this;
    if (ares_init_options(&channel_, &options, ARES_OPT_SOCK_STATE_CB) != ARES_SUCCESS) channel_ = nullptr;
  }

  void process(ares_socket_t readFd, ares_socket_t writeFd) {
    ares_process_fd(channel_, readFd, writeFd);
    armTimer();
  }

  // Calls c-ares back when its next retry or time-out is due.
  void armTimer() {
    if (pending_.empty()) {
      timer_.cancel();
      return;
    }
    timeval most{1, 0};
    timeval next{};
    const timeval* due = ares_timeout(channel_, &most, &next);
    timer_.expires_after(std::chrono::seconds(due->tv_sec) + std::chrono::microseconds(due->tv_usec));
    timer_.async_wait([this](error_code ec) {
      if (!ec) process(ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    });
  }

  asio::io_context& loop_;
  asio::steady_timer timer_;
  Sockets sockets_;
  ares_channel channel_ = nullptr;  // null when c-ares could not start: every look-up fails
  std::tuple<bool, ino_t, off_t, time_t, long> stamp_;  // of /etc/resolv.conf when channel_ was made
  // Hosts being looked up, with the callers still waiting for each.
  std::map<std::string, std::vector<std::shared_ptr<Waiter>>> pending_;
  std::map<std::string, Answer> cache_;
};

}  // namespace

Addresses ResolveHost(std::string_view name, Clock::time_point deadline) {
  const std::string host(name);
  in_addr v4;
  in6_addr v6;
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    return std::vector<std::string>{host};
  }
  if (fiber::InFiber()) return fiber::OfLoop<Resolver>().lookup(host, deadline);
  Addresses answer = Error(Error::kOther, "no answer");
  if (Error failed = fiber::OnOwnLoop([&] { answer = fiber::OfLoop<Resolver>().lookup(host, deadline); })) {
    return failed;
  }
  return answer;
}

}  // namespace platform
