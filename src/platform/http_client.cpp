// libcurl for the transfers and c-ares for the names, both driven by the
// event loop of the calling fiber's thread: the fiber suspends until its
// look-up or transfer ends, and the thread serves other requests meanwhile.
// Each thread has its own multi handle (with the connections it keeps) and
// its own resolver channel, so no handle of either library is ever used by
// two threads.
//
// libcurl never resolves a name itself: its resolver would run on a thread of
// its own, and a transfer that ends before its look-up joins that thread on
// the loop thread, freezing every request of the loop while a nameserver does
// not answer. Each host is looked up here instead, with the deadline of the
// call, and handed to libcurl with CURLOPT_RESOLVE; redirects are followed
// here too, so that each new host is looked up the same way, and the proxy of
// the environment is chosen here, so that its host is.
#include "platform/http_client.h"

#include <ares.h>
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

#include "platform/fiber.h"

namespace platform {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
// The end of a call; none for a call without a limit of its own.
using Deadline = std::optional<Clock::time_point>;

// Connections kept open, per thread.
constexpr long kMaxConnects = 256;
// Redirects followed in one call, as libcurl's own default.
constexpr int kMaxRedirects = 10;
// How long an answer of the nameservers is used, as libcurl's own cache does.
constexpr auto kAnswerLife = std::chrono::seconds(60);
// Hosts whose answers a thread keeps; a process talks to a handful.
constexpr size_t kMaxCachedHosts = 64;

// Sockets of a library (libcurl's, c-ares'), watched on the loop for what the
// library wants of them; ready(fd, in) is called from a handler of the loop
// when fd can be read (in) or written. The descriptors stay the library's:
// they are released, never closed, here.
class Sockets {
 public:
  Sockets(asio::io_context& loop, std::function<void(int fd, bool in)> ready)
      : loop_(loop), ready_(std::move(ready)) {}

  // Watches fd for reading, writing or both; neither forgets it.
  void want(int fd, bool in, bool out) {
    if (!in && !out) {
      auto it = watches_.find(fd);
      if (it != watches_.end()) {
        it->second->gone = true;
        it->second->sd.release();
        watches_.erase(it);
      }
      return;
    }
    std::shared_ptr<Watch>& w = watches_[fd];
    if (!w) w = std::make_shared<Watch>(loop_, fd);
    w->in = in;
    w->out = out;
    arm(w);
  }

 private:
  struct Watch {
    Watch(asio::io_context& loop, int fd) : sd(loop), fd(fd) {
      error_code ec;
      sd.assign(fd, ec);
    }
    asio::posix::stream_descriptor sd;
    int fd;
    bool in = false;  // wanted
    bool out = false;
    bool reading = false;  // waited for
    bool writing = false;
    bool gone = false;
  };

  // Waits for what the library wants of the socket. The loop reports a socket
  // becoming ready only once, and only to a wait already pending, so a
  // readiness that came while no wait was pending is looked for first.
  void arm(const std::shared_ptr<Watch>& w) {
    const bool wantIn = w->in && !w->reading;
    const bool wantOut = w->out && !w->writing;
    if (!wantIn && !wantOut) return;
    pollfd p{w->fd, static_cast<short>((wantIn ? POLLIN : 0) | (wantOut ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 0) < 0) p.revents = 0;
    const bool failed = p.revents & (POLLERR | POLLHUP | POLLNVAL);
    if (wantIn) await(w, true, failed || (p.revents & POLLIN));
    if (wantOut) await(w, false, failed || (p.revents & POLLOUT));
  }

  // Reports the event now when the socket is ready already, else once it is.
  void await(const std::shared_ptr<Watch>& w, bool in, bool readyNow) {
    (in ? w->reading : w->writing) = true;
    if (readyNow) return asio::post(loop_, [this, w, in] { ready(w, error_code(), in); });
    w->sd.async_wait(in ? asio::posix::stream_descriptor::wait_read : asio::posix::stream_descriptor::wait_write,
                     [this, w, in](error_code ec) { ready(w, ec, in); });
  }

  void ready(const std::shared_ptr<Watch>& w, error_code ec, bool in) {
    (in ? w->reading : w->writing) = false;
    if (w->gone || ec) return;
    // Only what the library still wants is reported.
    if (!(in ? w->in : w->out)) return;
    ready_(w->fd, in);
    if (!w->gone) arm(w);
  }

  asio::io_context& loop_;
  std::function<void(int, bool)> ready_;
  std::map<int, std::shared_ptr<Watch>> watches_;
};

// Host names looked up with c-ares on the loop, as the C library would
// (/etc/hosts, then the nameservers of /etc/resolv.conf; IPv4 and IPv6).
// Answers are kept for a while, and the requests that want one host while it
// is being looked up share that one look-up.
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

