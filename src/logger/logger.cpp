// The three streams' writer threads and their bounded queues, the escaping of
// control bytes, and a request's standard-output batch, gathered in its fiber and
// handed over in pieces of whole lines.
#include "logger/logger.h"

#include "platform/fiber.h"
#include "platform/trace.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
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

// Past this many bytes waiting for one stream, the lines handed over are
// dropped and counted instead. A stream that drains never comes near it; one
// that does not holds this much at most, or a few of its longest texts.
constexpr size_t kStreamBudget = 4 << 20;
// While a text longer than the budget's share of it waits, this many times
// its room may wait. One request's trace of a zone of thousands of banners is
// more than the budget: with nothing but the budget, a stream that drains
// well dropped it, and the lines of the requests beside it, whenever the
// trace of another request was still being written.
constexpr size_t kLongTextsWaiting = 8;
// And for this long after such a text came, even once it is written: a
// request hands the megabytes of its other lines over while its long line is
// written, and the queue empties between two writes, so the room must not
// shrink back to the budget then, or a stream that drains well drops them.
// A stream that drains nothing keeps the same bound.
constexpr std::chrono::milliseconds kLongTextHeld{1000};
// The room that small texts waiting for a stream share.
constexpr size_t kJoinRoom = 16 << 10;

// Writes the parts in order, going on after a short write from where it
// stopped, and waiting for room on a descriptor that does not block; stops at
// an error (a full disk, a device's, a reader gone). The bytes written: all
// of them unless a write failed.
size_t writeParts(int fd, iovec* next, int left) {
  size_t written = 0;
  while (left > 0) {
    ssize_t n = ::writev(fd, next, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return written;
      pollfd ready{fd, POLLOUT, 0};
      ::poll(&ready, 1, -1);
      continue;
    }
    written += static_cast<size_t>(n);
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
  return written;
}

// The lines in text (a line without its end counts as one). Counted for
// every batch dropped, megabytes a request when a stream falls behind, so
// sixteen bytes at a time: each lane of a comparison is all ones (-1) when
// true, and a lane of the sum counts at most 255 of them before it is added up.
size_t lineCount(std::string_view text) {
  using bytes = unsigned char __attribute__((vector_size(16)));
  size_t n = 0, at = 0;
  while (text.size() - at >= sizeof(bytes)) {
    const size_t blocks = std::min<size_t>(255, (text.size() - at) / sizeof(bytes));
    bytes sum{};
    for (size_t i = 0; i < blocks; ++i, at += sizeof(bytes)) {
      bytes b;
      std::memcpy(&b, text.data() + at, sizeof b);
      sum -= reinterpret_cast<bytes>(b == '\n');
    }
    for (size_t lane = 0; lane < sizeof(bytes); ++lane) n += sum[lane];
  }
  n += static_cast<size_t>(std::count(text.begin() + static_cast<std::ptrdiff_t>(at), text.end(), '\n'));
  return std::max<size_t>(1, n);
}

// From this size on a line's room is kept once written, for LineRoom.
constexpr size_t kLongLine = 1 << 20;

// The rooms of long lines written, at most kSpareBytes of them, for the next
// long lines of any thread: the pages stay in memory, where an allocator
// would give such sizes back to the system and fault them in again.
class spareRooms {
 public:
  std::string Take(size_t bytes) {
    std::string room;
    if (bytes >= kLongLine) {
      std::lock_guard<std::mutex> lock(mu_);
      for (size_t i = kept_.size(); i-- > 0;) {
        if (kept_[i].capacity() < bytes) continue;
        room = std::move(kept_[i]);
        kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(i));
        held_ -= room.capacity();
        break;
      }
    }
    room.reserve(bytes);
    return room;
  }
  // Keeps text's room when it is a long line's and there is space; text is left empty either way.
  void Give(std::string& text) {
    std::string room = std::move(text);
    text.clear();
    if (room.capacity() < kLongLine) return;
    room.clear();
    std::lock_guard<std::mutex> lock(mu_);
    if (held_ + room.capacity() > kSpareBytes) return;
    held_ += room.capacity();
    kept_.push_back(std::move(room));
  }

 private:
  static constexpr size_t kSpareBytes = 64 << 20;
  std::mutex mu_;
  std::vector<std::string> kept_;
  size_t held_ = 0;
};

