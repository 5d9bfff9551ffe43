// The listening sockets: binding an address, the TLS context, and the accept
// thread that offers each connection to the least loaded serving loops.
#include "router/listeners.h"

#include <netdb.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "platform/url.h"
#include "router/server.h"
#include "router/session.h"

namespace router {

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

// The accept thread's loop: the listeners are bound on it, and it runs
// nothing but their accepts and their retries.
asio::io_context& acceptContext() {
  static asio::io_context ctx(1);
  return ctx;
}

// A serving loop and the counts of the connections it has: those it has
// taken that have not ended yet (raised on the loop as it takes one, lowered
// there as the connection ends), and the offers of connections it has not
// looked at yet, which grow while the loop is busy with a burst of work (a
// wave of bidder answers, a zone of thousands of banners) and has not got to
// its queue.
struct ServingLoop {
  explicit ServingLoop(asio::io_context& c) : ctx(c) {}
  asio::io_context& ctx;
  std::atomic<size_t> live{0};
  std::atomic<size_t> queued{0};
  // How long the last offer it got to had waited for it, in microseconds.
  std::atomic<int64_t> lastWaitUs{0};
};

// Filled before the accept thread starts, never changed or freed after.
std::vector<std::unique_ptr<ServingLoop>>& servingLoops() {
  static auto* all = new std::vector<std::unique_ptr<ServingLoop>>();
  return *all;
}

// The connections accepted that no loop has taken yet.
std::atomic<size_t> offered{0};

// The two loops with the fewest offers not looked at and then the fewest live
// connections; among equals the next in turn, so that an idle server spreads
// its connections too. The counts may move while they are read: the choice
// only has to be about right. Accept thread only.
std::pair<ServingLoop*, ServingLoop*> twoLeastLoaded() {
  static size_t turn = 0;
  const auto& all = servingLoops();
  const size_t n = all.size(), first = turn++ % n;
  const auto load = [](const ServingLoop* l) {
    return std::pair(l->queued.load(std::memory_order_relaxed), l->live.load(std::memory_order_relaxed));
  };
  ServingLoop *best = nullptr, *next = nullptr;
  std::pair<size_t, size_t> least, second;
  for (size_t i = 0; i < n; ++i) {
    ServingLoop* l = all[(first + i) % n].get();
    const auto here = load(l);
    if (!best || here < least) {
      next = best;
      second = least;
      best = l;
      least = here;
    } else if (!next || here < second) {
      next = l;
      second = here;
    }
  }
  if (!next) next = best;
  return {best, next};
}

int64_t nowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// An accepted connection, offered to loops: the first of them to get to it
// takes it and serves it; the others find it gone. A loop runs its queue only
// while its thread has a core, and on a machine that the load keeps busy a
// loop thread can wait some milliseconds for one. So a connection is offered
// to two loops while loops are slow to get to their offers: it waits for the
// sooner. (Offering a connection again to a third loop once it has waited a
// few milliseconds cost a fifth of the rate at 4,096 connections on a slow
// bidder, where every loop is slow and the offers only lengthen the queues.)
// Each offer is posted to a loop, so what a loop is posted after an offer
// (the close of idle connections at a stop) comes after the connection,
// should it take it. The socket is closed with the last offer when none took
// it (the loops stopped first).
struct Offer {
  int fd = -1;
  tcp::endpoint peer;
  Service service{};
  ssl::context* tls = nullptr;
  std::atomic<bool> taken{false};
  const int64_t offeredUs = nowUs();

  ~Offer() {
    if (taken.load(std::memory_order_relaxed)) return;
    ::close(fd);
    offered.fetch_sub(1, std::memory_order_relaxed);
  }