  // The addresses of host as CURLOPT_RESOLVE takes them ("192.0.2.1",
  // "[2001:db8::1]"), suspending the calling fiber while it is looked up;
  // empty when the look-up failed or the deadline came first. A look-up
  // that outlasts its callers goes on for whoever asks next.
  std::vector<std::string> lookup(const std::string& host, Deadline deadline) {
    if (auto it = cache_.find(host); it != cache_.end()) {
      if (it->second.expires > Clock::now()) return it->second.addresses;
      cache_.erase(it);
    }
    if (pending_.empty()) refresh();
    if (!channel_) return {};
    auto waiter = std::make_shared<Waiter>();
    auto [pending, first] = pending_.try_emplace(host);
    pending->second.push_back(waiter);
    if (first) {
      ares_addrinfo_hints hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      ares_getaddrinfo(channel_, host.c_str(), nullptr, &hints, onAnswer, new Query{this, host});
    }
    if (waiter->done) return std::move(waiter->addresses);  // answered at once, from /etc/hosts say
    armTimer();
    asio::steady_timer expiry(loop_);
    if (deadline) {
      expiry.expires_at(*deadline);
      expiry.async_wait([this, waiter, host](error_code ec) {
        if (ec || waiter->done) return;
        waiter->done = true;
        auto it = pending_.find(host);
        if (it != pending_.end()) std::erase(it->second, waiter);
        waiter->waker.Wake();
      });
    }
    waiter->waiting = true;
    fiber::Suspend(waiter->waker);
    return std::move(waiter->addresses);
  }

