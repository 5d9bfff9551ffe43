// A stand-in for the bidder service: a real HTTP/1.1 server on a free
// 127.0.0.1 port, serving on threads of its own, that records every request
// it reads whole (method, target, headers, body) and answers each with the
// reply set last, after that reply's delay. Each answer closes its connection,
// unless KeepAlive was called before the reply was set.
//
//   testsupport::BidderStub bidder;
//   bidder.Reply("200 OK", R"({"ads":{"1":{"adm":"<b>ad</b>","burl":"http://b"}}})");
//   ... the server under test posts to bidder.Url() ...
//   ASSERT_TRUE(bidder.WaitForRequests(1));
//   EXPECT_EQ(bidder.Requests()[0].method, "POST");
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/client.h"

namespace testsupport {

struct BidderRequest {
  std::string method;
  std::string target;
  Headers headers;  // in the order received
  std::string body;

  // The first value of the header (name matched without regard to case), "" when absent.
  std::string Header(std::string_view name) const;
};

// data as one chunk of a chunked body; the empty text gives the last chunk.
std::string HttpChunk(std::string_view data);

class BidderStub {
 public:
  // Listens at once; answers "204 No Content" until Reply is called.
  BidderStub();
  // Stops listening, cuts short any pending delay and joins every thread.
  ~BidderStub();
  BidderStub(const BidderStub&) = delete;
  BidderStub& operator=(const BidderStub&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by path.
  std::string Url(std::string_view path = "/bid") const;

  // Later requests get the status line "HTTP/1.1 " + status, a JSON content
  // type, a Content-Length and body, delayMs after the request was read.
  void Reply(std::string status, std::string body, int delayMs = 0);
  // Later requests get exactly these bytes (a cut-off body, say), then the connection closes.
  void ReplyRaw(std::string bytes, int delayMs = 0);
  // Later requests get exactly these bytes, then nothing more: the connection
  // stays open until the client closes it or the stub goes away.
  void ReplyStalled(std::string bytes);

  // Replies set after this keep their connection open for the next request.
  void KeepAlive();
  // The connections accepted so far.
  size_t Connections() const;

  // Stops listening, so that connections are refused as by a bidder that is down.
  void Down();
  // Listens on the same port again; false when the port cannot be bound.
  bool Up();

  // The requests read so far, in the order they arrived.
  std::vector<BidderRequest> Requests() const;
  // Waits until at least n requests were read; false when timeoutMs passed first.
  bool WaitForRequests(size_t n, int timeoutMs = 5000) const;

 private:
  void acceptLoop();
  void stopAccepting();
  void serve(int fd);

  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};       // the stub is going away
  std::atomic<bool> accepting_{false};  // the acceptor runs
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;  // a request arrived, or stop_ was set
  std::string answer_;                       // the bytes of the reply, guarded by mu_
  int delayMs_ = 0;                          // guarded by mu_
  bool keepAlive_ = false;                   // guarded by mu_
  bool stall_ = false;                       // guarded by mu_
  std::vector<BidderRequest> requests_;      // guarded by mu_
  std::vector<std::thread> workers_;         // guarded by mu_; one per connection
  std::thread acceptor_;
};

}  // namespace testsupport
