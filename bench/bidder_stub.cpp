// A bidder for load runs: HTTP/1.1 with keep-alive on a few Asio threads,
// answering every request with one fixed bid after a delay that a timer
// holds (no thread waits), so that hundreds of connections at 200 ms each
// cost it next to nothing and the server under load is what is measured.
//
//   bench_bidder PORT [DELAY_MS] [THREADS]
//
// Besides the bids it answers two requests of its own:
//   POST or GET /delay/MS   later bids wait MS milliseconds (204)
//   GET /count              the number of bids answered so far, as text
// Every other request is a bid. It runs until SIGINT or SIGTERM.
// Asio of this Boost uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::string_view kBid =
    R"({"ads":{"1":{"id":"bench","adm":"<b>bench ad</b>","burl":"http://127.0.0.1/bill","price":1}}})";
constexpr size_t kMaxHead = 64 * 1024;

std::atomic<long> delayMs{0};
std::atomic<long> bids{0};

std::string answer(std::string_view status, std::string_view type, std::string_view body, bool close) {
  std::string out = "HTTP/1.1 ";
  out.append(status).append("\r\nContent-Type: ").append(type);
  out.append("\r\nContent-Length: ").append(std::to_string(body.size()));
  out.append(close ? "\r\nConnection: close\r\n\r\n" : "\r\n\r\n").append(body);
  return out;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// What the head of one request tells the stub.
struct head {
  std::string_view target;
  size_t contentLength = 0;
  bool close = false;
};

head parseHead(std::string_view text) {
  head h;
  size_t eol = text.find("\r\n");
  const std::string_view line = text.substr(0, eol);
  const size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  if (sp1 != line.npos && sp2 > sp1) {
    h.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    h.close = line.substr(sp2 + 1) == "HTTP/1.0";
  }
  while (eol != text.npos) {
    const size_t start = eol + 2;
    eol = text.find("\r\n", start);
    const std::string_view field = text.substr(start, eol == text.npos ? text.npos : eol - start);
    const size_t colon = field.find(':');
    if (colon == field.npos) continue;
    const std::string_view name = field.substr(0, colon);
    std::string_view value = field.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (equalsNoCase(name, "Content-Length")) {
      std::from_chars(value.data(), value.data() + value.size(), h.contentLength);
    } else if (equalsNoCase(name, "Connection")) {
      h.close = equalsNoCase(value, "close");
    }
  }
  return h;
}

class connection : public std::enable_shared_from_this<connection> {
 public:
  explicit connection(tcp::socket s) : socket_(std::move(s)), timer_(socket_.get_executor()) {}

  void start() { next(); }

 private:
  // Answers the next request once it is all in the buffer; reads more until then.
  void next() {
    const size_t end = in_.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (in_.size() > kMaxHead) return;
      return read();
    }
    const head h = parseHead(std::string_view(in_).substr(0, end));
    const size_t whole = end + 4 + h.contentLength;
    if (in_.size() < whole) return read();
    close_ = h.close;
    const std::string_view target = h.target;
    if (target.substr(0, 7) == "/delay/") {
      long ms = 0;
      std::from_chars(target.data() + 7, target.data() + target.size(), ms);
      delayMs = ms;
      out_ = answer("204 No Content", "text/plain", "", close_);
    } else if (target == "/count") {
      out_ = answer("200 OK", "text/plain", std::to_string(bids.load()), close_);
    } else {
      out_ = answer("200 OK", "application/json", kBid, close_);
      in_.erase(0, whole);
      const long ms = delayMs.load();
      if (ms <= 0) return write(true);
      timer_.expires_after(std::chrono::milliseconds(ms));
      timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (!ec) self->write(true);
      });
      return;
    }
    in_.erase(0, whole);
    write(false);
  }

  void read() {
    socket_.async_read_some(asio::buffer(buf_), [self = shared_from_this()](boost::system::error_code ec, size_t n) {
      if (ec) return;
      self->in_.append(self->buf_, n);
      self->next();
    });
  }

  void write(bool bid) {
    asio::async_write(socket_, asio::buffer(out_), [self = shared_from_this(), bid](boost::system::error_code ec, size_t) {
      if (ec) return;
      if (bid) ++bids;
      if (self->close_) {
        boost::system::error_code ignored;
        self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
        return;
      }
      self->next();
    });
  }

  tcp::socket socket_;
  asio::steady_timer timer_;
  std::string in_;
  std::string out_;
  bool close_ = false;
  char buf_[16384];
};

void accept(tcp::acceptor& acceptor) {
  acceptor.async_accept([&acceptor](boost::system::error_code ec, tcp::socket s) {
    if (!ec) {
      s.set_option(tcp::no_delay(true), ec);
      std::make_shared<connection>(std::move(s))->start();
    }
    accept(acceptor);
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PORT [DELAY_MS] [THREADS]\n", argv[0]);
    return 2;
  }
  const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
  delayMs = argc > 2 ? std::atol(argv[2]) : 0;
  const int threads = std::max(1, argc > 3 ? std::atoi(argv[3]) : 2);

  asio::io_context io(threads);
  tcp::acceptor acceptor(io);
  const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), port);
  acceptor.open(at.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(at);
  acceptor.listen(4096);
  accept(acceptor);
  asio::signal_set stop(io, SIGINT, SIGTERM);
  stop.async_wait([&](boost::system::error_code, int) { io.stop(); });

  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  io.run();
  for (std::thread& t : pool) t.join();
  return 0;
}