 private:
  struct Waiter {
    fiber::Waker waker;  // of the fiber that made it
    std::vector<std::string> addresses;
    bool done = false;     // answered or given up; woken once, when waiting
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
    // The channel going away (the thread's end) wakes no one.
    if (status == ARES_EDESTRUCTION) return;
    query->self->answered(query->host, std::move(addresses));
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
        out.push_back("[" + std::string(text) + "]");
      }
    }
    return out;
  }

  void answered(const std::string& host, std::vector<std::string> addresses) {
    if (!addresses.empty()) {
      const auto now = Clock::now();
      if (cache_.size() >= kMaxCachedHosts) {
        std::erase_if(cache_, [&](const auto& e) { return e.second.expires <= now; });
      }
      if (cache_.size() >= kMaxCachedHosts) cache_.clear();
      cache_[host] = Answer{addresses, now + kAnswerLife};
    }
    auto it = pending_.find(host);
    if (it == pending_.end()) return;
    std::vector<std::shared_ptr<Waiter>> waiters = std::move(it->second);
    pending_.erase(it);
    for (const std::shared_ptr<Waiter>& w : waiters) {
      if (w->done) continue;
      w->done = true;
      w->addresses = addresses;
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

// What one transfer collects, and the bound on its body.
struct Collected {
  HttpReply reply;
  size_t maxBody = 0;
  bool headEnded = false;  // the blank line after the final head came
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* got = static_cast<Collected*>(user);
  const size_t n = size * count;
  if (got->reply.body.size() + n > got->maxBody) return 0;  // ends the transfer with an error
  got->reply.body.append(data, n);
  return n;
}

// Keeps the status of the last status line: interim answers come before the final one.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* got = static_cast<Collected*>(user);
  HttpReply& reply = got->reply;
  std::string_view line(data, size * count);
  // libcurl takes a head that the peer's close cuts short as ended.
  if (line == "\r\n" || line == "\n") got->headEnded = true;
  if (line.substr(0, 5) == "HTTP/") {
    got->headEnded = false;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    const size_t blank = line.find(' ');
    std::string_view version = line.substr(0, blank);
    std::string_view status = blank == line.npos ? std::string_view() : line.substr(blank + 1);
    reply.body.clear();
    // HTTP/2 and later carry no reason phrase; the standard one stands in for it.
    if (version != "HTTP/1.0" && version != "HTTP/1.1" && status.substr(0, 3) == "200") {
      reply.status = "200 OK";
    } else {
      reply.status = std::string(status);
    }
  }
  return size * count;
}

// Refuses every look-up libcurl would start on a thread of its own; user
// points at whether a host of the transfer is an address not handed over,
// which libcurl reads without one.
int onResolverStart(void*, void*, void* user) { return *static_cast<bool*>(user) ? 0 : 1; }

// One thread's multi handle and resolver, and what its event loop watches
// for them. libcurl and c-ares tell through their callbacks which sockets to
// watch and when to call them back; those callbacks only arm waits, and
// every call into either library happens from a handler of the loop or from
// a fiber of the loop.
class LoopClient {
 public:
  explicit LoopClient(asio::io_context& loop)
      : resolver(loop), timer_(loop), sockets_(loop, [this](int fd, bool in) {
          act(fd, in ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
        }),
        multi_(curl_multi_init()) {
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, onSocket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, onTimer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kMaxConnects);
  }
  ~LoopClient() { curl_multi_cleanup(multi_); }
  LoopClient(const LoopClient&) = delete;
  LoopClient& operator=(const LoopClient&) = delete;

  // Runs the transfer of easy to its end, suspending the calling fiber.
  CURLcode perform(CURL* easy) {
    Transfer t;
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &t);
    if (curl_multi_add_handle(multi_, easy) != CURLM_OK) return CURLE_FAILED_INIT;
    fiber::Suspend(t.waker);
    curl_multi_remove_handle(multi_, easy);
    return t.result;
  }

  Resolver resolver;

 private:
  struct Transfer {
    fiber::Waker waker;
    CURLcode result = CURLE_OK;
  };

  static int onSocket(CURL*, curl_socket_t fd, int what, void* user, void*) {
    auto* self = static_cast<LoopClient*>(user);
    self->sockets_.want(fd, what == CURL_POLL_IN || what == CURL_POLL_INOUT,
                        what == CURL_POLL_OUT || what == CURL_POLL_INOUT);
    return 0;
  }

  static int onTimer(CURLM*, long timeoutMs, void* user) {
    auto* self = static_cast<LoopClient*>(user);
    if (timeoutMs < 0) {
      self->timer_.cancel();
      return 0;
    }
    self->timer_.expires_after(std::chrono::milliseconds(timeoutMs));
    self->timer_.async_wait([self](error_code ec) {
      if (!ec) self->act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  void act(curl_socket_t fd, int event) {
    int running = 0;
    curl_multi_socket_action(multi_, fd, event, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Transfer* t = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
      if (!t) continue;
      t->result = msg->data.result;
      t->waker.Wake();
    }
  }

  asio::steady_timer timer_;
  Sockets sockets_;
  CURLM* multi_;
};

// The calling fiber's thread's client; made on its first use and kept for the thread's life.
LoopClient& loopClient() {
  thread_local std::unique_ptr<LoopClient> client;
  if (!client) client = std::make_unique<LoopClient>(*fiber::CurrentLoop());
  return *client;
}

struct Call {
  std::string_view contentType;
  std::string_view body;
  size_t maxBody;
};

// A host that a request connects to.
struct Target {
  std::string scheme;
  std::string host;  // as in the URL: an IPv6 address in brackets
  std::string port;  // empty when the URL names none and flags ask for no default
};

// The parts of a URL that choose its connection; nullopt when it is none.
// flags are curl_url_set's and curl_url_get's.
std::optional<Target> partsOf(const char* url, unsigned flags) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url, flags) != CURLUE_OK) return std::nullopt;
  const auto part = [&](CURLUPart which) -> std::string {
    char* text = nullptr;
    if (curl_url_get(u.get(), which, &text, flags) != CURLUE_OK) return "";
    std::string out(text);
    curl_free(text);
    return out;
  };
  Target t{part(CURLUPART_SCHEME), part(CURLUPART_HOST), part(CURLUPART_PORT)};
  if (t.host.empty()) return std::nullopt;
  return t;
}