  // On to's thread.
  void take(ServingLoop& to) {
    to.queued.fetch_sub(1, std::memory_order_relaxed);
    to.lastWaitUs.store(nowUs() - offeredUs, std::memory_order_relaxed);
    if (taken.exchange(true, std::memory_order_acq_rel)) return;
    to.live.fetch_add(1, std::memory_order_relaxed);
    offered.fetch_sub(1, std::memory_order_relaxed);
    tcp::socket s(to.ctx);
    error_code ec;
    s.assign(peer.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      to.live.fetch_sub(1, std::memory_order_relaxed);
      return;
    }
    startSession(to.ctx, std::move(s), peer, service, tls, to.live);
  }
};

// A loop that got to its last offer within this is taken to be prompt.
constexpr int64_t kPromptUs = 200;

void post(const std::shared_ptr<Offer>& made, ServingLoop* to) {
  to->queued.fetch_add(1, std::memory_order_relaxed);
  asio::post(to->ctx, [made, to] { made->take(*to); });
}

void offer(std::shared_ptr<Offer> made) {
  offered.fetch_add(1, std::memory_order_relaxed);
  const auto [first, second] = twoLeastLoaded();
  post(made, first);
  // A second loop is woken only while the first is slow to get to its
  // offers: where loops have cores to spare it would be woken for nothing.
  if (second != first && (first->queued.load(std::memory_order_relaxed) > 1 ||
                          first->lastWaitUs.load(std::memory_order_relaxed) >= kPromptUs))
    post(made, second);
}

// A bound listening socket, the accepts on it and what its connections are
// served with. Accepts run on the accept thread alone: one thread waits on
// each listening socket, so a connection wakes one thread and nobody contends
// for the socket's lock, as every loop did when each accepted for itself.
// The accepted socket is made on the loop that takes it, so that its reads
// and writes never touch the accept thread, and its session is made on that
// loop's thread, which owns its list of connections.
struct Listener {
  tcp::acceptor acceptor{acceptContext()};
  asio::steady_timer retry{acceptContext()};
  std::unique_ptr<ssl::context> tls;  // set for the TLS listener
  Service service{};

  // Accepts every connection waiting (the listening socket is watched for
  // its edges: a readiness is not told again while connections wait), then
  // waits for the next.
  void accept() {
    for (;;) {
      sockaddr_storage addr{};
      socklen_t len = sizeof addr;
      const int fd = ::accept4(acceptor.native_handle(), reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
      if (fd < 0) {
        // A connection torn down before it was taken, or a signal: the next.
        if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO || errno == EPERM) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        // Out of descriptors or memory: wait a moment rather than spin, and
        // keep serving.
        retry.expires_after(std::chrono::milliseconds(20));
        retry.async_wait([this](error_code) {
          if (acceptor.is_open()) accept();
        });
        return;
      }
      auto made = std::make_shared<Offer>();
      made->fd = fd;
      len = std::min<socklen_t>(len, static_cast<socklen_t>(made->peer.capacity()));
      std::memcpy(made->peer.data(), &addr, len);
      made->peer.resize(len);
      made->service = service;
      made->tls = tls.get();
      offer(std::move(made));
    }
    acceptor.async_wait(tcp::acceptor::wait_read, [this](error_code ec) {
      if (ec || !acceptor.is_open()) return;  // stopped
      accept();
    });
  }
};

std::list<Listener>& listeners() {
  static std::list<Listener> all;
  return all;
}

// The port of a listen address: digits, or a service name such as "http".
bool portNumber(const std::string& port, unsigned short& out) {
  if (!port.empty() && port.size() <= 5 && std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    unsigned long n = std::stoul(port);
    if (n > 65535) return false;
    out = static_cast<unsigned short>(n);
    return true;
  }
  if (const servent* se = ::getservbyname(port.c_str(), "tcp")) {
    out = ntohs(static_cast<uint16_t>(se->s_port));
    return true;
  }
  return false;
}

platform::Error bindListener(Listener& l, const std::string& address) {
  const std::string addr = address.empty() ? ":80" : address;
  const std::string what = "listen tcp " + addr + ": ";
  std::string host, port;
  if (platform::Error err = platform::SplitHostPort(addr, host, port)) return platform::Error(what + err.Text());
  unsigned short portNo = 0;
  if (!portNumber(port, portNo)) return platform::Error(what + "unknown port " + port);
  error_code ec;
  tcp::endpoint ep;
  if (host.empty()) {
    // All interfaces: one dual-stack socket, or IPv4 alone where the host has no IPv6.
    ep = tcp::endpoint(tcp::v6(), portNo);
    l.acceptor.open(ep.protocol(), ec);
    if (!ec) l.acceptor.set_option(asio::ip::v6_only(false), ec);
    if (ec) {
      error_code ignored;
      l.acceptor.close(ignored);
      ep = tcp::endpoint(tcp::v4(), portNo);
      l.acceptor.open(ep.protocol(), ec);
    }
  } else {
    tcp::resolver resolver(acceptContext());
    auto results = resolver.resolve(host, std::to_string(portNo), tcp::resolver::passive, ec);
    if (ec || results.empty()) return platform::Error(what + "lookup " + host + ": " + (ec ? ec.message() : "no such host"));
    ep = results.begin()->endpoint();
    for (const auto& entry : results) {
      if (entry.endpoint().address().is_v4()) {
        ep = entry.endpoint();
        break;
      }
    }
    l.acceptor.open(ep.protocol(), ec);
  }
  if (ec) return platform::Error(what + "socket: " + ec.message());
  l.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  l.acceptor.bind(ep, ec);
  if (ec) return platform::Error(what + "bind: " + ec.message());
  l.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return platform::Error(what + "listen: " + ec.message());
  l.acceptor.non_blocking(true, ec);
  if (ec) return platform::Error(what + "listen: " + ec.message());
  return platform::Error();
}

std::string opensslError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Whether path names a file we can open; the system's reason when not.
platform::Error readable(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return platform::Error("open " + path + ": " + std::strerror(errno));
  std::fclose(f);
  return platform::Error();
}

}  // namespace

