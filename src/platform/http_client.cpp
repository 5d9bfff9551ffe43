// libcurl, one easy handle per call. Inside a fiber the call goes through a
// multi handle of the fiber's thread, driven by that thread's event loop: the
// fiber suspends until its transfer ends, and the thread serves other
// requests meanwhile. Each thread's multi handle keeps its own connections,
// so no libcurl handle is ever used by two threads.
#include "platform/http_client.h"

#include <curl/curl.h>
#include <poll.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <map>
#include <memory>

#include "platform/fiber.h"

namespace platform {

namespace {

// Connections kept open, per thread.
constexpr long kMaxConnects = 256;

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

// Keeps the status of the last status line: redirects and interim answers come before the final one.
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

namespace asio = boost::asio;
using boost::system::error_code;

// One thread's multi handle and what its event loop watches for it. libcurl
// tells through its callbacks which sockets to watch and when to call it back;
// those callbacks only arm waits, and every call into libcurl happens from a
// handler of the loop.
class LoopClient {
 public:
  explicit LoopClient(asio::io_context& loop) : loop_(loop), timer_(loop), multi_(curl_multi_init()) {
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, onSocket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, onTimer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kMaxConnects);
  }

  // Runs the transfer of easy to its end, suspending the calling fiber.
  CURLcode perform(CURL* easy) {
    Transfer t;
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &t);
    if (curl_multi_add_handle(multi_, easy) != CURLM_OK) return CURLE_FAILED_INIT;
    fiber::Suspend(t.waker);
    curl_multi_remove_handle(multi_, easy);
    return t.result;
  }

 private:
  struct Transfer {
    fiber::Waker waker;
    CURLcode result = CURLE_OK;
  };

  // A socket of libcurl's, watched for what libcurl wants of it. The
  // descriptor stays libcurl's: it is released, never closed, here.
  struct Watch {
    explicit Watch(asio::io_context& loop, curl_socket_t fd) : sd(loop), fd(fd) {
      error_code ec;
      sd.assign(fd, ec);
    }
    asio::posix::stream_descriptor sd;
    curl_socket_t fd;
    int want = 0;
    bool reading = false;
    bool writing = false;
    bool gone = false;
  };

  static int onSocket(CURL*, curl_socket_t fd, int what, void* user, void*) {
    auto* self = static_cast<LoopClient*>(user);
    if (what == CURL_POLL_REMOVE) {
      auto it = self->watches_.find(fd);
      if (it != self->watches_.end()) {
        it->second->gone = true;
        it->second->sd.release();
        self->watches_.erase(it);
      }
      return 0;
    }
    std::shared_ptr<Watch>& w = self->watches_[fd];
    if (!w) w = std::make_shared<Watch>(self->loop_, fd);
    w->want = what;
    self->arm(w);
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
      if (ec) return;
      int running = 0;
      curl_multi_socket_action(self->multi_, CURL_SOCKET_TIMEOUT, 0, &running);
      self->reapDone();
    });
    return 0;
  }

  // Waits for what libcurl wants of the socket. The loop reports a socket
  // becoming ready only once, and only to a wait already pending, so a
  // readiness that came while no wait was pending is looked for first.
  void arm(const std::shared_ptr<Watch>& w) {
    const bool wantIn = (w->want & CURL_POLL_IN) && !w->reading;
    const bool wantOut = (w->want & CURL_POLL_OUT) && !w->writing;
    if (!wantIn && !wantOut) return;
    pollfd p{w->fd, static_cast<short>((wantIn ? POLLIN : 0) | (wantOut ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 0) < 0) p.revents = 0;
    const bool failed = p.revents & (POLLERR | POLLHUP | POLLNVAL);
    if (wantIn) await(w, CURL_CSELECT_IN, failed || (p.revents & POLLIN));
    if (wantOut) await(w, CURL_CSELECT_OUT, failed || (p.revents & POLLOUT));
  }

  // Reports event to libcurl now when the socket is ready already, else once it is.
  void await(const std::shared_ptr<Watch>& w, int event, bool readyNow) {
    const bool in = event == CURL_CSELECT_IN;
    (in ? w->reading : w->writing) = true;
    if (readyNow) return asio::post(loop_, [this, w, event] { ready(w, error_code(), event); });
    w->sd.async_wait(in ? asio::posix::stream_descriptor::wait_read : asio::posix::stream_descriptor::wait_write,
                     [this, w, event](error_code ec) { ready(w, ec, event); });
  }

  void ready(const std::shared_ptr<Watch>& w, error_code ec, int event) {
    (event == CURL_CSELECT_IN ? w->reading : w->writing) = false;
    if (w->gone || ec) return;
    // Only what libcurl still wants is reported.
    if (!(w->want & (event == CURL_CSELECT_IN ? CURL_POLL_IN : CURL_POLL_OUT))) return;
    int running = 0;
    curl_multi_socket_action(multi_, w->fd, event, &running);
    reapDone();
    if (!w->gone) arm(w);
  }

  void reapDone() {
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

  asio::io_context& loop_;
  asio::steady_timer timer_;
  CURLM* multi_;
  std::map<curl_socket_t, std::shared_ptr<Watch>> watches_;
};

// The calling fiber's thread's client; made on its first use and kept for the thread's life.
LoopClient& loopClient() {
  thread_local std::unique_ptr<LoopClient> client;
  if (!client) client = std::make_unique<LoopClient>(*fiber::CurrentLoop());
  return *client;
}

}  // namespace

void InitHttpClient() {
  static bool done = false;
  if (done) return;
  done = true;
  curl_global_init(CURL_GLOBAL_DEFAULT);
}

std::optional<HttpReply> HttpPost(const std::string& url, std::string_view contentType, std::string_view body,
                                  int64_t timeoutMs, size_t maxBody) {
  CURL* curl = curl_easy_init();
  if (!curl) return std::nullopt;
  Collected got;
  got.maxBody = maxBody;
  const std::string typeHeader = "Content-Type: " + std::string(contentType);
  curl_slist* headers = curl_slist_append(nullptr, typeHeader.c_str());
  // libcurl would otherwise hold a larger body back for a 100 Continue.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (timeoutMs > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeoutMs));
  // A body announced over the bound fails at once; one that grows past it, in onBody.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxBody));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &got);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &got);
  // libcurl ends a transfer without error only when the body came whole: a
  // short Content-Length, a missing last chunk, the deadline and onBody's
  // refusal are all errors of its own.
  const CURLcode result = fiber::InFiber() ? loopClient().perform(curl) : curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);
  if (result != CURLE_OK || !got.headEnded) return std::nullopt;
  return std::move(got.reply);
}

}  // namespace platform