// Whether a no_proxy list exempts host, read as libcurl reads it: "*" for
// every host, else names and domains separated by commas or blanks, each
// matching itself and the names under it (a leading dot changes nothing).
// Address ranges are not read: an address matches only as written.
bool exempt(std::string_view host, std::string_view list) {
  if (list == "*") return true;
  if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
  if (host.ends_with('.')) host.remove_suffix(1);
  const auto same = [](std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
  };
  while (!list.empty()) {
    const size_t end = list.find_first_of(", ");
    std::string_view name = list.substr(0, end);
    list = end == list.npos ? std::string_view() : list.substr(end + 1);
    if (name.starts_with('.')) name.remove_prefix(1);
    if (name.ends_with('.')) name.remove_suffix(1);
    if (name.empty() || name.size() > host.size()) continue;
    const std::string_view tail = host.substr(host.size() - name.size());
    if (same(tail, name) && (tail.size() == host.size() || host[host.size() - name.size() - 1] == '.')) return true;
  }
  return false;
}

// The first of the environment variables that is set; null when none is.
const char* envOf(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (const char* value = std::getenv(name)) return value;
  }
  return nullptr;
}

// The proxy of the environment for target, as libcurl chooses it: the
// scheme's own variable (no HTTP_PROXY, which a CGI program gets from a
// request's Proxy header), else all_proxy; none when no_proxy exempts the
// host. The variable's value and the proxy's host.
std::optional<std::pair<std::string, Target>> proxyFor(const Target& target) {
  const char* exemptions = envOf({"no_proxy", "NO_PROXY"});
  if (exemptions && exempt(target.host, exemptions)) return std::nullopt;
  const char* value = target.scheme == "https" ? envOf({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
                                               : envOf({"http_proxy", "all_proxy", "ALL_PROXY"});
  if (!value || !*value) return std::nullopt;
  std::optional<Target> proxy = partsOf(value, CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME);
  if (!proxy) return std::nullopt;
  // libcurl's port for a proxy that names none.
  if (proxy->port.empty()) proxy->port = proxy->scheme == "https" ? "443" : "1080";
  return std::pair{std::string(value), std::move(*proxy)};
}

// How libcurl is to reach the hosts of a request: through which proxy ("" for
// none), CURLOPT_RESOLVE's entries, and whether it may read an address
// itself (an IPv6 one, which needs no look-up, is not handed over).
struct Resolved {
  std::string proxy;
  std::vector<std::string> entries;  // "host:port:address,address"
  bool ownAddresses = false;
};

// The hosts a request to target connects to, looked up within the deadline;
// nullopt when one of them could not be.
std::optional<Resolved> resolve(Resolver& resolver, const Target& target, Deadline deadline) {
  Resolved out;
  std::vector<Target> hosts;
  if (auto proxy = proxyFor(target)) {
    out.proxy = std::move(proxy->first);
    // Through a SOCKS proxy of these kinds the URL's host is looked up here too.
    if (proxy->second.scheme == "socks4" || proxy->second.scheme == "socks5") hosts.push_back(target);
    hosts.push_back(std::move(proxy->second));
  } else {
    hosts.push_back(target);
  }
  for (const Target& h : hosts) {
    if (h.host.front() == '[') {
      out.ownAddresses = true;
      continue;
    }
    in_addr v4;
    const std::vector<std::string> addresses =
        inet_pton(AF_INET, h.host.c_str(), &v4) == 1 ? std::vector<std::string>{h.host}
                                                      : resolver.lookup(h.host, deadline);
    if (addresses.empty()) return std::nullopt;
    std::string entry = h.host + ":" + h.port + ":";
    for (size_t i = 0; i < addresses.size(); ++i) entry += (i ? "," : "") + addresses[i];
    out.entries.push_back(std::move(entry));
  }
  return out;
}

// The outcome of one request of a call: the reply, and where it redirects.
struct Hop {
  CURLcode result = CURLE_OK;
  Collected got;
  long code = 0;
  std::string location;  // the absolute URL of a redirect's Location, else empty
};

// One request: POST (or GET, after a redirect that asks for it) to url,
// reaching its hosts as resolved says, ending within timeoutMs.
Hop request(LoopClient& client, const std::string& url, bool post, const Resolved& resolved, long timeoutMs,
            const Call& call) {
  Hop hop;
  hop.got.maxBody = call.maxBody;
  CURL* curl = curl_easy_init();
  if (!curl) {
    hop.result = CURLE_FAILED_INIT;
    return hop;
  }
  const std::string typeHeader = "Content-Type: " + std::string(call.contentType);
  curl_slist* headers = curl_slist_append(nullptr, typeHeader.c_str());
  // libcurl would otherwise hold a larger body back for a 100 Continue.
  headers = curl_slist_append(headers, "Expect:");
  curl_slist* entries = nullptr;
  for (const std::string& e : resolved.entries) entries = curl_slist_append(entries, e.c_str());
  bool ownAddresses = resolved.ownAddresses;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // The proxy was chosen with its host's look-up: libcurl is not to choose again.
  curl_easy_setopt(curl, CURLOPT_PROXY, resolved.proxy.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
  curl_easy_setopt(curl, CURLOPT_RESOLVE, entries);
  curl_easy_setopt(curl, CURLOPT_RESOLVER_START_FUNCTION, onResolverStart);
  curl_easy_setopt(curl, CURLOPT_RESOLVER_START_DATA, &ownAddresses);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  if (post) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, call.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (timeoutMs > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs);
  // A body announced over the bound fails at once; one that grows past it, in onBody.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(call.maxBody));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &hop.got);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &hop.got);
  // libcurl ends a transfer without error only when the body came whole: a
  // short Content-Length, a missing last chunk, the deadline and onBody's
  // refusal are all errors of its own.
  hop.result = client.perform(curl);
  if (hop.result == CURLE_OK && !hop.got.headEnded) hop.result = CURLE_PARTIAL_FILE;
  if (hop.result == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &hop.code);
    char* location = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) hop.location = location;
  }
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);
  curl_slist_free_all(entries);
  return hop;
}

