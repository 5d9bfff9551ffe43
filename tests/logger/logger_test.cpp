#include "logger/logger.h"

#include "platform/fiber.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// text with the "YYYY/MM/DD HH:MM:SS " that opens each line removed; a line
// that does not open with one is marked with "?".
std::string withoutTimestamps(const std::string& text) {
  static constexpr std::string_view kForm = "0000/00/00 00:00:00 ";
  std::istringstream in(text);
  std::string out, line;
  while (std::getline(in, line)) {
    bool ok = line.size() >= kForm.size();
    for (size_t i = 0; ok && i < kForm.size(); ++i) {
      ok = kForm[i] == '0' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0 : line[i] == kForm[i];
    }
    out += ok ? line.substr(kForm.size()) : "?" + line;
    out += '\n';
  }
  return out;
}

TEST(FileLogger, LinesCarryDateTimeAndSourceLine) {
  char dir[] = "/tmp/ssplogXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/sspvireo.log";
  logger::FileLogger log;
  log.Println("src/x/y.cpp", 3, "dropped before open");
  ASSERT_FALSE(log.Open(path));
  log.Println("src/redisClient/redisClient.cpp", 42, "Unable to connect to redis dial tcp");
  log.Println("a.cpp", 7, "second");
  logger::Drain(std::chrono::seconds(5));
  const std::string text = readFile(path);
  EXPECT_EQ(withoutTimestamps(text), "redisClient.cpp:42: Unable to connect to redis dial tcp\na.cpp:7: second\n")
      << text;
  EXPECT_EQ(text.back(), '\n');
  // Appends to an existing file.
  logger::FileLogger again;
  ASSERT_FALSE(again.Open(path));
  again.Println("b.cpp", 1, "third");
  logger::Drain(std::chrono::seconds(5));
  EXPECT_NE(readFile(path).find("b.cpp:1: third\n"), std::string::npos);
  EXPECT_TRUE(log.Open(std::string(dir) + "/missing/sspvireo.log"));
}

// What fn writes on standard output (once written: the stream's thread writes it).
template <class Fn>
std::string captureStdout(Fn fn) {
  char name[] = "/tmp/sspoutXXXXXX";
  const int fd = mkstemp(name);
  EXPECT_GE(fd, 0);
  fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  dup2(fd, STDOUT_FILENO);
  fn(name);
  logger::Drain(std::chrono::seconds(5));
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(fd);
  std::string text = readFile(name);
  unlink(name);
  return text;
}

// Threads writing plain lines and threads writing them in batches (large
// enough to be written before they end) never split a line.
TEST(StandardStreams, ConcurrentLinesStayWhole) {
  const std::string text = captureStdout([](const char*) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([t] {
        const std::string line(2000, static_cast<char>('a' + t));
        if (t % 2 == 0) {
          for (int i = 0; i < 100; ++i) logger::Out(line);
          return;
        }
        logger::OutBatch batch;
        for (int i = 0; i < 100; ++i) logger::Out(line);
      });
    }
    for (auto& th : threads) th.join();
  });
  std::istringstream in(text);
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    ASSERT_EQ(line.size(), 2000u);
    ASSERT_EQ(line.find_first_not_of(line[0]), std::string::npos);
  }
  EXPECT_EQ(lines, 800);
}

// A batch holds its thread's lines until it ends, then writes them in order;
// a batch opened inside it joins it.
TEST(StandardStreams, BatchWritesItsLinesInOrderWhenItEnds) {
  const std::string text = captureStdout([](const char* path) {
    logger::Out("before");
    {
      logger::OutBatch batch;
      logger::Out("one");
      {
        logger::OutBatch inner;
        logger::Out("two");
        logger::OutRaw("three ");
      }
      logger::Out("three");
      logger::Drain(std::chrono::seconds(5));
      EXPECT_EQ(readFile(path), "before\n");
    }
    logger::Drain(std::chrono::seconds(5));
    EXPECT_EQ(readFile(path), "before\none\ntwo\nthree three\n");
    logger::Out("after");
  });
  EXPECT_EQ(text, "before\none\ntwo\nthree three\nafter\n");
}