platform::Error listenPlain(const std::string& address, Service service) {
  Listener& l = listeners().emplace_back();
  l.service = service;
  return bindListener(l, address);
}

platform::Error listenTls(const std::string& address, const std::string& certFile, const std::string& keyFile,
                          Service service) {
  if (platform::Error err = readable(certFile)) return err;
  if (platform::Error err = readable(keyFile)) return err;
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_3_VERSION);
  SSL_CTX_set_options(native, SSL_OP_CIPHER_SERVER_PREFERENCE);
  // The library's own record buffers (some 34 KiB) are freed whenever they
  // are empty: while a handler waits, and once the answer is written.
  SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
  if (SSL_CTX_use_certificate_chain_file(native, certFile.c_str()) != 1) {
    return platform::Error("tls: certificate " + certFile + ": " + opensslError());
  }
  if (SSL_CTX_use_PrivateKey_file(native, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    return platform::Error("tls: private key " + keyFile + ": " + opensslError());
  }
  if (SSL_CTX_check_private_key(native) != 1) {
    return platform::Error("tls: private key does not match public key: " + opensslError());
  }
  Listener& l = listeners().emplace_back();
  l.service = service;
  l.tls = std::move(ctx);
  return bindListener(l, address);
}

void startAccepting(const std::vector<asio::io_context*>& loops) {
  for (asio::io_context* loop : loops) servingLoops().push_back(std::make_unique<ServingLoop>(*loop));
  for (Listener& l : listeners()) l.accept();
  std::thread([] {
    ::pthread_setname_np(::pthread_self(), "ssp-accept");
    acceptContext().run();
  }).detach();
}

void stopAccepting(std::function<void()> then) {
  asio::post(acceptContext(), [then = std::move(then)] {
    error_code ec;
    for (Listener& l : listeners()) {
      l.retry.cancel();
      l.acceptor.close(ec);
    }
    then();
  });
}

size_t liveConnections() {
  size_t n = offered.load(std::memory_order_relaxed);
  for (const auto& l : servingLoops()) n += l->live.load(std::memory_order_relaxed);
  return n;
}

}  // namespace router
