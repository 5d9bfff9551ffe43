// One connection: read one request (a TLS one waits for its first byte on
// the bare socket, and TLS is set up only then), run its handler (in a fiber
// when it may wait), write the answer and close; the bounds on each step, and
// the list of a loop's connections that a stop closes the idle ones of.
#include "router/session.h"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <chrono>
#include <limits>
#include <memory>

#include "logger/logger.h"
#include "platform/fiber.h"
#include "router/wire.h"

namespace router {

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

// Request bodies are read and thrown away up to this much; past it the
// connection is answered and closed without reading the rest.
constexpr size_t kBodyLimit = 1 << 20;
constexpr size_t kBodyChunk = 16 * 1024;
constexpr size_t kShortestChunkedBody = 5;  // "0" CRLF CRLF
// After the response, how long and how much a closing connection may still be
// read so that a client's unread bytes do not turn our close into a reset.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr size_t kLingerBytes = 4 << 20;

// Requests being answered in fibers, across all threads.
std::atomic<size_t> inFlight{0};

// A connection on its loop's list, so that a shutdown can find those that
// have sent nothing yet. Made, served and destroyed on its loop's thread.
class Connection {
 public:
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // Closes the connection when it has not sent a byte.
  virtual void closeIfIdle() = 0;

  // Calls closeIfIdle on every connection of the calling thread's loop.
  static void closeIdle() {
    for (Connection* c = first; c;) {
      Connection* next = c->next_;  // closing may end c
      c->closeIfIdle();
      c = next;
    }
  }

 protected:
  // live is the loop's count of connections, which the accept thread raised
  // for this one.
  explicit Connection(std::atomic<size_t>& live) : live_(live), next_(first) {
    if (first) first->prev_ = this;
    first = this;
  }
  virtual ~Connection() {
    (prev_ ? prev_->next_ : first) = next_;
    if (next_) next_->prev_ = prev_;
    live_.fetch_sub(1, std::memory_order_relaxed);
  }

 private:
  static thread_local Connection* first;
  std::atomic<size_t>& live_;
  Connection* prev_ = nullptr;
  Connection* next_;
};
thread_local Connection* Connection::first = nullptr;

// One connection: read one request, answer it, write the answer and close.
// Everything runs on the connection's loop thread: reads and writes as
// asynchronous steps, the handler of a request that may wait (database,
// cache, bidder) in a fiber of its own, which suspends while it waits.
class Session : public Connection, public std::enable_shared_from_this<Session> {
 public:
  Session(asio::io_context& loop, tcp::socket s, const tcp::endpoint& peer, Service service,
          ssl::context* tlsContext, std::atomic<size_t>& live)
      : Connection(live),
        loop_(loop),
        peer_(peer),
        socket_(std::move(s)),
        timer_(loop),
        deadline_(loop),
        buffer_(kHeadLimit),
        tlsContext_(tlsContext),
        service_(service) {
    req_.tls = tlsContext != nullptr;
  }

  void start() {
    // A plain connection's request is read within one limit from the accept
    // on; a TLS one's from the handshake's end, which has a limit of its own.
    armDeadline(tlsContext_ ? limits.tlsHandshake : limits.requestRead);
    // A plain request's read finds out for itself what came.
    if (!tlsContext_) return readHeader();
    awaitFirstByte();
  }

  void closeIfIdle() override {
    if (tlsContext_) {
      if (waitingForFirstByte_ && peekFirstByte() < 0) closeNow();
      return;
    }
    // A plain connection reads from the start, and the head's first bytes
    // stay in the buffer until the head is whole. A read that took the first
    // bytes may have its handler queued behind this call, though: they are
    // looked at once that has run.
    if (headerRead_) return;
    auto self = shared_from_this();
    asio::post(loop_, [self] {
      if (!self->headerRead_ && self->buffer_.size() == 0 && self->peekFirstByte() < 0) self->closeNow();
    });
  }

 private:
  // Runs f on the stream the connection speaks: TLS once it is set up, else
  // the bare socket.
  template <class F>
  void onStream(F&& f) {
    if (tls_) {
      f(*tls_);
    } else {
      f(socket_);
    }
  }

  static constexpr int kNothingYet = -1;
  static constexpr int kGone = -2;  // the peer closed or failed before a byte

  // The first byte the client sent, left unread; kNothingYet or kGone.
  int peekFirstByte() {
    unsigned char c;
    for (;;) {
      ssize_t n = ::recv(socket_.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0) return c;
      if (n < 0 && errno == EINTR) continue;
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? kNothingYet : kGone;
    }
  }

