#include "logger/logger.h"

#include "platform/fiber.h"

#include <fcntl.h>
#include <unistd.h>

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
// one, so the bytes are compared sixteen at a time (the compiler's vectors,
// where each lane's comparison gives all ones when true).
size_t firstControl(std::string_view text, size_t at) {
  using bytes = unsigned char __attribute__((vector_size(16)));
  using words = uint64_t __attribute__((vector_size(16)));
  for (; at + sizeof(bytes) <= text.size(); at += sizeof(bytes)) {
    bytes b;
    std::memcpy(&b, text.data() + at, sizeof b);
    const auto control = ((b < 0x20) & (b != '\t')) | (b == 0x7f);
    const words w = reinterpret_cast<words>(control);
    if (w[0] | w[1]) break;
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
