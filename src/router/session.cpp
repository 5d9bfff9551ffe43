// One connection: read one request, run its handler (in a fiber when it may
// wait), write the answer and close; the bounds on each step.
#include "router/session.h"

#include <sys/socket.h>

#include <atomic>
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
#include <type_traits>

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

// The bounds set at start (setLimits), read by every connection.
Limits limits;

// Requests being answered in fibers, across all threads.
std::atomic<size_t> inFlight{0};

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

}  // namespace

void setLimits(const Limits& l) { limits = l; }

void startSession(asio::io_context& loop, tcp::socket s, const tcp::endpoint& peer, Service service,
                  ssl::context* tlsContext) {
  if (tlsContext) {
    std::make_shared<Session<ssl::stream<tcp::socket>>>(loop, ssl::stream<tcp::socket>(std::move(s), *tlsContext),
                                                         peer, service, true)
        ->start();
  } else {
    std::make_shared<Session<tcp::socket>>(loop, std::move(s), peer, service, false)->start();
  }
}

}  // namespace router
