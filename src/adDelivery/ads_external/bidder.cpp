// libcurl, one easy handle per call over a share object that holds the
// connection pool and the DNS cache; the share's locks make that safe across
// request threads.
#include "adDelivery/ads_external/bidder.h"

#include <curl/curl.h>

#include <array>
#include <mutex>

namespace adDelivery::ads_external {

namespace {

// A reply body beyond this is read no further: the bidder answers a few
// kilobytes, and a runaway one must not take the process's memory.
constexpr size_t kMaxBody = 8 << 20;

CURLSH* share = nullptr;  // set once by initBidderClient
std::array<std::mutex, CURL_LOCK_DATA_LAST> shareLocks;

void lockShare(CURL*, curl_lock_data data, curl_lock_access, void*) { shareLocks[data].lock(); }
void unlockShare(CURL*, curl_lock_data data, void*) { shareLocks[data].unlock(); }

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* reply = static_cast<BidderReply*>(user);
  const size_t n = size * count;
  if (reply->body.size() + n > kMaxBody) return 0;  // ends the transfer with an error
  reply->body.append(data, n);
  return n;
}

// Keeps the status of the last status line: redirects and interim answers come before the final one.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* reply = static_cast<BidderReply*>(user);
  std::string_view line(data, size * count);
  if (line.substr(0, 5) == "HTTP/") {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    const size_t blank = line.find(' ');
    std::string_view version = line.substr(0, blank);
    std::string_view status = blank == line.npos ? std::string_view() : line.substr(blank + 1);
    reply->received = true;
    reply->body.clear();
    // HTTP/2 and later carry no reason phrase; the standard one stands in for it.
    if (version != "HTTP/1.0" && version != "HTTP/1.1" && status.substr(0, 3) == "200") {
      reply->status = "200 OK";
    } else {
      reply->status = std::string(status);
    }
  }
  return size * count;
}

}  // namespace

void initBidderClient() {
  if (share) return;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  share = curl_share_init();
  curl_share_setopt(share, CURLSHOPT_LOCKFUNC, lockShare);
  curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlockShare);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
}

BidderReply postToBidder(const std::string& url, std::string_view body, int64_t timeoutMs) {
  BidderReply reply;
  CURL* curl = curl_easy_init();
  if (!curl) return reply;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  // libcurl would otherwise hold a larger body back for a 100 Continue.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (timeoutMs > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeoutMs));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
  if (share) curl_easy_setopt(curl, CURLOPT_SHARE, share);
  curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);
  return reply;
}

}  // namespace adDelivery::ads_external
