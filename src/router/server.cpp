#include "router/server.h"

#include <dlfcn.h>
#include <malloc.h>
#include <netdb.h>
#include <sys/resource.h>
#include <unistd.h>
#include <sys/socket.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <list>
#include <memory>
#include <thread>
#include <type_traits>
#include <vector>

#include "logger/logger.h"
#include "platform/fiber.h"
#include "platform/sniff.h"
#include "platform/url.h"

namespace router {

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

// The request line, and the header lines after it, as much as any client of
// ours may send: a tag's URL is a few hundred bytes, its cookies a few KiB.
constexpr size_t kLineLimit = 16 * 1024;
constexpr size_t kFieldsLimit = 64 * 1024;
// What the parser may take in all before it has the whole head: both bounds
// and the line breaks between the lines.
constexpr size_t kHeadLimit = kLineLimit + kFieldsLimit + 4096;
// Request bodies are read and thrown away up to this much; past it the
// connection is answered and closed without reading the rest.
constexpr size_t kBodyLimit = 1 << 20;
constexpr size_t kBodyChunk = 16 * 1024;
constexpr size_t kShortestChunkedBody = 5;  // "0" CRLF CRLF
// After the response, how long and how much a closing connection may still be
// read so that a client's unread bytes do not turn our close into a reset.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr size_t kLingerBytes = 4 << 20;

asio::io_context& ioContext() {
  static asio::io_context ctx;
  return ctx;
}

// The bounds set at start (setLimits), read by every connection.
Limits limits;

// Requests being answered in fibers, across all threads.
std::atomic<size_t> inFlight{0};

const char* reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

// The Date header value, formatted once a second per thread.
const std::string& dateNow() {
  thread_local std::time_t last = -1;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    last = now;
    text = platform::HttpDate(now);
  }
  return text;
}

void appendHeader(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ");
  // A line break in a value would start a header of the client's choosing.
  for (char c : value) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
  out.append("\r\n");
}

bool ownedByServer(std::string_view name) {
  return platform::EqualFold(name, "Content-Length") || platform::EqualFold(name, "Connection") ||
         platform::EqualFold(name, "Transfer-Encoding") || platform::EqualFold(name, "Date");
}

std::string serialize(const platform::HttpResponse& w, bool headOnly) {
  std::string out;
  out.reserve(160 + w.headers.size() * 64 + (headOnly ? 0 : w.body.size()));
  out.append("HTTP/1.1 ").append(std::to_string(w.status)).push_back(' ');
  out.append(reasonPhrase(w.status)).append("\r\n");
  bool typed = false;
  for (const auto& [name, value] : w.headers) {
    if (ownedByServer(name)) continue;
    typed = typed || platform::EqualFold(name, "Content-Type");
    appendHeader(out, name, value);
  }
  if (!typed && !w.body.empty()) appendHeader(out, "Content-Type", platform::DetectContentType(w.body));
  appendHeader(out, "Content-Length", std::to_string(w.body.size()));
  out.append("Connection: close\r\n");
  appendHeader(out, "Date", dateNow());
  out.append("\r\n");
  if (!headOnly) out.append(w.body);
  return out;
}

// The answer past the bound of requests in flight: a plain answer like the
// handlers' own (the 404's header block), its length given, so that a client
// can tell it whole from a connection cut short.
std::string unavailableResponse() {
  platform::HttpResponse w;
  w.status = 503;
  w.Set("Content-Type", "text/plain; charset=utf-8");
  w.Set("X-Content-Type-Options", "nosniff");
  w.Write("503 Service Unavailable");
  return serialize(w, false);
}

// The plain-text answer the server gives on its own to a request it cannot read.
std::string errorResponse(int status) {
  // A target too long to read is refused with nothing to echo it by.
  if (status == 414) return "HTTP/1.1 414 URI Too Long\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  std::string text = std::to_string(status) + " " + reasonPhrase(status);
  return "HTTP/1.1 " + text + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + text;
}

