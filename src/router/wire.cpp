// The bytes of the server's answers and the parsing of a request's head into
// an HttpRequest.
#include "router/wire.h"

#include <algorithm>
#include <boost/beast/http/error.hpp>
#include <ctime>
#include <string_view>

#include "platform/sniff.h"
#include "platform/url.h"

namespace router {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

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
    case 501: return "Not Implemented";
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

std::string str(beast::string_view s) { return std::string(s.data(), s.size()); }

std::string_view trimmed(beast::string_view s) {
  std::string_view v(s.data(), s.size());
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

}  // namespace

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

// A plain answer like the handlers' own (the 404's header block), its length
// given, so that a client can tell it whole from a connection cut short.
std::string unavailableResponse() {
  platform::HttpResponse w;
  w.status = 503;
  w.Set("Content-Type", "text/plain; charset=utf-8");
  w.Set("X-Content-Type-Options", "nosniff");
  w.Write("503 Service Unavailable");
  return serialize(w, false);
}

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

bool isParseError(const error_code& ec) {
  static const boost::system::error_category& httpErrors = http::make_error_code(http::error::bad_method).category();
  return &ec.category() == &httpErrors && ec != http::error::end_of_stream && ec != http::error::partial_message;
}

int RequestParser::refusal(const beast::flat_buffer& unparsed) const {
  if (sawLine_) return 431;
  const auto data = unparsed.data();
  std::string_view head(static_cast<const char*>(data.data()), std::min(data.size(), kLineLimit));
  return head.find('\n') == std::string_view::npos ? 414 : 431;
}

void RequestParser::on_request_impl(http::verb, beast::string_view method, beast::string_view target, int version,
                                    error_code& ec) {
  // "METHOD SP target SP HTTP/x.y"
  if (method.size() + target.size() + 10 > kLineLimit) {
    overLimit_ = true;
    ec = http::error::header_limit;
    return;
  }
  sawLine_ = true;
  version_ = version;
  req_.method = str(method);
  req_.target = str(target);
  req_.proto = "HTTP/" + std::to_string(version / 10) + "." + std::to_string(version % 10);
  req_.headers.reserve(16);
}

void RequestParser::on_field_impl(http::field name, beast::string_view nameText, beast::string_view value,
                                  error_code& ec) {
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
    if (++hosts_ == 1) req_.host = std::string(v);
    return;
  }
  sawTransferEncoding_ = sawTransferEncoding_ || name == http::field::transfer_encoding;
  if (name == http::field::expect) expectsContinue_ = expectsContinue_ || platform::EqualFold(v, "100-continue");
  req_.headers.emplace_back(str(nameText), std::string(v));
}

void RequestParser::on_header_impl(error_code& ec) {
  // A request is framed only by a length or by a final chunked coding; one
  // framed otherwise is not read at all, and one whose Host is missing,
  // doubled or folded could be taken for another by a server in front of us.
  if (sawTransferEncoding_ && !chunked()) {
    rejection_ = 501;
  } else if (hosts_ > 1 || (hosts_ == 0 && version_ >= 11) || folded()) {
    rejection_ = 400;
  }
  if (rejection_) ec = http::error::bad_field;
}

bool RequestParser::folded() const {
  const auto data = in_.data();
  std::string_view head(static_cast<const char*>(data.data()), data.size());
  head = head.substr(0, head.find("\r\n\r\n"));
  // The parser refuses a line that begins with blanks right after the
  // request line, so a line break followed by one is a fold.
  for (size_t i = head.find('\n'); i != std::string_view::npos; i = head.find('\n', i + 1)) {
    if (i + 1 < head.size() && (head[i + 1] == ' ' || head[i + 1] == '\t')) return true;
  }
  return false;
}

}  // namespace router
