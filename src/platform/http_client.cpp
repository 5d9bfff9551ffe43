// libcurl for the transfers and c-ares for the names (platform/resolver.h),
// both driven by the event loop of the calling fiber's thread: the fiber
// suspends until its look-up or transfer ends, and the thread serves other
// requests meanwhile. Each loop has its own multi handle (with the
// connections it keeps) and its own resolver channel, so no handle of either
// library is ever used by two threads.
//
// libcurl never resolves a name itself: its resolver would run on a thread of
// its own, and a transfer that ends before its look-up joins that thread on
// the loop thread, freezing every request of the loop while a nameserver does
// not answer. Each host is looked up with ResolveHost instead, with the
// deadline of the call, and handed to libcurl with CURLOPT_RESOLVE; redirects
// are followed here too, so that each new host is looked up the same way, and
// the proxy of the environment is chosen here, so that its host is.
#include "platform/http_client.h"

#include <ares.h>
#include <curl/curl.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <optional>
#include <vector>

#include "platform/fiber.h"
#include "platform/resolver.h"

namespace platform {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
// The end of a call: time_point::max() for a call without a limit of its own.
using Deadline = Clock::time_point;
constexpr Deadline kNoDeadline = Clock::time_point::max();

// Connections kept open, per thread: as many as a loop has transfers in flight
// under load, so that each ends on a connection the next one takes. Below that
// every transfer past the kept ones opened a connection and closed another,
// and the kernel's search for a free local port grew with them.
constexpr long kMaxConnects = 4096;
// Transfer handles a loop keeps for the next transfers: as many as it has in
// flight under a load of thousands of connections.
constexpr size_t kMaxIdleHandles = 2048;
// A loop's transfers are spread over multi handles of this many transfers in
// flight each, at most kMaxShards of them. libcurl walks every connection of
// a multi handle's cache at each transfer (to find one to reuse, and again
// when the transfer is removed), so with a thousand transfers in flight on
// one handle, those walks cost more than the rest of libcurl's part.
constexpr size_t kShardTransfers = 64;
constexpr size_t kMaxShards = 32;
// Redirects followed in one call, as libcurl's own default.
constexpr int kMaxRedirects = 10;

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

// One loop's multi handles (fiber::OfLoop), and what the loop watches for
// them. libcurl tells through its callbacks which sockets to watch and when
// to call it back; those callbacks only arm waits, and every call into the
// library happens from a handler of the loop or from a fiber of the loop.
class LoopClient {
 public:
  explicit LoopClient(asio::io_context& loop)
      : loop_(loop), sockets_(loop, [this](int fd, bool in) {
          if (static_cast<size_t>(fd) < owners_.size() && owners_[fd]) {
            owners_[fd]->act(fd, in ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
          }
        }) {}
  ~LoopClient() {
    for (CURL* easy : idle_) curl_easy_cleanup(easy);
  }
  LoopClient(const LoopClient&) = delete;
  LoopClient& operator=(const LoopClient&) = delete;

  // A handle for a transfer, with no options set: one a transfer gave back
  // when there is one. A new handle's state and receive buffer (some tens of
  // kilobytes) cost each transfer their allocation and the faults of their
  // fresh pages; a handle given back keeps them.
  CURL* take() {
    if (idle_.empty()) return curl_easy_init();
    CURL* easy = idle_.back();
    idle_.pop_back();
    return easy;
  }
  void give(CURL* easy) {
    if (idle_.size() >= kMaxIdleHandles) return curl_easy_cleanup(easy);
    curl_easy_reset(easy);
    idle_.push_back(easy);
  }

  // Runs the transfer of easy to its end, suspending the calling fiber.
  CURLcode perform(CURL* easy) {
    Shard& shard = pick();
    Transfer t;
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &t);
    // Kept with the connection it makes, and called for its socket by
    // whichever transfer or clean-up ends that connection.
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, onClose);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
    if (curl_multi_add_handle(shard.multi, easy) != CURLM_OK) return CURLE_FAILED_INIT;
    ++shard.inFlight;
    fiber::Suspend(t.waker);
    curl_multi_remove_handle(shard.multi, easy);
    --shard.inFlight;
    return t.result;
  }

 private:
  struct Transfer {
    fiber::Waker waker;
    CURLcode result = CURLE_OK;
  };

