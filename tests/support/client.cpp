/*
 * Opens loopback connections, sends a test's bytes unchanged and turns the answer into an
 * HttpResult. RawRequest and HttpsRequest each make one connection, gather what is received in raw
 * and hand it to parse, which fills in status, headers and body. HttpGet is RawRequest on text
 * built by RequestText. TcpConn does no parsing and leaves the timing of sends and reads to the
 * test.
 */
#include "support/client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace testsupport {

namespace {

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter: std::tolower is undefined for negative values, which a plain char above
    // 127 can be.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Rounds down, so less than a millisecond counts as 0, and never returns a negative number, which
// poll would take as no limit.
int msLeft(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Without the blank line that ends the headers, status, headers and body stay unset and only raw
// shows what came.
void parse(HttpResult& r) {
  size_t end = r.raw.find("\r\n\r\n");
  if (end == std::string::npos) {
    if (r.error.empty() && r.raw.empty()) r.error = "no response";
    return;
  }
  std::string_view head(r.raw.data(), end);
  size_t lineEnd = head.find("\r\n");
  r.statusLine = std::string(head.substr(0, lineEnd));
  // "HTTP/1.1 " is 9 characters, so "HTTP/1.1 200 OK" gives 200; 12 is the shortest length that
  // holds all three digits.
  if (r.statusLine.size() >= 12) r.status = std::atoi(r.statusLine.c_str() + 9);
  while (lineEnd != std::string_view::npos) {
    size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    std::string_view line = head.substr(start, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - start);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  r.body = r.raw.substr(end + 4);
  std::string length = r.Header("Content-Length");
  // Drops bytes past the declared length, such as a second answer on the same connection: a length
  // of 5 with 9 bytes received leaves 5. A shorter body stays as it came, so a test can see the
  // cut.
  if (!length.empty() && std::stoul(length) < r.body.size()) r.body.resize(std::stoul(length));
}

}  // namespace

std::string HttpResult::Header(std::string_view name) const {
  for (auto& [k, v] : headers) {
    if (sameName(k, name)) return v;
  }
  return "";
}

bool HttpResult::Has(std::string_view name) const {
  for (auto& h : headers) {
    if (sameName(h.first, name)) return true;
  }
  return false;
}

std::vector<std::string> HttpResult::HeaderValues(std::string_view name) const {
  std::vector<std::string> out;
  for (auto& [k, v] : headers) {
    if (sameName(k, name)) out.push_back(v);
  }
  return out;
}

HttpResult RawRequest(int port, std::string_view bytes, int timeoutMs) {
  HttpResult r;
  int fd = connectTo(port);
  if (fd < 0) {
    r.error = std::string("connect: ") + std::strerror(errno);
    return r;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  size_t sent = 0;
  bool sending = !bytes.empty();
  char buf[65536];
  // Send and read at once: the server may answer (and stop reading) before
  // all of a large request is out.
  for (;;) {
    // POLLOUT is asked for only while bytes remain; a socket with nothing to send is usually
    // writable, so poll would return at once and the loop would spin.
    pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    int left = msLeft(deadline);
    if (left == 0) {
      // What arrived so far is still parsed, so a result can carry both this error and a status.
      r.error = "timed out";
      break;
    }
    if (::poll(&p, 1, left) <= 0) continue;
    if (sending && (p.revents & POLLOUT)) {
      ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<size_t>(n);
      // A failed send ends only the sending; an answer the server gave before it stopped reading
      // can still be received.
      if (n < 0 && errno != EAGAIN && errno != EINTR) sending = false;
      if (sent == bytes.size()) sending = false;
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        r.raw.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        break;
      }
    }
  }
  ::close(fd);
  parse(r);
  return r;
}

std::string RequestText(std::string_view method, std::string_view target, const Headers& headers) {
  std::string req;
  req.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  for (auto& [k, v] : headers) req.append(k).append(": ").append(v).append("\r\n");
  req.append("\r\n");
  return req;
}

// The request does not itself ask for a close, so with a server that keeps connections open this
// lasts until the limit and reports "timed out", unless headers has Connection: close.
HttpResult HttpGet(int port, std::string_view target, const Headers& headers, int timeoutMs) {
  return RawRequest(port, RequestText("GET", target, headers), timeoutMs);
}

HttpResult HttpsRequest(int port, std::string_view bytes, TlsVersion version, int timeoutMs) {
  HttpResult r;
  int fd = connectTo(port);
  if (fd < 0) {
    r.error = std::string("connect: ") + std::strerror(errno);
    return r;
  }
  // Limits each socket read or write, not the whole exchange; 2500 ms becomes 2 s and 500000 us.
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  int v = version == TlsVersion::v1_2 ? TLS1_2_VERSION : TLS1_3_VERSION;
  // Equal lower and upper bounds leave one version to negotiate, so a server without it fails the
  // handshake instead of falling back.
  SSL_CTX_set_min_proto_version(ctx, v);
  SSL_CTX_set_max_proto_version(ctx, v);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  SSL_set_tlsext_host_name(ssl, "localhost");
  if (SSL_connect(ssl) != 1) {
    char err[256];
    ERR_error_string_n(ERR_get_error(), err, sizeof err);
    r.error = std::string("handshake: ") + err;
    ERR_clear_error();
  } else {
    size_t sent = 0;
    while (sent < bytes.size()) {
      int n = SSL_write(ssl, bytes.data() + sent, static_cast<int>(bytes.size() - sent));
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    char buf[16384];
    for (;;) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      r.raw.append(buf, static_cast<size_t>(n));
    }
    ERR_clear_error();
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  if (r.error.empty()) parse(r);
  return r;
}

TcpConn::TcpConn(int port) : fd_(connectTo(port)) {}

TcpConn::~TcpConn() {
  if (fd_ >= 0) ::close(fd_);
}

bool TcpConn::Send(std::string_view bytes) {
  size_t sent = 0;
  while (fd_ >= 0 && sent < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  // For empty bytes the loop is skipped and the result just tells whether the connection was made.
  return fd_ >= 0;
}

std::string TcpConn::ReadAll(int timeoutMs, bool* closed) {
  std::string out;
  if (closed) *closed = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  char buf[65536];
  while (fd_ >= 0) {
    pollfd p{fd_, POLLIN, 0};
    int left = msLeft(deadline);
    if (left == 0 || ::poll(&p, 1, left) <= 0) break;
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      // A receive error such as a reset counts as closed too; running out of time leaves this
      // false.
      if (closed) *closed = true;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace testsupport