spareRooms& spares() {
  static spareRooms* const made = new spareRooms;  // never destroyed: writer threads use it to the end
  return *made;
}

// Every stream started, for Drain.
std::mutex startedMu;
std::vector<Stream*>& started() {
  static std::vector<Stream*> streams;
  return streams;
}

}  // namespace

// One output stream (standard output, standard error, the log file) and a
// thread of its own that writes it. Whoever calls (a request, a loop thread
// between requests, the blocking pool, start-up) hands its lines over and
// returns at once, so nothing but the stream's own thread ever waits on a
// file that may not drain. The lines handed over while a write runs go out
// together in the next, in the order they came, each whole.
class Stream {
 public:
  // A stream writing fd, holding fileLock (shared by the streams of one file,
  // so that their lines never interleave) while it writes; note(n) is the line
  // that tells of n lines dropped. Never destroyed: its thread writes until the
  // process ends. Where no thread can be had, callers write themselves.
  static Stream* Start(int fd, std::mutex& fileLock, std::string (*note)(size_t)) {
    auto* made = new Stream(fd, fileLock, note);
    try {
      std::thread([made] {
        ::pthread_setname_np(::pthread_self(), "ssp-log");
        made->run();
      }).detach();
    } catch (const std::system_error&) {
      made->direct_ = true;
    }
    std::lock_guard<std::mutex> lock(startedMu);
    started().push_back(made);
    return made;
  }

  // Hands text (whole lines) over and returns, and then, one line that
  // follows it, with it: both are queued, or both dropped. Past the budget
  // the lines are dropped and counted, and the count is written ahead of the
  // next line that finds room.
  void Put(std::string text, std::string then = std::string()) {
    // A line of megabytes (a zone's candidates) that is dropped counts as the
    // one line it is: counting its line ends would scan all of it.
    const bool textIsLine = text.empty() && !then.empty();
    if (text.empty()) text.swap(then);
    if (text.empty()) return;
    if (direct_) {
      writeNow(text);
      if (!then.empty()) writeNow(then);
      return;
    }
    std::unique_lock<std::mutex> lock(mu_);
    const size_t textRoom = roomFor(text), thenRoom = then.empty() ? 0 : roomFor(then);
    if (!hasRoom(textRoom + thenRoom, std::max(textRoom, thenRoom))) {
      dropped_ += (textIsLine ? 1 : lineCount(text)) + (then.empty() ? 0 : 1);
      lock.unlock();
      spares().Give(text);
      spares().Give(then);
      return;
    }
    // The clock is read only where it decides something: most texts are
    // short and come while others wait.
    const size_t room = std::max(textRoom, thenRoom);
    const bool isLong = room >= kStreamBudget / kLongTextsWaiting, idle = queuedBytes_ == doneBytes_;
    const auto now = isLong || idle ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
    if (idle && now >= longestHeldUntil_) longestWaiting_ = 0;
    longestWaiting_ = std::max(longestWaiting_, room);
    if (isLong) longestHeldUntil_ = now + kLongTextHeld;
    queueNote();
    queue(std::move(text));
    if (!then.empty()) queue(std::move(then));
    wakeWriter(lock);
  }

  // Queues the count of the lines dropped so far, if any, and returns the
  // mark that AwaitWritten waits for: everything queued until now.
  uint64_t Mark() {
    std::unique_lock<std::mutex> lock(mu_);
    queueNote();
    const uint64_t mark = queuedBytes_;
    wakeWriter(lock);
    return mark;
  }