// Requests' batches as the server writes them: many fibers on each of four
// loop threads end their batches at once, and go on at once; once written,
// each batch is whole, the batches of requests never mix, and a batch also
// handed over in the middle (past its size limit) keeps its lines in order.
TEST(StandardStreams, BatchesOfFibersAreWrittenWholeAndApart) {
  constexpr int kLoops = 4, kFibers = 32;
  std::atomic<int> done{0};
  const std::string text = captureStdout([&](const char*) {
    std::vector<std::thread> threads;
    for (int l = 0; l < kLoops; ++l) {
      threads.emplace_back([&, l] {
        boost::asio::io_context loop;
        boost::asio::post(loop, [&] {
          for (int f = 0; f < kFibers; ++f) {
            platform::fiber::Spawn(loop, [&, f] {
              const std::string tag = "L" + std::to_string(l) + "F" + std::to_string(f) + " ";
              const int lines = f == 0 ? 40 : 3;  // the first goes past the limit
              {
                logger::OutBatch batch;
                for (int i = 0; i < lines; ++i) logger::Out(tag + std::to_string(i) + std::string(2000, 'x'));
              }
              ++done;
            });
          }
        });
        loop.run();
      });
    }
    for (auto& th : threads) th.join();
  });
  EXPECT_EQ(done.load(), kLoops * kFibers);
  // Each fiber's lines whole and in order; a batch written once, at its end,
  // as consecutive lines.
  std::istringstream in(text);
  std::string line, previous;
  std::map<std::string, int> next;
  int lines = 0, starts = 0;
  while (std::getline(in, line)) {
    ++lines;
    const std::string tag = line.substr(0, line.find(' ') + 1);
    const std::string number = std::to_string(next[tag]);
    ASSERT_EQ(line, tag + number + std::string(2000, 'x'));
    if (next[tag] == 0) {
      ++starts;
    } else if (tag.find("F0 ") == std::string::npos) {
      ASSERT_EQ(tag, previous) << "the lines of two batches mixed";
    }
    ++next[tag];
    previous = tag;
  }
  EXPECT_EQ(starts, kLoops * kFibers);
  EXPECT_EQ(lines, kLoops * (40 + 3 * (kFibers - 1)));
}

