#include "logger/logger.h"

#include "platform/fiber.h"
#include "platform/trace.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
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

// Past this many bytes waiting for one stream, a line that would wait too is
// held back: a fiber whose lines must be kept waits for room, and where
// nothing may wait the line is dropped and counted. A stream that drains
// never comes near it; one that does not holds this much at most.
constexpr size_t kStreamBudget = 4 << 20;

// Writes the parts in order, going on after a short write from where it
// stopped, and waiting for room on a descriptor that does not block; gives
// up on an error.
void writeParts(int fd, iovec* next, int left) {
  while (left > 0) {
    ssize_t n = ::writev(fd, next, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return;
      pollfd ready{fd, POLLOUT, 0};
      ::poll(&ready, 1, -1);
      continue;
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

// The lines in text (a line without its end counts as one).
size_t lineCount(std::string_view text) {
  return std::max<size_t>(1, static_cast<size_t>(std::count(text.begin(), text.end(), '\n')));
}

}  // namespace

// One output stream (standard output, standard error, the log file) and a
// thread of its own that writes it. Callers hand their lines over, so no
// loop thread ever waits on a file that may not drain: a stream that stalls
// holds up only the lines, and the requests, that wait for it, and never
// another stream's. The lines handed over while a write runs go out together
// in the next, in the order they came, each whole.
class Stream {
 public:
  // A stream writing fd, holding fileLock (shared by the streams of one file,
  // so that their lines never interleave) while it writes; note(n) is the line
  // that tells of n lines dropped. Never destroyed: its thread writes until the
  // process ends. Where no thread can be had, callers write themselves.
  static Stream* Start(int fd, std::mutex& fileLock, std::string (*note)(size_t)) {
    auto* made = new Stream(fd, fileLock, note);
    try {
      std::thread([made] { made->run(); }).detach();
    } catch (const std::system_error&) {
      made->direct_ = true;
    }
    return made;
  }

  // Hands text (whole lines) over. In a fiber it returns at once while the
  // stream has room; past the budget the fiber waits for room when mayWait,
  // else the lines are dropped and counted. On another thread that serves
  // requests (a loop's between fibers, the blocking pool's) it never waits:
  // past the budget the lines are dropped. Any other thread (start-up)
  // returns once the text is written.
  void Put(std::string text, bool mayWait) {
    if (text.empty()) return;
    if (direct_) return writeNow(text);
    const bool inFiber = platform::fiber::InFiber();
    const bool serving = inFiber || platform::fiber::OnServingThread();
    std::unique_lock<std::mutex> lock(mu_);
    if (inFiber && mayWait) {
      while (!hasRoom(text.size())) {
        platform::fiber::Waker waker;
        roomWaiters_.push_back(&waker);
        lock.unlock();
        platform::fiber::Suspend(waker);
        lock.lock();
      }
    } else if (serving) {
      if (!hasRoom(text.size())) {
        dropped_ += lineCount(text);
        return;
      }
    } else {
      awaitProgress(lock, [&] { return hasRoom(text.size()); });
    }
    queueNote();
    queue(std::move(text));
    if (serving) return wakeWriter(lock);
    const uint64_t until = queuedBytes_;
    wakeWriter(lock);
    lock.lock();
    awaitProgress(lock, [&] { return writtenBytes_ >= until; });
  }

  // Hands a fiber's batch over and suspends the fiber until it is written;
  // batch stays the caller's, untouched once the fiber goes on.
  void PutAndWait(const std::string& batch) {
    if (direct_) return writeNow(batch);
    platform::fiber::Waker waker;
    std::unique_lock<std::mutex> lock(mu_);
    queueNote();
    queued_.push_back(Item{&batch, &waker, {}});
    pending_ += batch.size();
    queuedBytes_ += batch.size();
    wakeWriter(lock);
    platform::fiber::Suspend(waker);
  }

 private:
  struct Item {
    const std::string* batch;             // a waiting fiber's batch, written in place; else text
    const platform::fiber::Waker* waker;  // the batch's fiber, woken once it is written
    std::string text;
  };

  Stream(int fd, std::mutex& fileLock, std::string (*note)(size_t)) : fd_(fd), fileLock_(fileLock), note_(note) {}

  void writeNow(std::string_view text) {
    std::lock_guard<std::mutex> lock(fileLock_);
    iovec one{const_cast<char*>(text.data()), text.size()};
    writeParts(fd_, &one, 1);
  }

  // Under mu_. A stream with nothing waiting takes any text, however long.
  bool hasRoom(size_t bytes) const { return pending_ == 0 || pending_ + bytes <= kStreamBudget; }

  // Under mu_: small texts join the text queued last, so that a burst of
  // standard-error lines costs few parts of a write.
  void queue(std::string text) {
    pending_ += text.size();
    queuedBytes_ += text.size();
    if (!queued_.empty() && !queued_.back().batch && text.size() < 4096) {
      queued_.back().text.append(text);
      return;
    }
    queued_.push_back(Item{nullptr, nullptr, std::move(text)});
  }

  // Under mu_: the count of the lines dropped since the last written, ahead
  // of the next line, once the stream has room again.
  void queueNote() {
    if (dropped_ == 0) return;
    std::string note = note_(dropped_);
    dropped_ = 0;
    queue(std::move(note));
  }

  // Releases mu_, waking the writer if it sleeps.
  void wakeWriter(std::unique_lock<std::mutex>& lock) {
    const bool wake = sleeping_;
    sleeping_ = false;
    lock.unlock();
    if (wake) ready_.notify_one();
  }

  template <class Done>
  void awaitProgress(std::unique_lock<std::mutex>& lock, Done done) {
    ++threadsWaiting_;
    progress_.wait(lock, done);
    --threadsWaiting_;
  }

  void run() {
    std::vector<Item> taken;
    std::vector<iovec> parts;
    std::vector<const platform::fiber::Waker*> room;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mu_);
        while (queued_.empty()) {
          sleeping_ = true;
          ready_.wait(lock);
        }
        taken.swap(queued_);
      }
      size_t bytes = 0;
      for (size_t at = 0; at < taken.size();) {
        const size_t end = std::min(taken.size(), at + IOV_MAX);
        parts.clear();
        for (size_t i = at; i < end; ++i) {
          const std::string& text = taken[i].batch ? *taken[i].batch : taken[i].text;
          parts.push_back(iovec{const_cast<char*>(text.data()), text.size()});
          bytes += text.size();
        }
        {
          std::lock_guard<std::mutex> lock(fileLock_);
          writeParts(fd_, parts.data(), static_cast<int>(parts.size()));
        }
        at = end;
      }
      bool threads = false;
      {
        std::lock_guard<std::mutex> lock(mu_);
        pending_ -= bytes;
        writtenBytes_ += bytes;
        room.swap(roomWaiters_);
        // The count goes out even when no line follows.
        if (dropped_ > 0 && hasRoom(0)) queueNote();
        threads = threadsWaiting_ > 0;
      }
      for (const Item& item : taken) {
        if (item.waker) item.waker->Wake();
      }
      for (const platform::fiber::Waker* waker : room) waker->Wake();
      room.clear();
      if (threads) progress_.notify_all();
      taken.clear();
    }
  }

  const int fd_;
  std::mutex& fileLock_;
  std::string (*const note_)(size_t);
  bool direct_ = false;  // no thread of its own: callers write

  std::mutex mu_;
  std::condition_variable ready_;     // the writer sleeps on it
  std::condition_variable progress_;  // threads that serve no requests wait on it
  // Under mu_: what waits to be written, in order; the bytes handed over and
  // not yet written (pending_ <= kStreamBudget unless one text alone is more);
  // the bytes ever queued and ever written, which tell a waiting thread when
  // its text is out; the lines dropped since the last queued.
  std::vector<Item> queued_;
  std::vector<const platform::fiber::Waker*> roomWaiters_;
  size_t pending_ = 0;
  uint64_t queuedBytes_ = 0;
  uint64_t writtenBytes_ = 0;
  size_t dropped_ = 0;
  int threadsWaiting_ = 0;
  bool sleeping_ = false;
};

