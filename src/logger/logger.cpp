#include "logger/logger.h"

#include "platform/fiber.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace logger {

FileLogger Log;

namespace {

std::mutex outMu;
std::mutex errMu;

// Standard error's own lock, unless it is the same file as standard output:
// writers of two files need not wait for each other, but the lines written
// to one file through both must still not interleave.
std::mutex& errLock() {
  static std::mutex* const lock = [] {
    struct stat out {}, err {};
    const bool same = ::fstat(STDOUT_FILENO, &out) != 0 || ::fstat(STDERR_FILENO, &err) != 0 ||
                      (out.st_dev == err.st_dev && out.st_ino == err.st_ino);
    return same ? &outMu : &errMu;
  }();
  return *lock;
}

// Writes the parts in order, going on after a short write from where it
// stopped; gives up on an error.
void writeParts(int fd, iovec* next, int left) {
  while (left > 0) {
    ssize_t n = ::writev(fd, next, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    while (left > 0 && static_cast<size_t>(n) >= next->iov_len) {
      n -= static_cast<ssize_t>(next->iov_len);
      ++next;
      --left;
    }
    if (left > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + n;
      next->iov_len -= static_cast<size_t>(n);
    }
  }
}

void writeAll(int fd, std::string_view data) {
  if (data.empty()) return;
  iovec one{const_cast<char*>(data.data()), data.size()};
  writeParts(fd, &one, 1);
}

void locked(int fd, std::string_view data, std::mutex& mu = outMu) {
  std::lock_guard<std::mutex> lock(mu);
  writeAll(fd, data);
}

// Writes the batches of requests' standard-output lines on a thread of its
// own. A file takes one writer at a time however many threads write to it,
// so a loop thread that wrote a batch itself would stall all its requests
// while another wrote tens of kilobytes; here the request's fiber waits
// instead, and the thread serves the others meanwhile. The batches that
// gather while one write runs go out together in the next.
class Writer {
 public:
  // The writer, started on first use; null when no thread could be had.
  static Writer* get() {
    static Writer* const w = [] {
      auto* made = new Writer();
      try {
        std::thread([made] { made->run(); }).detach();
      } catch (const std::system_error&) {
        delete made;
        return static_cast<Writer*>(nullptr);
      }
      return made;
    }();
    return w;
  }

  // Writes batch whole, suspending the calling fiber until it is written.
  void write(const std::string& batch) {
    platform::fiber::Waker waker;
    {
      std::lock_guard<std::mutex> lock(mu_);
      queued_.push_back(Item{&batch, &waker});
    }
    ready_.notify_one();
    platform::fiber::Suspend(waker);
  }

 private:
  struct Item {
    const std::string* batch;
    const platform::fiber::Waker* waker;
  };

  void run() {
    std::vector<Item> taken;
    std::vector<iovec> parts;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mu_);
        ready_.wait(lock, [this] { return !queued_.empty(); });
        taken.swap(queued_);
      }
      for (size_t at = 0; at < taken.size();) {
        const size_t end = std::min(taken.size(), at + IOV_MAX);
        parts.clear();
        for (size_t i = at; i < end; ++i) {
          parts.push_back(iovec{const_cast<char*>(taken[i].batch->data()), taken[i].batch->size()});
        }
        {
          std::lock_guard<std::mutex> lock(outMu);
          writeParts(STDOUT_FILENO, parts.data(), static_cast<int>(parts.size()));
        }
        at = end;
      }
      for (const Item& item : taken) item.waker->Wake();
      taken.clear();
    }
  }

  std::mutex mu_;
  std::condition_variable ready_;
  std::vector<Item> queued_;
};

// Past this much a batch is written at once rather than held further.
constexpr size_t kBatchLimit = 64 * 1024;
// The room a batch starts with.
constexpr size_t kBatchStart = 32 * 1024;

// The lines of the current request's open batch (null when none is open):
// per fiber, since the requests of one thread take turns on it.
const platform::fiber::Local openBatch(platform::fiber::Local::kFiber);

std::string* openLines() { return static_cast<std::string*>(openBatch.Get()); }

// The open batch when it is a part's (OutPart), which is held whole.
const platform::fiber::Local heldBatch(platform::fiber::Local::kFiber);

// Writes the batch and empties it. At a request's end (last) inside a fiber,
// the writer thread writes it; a batch flushed in the middle of a request is
// written here, since the fiber may then hold what others on its thread wait
// for.
void flushBatch(std::string* batch, bool last) {
  if (batch->empty()) return;
  Writer* writer = last && platform::fiber::InFiber() ? Writer::get() : nullptr;
  if (writer) {
    writer->write(*batch);
  } else {
    locked(STDOUT_FILENO, *batch);
  }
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
  if (batch->size() >= kBatchLimit && batch->back() == '\n' && heldBatch.Get() != batch) flushBatch(batch, false);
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
  if (!owner_) return;
  // An ad request writes some tens of kilobytes of trace; room for them at
  // once spares the copies of a string that grows by doubling.
  lines_.reserve(kBatchStart);
  openBatch.Get() = &lines_;
}

OutBatch::~OutBatch() {
  if (!owner_) return;
  flushBatch(&lines_, true);
  openBatch.Get() = nullptr;
}

void OutPart::Gather(const std::function<void()>& fn) {
  struct restore {
    void* open;
    void* held;
    ~restore() {
      openBatch.Get() = open;
      heldBatch.Get() = held;
    }
  } saved{openBatch.Get(), heldBatch.Get()};
  openBatch.Get() = &lines_;
  heldBatch.Get() = &lines_;
  fn();
}

void OutPart::Write() {
  toStdout(lines_, false);
  std::string().swap(lines_);
}

void Err(std::string_view text) {
  std::string line = Timestamp();
  line.push_back(' ');
  std::string buf;
  line.append(escaped(text, buf));
  line.push_back('\n');
  locked(STDERR_FILENO, line, errLock());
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
