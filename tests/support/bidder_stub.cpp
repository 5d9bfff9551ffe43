/*
 * A small HTTP server on threads that stands in for a bidder: it records each request and sends
 * back whatever answer the test has set. One thread accepts connections and starts a worker for
 * each, which reads a request, stores it, waits out the delay and sends the answer. The mutex
 * guards the answer settings, the recorded requests and the worker list, and the condition
 * variable signals both new requests and shutdown.
 */
#include "support/bidder_stub.h"

#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "support/server.h"

namespace testsupport {

namespace {

std::string httpAnswer(const std::string& status, const std::string& body, bool keepAlive = false) {
  return "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: " + (keepAlive ? "keep-alive" : "close") + "\r\n\r\n" +
         body;
}

// Parses a request head ("METHOD target HTTP/1.1" and header lines).
BidderRequest parseHead(std::string_view head) {
  BidderRequest r;
  size_t lineEnd = head.find("\r\n");
  std::string_view line = head.substr(0, lineEnd);
  size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  // With fewer than two spaces, method and target stay empty. For "GET /a HTTP/1.1" the spaces are
  // at 3 and 6, so the target is the 2 characters from 4.
  if (sp1 != std::string_view::npos && sp2 > sp1) {
    r.method = std::string(line.substr(0, sp1));
    r.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  }
  while (lineEnd != std::string_view::npos) {
    size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    // The caller cuts the head before the blank line, so the last header has no line end of its
    // own.
    line = head.substr(start, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - start);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return r;
}

// Reads from fd until want returns true for what was read or the peer stops; false on failure.
template <class Done>
bool readUntil(int fd, std::string& in, Done done) {
  char buf[16384];
  // Asked before the first read, since bytes left from an earlier read may already be enough.
  while (!done(in)) {
    pollfd p{fd, POLLIN, 0};
    // The 5 seconds apply to each wait, so an idle kept connection ends after that long too.
    if (::poll(&p, 1, 5000) <= 0) return false;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    in.append(buf, static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::string HttpChunk(std::string_view data) {
  // Room for 16 hex digits, the line end and the terminating zero. Empty data gives "0\r\n\r\n",
  // which ends a chunked body.
  char size[24];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + std::string(data) + "\r\n";
}

std::string BidderRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return "";
}

BidderStub::BidderStub() : answer_(httpAnswer("204 No Content", "")) { Up(); }

void BidderStub::stopAccepting() {
  accepting_ = false;
  // Joined before the close, because the accept loop still polls listen_. Connections already
  // accepted carry on.
  if (acceptor_.joinable()) acceptor_.join();
  if (listen_ >= 0) ::close(listen_);
  listen_ = -1;
}

void BidderStub::Down() { stopAccepting(); }

bool BidderStub::Up() {
  if (accepting_) return true;
  listen_ = ListenOn(port_, true);
  if (listen_ < 0) return false;
  // Set before the thread starts, or its loop could end at once.
  accepting_ = true;
  acceptor_ = std::thread([this] { acceptLoop(); });
  return true;
}

BidderStub::~BidderStub() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock so that a worker about to wait can't miss the wake-up.
    stop_ = true;
  }
  changed_.notify_all();
  stopAccepting();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    // No worker is added once accepting has stopped. They are joined outside the lock, because a
    // worker may need it to finish.
    workers.swap(workers_);
  }
  for (std::thread& t : workers) t.join();
}

std::string BidderStub::Url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void BidderStub::Reply(std::string status, std::string body, int delayMs) {
  std::lock_guard lock(mu_);
  // The Connection header is fixed here, so KeepAlive must be called before Reply to show in it.
  answer_ = httpAnswer(status, body, keepAlive_);
  delayMs_ = delayMs;
  stall_ = false;
}

void BidderStub::ReplyRaw(std::string bytes, int delayMs) {
  std::lock_guard lock(mu_);
  answer_ = std::move(bytes);
  delayMs_ = delayMs;
  // Raw bytes may not state their length, so closing the connection marks their end.
  keepAlive_ = false;
  stall_ = false;
}

void BidderStub::ReplyStalled(std::string bytes) {
  ReplyRaw(std::move(bytes));
  // Locked only after ReplyRaw returns, as that takes the same mutex and clears stall_.
  std::lock_guard lock(mu_);
  stall_ = true;
}

void BidderStub::KeepAlive() {
  std::lock_guard lock(mu_);
  keepAlive_ = true;
}

size_t BidderStub::Connections() const {
  std::lock_guard lock(mu_);
  // Workers stay listed after their connection closes, so this counts every connection accepted so
  // far.
  return workers_.size();
}

std::vector<BidderRequest> BidderStub::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool BidderStub::WaitForRequests(size_t n, int timeoutMs) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return requests_.size() >= n; });
}

void BidderStub::acceptLoop() {
  while (accepting_) {
    pollfd p{listen_, POLLIN, 0};
    // The short wait lets the loop notice that accepting_ was cleared.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void BidderStub::serve(int fd) {
  std::string in;
  for (;;) {
    size_t headEnd = std::string::npos;
    if (!readUntil(fd, in, [&](const std::string& s) { return (headEnd = s.find("\r\n\r\n")) != s.npos; })) break;
    BidderRequest r = parseHead(std::string_view(in).substr(0, headEnd));
    // A missing header gives 0, hence an empty body.
    const size_t length = std::strtoul(r.Header("Content-Length").c_str(), nullptr, 10);
    const size_t bodyStart = headEnd + 4;
    if (!readUntil(fd, in, [&](const std::string& s) { return s.size() >= bodyStart + length; })) break;
    r.body = in.substr(bodyStart, length);
    // Bytes past the body stay for the next request on this connection.
    in.erase(0, bodyStart + length);
    std::unique_lock lock(mu_);
    requests_.push_back(std::move(r));
    changed_.notify_all();
    // Copied under the lock, so a later Reply doesn't change an answer already being delayed.
    const std::string answer = answer_;
    const bool keepAlive = keepAlive_;
    const bool stall = stall_;
    // The wait releases the mutex, so tests and other connections go on meanwhile, and only
    // shutdown cuts it short.
    changed_.wait_for(lock, std::chrono::milliseconds(delayMs_), [&] { return stop_.load(); });
    lock.unlock();
    if (stop_) break;
    bool sentAll = true;
    for (size_t sent = 0; sent < answer.size();) {
      // send may take only part of the answer, and the flag keeps a closed peer from raising
      // SIGPIPE.
      ssize_t n = ::send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) {
        sentAll = false;
        break;
      }
      sent += static_cast<size_t>(n);
    }
    if (stall) {
      // Holds the connection until the client gives up on it (or the stub goes).
      char buf[4096];
      for (pollfd p{fd, POLLIN, 0}; !stop_;) {
        if (::poll(&p, 1, 50) > 0 && ::read(fd, buf, sizeof buf) <= 0) break;
      }
    }
    if (!keepAlive || !sentAll) break;
  }
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

}  // namespace testsupport