namespace {

std::string droppedText(size_t n) {
  std::string text = "... ";
  text.append(std::to_string(n)).append(" lines dropped");
  return text;
}

std::string outNote(size_t n) {
  std::string line = droppedText(n);
  line.push_back('\n');
  return line;
}

std::string errNote(size_t n) {
  std::string line = Timestamp();
  line.push_back(' ');
  line.append(droppedText(n)).push_back('\n');
  return line;
}

std::mutex outFile;
std::mutex errFile;

// Standard error's own file lock, unless it is the same file as standard
// output: writers of two files need not wait for each other, but the lines
// written to one file through both must still not interleave.
std::mutex& errFileLock() {
  struct stat out {}, err {};
  const bool same = ::fstat(STDOUT_FILENO, &out) != 0 || ::fstat(STDERR_FILENO, &err) != 0 ||
                    (out.st_dev == err.st_dev && out.st_ino == err.st_ino);
  return same ? outFile : errFile;
}

Stream& stdoutStream() {
  static Stream* const stream = Stream::Start(STDOUT_FILENO, outFile, outNote);
  return *stream;
}

Stream& stderrStream() {
  static Stream* const stream = Stream::Start(STDERR_FILENO, errFileLock(), errNote);
  return *stream;
}

// Past this much a batch is handed to the writer at once rather than held further.
constexpr size_t kBatchLimit = 64 * 1024;
// The room a batch starts with.
constexpr size_t kBatchStart = 32 * 1024;

// The lines of the current request's open batch (null when none is open):
// per fiber, since the requests of one thread take turns on it.
const platform::fiber::Local openBatch(platform::fiber::Local::kFiber);

std::string* openLines() { return static_cast<std::string*>(openBatch.Get()); }

// The open batch when it is a part's (OutPart), which is held whole.
const platform::fiber::Local heldBatch(platform::fiber::Local::kFiber);

// Hands the batch to the writer and empties it. At a request's end (last)
// inside a fiber, the fiber waits until its lines are written; a batch handed
// over in the middle of a request goes out ahead of the rest while the
// request goes on.
void flushBatch(std::string* batch, bool last) {
  if (batch->empty()) return;
  if (last && platform::fiber::InFiber()) {
    stdoutStream().PutAndWait(*batch);
  } else {
    stdoutStream().Put(std::move(*batch), true);
  }
  batch->clear();
}

void toStdout(std::string_view text, bool newline) {
  std::string* batch = openLines();
  if (!batch) {
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    if (newline) line.push_back('\n');
    return stdoutStream().Put(std::move(line), true);
  }
  // With the line end's room: a line of megabytes is not copied again for it.
  batch->reserve(batch->size() + text.size() + 1);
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

void Out(std::string_view label, std::string_view value) {
  std::string line;
  line.reserve(label.size() + std::min(value.size(), platform::kTraceTextLimit) + 24);
  line.append(label);
  platform::AppendTraceText(line, value);
  Out(line);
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
  stderrStream().Put(std::move(line), false);
}

namespace {

// One entry of the log file, its line end included.
std::string logEntry(const char* file, int line, std::string_view msg) {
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
  return entry;
}

std::string logNote(size_t n) { return logEntry(__FILE__, __LINE__, droppedText(n)); }

}  // namespace

platform::Error FileLogger::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return platform::Error("open " + path + ": " + std::strerror(errno));
  stream_ = Stream::Start(fd, *new std::mutex, logNote);
  return platform::Error();
}

void FileLogger::Println(const char* file, int line, std::string_view msg) {
  if (stream_) stream_->Put(logEntry(file, line, msg), false);
}

}  // namespace logger