std::string remoteText(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  std::string host = a.to_string();
  if (a.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

// Fills path, raw_path, raw_query and (for an absolute target) host from the
// request target; false when the target cannot be a request URL.
bool splitTarget(platform::HttpRequest& r) {
  const std::string& t = r.target;
  if (t == "*") {
    r.path = r.raw_path = "*";
    return true;
  }
  if (!t.empty() && t[0] == '/') {
    size_t q = t.find('?');
    r.raw_path = t.substr(0, q);
    if (q != std::string::npos) r.raw_query = t.substr(q + 1);
    auto decoded = platform::PathUnescape(r.raw_path);
    if (!decoded) return false;
    r.path = std::move(*decoded);
    return true;
  }
  auto u = platform::ParseUrl(t);
  if (!u || u->scheme.empty()) return false;
  r.path = u->path;
  r.raw_path = u->raw_path.empty() ? platform::EscapePath(u->path) : u->raw_path;
  r.raw_query = u->raw_query;
  if (!u->host.empty()) r.host = u->host;
  return true;
}

// A request the client sent in a form we cannot read (not a connection that
// ended early).
bool isParseError(const error_code& ec) {
  static const boost::system::error_category& httpErrors = http::make_error_code(http::error::bad_method).category();
  return &ec.category() == &httpErrors && ec != http::error::end_of_stream && ec != http::error::partial_message;
}

std::string str(beast::string_view s) { return std::string(s.data(), s.size()); }

std::string_view trimmed(beast::string_view s) {
  std::string_view v(s.data(), s.size());
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// Parses a request straight into an HttpRequest. Beast's own message type
// cannot hold a header value of 64 KiB or more and throws on one, so fields
// are kept here instead. The body is counted and dropped as it arrives.
class RequestParser : public http::basic_parser<true> {
 public:
  explicit RequestParser(platform::HttpRequest& req) : req_(req) {}

  bool expectsContinue() const { return expectsContinue_; }
  // The status a head past our bounds is refused with: 414 for the request
  // line, 431 for the header lines. The parser reads the start line only once
  // the whole head is in, so a head cut off at the limit is judged by whether
  // its first line ended within the line's bound.
  int refusal(const beast::flat_buffer& unparsed) const {
    if (sawLine_) return 431;
    const auto data = unparsed.data();
    std::string_view head(static_cast<const char*>(data.data()), std::min(data.size(), kLineLimit));
    return head.find('\n') == std::string_view::npos ? 414 : 431;
  }
  bool overLimit() const { return overLimit_; }

 private:
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target, int version,
                       error_code& ec) override {
    // "METHOD SP target SP HTTP/x.y"
    if (method.size() + target.size() + 10 > kLineLimit) {
      overLimit_ = true;
      ec = http::error::header_limit;
      return;
    }
    sawLine_ = true;
    req_.method = str(method);
    req_.target = str(target);
    req_.proto = "HTTP/" + std::to_string(version / 10) + "." + std::to_string(version % 10);
    req_.headers.reserve(16);
  }
  void on_response_impl(int, beast::string_view, int, error_code&) override {}
  void on_field_impl(http::field name, beast::string_view nameText, beast::string_view value,
                     error_code& ec) override {
    // "name: value CRLF"
    fieldBytes_ += nameText.size() + value.size() + 4;
    if (fieldBytes_ > kFieldsLimit) {
      overLimit_ = true;
      ec = http::error::header_limit;
      return;
    }
    std::string_view v = trimmed(value);
    // The host is a field of its own; the header list carries the rest.
    if (name == http::field::host) {
      if (req_.host.empty()) req_.host = std::string(v);
      return;
    }
    if (name == http::field::expect) expectsContinue_ = expectsContinue_ || platform::EqualFold(v, "100-continue");
    req_.headers.emplace_back(str(nameText), std::string(v));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  size_t on_body_impl(beast::string_view body, error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) override { return body.size(); }
  void on_finish_impl(error_code&) override {}

  platform::HttpRequest& req_;
  size_t fieldBytes_ = 0;
  bool sawLine_ = false;
  bool overLimit_ = false;
  bool expectsContinue_ = false;
};

// One connection: read one request, answer it, write the answer and close.
// Everything runs on the connection's I/O thread: reads and writes as
// asynchronous steps, the handler of a request that may wait (database,
// cache, bidder) in a fiber of its own, which suspends while it waits.
template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
 public:
  static constexpr bool kTls = !std::is_same_v<Stream, tcp::socket>;

  Session(asio::io_context& loop, Stream stream, const tcp::endpoint& peer, Service service, bool tls)
      : loop_(loop),
        peer_(peer),
        stream_(std::move(stream)),
        timer_(stream_.get_executor()),
        deadline_(stream_.get_executor()),
        buffer_(kHeadLimit),
        service_(service) {
    req_.tls = tls;
  }

  void start() {
    auto self = this->shared_from_this();
    if constexpr (kTls) {
      armDeadline(limits.tlsHandshake);
      stream_.async_handshake(ssl::stream_base::server, [self](error_code ec) {
        if (ec) return self->closeNow();
        self->readHeader();
      });
    } else {
      readHeader();
    }
  }

 private:
  tcp::socket& socket() { return beast::get_lowest_layer(stream_); }

  // Closes the connection when the step about to start has not ended within
  // limit. A later arming or disarm() makes an earlier one void.
  void armDeadline(std::chrono::milliseconds limit) {
    const unsigned generation = ++deadlineGeneration_;
    if (limit.count() <= 0) return;
    deadline_.expires_after(limit);
    auto self = this->shared_from_this();
    deadline_.async_wait([self, generation](error_code ec) {
      if (!ec && generation == self->deadlineGeneration_) self->closeNow();
    });
  }
  void disarm() {
    ++deadlineGeneration_;
    deadline_.cancel();
  }

  void readHeader() {
    // The whole request, head and body, within one limit.
    armDeadline(limits.requestRead);
    parser_.header_limit(kHeadLimit);
    // We bound the body ourselves (kBodyLimit). No limit is written as the
    // largest one: this Beast compares a Content-Length with an empty limit as
    // if the limit were zero.
    parser_.body_limit(std::numeric_limits<std::uint64_t>::max());
    auto self = this->shared_from_this();
    http::async_read_header(stream_, buffer_, parser_, [self](error_code ec, size_t) { self->onHeader(ec); });
  }

  void onHeader(error_code ec) {
    if (ec) {
      if (parser_.overLimit() || ec == http::error::header_limit || ec == http::error::buffer_overflow) {
        return answerError(parser_.refusal(buffer_));
      }
      if (isParseError(ec)) return answerError(400);
      return closeNow();
    }
    req_.remote_addr = remoteText(peer_);
    if (!splitTarget(req_)) return answerError(400);
    if (parser_.is_done() || parser_.expectsContinue()) {
      // A client waiting for 100-continue is answered without its body.
      unreadInput_ = !parser_.is_done();
      return dispatch();
    }
    // A body of many small chunks is parsed as far as the buffer holds in one
    // step, not one chunk per read (reading the header turned this off).
    parser_.eager(true);
    readBody();
  }

  void readBody() {
    auto self = this->shared_from_this();
    // This Beast's chunk parser asserts (in builds with assertions) when a
    // body whose first chunk is its last ("0" CRLF) comes in pieces, though it
    // parses it right. No chunked body is shorter than "0" CRLF CRLF, so the
    // body's first bytes are gathered to that length before it sees them.
    if (parser_.chunked() && bodyRead_ == 0 && buffer_.size() < kShortestChunkedBody) {
      stream_.async_read_some(buffer_.prepare(kShortestChunkedBody), [self](error_code ec, size_t n) {
        self->buffer_.commit(n);
        // A read that failed is left to the parser's own read to report.
        if (ec) return self->parseBody();
        self->readBody();
      });
      return;
    }
    parseBody();
  }

  void parseBody() {
    auto self = this->shared_from_this();
    http::async_read_some(stream_, buffer_, parser_, [self](error_code ec, size_t n) {
      if (ec) {
        if (isParseError(ec)) return self->answerError(400);
        return self->closeNow();
      }
      // Counted as sent, chunk framing included, so that neither tiny chunks
      // nor long chunk extensions keep the reading going.
      self->bodyRead_ += n;
      if (self->parser_.is_done()) return self->dispatch();
      if (self->bodyRead_ > kBodyLimit) {
        self->unreadInput_ = true;
        return self->dispatch();
      }
      self->readBody();
    });
  }

  void dispatch() {
    disarm();
    if (service_.atOnce(req_)) {
      answer();
      return write();
    }
    if (inFlight.fetch_add(1, std::memory_order_relaxed) >= limits.maxInFlight) {
      inFlight.fetch_sub(1, std::memory_order_relaxed);
      out_ = unavailableResponse();
      return write();
    }
    auto self = this->shared_from_this();
    platform::fiber::Spawn(loop_, [self] {
      self->answer();
      inFlight.fetch_sub(1, std::memory_order_relaxed);
      self->write();
    });
  }

  // Runs the handler and serializes its response into out_ (left empty when
  // the handler failed: the connection is then closed without an answer).
  void answer() {
    platform::HttpResponse w;
    // The request's standard-output lines go out together, before its answer.
    logger::OutBatch lines;
    try {
      service_.serve(w, req_);
      out_ = serialize(w, req_.method == "HEAD");
    } catch (const std::exception& e) {
      logger::Err("http: panic serving " + req_.remote_addr + ": " + e.what());
      out_.clear();
    } catch (...) {
      logger::Err("http: panic serving " + req_.remote_addr);
      out_.clear();
    }
  }

  void answerError(int status) {
    unreadInput_ = true;
    out_ = errorResponse(status);
    write();
  }

  void write() {
    if (out_.empty()) return closeNow();
    // The request and what was read of it are done with; a large one is not
    // kept while a slow client reads the answer.
    releaseRequest();
    if constexpr (!kTls) {
      // Most answers fit the socket's buffer at once: they are sent right
      // here, without an asynchronous write and its deadline. The connection
      // is closed next, so the answer is held back (MSG_MORE) until then and
      // leaves in one segment with the FIN: one packet fewer for both ends.
      size_t sent = 0;
      while (sent < out_.size()) {
        ssize_t n = ::send(socket().native_handle(), out_.data() + sent, out_.size() - sent,
                           MSG_DONTWAIT | MSG_NOSIGNAL | MSG_MORE);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // full, or failed: the asynchronous write finds out which
        sent += static_cast<size_t>(n);
      }
      out_.erase(0, sent);
      if (out_.empty()) {
        out_.shrink_to_fit();
        return finish();
      }
    }
    armDeadline(limits.write);
    auto self = this->shared_from_this();
    asio::async_write(stream_, asio::buffer(out_), [self](error_code ec, size_t) {
      if (ec) return self->closeNow();
      self->disarm();
      self->out_ = std::string();
      self->finish();
    });
  }

  void releaseRequest() {
    unreadInput_ = unreadInput_ || buffer_.size() != 0;
    req_ = platform::HttpRequest();
    buffer_.clear();
    buffer_.shrink_to_fit();
  }

  void finish() {
    auto self = this->shared_from_this();
    if constexpr (kTls) {
      // The peer's close_notify is awaited only briefly; a client that keeps
      // the connection open cannot keep it from closing.
      armLinger();
      stream_.async_shutdown([self](error_code) { self->closeNow(); });
    } else {
      error_code ec;
      if (!unreadInput_ && socket().available(ec) == 0) return closeNow();
      socket().shutdown(tcp::socket::shutdown_send, ec);
      armLinger();
      scratch_ = std::make_unique<char[]>(kBodyChunk);
      drain();
    }
  }

  void armLinger() {
    auto self = this->shared_from_this();
    timer_.expires_after(kLingerTime);
    timer_.async_wait([self](error_code ec) {
      if (!ec) self->closeNow();
    });
  }

  void drain() {
    auto self = this->shared_from_this();
    socket().async_read_some(asio::buffer(scratch_.get(), kBodyChunk), [self](error_code ec, size_t n) {
      self->drained_ += n;
      if (ec || self->drained_ > kLingerBytes) return self->closeNow();
      self->drain();
    });
  }

  void closeNow() {
    error_code ec;
    timer_.cancel();
    disarm();
    socket().close(ec);
  }

  asio::io_context& loop_;
  const tcp::endpoint peer_;  // as accept gave it
  Stream stream_;
  asio::steady_timer timer_;     // the linger after the answer
  asio::steady_timer deadline_;  // the handshake, the request read, the write
  unsigned deadlineGeneration_ = 0;
  beast::flat_buffer buffer_;
  platform::HttpRequest req_;
  RequestParser parser_{req_};  // fills req_
  std::unique_ptr<char[]> scratch_;  // linger reads, only while one is pending
  size_t bodyRead_ = 0;
  size_t drained_ = 0;
  bool unreadInput_ = false;  // the client may still be sending: close gently
  Service service_;
  std::string out_;  // the serialized response
};

// A bound listening socket and what its connections are served with. It is
// accepted on by one AcceptLoop per I/O thread.
struct Listener {
  tcp::acceptor acceptor{ioContext()};
  std::unique_ptr<ssl::context> tls;  // set for the TLS listener
  Service service{};
};

// One I/O thread's accepts on its own descriptor of a shared listening socket.
// Each I/O thread runs an io_context of its own: the kernel hands a connection
// to whichever thread accepts it first, and the connection's reads and writes
// then stay on that thread, so threads never contend for one reactor.
struct AcceptLoop {
  AcceptLoop(asio::io_context& ctx, Listener& l, tcp::acceptor::native_handle_type fd)
      : loop(ctx), acceptor(ctx), retry(ctx), listener(l) {
    error_code ec;
    acceptor.assign(l.acceptor.local_endpoint(ec).protocol(), fd, ec);
  }
  asio::io_context& loop;
  tcp::acceptor acceptor;
  asio::steady_timer retry;
  Listener& listener;
  tcp::endpoint peer;  // of the connection being accepted

  void accept() {
    acceptor.async_accept(peer, [this](error_code ec, tcp::socket s) {
      if (ec) {
        if (ec == asio::error::operation_aborted) return;
        // Out of descriptors or a connection torn down before accept: wait a
        // moment rather than spin, and keep serving.
        retry.expires_after(std::chrono::milliseconds(20));
        retry.async_wait([this](error_code) { accept(); });
        return;
      }
      if (listener.tls) {
        std::make_shared<Session<ssl::stream<tcp::socket>>>(
            loop, ssl::stream<tcp::socket>(std::move(s), *listener.tls), peer, listener.service, true)
            ->start();
      } else {
        std::make_shared<Session<tcp::socket>>(loop, std::move(s), peer, listener.service, false)->start();
      }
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
    tcp::resolver resolver(ioContext());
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
  // A connection waiting for its client holds no read and write buffers,
  // which would otherwise be some 34 KiB for each of thousands.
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

void setLimits(const Limits& l) { limits = l; }

namespace {

// Gives what the allocator holds free back to the system. The server runs on
// jemalloc where it was linked with it (its purge of every arena; 4096 is
// jemalloc's MALLCTL_ARENAS_ALL), else on the C library's allocator.
void returnFreeMemory() {
  using mallctlFn = int (*)(const char*, void*, size_t*, void*, size_t);
  static const auto mallctl = reinterpret_cast<mallctlFn>(::dlsym(RTLD_DEFAULT, "mallctl"));
  if (mallctl) {
    mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
  } else {
    ::malloc_trim(0);
  }
}

// What the allocator holds free goes back to the system every few seconds:
// after a burst of large requests or thousands of connections it would
// otherwise keep the process at its peak size for good.
void trimMemory() {
  static asio::steady_timer timer(ioContext());
  timer.expires_after(std::chrono::seconds(10));
  timer.async_wait([](error_code ec) {
    if (ec) return;
    returnFreeMemory();
    trimMemory();
  });
}

}  // namespace

void runForever() {
  // Every connection, idle ones included, holds a descriptor: the soft limit a
  // shell or a service manager starts us with (often 1,024) would stop the
  // accepts long before the hard limit the system grants. Where it cannot be
  // raised the server runs within the limit it has.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  // Requests that wait hold no thread, so a few loops serve them all.
  const size_t ioThreads = platform::fiber::LoopThreads();
  // Never freed: the loops serve until the process ends.
  auto* loops = new std::list<AcceptLoop>();
  for (size_t i = 0; i < ioThreads; ++i) {
    asio::io_context& ctx = i == 0 ? ioContext() : *new asio::io_context(1);
    for (Listener& l : listeners()) {
      loops->emplace_back(ctx, l, ::dup(l.acceptor.native_handle())).accept();
    }
    if (i > 0) std::thread([&ctx] { ctx.run(); }).detach();
  }
  trimMemory();
  ioContext().run();
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace router
