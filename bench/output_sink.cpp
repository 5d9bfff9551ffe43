// The collector of the server's standard output in the load runs. The server
// writes to STREAM, a file in memory (tmpfs), as it would write to a log file:
// nothing there waits for a disk or for a reader, so what is measured is the
// server. A heavy zone's trace is gigabytes a second: a file on disk holds
// such a writer to the disk's pace once its dirty pages pass their limit, and
// a pipe carries less than that on this kind of machine. This program follows
// the file as a log shipper does, and gives back the memory of what it has
// read (a hole is punched over it), so the file costs only what is unread.
//
//   bench_output_sink STREAM KEEP
//
// KEEP holds what comes while it is shorter than 256 MB: emptying it
// (": >KEEP") starts it again, so a script can read the trace of what it has
// just asked. KEEP.dropped always holds the sum of the counts of the server's
// "... N lines dropped" lines so far, in decimal. It runs until killed.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::size_t kChunk = 4 << 20;
constexpr off_t kKeep = off_t{256} << 20;
// Longer than any "... N lines dropped" line: a partial line at a chunk's
// end that is longer than this cannot be one.
constexpr std::size_t kCarry = 64;
constexpr std::string_view kDropHead = "... ";
constexpr std::string_view kDropTail = " lines dropped";

bool writeAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// The count of one whole line (without its newline) if it is a drop line.
unsigned long long droppedIn(std::string_view line) {
  if (line.size() <= kDropHead.size() + kDropTail.size() || line.substr(0, kDropHead.size()) != kDropHead ||
      line.substr(line.size() - kDropTail.size()) != kDropTail)
    return 0;
  std::string_view digits = line.substr(kDropHead.size(), line.size() - kDropHead.size() - kDropTail.size());
  unsigned long long n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  return ec == std::errc{} && end == digits.data() + digits.size() ? n : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_output_sink STREAM KEEP\n");
    return 2;
  }
  int in = ::open(argv[1], O_RDWR | O_CLOEXEC);
  int keep = ::open(argv[2], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  std::string countPath = std::string(argv[2]) + ".dropped";
  int count = ::open(countPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (in < 0 || keep < 0 || count < 0) {
    std::perror("bench_output_sink");
    return 1;
  }
  unsigned long long dropped = 0;
  auto writeCount = [&] {
    char text[32];
    auto [end, ec] = std::to_chars(text, text + sizeof text, dropped);
    (void)ec;
    (void)::ftruncate(count, 0);
    (void)::pwrite(count, text, static_cast<std::size_t>(end - text), 0);
  };
  writeCount();

  std::vector<char> buffer(kCarry + kChunk);
  std::size_t carried = 0;  // the start of a line that the last chunk ended in
  bool midLine = false;     // the chunk starts inside a line longer than kCarry
  off_t at = 0;
  for (;;) {
    ssize_t got = ::pread(in, buffer.data() + carried, kChunk, at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      std::perror(argv[1]);
      return 1;
    }
    if (got == 0) {
      const timespec pause{0, 1000000};
      ::nanosleep(&pause, nullptr);
      continue;
    }
    (void)::fallocate(in, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, at, got);
    at += got;
    const char* chunk = buffer.data() + carried;
    struct stat st {};
    if (::fstat(keep, &st) == 0 && st.st_size < kKeep) writeAll(keep, chunk, static_cast<std::size_t>(got));

    const char* p = buffer.data();
    const char* end = chunk + got;
    unsigned long long before = dropped;
    if (midLine) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
      p = nl ? nl + 1 : end;
      midLine = nl == nullptr;
    }
    while (p < end) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
      if (!nl) break;
      if (*p == '.') dropped += droppedIn(std::string_view(p, static_cast<std::size_t>(nl - p)));
      p = nl + 1;
    }
    carried = 0;
    if (p < end && !midLine) {
      auto rest = static_cast<std::size_t>(end - p);
      if (rest < kCarry) {
        std::memmove(buffer.data(), p, rest);
        carried = rest;
      } else {
        midLine = true;
      }
    }
    if (dropped != before) writeCount();
  }
}
