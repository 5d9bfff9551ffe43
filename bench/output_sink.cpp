// The collector of the server's standard output in the load runs, as a log
// shipper takes a service's output: the server writes to STREAM, a pipe
// (a FIFO the script made), and this program reads it. A heavy zone's trace
// is gigabytes a second. A file on disk holds such a writer to the disk's pace
// once its dirty pages pass their limit; a file in memory that a follower
// empties behind it costs the writer twice what a pipe does (each page is
// allocated and charged afresh, and the writer spins on the file's lock while
// the follower gives pages back). A pipe costs the writer the copy alone, and
// never more room than its own.
//
//   bench_output_sink STREAM KEEP
//
// The script runs it ahead of the processes it competes with for cores (a
// lower nice value, where it may set one), as a machine's log collector runs
// apart from the load it collects: a reader left without a core fills the
// pipe, and the server's writer then waits for it and drops lines.
//
// KEEP holds what comes while it is shorter than 16 MB (two of the heavy
// zone's requests): emptying it (": >KEEP") starts it again, so a script can
// read the trace of what it has just asked. It is kept short because the
// pipe is not read while KEEP is written: 256 MB held the reader long enough
// for the server to drop lines at 4 connections. KEEP.dropped always holds
// the sum of the counts of the server's "... N lines dropped" lines so far,
// in decimal. It runs until killed.
#include <fcntl.h>
#include <sys/types.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::size_t kChunk = 4 << 20;
constexpr off_t kKeep = off_t{16} << 20;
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
  // Read and write: the server's open for writing then finds a reader at
  // once, and the end of one server's output is no end of this program's.
  int in = ::open(argv[1], O_RDWR | O_CLOEXEC);
  int keep = ::open(argv[2], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const std::string countPath = std::string(argv[2]) + ".dropped";
  const std::string countNext = countPath + ".next";
  if (in < 0 || keep < 0) {
    std::perror("bench_output_sink");
    return 1;
  }
  struct stat inStat {};
  if (::fstat(in, &inStat) != 0 || !S_ISFIFO(inStat.st_mode)) {
    std::fprintf(stderr, "bench_output_sink: %s is not a FIFO\n", argv[1]);
    return 2;
  }
  // The most a process may give a pipe without privilege: the server's
  // writer waits only once that much is unread.
  const long pipeMax = [] {
    long n = 0;
    if (std::FILE* f = std::fopen("/proc/sys/fs/pipe-max-size", "r")) {
      if (std::fscanf(f, "%ld", &n) != 1) n = 0;
      std::fclose(f);
    }
    return n;
  }();
  if (pipeMax > 0) (void)::fcntl(in, F_SETPIPE_SZ, static_cast<int>(pipeMax));
  unsigned long long dropped = 0;
  // Written aside and renamed over the count: a script that reads it
  // meanwhile finds the old count or the new one, never an emptied file.
  auto writeCount = [&] {
    char text[32];
    auto [end, ec] = std::to_chars(text, text + sizeof text, dropped);
    (void)ec;
    const int next = ::open(countNext.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (next < 0) return;
    const bool written = writeAll(next, text, static_cast<std::size_t>(end - text));
    ::close(next);
    if (written) (void)::rename(countNext.c_str(), countPath.c_str());
  };
  writeCount();

  std::vector<char> buffer(kCarry + kChunk);
  std::size_t carried = 0;  // the start of a line that the last chunk ended in
  bool midLine = false;     // the chunk starts inside a line longer than kCarry
  // What the server wrote is moved, not copied, into a pipe of this
  // program's own and read from there. A read straight from the server's
  // pipe holds that pipe's lock for the whole copy of up to a megabyte, and
  // the server's writer spins on the lock meanwhile: its CPU then counts
  // the reader's copy. A move holds it for microseconds.
  int mid[2];
  if (::pipe2(mid, O_CLOEXEC) != 0) {
    std::perror("bench_output_sink: pipe");
    return 1;
  }
  if (pipeMax > 0) (void)::fcntl(mid[1], F_SETPIPE_SZ, static_cast<int>(pipeMax));
  // At most what the buffer holds past the carried line start, whatever the
  // pipes may hold here.
  const std::size_t move = pipeMax > 0 ? std::min(static_cast<std::size_t>(pipeMax), kChunk) : std::size_t{64} << 10;
  for (;;) {
    ssize_t moved = ::splice(in, nullptr, mid[1], nullptr, move, 0);
    if (moved < 0 && errno == EINTR) continue;
    if (moved < 0) {
      std::perror(argv[1]);
      return 1;
    }
    ssize_t got = 0;
    while (got < moved) {
      const ssize_t n = ::read(mid[0], buffer.data() + carried + got, static_cast<std::size_t>(moved - got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        std::perror("bench_output_sink: read");
        return 1;
      }
      got += n;
    }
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
