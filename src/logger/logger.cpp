#include "logger/logger.h"

#include "platform/fiber.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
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

}  // namespace

std::string Timestamp() {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

void Out(std::string_view text) { toStdout(text, true); }

void OutRaw(std::string_view text) { toStdout(text, false); }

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
  line.append(text);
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
  entry.append(msg);
  if (entry.empty() || entry.back() != '\n') entry.push_back('\n');
  locked(fd_, entry);
}

}  // namespace logger