  // Waits until what was queued up to mark has been written (or has failed),
  // or until deadline.
  void AwaitWritten(uint64_t mark, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mu_);
    ++threadsWaiting_;
    progress_.wait_until(lock, deadline, [&] { return doneBytes_ >= mark; });
    --threadsWaiting_;
  }

 private:
  struct Item {
    std::string text;
    size_t note;    // when the text is the count of lines dropped: that count
    bool joinable;  // small texts join it while they fit in the room it holds
  };

  Stream(int fd, std::mutex& fileLock, std::string (*note)(size_t)) : fd_(fd), fileLock_(fileLock), note_(note) {}

  void writeNow(std::string_view text) {
    std::lock_guard<std::mutex> lock(fileLock_);
    iovec one{const_cast<char*>(text.data()), text.size()};
    writeParts(fd_, &one, 1);
  }

  // Under mu_. What waits is counted by the room its texts hold, which is
  // what it costs in memory. A stream with nothing waiting takes any text,
  // however long; while a long one waits or comes (longest: the longest
  // text's room of those that come), a few times its room may wait.
  bool hasRoom(size_t bytes, size_t longest) const {
    const uint64_t waiting = queuedBytes_ - doneBytes_;
    const uint64_t budget = std::max<uint64_t>(kStreamBudget, kLongTextsWaiting * std::max(longestWaiting_, longest));
    return waiting == 0 || waiting + bytes <= budget;
  }

  // Under mu_: the room text will hold once queued; none when it joins the
  // small texts queued last, in the room they hold (not after a count of
  // lines dropped, which comes first).
  size_t roomFor(const std::string& text) const {
    if (text.size() >= kJoinRoom) return text.capacity();
    if (dropped_ == 0 && !queued_.empty()) {
      const Item& last = queued_.back();
      if (last.joinable && last.text.size() + text.size() <= last.text.capacity()) return 0;
    }
    return kJoinRoom;
  }

  // Under mu_: small texts share a room of kJoinRoom, so that a burst of
  // standard-error lines costs few parts of a write and few allocations.
  void queue(std::string text, size_t note = 0) {
    const bool small = !note && text.size() < kJoinRoom;
    if (small && roomFor(text) == 0) {
      queued_.back().text.append(text);
      return;
    }
    if (small) {
      std::string room;
      room.reserve(kJoinRoom);
      room.append(text);
      text = std::move(room);
    }
    queuedBytes_ += text.capacity();
    queued_.push_back(Item{std::move(text), note, small});
  }

  // Under mu_: the count of the lines dropped since the last queued, ahead
  // of the next line.
  void queueNote() {
    if (dropped_ == 0) return;
    const size_t dropped = dropped_;
    dropped_ = 0;
    queue(note_(dropped), dropped);
  }

  // Releases mu_, waking the writer if it sleeps.
  void wakeWriter(std::unique_lock<std::mutex>& lock) {
    const bool wake = sleeping_;
    sleeping_ = false;
    lock.unlock();
    if (wake) ready_.notify_one();
  }

  // Writes the items in order, at most IOV_MAX a write. When a write fails,
  // the lines of the item it stopped in and of every item after it are lost:
  // their count, 0 when everything was written.
  size_t writeItems(const std::vector<Item>& items, std::vector<iovec>& parts) {
    std::lock_guard<std::mutex> lock(fileLock_);
    // A failed write that stopped inside a line left it without its end: the
    // next one ends it first, so that no other line goes on from it.
    if (lineCut_) {
      iovec end{const_cast<char*>("\n"), 1};
      if (writeParts(fd_, &end, 1) == 0) return linesLeft(items, 0, 0);
      lineCut_ = false;
    }
    for (size_t at = 0; at < items.size();) {
      const size_t end = std::min(items.size(), at + IOV_MAX);
      parts.clear();
      size_t bytes = 0;
      for (size_t i = at; i < end; ++i) {
        parts.push_back(iovec{const_cast<char*>(items[i].text.data()), items[i].text.size()});
        bytes += items[i].text.size();
      }
      size_t written = writeParts(fd_, parts.data(), static_cast<int>(parts.size()));
      if (written < bytes) {
        size_t i = at;
        for (; written >= items[i].text.size(); ++i) written -= items[i].text.size();
        lineCut_ = written > 0 && items[i].text[written - 1] != '\n';
        return linesLeft(items, i, written);
      }
      at = end;
    }
    return 0;
  }

  // The lines of items from byte at of items[first] on.
  static size_t linesLeft(const std::vector<Item>& items, size_t first, size_t at) {
    size_t lines = 0;
    for (size_t i = first; i < items.size(); ++i) {
      const Item& item = items[i];
      lines += item.note ? item.note : lineCount(std::string_view(item.text).substr(i == first ? at : 0));
    }
    return lines;
  }

  void run() {
    std::vector<Item> taken;
    std::vector<iovec> parts;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mu_);
        while (queued_.empty()) {
          sleeping_ = true;
          ready_.wait(lock);
        }
        taken.swap(queued_);
      }
      uint64_t bytes = 0;
      for (const Item& item : taken) bytes += item.text.capacity();
      const size_t lost = writeItems(taken, parts);
      bool threads = false;
      {
        std::lock_guard<std::mutex> lock(mu_);
        doneBytes_ += bytes;
        dropped_ += lost;
        // The count goes out even when no line follows, but only once a write
        // has gone through: a file that fails every write is not tried again
        // and again for the count alone.
        if (!lost) queueNote();
        threads = threadsWaiting_ > 0;
      }
      if (threads) progress_.notify_all();
      for (Item& item : taken) spares().Give(item.text);
      taken.clear();
    }
  }

  const int fd_;
  std::mutex& fileLock_;
  std::string (*const note_)(size_t);
  bool direct_ = false;    // no thread of its own: callers write
  bool lineCut_ = false;   // the writer's: the last write stopped inside a line

  std::mutex mu_;
  std::condition_variable ready_;     // the writer sleeps on it
  std::condition_variable progress_;  // Drain waits on it
  // Under mu_: what waits to be written, in order; the room its texts held,
  // ever queued and ever written or lost (their difference is what waits:
  // at most kStreamBudget, or kLongTextsWaiting times the longest text's
  // room since nothing waited and no long text came for kLongTextHeld);
  // the lines dropped since the last count queued.
  std::vector<Item> queued_;
  uint64_t queuedBytes_ = 0;
  uint64_t doneBytes_ = 0;
  size_t longestWaiting_ = 0;
  std::chrono::steady_clock::time_point longestHeldUntil_{};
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