// The whole call, look-ups, requests and redirects, within the deadline.
std::optional<HttpReply> exchange(LoopClient& client, std::string url, const Call& call, Deadline deadline) {
  bool post = true;
  for (int redirects = 0; redirects <= kMaxRedirects; ++redirects) {
    const std::optional<Target> target = partsOf(url.c_str(), CURLU_DEFAULT_PORT);
    if (!target || (target->scheme != "http" && target->scheme != "https")) return std::nullopt;
    const std::optional<Resolved> resolved = resolve(client.resolver, *target, deadline);
    if (!resolved) return std::nullopt;
    long timeoutMs = 0;
    if (deadline) {
      timeoutMs = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (timeoutMs <= 0) return std::nullopt;
    }
    Hop hop = request(client, url, post, *resolved, timeoutMs, call);
    if (hop.result != CURLE_OK) return std::nullopt;
    const bool redirect = hop.code == 301 || hop.code == 302 || hop.code == 303 || hop.code == 307 || hop.code == 308;
    if (!redirect || hop.location.empty()) return std::move(hop.got.reply);
    // As libcurl did: 307 and 308 repeat the POST, the others turn it into a GET.
    if (hop.code != 307 && hop.code != 308) post = false;
    url = std::move(hop.location);
  }
  return std::nullopt;
}

}  // namespace

void InitHttpClient() {
  static bool done = false;
  if (done) return;
  done = true;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  ares_library_init(ARES_LIB_INIT_ALL);
}

std::optional<HttpReply> HttpPost(const std::string& url, std::string_view contentType, std::string_view body,
                                  int64_t timeoutMs, size_t maxBody) {
  const Call call{contentType, body, maxBody};
  const Deadline deadline =
      timeoutMs > 0 ? Deadline(Clock::now() + std::chrono::milliseconds(timeoutMs)) : std::nullopt;
  if (fiber::InFiber()) return exchange(loopClient(), url, call, deadline);
  // Outside a fiber (start-up, tests) the same call runs as a fiber of a loop
  // of the thread's own, which the thread runs until the call has ended.
  struct OwnLoop {
    asio::io_context loop;
    LoopClient client{loop};
  };
  thread_local OwnLoop own;
  std::optional<HttpReply> reply;
  bool done = false;
  own.loop.restart();
  fiber::Spawn(own.loop, [&] {
    reply = exchange(own.client, url, call, deadline);
    done = true;
  });
  while (!done && own.loop.run_one() > 0) {
  }
  return reply;
}

}  // namespace platform