  // A multi handle, with the connections it keeps and its timer.
  struct Shard {
    Shard(LoopClient& c, asio::io_context& loop) : client(c), timer(loop), multi(curl_multi_init()) {
      curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, onSocket);
      curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
      curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, onTimer);
      curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
      curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kMaxConnects / static_cast<long>(kMaxShards));
    }
    ~Shard() { curl_multi_cleanup(multi); }
    Shard(const Shard&) = delete;
    Shard& operator=(const Shard&) = delete;

    void act(curl_socket_t fd, int event) {
      int running = 0;
      curl_multi_socket_action(multi, fd, event, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        Transfer* t = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
        if (!t) continue;
        t->result = msg->data.result;
        ended.push_back(t->waker);
      }
      // The fibers go on once libcurl is done with its messages: each removes
      // its transfer, and may start the next.
      std::vector<fiber::Waker> woken;
      woken.swap(ended);
      for (const fiber::Waker& w : woken) w.WakeNow();
      if (ended.empty()) ended.swap(woken);
      ended.clear();
    }

    LoopClient& client;
    asio::steady_timer timer;
    CURLM* multi;
    size_t inFlight = 0;
    std::vector<fiber::Waker> ended;  // of the transfers one act ended; kept for its room
  };

  // The first handle with room for one more transfer, made when none has:
  // under a light load every transfer goes to the first, and finds there
  // the connections the last ones kept. Past kMaxShards, the least loaded.
  Shard& pick() {
    Shard* least = nullptr;
    for (const auto& s : shards_) {
      if (s->inFlight < kShardTransfers) return *s;
      if (!least || s->inFlight < least->inFlight) least = s.get();
    }
    if (shards_.size() < kMaxShards) return *shards_.emplace_back(std::make_unique<Shard>(*this, loop_));
    return *least;
  }

  // libcurl drops a socket from its watch whenever a transfer on it ends,
  // and a kept connection's socket is back with the next transfer: its
  // registration with the loop stays until libcurl closes it (onClose), so
  // that a transfer on a kept connection costs no epoll_ctl to drop it and
  // another two to take it back.
  static int onSocket(CURL*, curl_socket_t fd, int what, void* user, void*) {
    auto* shard = static_cast<Shard*>(user);
    LoopClient& self = shard->client;
    if (what == CURL_POLL_REMOVE) {
      self.sockets_.idle(fd);
      return 0;
    }
    if (fd >= 0) {
      if (static_cast<size_t>(fd) >= self.owners_.size()) self.owners_.resize(static_cast<size_t>(fd) + 1);
      self.owners_[fd] = shard;
    }
    self.sockets_.want(fd, what == CURL_POLL_IN || what == CURL_POLL_INOUT,
                       what == CURL_POLL_OUT || what == CURL_POLL_INOUT);
    return 0;
  }

  // The loop lets go of the socket before it is closed: its number may be
  // given to another descriptor at once.
  static int onClose(void* user, curl_socket_t fd) {
    auto* self = static_cast<LoopClient*>(user);
    self->sockets_.forget(fd);
    if (fd >= 0 && static_cast<size_t>(fd) < self->owners_.size()) self->owners_[fd] = nullptr;
    return ::close(fd);
  }

  static int onTimer(CURLM*, long timeoutMs, void* user) {
    auto* shard = static_cast<Shard*>(user);
    if (timeoutMs < 0) {
      shard->timer.cancel();
      return 0;
    }
    // At once, as after every transfer added: a turn of the loop, which
    // spares the loop's clock two settings of its own per transfer.
    if (timeoutMs == 0) {
      shard->timer.cancel();
      asio::post(shard->timer.get_executor(), [shard] { shard->act(CURL_SOCKET_TIMEOUT, 0); });
      return 0;
    }
    shard->timer.expires_after(std::chrono::milliseconds(timeoutMs));
    shard->timer.async_wait([shard](error_code ec) {
      if (!ec) shard->act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  asio::io_context& loop_;
  Sockets sockets_;
  std::vector<Shard*> owners_;                  // by descriptor: the handle whose connection it is
  std::vector<std::unique_ptr<Shard>> shards_;  // made as the transfers in flight need them
  std::vector<CURL*> idle_;                     // handles given back, for the next transfers
};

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

// The parts of a URL that choose its connection; kInvalid when it is none.
// flags are curl_url_set's and curl_url_get's.
Result<Target> partsOf(const char* url, unsigned flags) {
  const Error notUrl(Error::kInvalid, "http: not a URL: " + std::string(url));
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url, flags) != CURLUE_OK) return notUrl;
  const auto part = [&](CURLUPart which) -> std::string {
    char* text = nullptr;
    if (curl_url_get(u.get(), which, &text, flags) != CURLUE_OK) return "";
    std::string out(text);
    curl_free(text);
    return out;
  };
  Target t{part(CURLUPART_SCHEME), part(CURLUPART_HOST), part(CURLUPART_PORT)};
  if (t.host.empty()) return notUrl;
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
  Result<Target> proxy = partsOf(value, CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME);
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
// the error of the first that could not be.
Result<Resolved> resolve(const Target& target, Deadline deadline) {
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
    const Result<std::vector<std::string>> addresses = ResolveHost(h.host, deadline);
    if (!addresses) return addresses.err();
    std::string entry = h.host + ":" + h.port + ":";
    for (size_t i = 0; i < addresses->size(); ++i) {
      const std::string& a = (*addresses)[i];
      // CURLOPT_RESOLVE takes an IPv6 address in brackets.
      entry += (i ? "," : "") + (a.find(':') == a.npos ? a : "[" + a + "]");
    }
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
  CURL* curl = client.take();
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
  client.give(curl);
  curl_slist_free_all(headers);
  curl_slist_free_all(entries);
  return hop;
}

// The failure of a transfer that libcurl ended with code, by its kind.
Error transferError(CURLcode code) {
  std::string text = std::string("http: ") + curl_easy_strerror(code);
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return Error(Error::kTimeout, std::move(text));
    // The reply came, but not whole, or over the bound.
    case CURLE_PARTIAL_FILE:
    case CURLE_WRITE_ERROR:
    case CURLE_FILESIZE_EXCEEDED:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
      return Error(Error::kInvalid, std::move(text));
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_FAILED_INIT:
      return Error(Error::kUnavailable, std::move(text));
    default:
      return Error(Error::kOther, std::move(text));
  }
}

