#include "logger/logger.h"

#include "platform/fiber.h"

#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>

namespace logger {

FileLogger Log;

namespace {

std::mutex outMu;

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void locked(int fd, std::string_view data) {
  std::lock_guard<std::mutex> lock(outMu);
  writeAll(fd, data);
}

// Past this much a batch is written at once rather than held further.
constexpr size_t kBatchLimit = 64 * 1024;

// The lines of the current request's open batch (null when none is open):
// per fiber, since the requests of one thread take turns on it.
const platform::fiber::Local openBatch;

std::string* openLines() { return static_cast<std::string*>(openBatch.Get()); }

void flushBatch(std::string* batch) {
  if (batch->empty()) return;
  locked(STDOUT_FILENO, *batch);
  batch->clear();
}

void toStdout(std::string_view text, bool newline) {
  std::string* batch = openLines();
  if (!batch) {
    if (!newline) return locked(STDOUT_FILENO, text);
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line.push_back('\n');
    return locked(STDOUT_FILENO, line);
  }
  batch->append(text);
  if (newline) batch->push_back('\n');
  // Only at a line's end, so that no line is split between two writes.
  if (batch->size() >= kBatchLimit && batch->back() == '\n') flushBatch(batch);
}

bool isControl(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

// The index of the first byte at or after at that isControl; text.size() when
// none. A request writes tens of kilobytes of trace that almost never hold
// one, so the bytes are looked at eight at a time: in each word, the top bit
// of a byte's lane is set in the masks below when that byte is below 0x20, a
// tab, or DEL (bytes from 0x80 on are none of them).
size_t firstControl(std::string_view text, size_t at) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull, kLow = ~kHigh;
  for (; at + 8 <= text.size(); at += 8) {
    uint64_t w;
    std::memcpy(&w, text.data() + at, 8);
    const uint64_t high = w & kHigh;
    const uint64_t low = w & kLow;
    // Each lane's sums stay inside it: a lane is 0x80-0xff after the or, at most 0xfe after the additions.
    const uint64_t below20 = ~((low | kHigh) - 0x20 * kOnes) & kHigh & ~high;
    const uint64_t notTab = w ^ (0x09 * kOnes);
    const uint64_t tab = ~(((notTab & kLow) + kLow) | notTab | kLow);
    const uint64_t del = (low + kOnes) & kHigh & ~high;
    if (const uint64_t control = (below20 & ~tab) | del) {
      const int lane =
          std::endian::native == std::endian::little ? std::countr_zero(control) : std::countl_zero(control);
      return at + static_cast<size_t>(lane / 8);
    }
  }
  while (at < text.size() && !isControl(static_cast<unsigned char>(text[at]))) ++at;
  return at;
}

// A value as one line: CR, LF and the other control bytes but tab written as
// escapes, so that no value can end a line or forge one, nor move a terminal.
// Returns text itself when it holds none, else buf filled with the escaped form.
std::string_view escaped(std::string_view text, std::string& buf) {
  size_t at = firstControl(text, 0);
  if (at == text.size()) return text;
  static constexpr char kHex[] = "0123456789abcdef";
  buf.reserve(text.size() + 16);
  buf.append(text.substr(0, at));
  while (at < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    if (c == '\r') {
      buf.append("\\r");
    } else if (c == '\n') {
      buf.append("\\n");
    } else {
      buf.append("\\x");
      buf.push_back(kHex[c >> 4]);
      buf.push_back(kHex[c & 0xf]);
    }
    const size_t next = firstControl(text, at + 1);
    buf.append(text.substr(at + 1, next - at - 1));
    at = next;
  }
  return buf;
}

}  // namespace

std::string Timestamp() {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

void Out(std::string_view text) {
  std::string buf;
  toStdout(escaped(text, buf), true);
}

void OutRaw(std::string_view text) {
  std::string buf;
  toStdout(escaped(text, buf), false);
}

OutBatch::OutBatch() : owner_(openLines() == nullptr) {
  if (owner_) openBatch.Get() = &lines_;
}

OutBatch::~OutBatch() {
  if (!owner_) return;
  flushBatch(&lines_);
  openBatch.Get() = nullptr;
}

void Err(std::string_view text) {
  std::string line = Timestamp();
  line.push_back(' ');
  std::string buf;
  line.append(escaped(text, buf));
  line.push_back('\n');
  locked(STDERR_FILENO, line);
}

platform::Error FileLogger::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return platform::Error("open " + path + ": " + std::strerror(errno));
  fd_ = fd;
  return platform::Error();
}

void FileLogger::Println(const char* file, int line, std::string_view msg) {
  if (fd_ < 0) return;
  const char* base = std::strrchr(file, '/');
  std::string entry = Timestamp();
  entry += ' ';
  entry += base ? base + 1 : file;
  entry += ':';
  entry += std::to_string(line);
  entry += ": ";
  // A message that ends its own line keeps one line, as before; only the
  // rest of it is a value.
  if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
  std::string buf;
  entry.append(escaped(msg, buf));
  entry.push_back('\n');
  locked(fd_, entry);
}

}  // namespace logger
