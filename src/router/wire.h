// What the servers read and write on the wire: the request parser and the
// helpers that turn its result into an HttpRequest, and the bytes of every
// answer (a handler's response, and the refusals the server gives itself).
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <string>

#include "platform/http.h"

namespace router {

// The request line, and the header lines after it, as much as any client of
// ours may send: a tag's URL is a few hundred bytes, its cookies a few KiB.
constexpr size_t kLineLimit = 16 * 1024;
constexpr size_t kFieldsLimit = 64 * 1024;
// What the parser may take in all before it has the whole head: both bounds
// and the line breaks between the lines.
constexpr size_t kHeadLimit = kLineLimit + kFieldsLimit + 4096;

// The response as it goes out: status line, the handler's headers but those
// the server owns, a sniffed type when the handler set none, the length,
// "Connection: close" and the date; the body unless headOnly.
std::string serialize(const platform::HttpResponse& w, bool headOnly);
// The answer past the bound of requests in flight.
std::string unavailableResponse();
// The plain-text answer the server gives on its own to a request it cannot read.
std::string errorResponse(int status);

// The peer as "host:port", an IPv4 peer of a dual-stack socket as IPv4.
std::string remoteText(const boost::asio::ip::tcp::endpoint& ep);
// Fills path, raw_path, raw_query and (for an absolute target) host from the
// request target; false when the target cannot be a request URL.
bool splitTarget(platform::HttpRequest& r);
// A request the client sent in a form we cannot read (not a connection that
// ended early).
bool isParseError(const boost::system::error_code& ec);

// Parses a request straight into an HttpRequest. Beast's own message type
// cannot hold a header value of 64 KiB or more and throws on one, so fields
// are kept here instead. The body is counted and dropped as it arrives.
class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  // in is the buffer the head is read into, from its first byte.
  RequestParser(platform::HttpRequest& req, const boost::beast::flat_buffer& in) : req_(req), in_(in) {}

  bool expectsContinue() const { return expectsContinue_; }
  // The status a head past our bounds is refused with: 414 for the request
  // line, 431 for the header lines. The parser reads the start line only once
  // the whole head is in, so a head cut off at the limit is judged by whether
  // its first line ended within the line's bound.
  int refusal(const boost::beast::flat_buffer& unparsed) const;
  bool overLimit() const { return overLimit_; }
  // The status a head that parsed but breaks the rules of HTTP/1.1 is
  // refused with (0 for none): 400 for a missing or doubled Host or a folded
  // header line, 501 for a transfer coding other than a final "chunked".
  int rejection() const { return rejection_; }

 private:
  using string_view = boost::beast::string_view;
  using error_code = boost::system::error_code;
  void on_request_impl(boost::beast::http::verb, string_view method, string_view target, int version,
                       error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field name, string_view nameText, string_view value,
                     error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  // Whether a header line of the head in in_ continues the one before it
  // (obsolete line folding, which this Beast joins into the value).
  bool folded() const;
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  size_t on_body_impl(string_view body, error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override { return body.size(); }
  void on_finish_impl(error_code&) override {}

  platform::HttpRequest& req_;
  const boost::beast::flat_buffer& in_;
  size_t fieldBytes_ = 0;
  int version_ = 0;
  int hosts_ = 0;
  bool sawTransferEncoding_ = false;
  int rejection_ = 0;
  bool sawLine_ = false;
  bool overLimit_ = false;
  bool expectsContinue_ = false;
};

}  // namespace router