// Reads fd into text on a thread of its own, from after a delay, until text
// holds end.
class LateReader {
 public:
  LateReader(int fd, std::string end) : fd_(fd), end_(std::move(end)) {}
  void Start() {
    thread_ = std::thread([this] {
      char buf[65536];
      while (text.find(end_) == std::string::npos) {
        const ssize_t n = read(fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
      }
    });
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  std::string text;

 private:
  int fd_;
  std::string end_;
  std::thread thread_;
};

// Standard output and standard error into a pipe nobody reads, and a log file
// nobody drains (a FIFO), hold up no loop: a request hands its lines over and
// goes on, and past what may wait for the stream (4 MB) the lines are
// dropped. Once the stream drains, a line tells how many were dropped, right
// where they are missing; the lines that come out are whole and in order.
TEST(StandardStreams, AStreamNobodyReadsHoldsUpNoLoop) {
  constexpr int kLines = 6000;  // 6 MB, past what may wait
  constexpr size_t kBudget = 4 << 20;
  const std::string payload(1000, 'x');
  enum Kind { kOut, kErr, kLog };
  for (const Kind kind : {kOut, kErr, kLog}) {
    SCOPED_TRACE(kind == kOut ? "standard output" : kind == kErr ? "standard error" : "log file");
    char dir[] = "/tmp/ssplogXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string fifo = std::string(dir) + "/sspvireo.log";
    const int fd = kind == kOut ? STDOUT_FILENO : STDERR_FILENO;
    int readEnd = -1, writeEnd = -1, saved = -1;
    logger::FileLogger log;
    if (kind == kLog) {
      ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
      readEnd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
      ASSERT_GE(readEnd, 0);
      ASSERT_FALSE(log.Open(fifo));
      fcntl(readEnd, F_SETFL, 0);
    } else {
      int fds[2];
      ASSERT_EQ(pipe(fds), 0);
      readEnd = fds[0];
      writeEnd = fds[1];
      fflush(stdout);
      saved = dup(fd);
      dup2(writeEnd, fd);
    }
    fcntl(readEnd, F_SETPIPE_SZ, 4096);
    const auto write = [&](const std::string& text) {
      if (kind == kLog) {
        log.Println("a.cpp", 1, text);
      } else if (kind == kErr) {
        logger::Err(text);
      } else {
        logger::Out(text);
      }
    };
    std::atomic<bool> done{false};
    std::thread loopThread([&] {
      boost::asio::io_context loop;
      boost::asio::post(loop, [&] {
        platform::fiber::Spawn(loop, [&] {
          // Standard output's lines in requests' batches of 100 (each also
          // handed over once in the middle, past its size limit).
          std::unique_ptr<logger::OutBatch> batch;
          for (int i = 0; i < kLines; ++i) {
            if (kind == kOut && i % 100 == 0) {
              batch.reset();
              batch = std::make_unique<logger::OutBatch>();
            }
            const std::string text = "line " + std::to_string(i) + " " + payload;
            // Some from the blocking pool, which serves requests too (but
            // writes no standard-output lines, which are the request's).
            if (kind != kOut && i % 1000 == 999) {
              platform::fiber::Blocking([&] { write(text); }, std::chrono::steady_clock::now() + std::chrono::minutes(1));
            } else {
              write(text);
            }
          }
          batch.reset();
          done = true;
        });
      });
      loop.run();
    });
    for (int waited = 0; !done && waited < 2000; ++waited) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool loopWentOn = done;
    LateReader reader(readEnd, "line end\n");
    reader.Start();
    loopThread.join();
    // Once what waited is out, as at start-up, a line finds room.
    logger::Drain(std::chrono::seconds(20));
    write("line end");
    reader.Join();
    if (kind != kLog) {
      dup2(saved, fd);
      close(saved);
      close(writeEnd);
    }
    close(readEnd);
    unlink(fifo.c_str());
    rmdir(dir);
    EXPECT_TRUE(loopWentOn) << "the loop waited for a stream nobody reads";

    const std::string head = kind == kLog ? "a.cpp:1: " : "";
    const std::string noteHead = kind == kLog ? "logger.cpp:" : "";
    std::istringstream in(kind == kOut ? reader.text : withoutTimestamps(reader.text));
    std::string line;
    int next = 0, written = 0, dropped = 0, notes = 0;
    size_t waited = 0;  // the bytes written before the first count: what waited
    while (std::getline(in, line) && line != head + "line end") {
      const size_t at = line.find("... ");
      if (at != std::string::npos) {
        ASSERT_EQ(line.rfind(noteHead, 0), 0u) << line;
        const int n = std::atoi(line.c_str() + at + 4);
        ASSERT_EQ(line.substr(at), "... " + std::to_string(n) + " lines dropped");
        next += n;
        dropped += n;
        ++notes;
        continue;
      }
      ASSERT_EQ(line, head + "line " + std::to_string(next) + " " + payload);
      ++next;
      ++written;
      if (notes == 0) waited += line.size() + 1;
    }
    EXPECT_EQ(line, head + "line end");
    EXPECT_EQ(next, kLines);
    EXPECT_GT(dropped, 0);
    EXPECT_GT(written, 0);
    EXPECT_GE(notes, 1);
    EXPECT_LE(waited, kBudget);
  }
}

// Standard output into a small pipe, for as long as it lives: what has been
// written so far is read with ReadUntil, and the rest by ReadRest.
class StdoutIntoPipe {
 public:
  StdoutIntoPipe() {
    EXPECT_EQ(pipe(fds_), 0);
    fcntl(fds_[0], F_SETPIPE_SZ, 4096);
    fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    dup2(fds_[1], STDOUT_FILENO);
  }
  ~StdoutIntoPipe() {
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    close(fds_[1]);
    close(fds_[0]);
  }
  // Reads while write() runs, until the text holds end.
  template <class Fn>
  std::string ReadUntil(const std::string& end, Fn write) {
    LateReader reader(fds_[0], end);
    reader.Start();
    write();
    reader.Join();
    return reader.text;
  }
  // Everything queued until now, and "line end" after it.
  std::string ReadRest() {
    return ReadUntil("line end\n", [] {
      logger::Drain(std::chrono::seconds(20));
      logger::Out("line end");
    });
  }

 private:
  int fds_[2] = {-1, -1};
  int saved_ = -1;
};

// Standard output while write() runs: a pipe that nobody reads until then,
// and "line end" after what was queued is out.
template <class Fn>
std::string stdoutReadLate(Fn write) {
  StdoutIntoPipe out;
  write();
  return out.ReadRest();
}

// Lines of megabytes (a zone's candidates) into a pipe nobody reads: past
// what may wait they are dropped, each with the lines of the request's batch
// handed over with it, and each counted as the one line it is, whether a
// batch went with it, an empty one or none.
TEST(StandardStreams, ALongLineDroppedCountsAsOneLine) {
  constexpr int kRounds = 12;  // 12 MB, past what may wait
  const std::string payload(1 << 20, 'y');
  int next = 0;
  const auto longLine = [&] {
    std::string room = logger::LineRoom(payload.size() + 32);
    room.append("line ").append(std::to_string(next++)).append(" ").append(payload);
    return room;
  };
  const std::string text = stdoutReadLate([&] {
    for (int i = 0; i < kRounds; ++i) {
      if (i % 3 == 2) {
        logger::OutCheckedLine(longLine());
        continue;
      }
      logger::OutBatch batch;
      if (i % 3 == 0) logger::Out("line " + std::to_string(next++));
      logger::OutLine(longLine());
    }
  });

  std::istringstream in(text);
  std::string line;
  int seen = 0, dropped = 0;
  while (std::getline(in, line) && line != "line end") {
    const size_t at = line.find("... ");
    if (at == 0) {
      const int n = std::atoi(line.c_str() + 4);
      ASSERT_EQ(line, "... " + std::to_string(n) + " lines dropped");
      seen += n;
      dropped += n;
      continue;
    }
    const std::string head = "line " + std::to_string(seen);
    ASSERT_EQ(line.substr(0, head.size()), head);
    EXPECT_TRUE(line.size() == head.size() || line == head + " " + payload) << head;
    ++seen;
  }
  EXPECT_EQ(line, "line end");
  EXPECT_EQ(seen, next);
  EXPECT_GT(dropped, 0);
}

// Lines of megabytes (a zone of thousands of banners' candidates) and the
// long lines of the requests beside them find room while a few such lines
// wait, though together they are past what may wait: the trace of one request
// is not lost because another's is still being written. Eight times the
// longest may wait; past that, lines are dropped.
TEST(StandardStreams, LongLinesAndTheLinesBesideThemFindRoomBehindAFewAsLong) {
  constexpr int kRounds = 9;  // 19 MB
  const std::string payload(3 << 19, 'z');  // 1.5 MB
  const std::string beside(600 << 10, 'p');
  const std::string text = stdoutReadLate([&] {
    for (int i = 0; i < kRounds; ++i) {
      std::string room = logger::LineRoom(payload.size() + 32);
      room.append("line ").append(std::to_string(i)).append(" ").append(payload);
      logger::OutCheckedLine(std::move(room));
      logger::Out("beside " + std::to_string(i) + " " + beside);
    }
  });

  std::istringstream in(text);
  std::string line;
  std::vector<std::string> heads;
  int seen = 0, dropped = 0;
  while (std::getline(in, line) && line != "line end") {
    if (line.rfind("... ", 0) == 0) {
      dropped += std::atoi(line.c_str() + 4);
      heads.push_back("dropped");
      continue;
    }
    const int round = (seen + dropped) / 2;
    const std::string want = (seen + dropped) % 2 == 0 ? "line " + std::to_string(round) + " " + payload
                                                       : "beside " + std::to_string(round) + " " + beside;
    ASSERT_EQ(line.size(), want.size()) << line.substr(0, 20);
    ASSERT_TRUE(line == want) << line.substr(0, 20);
    heads.push_back(line.substr(0, line.find(' ', line.find(' ') + 1)));
    ++seen;
  }
  EXPECT_EQ(line, "line end");
  EXPECT_EQ(seen + dropped, 2 * kRounds);
  EXPECT_GT(dropped, 0);
  // Five rounds, 10.5 MB, all wait at once with none dropped.
  ASSERT_GE(heads.size(), 10u);
  for (int i = 0; i < 10; ++i) EXPECT_NE(heads[i], "dropped") << i;
}

// A request hands the megabytes of its other lines over right after its long
// line (a zone's candidates), and the stream may have written the long line
// by then and found its queue empty: those lines still find the room that
// the long line gave, though they are past what may wait otherwise, and
// though the stream stalls while they come. None is dropped.
TEST(StandardStreams, TheLinesThatFollowALongLineFindItsRoomOnceItIsWritten) {
  const std::string payload(2 << 20, 'q');  // 2 MB
  const std::string line(1000, 'r');
  constexpr int kLines = 6000;  // 6 MB, past what may wait beside no long line
  std::string first, rest;
  {
    StdoutIntoPipe out;
    // The long line is read whole, and then nobody reads while the rest comes.
    first = out.ReadUntil("mark\n", [&] {
      std::string room = logger::LineRoom(payload.size() + 8);
      room.append("long ").append(payload);
      logger::OutCheckedLine(std::move(room));
      logger::Out("mark");
    });
    {
      logger::OutBatch batch;
      for (int i = 0; i < kLines; ++i) logger::Out("line " + std::to_string(i) + " " + line);
    }
    rest = out.ReadRest();
  }

  EXPECT_EQ(first, "long " + payload + "\nmark\n");
  std::istringstream in(rest);
  std::string got;
  int next = 0;
  while (std::getline(in, got) && got != "line end") {
    ASSERT_EQ(got, "line " + std::to_string(next) + " " + line);
    ++next;
  }
  EXPECT_EQ(got, "line end");
  EXPECT_EQ(next, kLines);
}

// What fd holds after lost() wrote on it while it was a full disk (/dev/full)
// and then kept() while it was a file.
template <class Lost, class Kept>
std::string afterAFullDisk(int fd, Lost lost, Kept kept) {
  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  EXPECT_GE(full, 0);
  char name[] = "/tmp/sspfullXXXXXX";
  const int file = mkstemp(name);
  EXPECT_GE(file, 0);
  fflush(stdout);
  logger::Drain(std::chrono::seconds(5));
  const int saved = dup(fd);
  dup2(full, fd);
  lost();
  logger::Drain(std::chrono::seconds(5));  // every write tried, and failed
  dup2(file, fd);
  kept();
  logger::Drain(std::chrono::seconds(5));
  dup2(saved, fd);
  close(saved);
  close(file);
  close(full);
  const std::string text = readFile(name);
  unlink(name);
  return text;
}

// A write that fails (a full disk, as /dev/full is) loses its lines: they
// are counted, and once writes go through again the count comes ahead of the
// next line, whatever wrote the lines (a request's batch among them).
TEST(StandardStreams, TheLinesOfAFailedWriteAreCountedOnceWritesGoThrough) {
  for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    SCOPED_TRACE(fd == STDOUT_FILENO ? "standard output" : "standard error");
    const auto write = [fd](const std::string& text) {
      if (fd == STDOUT_FILENO) {
        logger::Out(text);
      } else {
        logger::Err(text);
      }
    };
    const std::string text = afterAFullDisk(
        fd,
        [&] {
          for (int i = 0; i < 40; ++i) write("lost " + std::to_string(i));
          logger::OutBatch batch;
          for (int i = 0; i < 10; ++i) write("lost in a batch " + std::to_string(i));
        },
        [&] { write("kept"); });
    EXPECT_EQ(fd == STDOUT_FILENO ? text : withoutTimestamps(text), "... 50 lines dropped\nkept\n") << text;
  }
}

// A value longer than 64 KiB is written as its first 64 KiB and the count of
// the bytes left out; one of 64 KiB keeps every byte. The part kept is escaped
// as any value is.
TEST(StandardStreams, AValuePastSixtyFourKiBIsCut) {
  constexpr size_t kKept = 64 * 1024;
  struct Case {
    std::string value;
    std::string written;
  };
  std::string control(kKept + 10, 'v');
  control[3] = '\n';
  control[kKept + 2] = '\n';  // in the part left out
  const Case cases[] = {
      {std::string(kKept, 'a'), std::string(kKept, 'a')},
      {std::string(kKept + 1, 'b'), std::string(kKept, 'b') + "...[1 bytes]"},
      {std::string(300000, 'c'), std::string(kKept, 'c') + "...[" + std::to_string(300000 - kKept) + " bytes]"},
      {control, "vvv\\n" + std::string(kKept - 4, 'v') + "...[10 bytes]"},
  };
  for (const Case& c : cases) {
    for (const bool batched : {false, true}) {
      const std::string text = captureStdout([&](const char*) {
        std::unique_ptr<logger::OutBatch> batch(batched ? new logger::OutBatch : nullptr);
        logger::Out("outputData.Html ", c.value);
      });
      EXPECT_EQ(text, "outputData.Html " + c.written + "\n") << c.value.size() << (batched ? " batched" : "");
    }
  }
}

// Control bytes but tab come out as escapes in every writer, so a value never
// starts a line of its own; every other byte, backslash and UTF-8 included, is
// written as it is.
TEST(Escaping, ControlBytesOfValuesAreWrittenAsEscapes) {
  struct Case {
    std::string value;
    std::string written;
  };
  const Case cases[] = {
      {"plain\ttab \\n \xc3\xa9", "plain\ttab \\n \xc3\xa9"},
      {"x\r\n2026/12/16 00:00:00 FORGED", "x\\r\\n2026/12/16 00:00:00 FORGED"},
      {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
      {std::string("a\0b\x01\x1f", 5), "a\\x00b\\x01\\x1f"},
      {"\r", "\\r"},
  };
  char dir[] = "/tmp/ssplogXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/sspvireo.log";
  logger::FileLogger log;
  ASSERT_FALSE(log.Open(path));
  for (const Case& c : cases) {
    EXPECT_EQ(captureStdout([&](const char*) { logger::Out(c.value); }), c.written + "\n") << c.written;
    EXPECT_EQ(captureStdout([&](const char*) {
                logger::OutBatch batch;
                logger::OutRaw(c.value);
                logger::Out("");
              }),
              c.written + "\n")
        << c.written;
    log.Println("a.cpp", 1, c.value);
  }
  std::string want;
  for (const Case& c : cases) want += "a.cpp:1: " + c.written + "\n";
  logger::Drain(std::chrono::seconds(5));
  EXPECT_EQ(withoutTimestamps(readFile(path)), want);

  // A message that ends its own line still makes one entry.
  log.Println("b.cpp", 2, "ends\n");
  logger::Drain(std::chrono::seconds(5));
  EXPECT_NE(readFile(path).find(" b.cpp:2: ends\n"), std::string::npos);
  EXPECT_EQ(readFile(path).back(), '\n');
}

// Every byte value at each place of the first two 16-byte blocks of a value and
// the bytes after them, alone and beside another byte, so that no lane of a
// block is read wrong: the C0 controls but tab, and DEL, are escaped; tab and
// the bytes from 0x80 on are written as they are.
TEST(Escaping, EveryByteAtEveryPlaceOfAWord) {
  const auto written = [](const std::string& value) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (const char ch : value) {
      const auto c = static_cast<unsigned char>(ch);
      if (c == '\r') out += "\\r";
      else if (c == '\n') out += "\\n";
      else if ((c < 0x20 && c != '\t') || c == 0x7f) out += {'\\', 'x', kHex[c >> 4], kHex[c & 0xf]};
      else out += ch;
    }
    return out;
  };
  std::vector<std::string> values;
  for (int b = 0; b < 256; ++b) {
    for (size_t at = 0; at < 34; ++at) {
      for (const size_t len : {at + 1, at + 2, size_t{40}}) {
        std::string v(len, 'a');
        v[at] = static_cast<char>(b);
        if (at + 1 < len && len != 40) v[at + 1] = static_cast<char>(255 - b);  // a second byte beside it
        values.push_back(v);
      }
    }
  }
  std::istringstream out(captureStdout([&](const char*) {
    logger::OutBatch batch;
    for (const std::string& v : values) logger::Out(v);
  }));
  std::string line;
  for (const std::string& v : values) {
    ASSERT_TRUE(std::getline(out, line));
    EXPECT_EQ(line, written(v));
  }
  EXPECT_FALSE(std::getline(out, line));
}

// Lines made once (Lines) and long lines handed over (OutLine) come out as
// Out writes the same texts, escapes included, in the order written, inside
// a request's batch and outside any; a long line goes with the batch lines
// before it.
TEST(StandardStreams, MadeLinesAndHandedOverLinesAreWrittenAsOut) {
  const std::string longLine = "length " + std::string(200 * 1024, 'x');
  logger::Lines made;
  made.Add("");
  made.Add("Language Code: en\x1b, Language Name: \r");
  made.Add("globalValues {R:0x1}");
  const std::string madeText = "\nLanguage Code: en\\x1b, Language Name: \\r\nglobalValues {R:0x1}\n";
  const auto writeAll = [&] {
    logger::Out("first");
    logger::Out(made);
    logger::OutLine(std::string("a short \r one"));
    logger::Out(made);
    std::string room = logger::LineRoom(2 << 20);
    room = longLine;
    logger::OutLine(std::move(room));
    logger::OutLine("length \n" + std::string(100 * 1024, 'y'));
    logger::Out("last");
  };
  const std::string want = "first\n" + madeText + "a short \\r one\n" + madeText + longLine + "\n" + "length \\n" +
                           std::string(100 * 1024, 'y') + "\nlast\n";
  EXPECT_EQ(captureStdout([&](const char*) { writeAll(); }), want);
  EXPECT_EQ(captureStdout([&](const char*) {
              logger::OutBatch batch;
              writeAll();
            }),
            want);
}

// The lines of a long batch that could not be written are each counted.
TEST(StandardStreams, EveryLineOfALongBatchLostIsCounted) {
  const std::string text = afterAFullDisk(
      STDOUT_FILENO,
      [] {
        logger::OutBatch batch;
        for (int i = 0; i < 5000; ++i) logger::Out(std::string(static_cast<size_t>(i % 37), 'z'));
      },
      [] { logger::Out("kept"); });
  EXPECT_EQ(text, "... 5000 lines dropped\nkept\n");
}

// Standard error gets its escapes too, after the time stamp.
TEST(Escaping, StandardErrorLinesStayOneLine) {
  char name[] = "/tmp/ssperrXXXXXX";
  const int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  const int saved = dup(STDERR_FILENO);
  dup2(fd, STDERR_FILENO);
  logger::Err("db said\r\nFORGED\x1b");
  logger::Drain(std::chrono::seconds(5));
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(fd);
  const std::string text = readFile(name);
  unlink(name);
  EXPECT_EQ(withoutTimestamps(text), "db said\\r\\nFORGED\\x1b\n") << text;
}

// The parts of a request that run side by side keep their lines apart, held
// whole however many (past the size at which a batch is written early), and
// the request writes them in its own order, within its batch.
TEST(StandardStreams, PartsOfARequestAreWrittenInTheRequestsOrder) {
  const std::string big(3000, 'x');
  const std::string text = captureStdout([&](const char* path) {
    boost::asio::io_context loop;
    platform::fiber::Spawn(loop, [&] {
      logger::OutBatch batch;
      logger::Out("request");
      std::vector<logger::OutPart> parts(3);
      platform::fiber::Together(3, [&](size_t i) {
        parts[i].Gather([&] {
          // The first part ends last.
          for (size_t turn = 0; turn < 3 - i; ++turn) {
            platform::fiber::Waker w;
            boost::asio::post(loop, [w] { w.Wake(); });
            platform::fiber::Suspend(w);
          }
          for (int n = 0; n < (i == 0 ? 40 : 1); ++n) logger::Out("part" + std::to_string(i) + " " + big);
        });
      });
      logger::Drain(std::chrono::seconds(5));
      EXPECT_EQ(readFile(path), "") << "nothing is written before the parts are";
      for (logger::OutPart& part : parts) part.Write();
      logger::Out("answer");
    });
    loop.run();
  });
  std::string want = "request\n";
  for (int n = 0; n < 40; ++n) want += "part0 " + big + "\n";
  want += "part1 " + big + "\npart2 " + big + "\nanswer\n";
  EXPECT_EQ(text, want);
}

}  // namespace