// Hands the batch, and then, one line that follows it, to the writer and
// empties the batch, with fresh room: a request that writes megabytes fills
// batch after batch, which would otherwise each grow from nothing by doubling.
void flushBatch(std::string* batch, std::string then = std::string()) {
  if (batch->empty()) return stdoutStream().Put(std::string(), std::move(then));
  stdoutStream().Put(std::move(*batch), std::move(then));
  batch->clear();
  batch->reserve(kBatchLimit + kBatchStart);
}

void toStdout(std::string_view text, bool newline) {
  std::string* batch = openLines();
  if (!batch) {
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    if (newline) line.push_back('\n');
    return stdoutStream().Put(std::move(line));
  }
  // With the line end's room: a line of megabytes is not copied again for it.
  batch->reserve(batch->size() + text.size() + 1);
  batch->append(text);
  if (newline) batch->push_back('\n');
  // Only at a line's end, so that no line is split between two writes.
  if (batch->size() >= kBatchLimit && batch->back() == '\n' && heldBatch.Get() != batch) flushBatch(batch);
}

bool isControl(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

// The index of the first byte at or after at that isControl; text.size() when
// none. A request writes tens of kilobytes of trace that almost never hold
// one, so the bytes are compared sixteen at a time (the compiler's vectors,
// where each lane's comparison gives all ones when true).
size_t firstControl(std::string_view text, size_t at) {
  using bytes = unsigned char __attribute__((vector_size(16)));
  using words = uint64_t __attribute__((vector_size(16)));
  const auto control = [&](size_t from) {
    bytes b;
    std::memcpy(&b, text.data() + from, sizeof b);
    return reinterpret_cast<words>(((b < 0x20) & (b != '\t')) | (b == 0x7f));
  };
  // Four blocks a turn while none holds one (a line of megabytes is scanned
  // at the speed of memory), then block by block to the first that does.
  constexpr size_t kTurn = 4 * sizeof(bytes);
  for (; at + kTurn <= text.size(); at += kTurn) {
    const words w = control(at) | control(at + 16) | control(at + 32) | control(at + 48);
    if (w[0] | w[1]) break;
  }
  for (; at + sizeof(bytes) <= text.size(); at += sizeof(bytes)) {
    const words w = control(at);
    if (w[0] | w[1]) break;
  }
  while (at < text.size() && !isControl(static_cast<unsigned char>(text[at]))) ++at;
  return at;
}

// firstControl over a line of megabytes, in pieces: the scan takes a good
// part of a slice, so the loop's other requests may run between pieces.
size_t firstControlInPieces(std::string_view text) {
  constexpr size_t kPiece = 256 << 10;
  for (size_t at = 0;; platform::fiber::YieldIfDue()) {
    const size_t end = std::min(text.size(), at + kPiece);
    at = firstControl(text.substr(0, end), at);
    if (at < end || end == text.size()) return at;
  }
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

std::string LineRoom(size_t bytes) { return spares().Take(bytes); }

bool HoldsControl(std::string_view text) { return firstControl(text, 0) != text.size(); }

namespace {
// OutLine of a line already escaped, or checked to need none (text is line itself then).
void outLine(std::string&& line, std::string_view text, bool escapedApart) {
  std::string* batch = openLines();
  // A short line, one that needed escapes or one of a part, which is held
  // whole, goes the way of every line.
  if (text.size() < kBatchLimit || escapedApart || (batch && heldBatch.Get() == batch)) {
    toStdout(text, true);
    spares().Give(line);
    return;
  }
  // With the lines of the batch, as if it had been copied in: neither goes
  // without the other.
  line.push_back('\n');
  if (batch) return flushBatch(batch, std::move(line));
  stdoutStream().Put(std::string(), std::move(line));
}
}  // namespace

void OutLine(std::string&& line) {
  std::string buf;
  const std::string_view text = firstControlInPieces(line) == line.size() ? std::string_view(line) : escaped(line, buf);
  outLine(std::move(line), text, !buf.empty());
}

void OutCheckedLine(std::string&& line) {
  const std::string_view text = line;
  outLine(std::move(line), text, false);
}

void Lines::Add(std::string_view text) {
  std::string buf;
  text_.append(escaped(text, buf)).push_back('\n');
}

void Out(const Lines& lines) { toStdout(lines.text_, false); }

OutBatch::OutBatch() : owner_(openLines() == nullptr) {
  if (!owner_) return;
  // An ad request writes some tens of kilobytes of trace; room for them at
  // once spares the copies of a string that grows by doubling.
  lines_.reserve(kBatchStart);
  openBatch.Get() = &lines_;
}

OutBatch::~OutBatch() {
  if (!owner_) return;
  if (!lines_.empty()) stdoutStream().Put(std::move(lines_));
  openBatch.Get() = nullptr;
}

namespace {
// Runs fn with the current fiber's standard-output lines added to lines, held
// whole there (never flushed midway), then restores where they went before.
void gatherInto(std::string& lines, const std::function<void()>& fn) {
  struct restore {
    void* open;
    void* held;
    ~restore() {
      openBatch.Get() = open;
      heldBatch.Get() = held;
    }
  } saved{openBatch.Get(), heldBatch.Get()};
  openBatch.Get() = &lines;
  heldBatch.Get() = &lines;
  fn();
}
}  // namespace

void OutPart::Gather(const std::function<void()>& fn) { gatherInto(lines_, fn); }

void Lines::Gather(const std::function<void()>& fn) { gatherInto(text_, fn); }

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
  stderrStream().Put(std::move(line));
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

void Drain(std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::vector<std::pair<Stream*, uint64_t>> marks;
  {
    std::lock_guard<std::mutex> lock(startedMu);
    for (Stream* stream : started()) marks.emplace_back(stream, stream->Mark());
  }
  for (const auto& [stream, mark] : marks) stream->AwaitWritten(mark, deadline);
}

void FileLogger::Println(const char* file, int line, std::string_view msg) {
  if (stream_) stream_->Put(logEntry(file, line, msg));
}

}  // namespace logger