  // A TLS connection reads nothing before the client has sent something, so
  // that its TLS state is made only for one that speaks. The readiness
  // wait alone could miss bytes that came before it began, so what is there
  // already is looked at first.
  void awaitFirstByte() {
    const int first = peekFirstByte();
    if (first == kGone) return closeNow();
    if (first != kNothingYet) return onFirstByte(first);
    waitingForFirstByte_ = true;
    auto self = shared_from_this();
    socket_.async_wait(tcp::socket::wait_read, [self](error_code ec) {
      self->waitingForFirstByte_ = false;
      if (ec) return self->closeNow();
      self->awaitFirstByte();
    });
  }

  void onFirstByte(int first) {
    // A TLS record begins with its type, a control byte; a letter begins a
    // plain HTTP request, which is told so in plain HTTP.
    if ((first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z')) return answerError(400);
    // The TLS state (the library's connection, its buffer pair and the
    // stream's own buffers, some 70 KiB) is made only now: a connection that
    // sends nothing costs what a plain one does.
    tls_ = std::make_unique<ssl::stream<tcp::socket&>>(socket_, *tlsContext_);
    auto self = shared_from_this();
    tls_->async_handshake(ssl::stream_base::server, [self](error_code ec) {
      if (ec) return self->closeNow();
      self->armDeadline(limits.requestRead);
      self->readHeader();
    });
  }

  // Closes the connection when the step about to start has not ended within
  // limit. A later arming or disarm() makes an earlier one void.
  void armDeadline(std::chrono::milliseconds limit) {
    const unsigned generation = ++deadlineGeneration_;
    if (limit.count() <= 0) return;
    deadline_.expires_after(limit);
    auto self = shared_from_this();
    deadline_.async_wait([self, generation](error_code ec) {
      if (!ec && generation == self->deadlineGeneration_) self->closeNow();
    });
  }
  void disarm() {
    ++deadlineGeneration_;
    deadline_.cancel();
  }

  // The whole request, head and body, is read within the limit armed before.
  void readHeader() {
    parser_.header_limit(kHeadLimit);
    // We bound the body ourselves (kBodyLimit). No limit is written as the
    // largest one: this Beast compares a Content-Length with an empty limit as
    // if the limit were zero.
    parser_.body_limit(std::numeric_limits<std::uint64_t>::max());
    auto self = shared_from_this();
    onStream([&](auto& stream) {
      http::async_read_header(stream, buffer_, parser_, [self](error_code ec, size_t) { self->onHeader(ec); });
    });
  }

  void onHeader(error_code ec) {
    headerRead_ = true;
    if (ec) {
      if (parser_.overLimit() || ec == http::error::header_limit || ec == http::error::buffer_overflow) {
        return answerError(parser_.refusal(buffer_));
      }
      if (parser_.rejection()) return answerError(parser_.rejection());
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
    auto self = shared_from_this();
    // This Beast's chunk parser asserts (in builds with assertions) when a
    // body whose first chunk is its last ("0" CRLF) comes in pieces, though it
    // parses it right. No chunked body is shorter than "0" CRLF CRLF, so the
    // body's first bytes are gathered to that length before it sees them.
    if (parser_.chunked() && bodyRead_ == 0 && buffer_.size() < kShortestChunkedBody) {
      onStream([&](auto& stream) {
        stream.async_read_some(buffer_.prepare(kShortestChunkedBody), [self](error_code ec, size_t n) {
          self->buffer_.commit(n);
          // A read that failed is left to the parser's own read to report.
          if (ec) return self->parseBody();
          self->readBody();
        });
      });
      return;
    }
    parseBody();
  }

  void parseBody() {
    auto self = shared_from_this();
    onStream([&](auto& stream) {
      http::async_read_some(stream, buffer_, parser_, [self](error_code ec, size_t n) {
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
    auto self = shared_from_this();
    platform::fiber::Spawn(loop_, [self] {
      self->answer();
      inFlight.fetch_sub(1, std::memory_order_relaxed);
      self->write();
    });
  }

  // Runs the handler and serializes its response into out_ (left empty when
  // the handler failed: the connection is then closed without an answer).
  // A part of the request that threw in a fiber of its own (Together) fails
  // the request as a throw from the handler would.
  void answer() {
    platform::HttpResponse w;
    // The request's standard-output lines go to their writer together, as the
    // batch ends; the answer does not wait for them to be written.
    logger::OutBatch lines;
    try {
      service_.serve(w, req_);
      if (const platform::Error failed = platform::fiber::Failure()) {
        logger::Err("http: panic serving " + req_.remote_addr + (failed.Text().empty() ? "" : ": " + failed.Text()));
        out_.clear();
        return;
      }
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
    if (!tls_) {
      // Most answers fit the socket's buffer at once: they are sent right
      // here, without an asynchronous write and its deadline. The connection
      // is closed next, so the answer is held back (MSG_MORE) until then and
      // leaves in one segment with the FIN: one packet fewer for both ends.
      size_t sent = 0;
      while (sent < out_.size()) {
        ssize_t n = ::send(socket_.native_handle(), out_.data() + sent, out_.size() - sent,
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
    auto self = shared_from_this();
    onStream([&](auto& stream) {
      asio::async_write(stream, asio::buffer(out_), [self](error_code ec, size_t) {
        if (ec) return self->closeNow();
        self->disarm();
        self->out_ = std::string();
        self->finish();
      });
    });
  }

  void releaseRequest() {
    unreadInput_ = unreadInput_ || buffer_.size() != 0;
    req_ = platform::HttpRequest();
    buffer_.clear();
    buffer_.shrink_to_fit();
  }

  // Closes the connection once the answer is written. A client that keeps it
  // open cannot keep it from closing: whatever it still sends is read and
  // dropped for a moment (kLingerTime), so that its unread bytes do not turn
  // the close into a reset that could cost it the answer.
  void finish() {
    if (tls_) {
      // Our close_notify goes out, and the peer's is not waited for within
      // TLS: the TLS state is freed as soon as ours is written, and the
      // peer's comes to the bare socket's linger with whatever else it sends.
      armLinger();
      SSL_set_shutdown(tls_->native_handle(), SSL_RECEIVED_SHUTDOWN);
      auto self = shared_from_this();
      tls_->async_shutdown([self](error_code ec) {
        if (ec) return self->closeNow();
        self->tls_.reset();
        self->linger();
      });
      return;
    }
    error_code ec;
    if (!unreadInput_ && socket_.available(ec) == 0) return closeNow();
    armLinger();
    linger();
  }

  void linger() {
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    scratch_ = std::make_unique<char[]>(kBodyChunk);
    drain();
  }

  void armLinger() {
    auto self = shared_from_this();
    timer_.expires_after(kLingerTime);
    timer_.async_wait([self](error_code ec) {
      if (!ec) self->closeNow();
    });
  }

  void drain() {
    auto self = shared_from_this();
    socket_.async_read_some(asio::buffer(scratch_.get(), kBodyChunk), [self](error_code ec, size_t n) {
      self->drained_ += n;
      if (ec || self->drained_ > kLingerBytes) return self->closeNow();
      self->drain();
    });
  }

  void closeNow() {
    error_code ec;
    timer_.cancel();
    disarm();
    socket_.close(ec);
  }

  asio::io_context& loop_;
  const tcp::endpoint peer_;  // as accept gave it
  tcp::socket socket_;
  std::unique_ptr<ssl::stream<tcp::socket&>> tls_;  // from the first byte to the answer's end
  asio::steady_timer timer_;     // the linger after the answer
  asio::steady_timer deadline_;  // the handshake, the request read, the write
  unsigned deadlineGeneration_ = 0;
  beast::flat_buffer buffer_;
  platform::HttpRequest req_;
  RequestParser parser_{req_, buffer_};  // fills req_
  std::unique_ptr<char[]> scratch_;  // linger reads, only while one is pending
  size_t bodyRead_ = 0;
  size_t drained_ = 0;
  ssl::context* tlsContext_;  // set for a connection of the TLS listener
  bool waitingForFirstByte_ = false;  // of a TLS connection
  bool headerRead_ = false;           // or given up on
  bool unreadInput_ = false;  // the client may still be sending: close gently
  Service service_;
  std::string out_;  // the serialized response
};

}  // namespace

Limits limits;

void setLimits(const Limits& l) { limits = l; }

void startSession(asio::io_context& loop, tcp::socket s, const tcp::endpoint& peer, Service service,
                  ssl::context* tlsContext, std::atomic<size_t>& live) {
  std::make_shared<Session>(loop, std::move(s), peer, service, tlsContext, live)->start();
}

void closeIdleSessions() { Connection::closeIdle(); }

}  // namespace router