// The whole call, look-ups, requests and redirects, within the deadline.
Result<HttpReply> exchange(std::string url, const Call& call, Deadline deadline) {
  LoopClient& client = fiber::OfLoop<LoopClient>();
  bool post = true;
  for (int redirects = 0; redirects <= kMaxRedirects; ++redirects) {
    const Result<Target> target = partsOf(url.c_str(), CURLU_DEFAULT_PORT);
    if (!target) return target.err();
    if (target->scheme != "http" && target->scheme != "https") {
      return Error(Error::kInvalid, "http: not an http or https URL: " + url);
    }
    const Result<Resolved> resolved = resolve(*target, deadline);
    if (!resolved) return resolved.err();
    long timeoutMs = 0;
    if (deadline != kNoDeadline) {
      timeoutMs = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (timeoutMs <= 0) return Error(Error::kTimeout, "http: the deadline passed");
    }
    Hop hop = request(client, url, post, *resolved, timeoutMs, call);
    if (hop.result != CURLE_OK) return transferError(hop.result);
    const bool redirect = hop.code == 301 || hop.code == 302 || hop.code == 303 || hop.code == 307 || hop.code == 308;
    if (!redirect || hop.location.empty()) return std::move(hop.got.reply);
    // As libcurl did: 307 and 308 repeat the POST, the others turn it into a GET.
    if (hop.code != 307 && hop.code != 308) post = false;
    url = std::move(hop.location);
  }
  return Error(Error::kInvalid, "http: more than " + std::to_string(kMaxRedirects) + " redirects");
}

}  // namespace

void InitHttpClient() {
  static bool done = false;
  if (done) return;
  done = true;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  ares_library_init(ARES_LIB_INIT_ALL);
}

Result<HttpReply> HttpPost(const std::string& url, std::string_view contentType, std::string_view body,
                           int64_t timeoutMs, size_t maxBody) {
  const Call call{contentType, body, maxBody};
  const Deadline deadline = timeoutMs > 0 ? Clock::now() + std::chrono::milliseconds(timeoutMs) : kNoDeadline;
  if (fiber::InFiber()) return exchange(url, call, deadline);
  // Outside a fiber (start-up, tests) the same call runs on a loop of the thread's own.
  Result<HttpReply> reply = Error(Error::kOther, "http: no reply");
  if (Error failed = fiber::OnOwnLoop([&] { reply = exchange(url, call, deadline); })) return failed;
  return reply;
}

}  // namespace platform
