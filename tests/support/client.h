// Small HTTP and HTTPS clients for integration tests, on raw sockets so that a
// test can send any bytes at all (malformed requests, huge headers, a request
// cut short). Every call connects to 127.0.0.1, sends, reads until the server
// closes (or the time limit passes) and parses what came back.
//
//   auto r = testsupport::HttpGet(port, "/ajs?zoneid=5", {{"Referer", "https://a.example/p"}});
//   EXPECT_EQ(r.status, 200);
//   EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "https://a.example");
//   auto t = testsupport::HttpsRequest(testsupport::kTlsPort, "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
//                                      testsupport::TlsVersion::v1_2);
//   EXPECT_FALSE(t.error.empty());  // TLS 1.2 refused
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpResult {
  std::string error;       // empty when a response was read; else what failed (connect, TLS handshake, ...)
  int status = 0;          // 0 when no status line came back
  std::string statusLine;  // "HTTP/1.1 200 OK"
  Headers headers;         // in the order received
  std::string body;        // the bytes after the header block
  std::string raw;         // everything received

  // The first value of the header (name matched without regard to case), "" when absent.
  std::string Header(std::string_view name) const;
  // Whether the header came at all.
  bool Has(std::string_view name) const;
  // Every value of the header, in order.
  std::vector<std::string> HeaderValues(std::string_view name) const;
};

// Sends bytes as they are to 127.0.0.1:port and reads the answer until the connection closes.
HttpResult RawRequest(int port, std::string_view bytes, int timeoutMs = 10000);
// "GET target HTTP/1.1" with a Host header and the extra headers.
HttpResult HttpGet(int port, std::string_view target, const Headers& headers = {}, int timeoutMs = 10000);
// A request line of the method for target, with a Host header and the extra headers, no body.
std::string RequestText(std::string_view method, std::string_view target, const Headers& headers = {});

enum class TlsVersion { v1_2, v1_3 };
// Sends bytes over TLS of exactly that version (no certificate check) and reads the answer.
HttpResult HttpsRequest(int port, std::string_view bytes, TlsVersion version = TlsVersion::v1_3,
                        int timeoutMs = 10000);

// A TCP connection to 127.0.0.1:port that a test drives by hand (idle or slow clients).
class TcpConn {
 public:
  explicit TcpConn(int port);
  ~TcpConn();
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;
  bool Connected() const { return fd_ >= 0; }
  // Sends all of bytes; false when the connection failed.
  bool Send(std::string_view bytes);
  // Reads until the server closes or timeoutMs passes; the bytes read.
  // closed, when given, tells which of the two ended it.
  std::string ReadAll(int timeoutMs, bool* closed = nullptr);

 private:
  int fd_ = -1;
};

}  // namespace testsupport
