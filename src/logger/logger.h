// Diagnostics. Standard-output lines are written whole, one writer at a time,
// so the lines of concurrent requests never interleave inside a line; standard-error
// lines carry the "YYYY/MM/DD HH:MM:SS " prefix; the log file (Log) carries
// date, time and the writing source file and line. In everything written, CR,
// LF and the other control bytes but tab come out as escapes ("\r", "\n",
// "\x1b"), so that a value from outside can neither forge a line nor drive a
// terminal; only the line ends the writers add are real. Text meant to span
// lines is written one line a call. All safe from many threads.
//
// Each stream (standard output, standard error, the log file) is written by a
// thread of its own, the lines of one stream in the order they were handed
// over. Whoever writes a line (a request, a loop thread, the blocking pool,
// start-up) hands it over and goes on: nothing waits on a stream but its own
// thread, so a stream that does not drain holds up no answer and no other
// stream. At most 4 MB wait for a stream (or, while a text of more than half a
// megabyte waits, eight times its size, so that the trace of a request of a
// zone of thousands of banners, and the lines of the requests beside it, find
// room behind another's); past that the lines handed over are
// dropped and counted, as are the lines of a write that fails (a full disk,
// a device error), and "... N lines dropped" is written ahead of the next
// line once the stream takes lines again. Before the process ends on
// purpose, Drain lets what is queued go out.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace logger {

// Writes text followed by a newline on standard output, as one write.
void Out(std::string_view text);
// Writes label and value as one line, as Out does their concatenation, with
// value cut as the trace printer cuts a text (platform::AppendTraceText).
void Out(std::string_view label, std::string_view value);
// Writes text on standard output, as one write, with no line end added.
void OutRaw(std::string_view text);

// Room for a line of about bytes bytes (a zone's candidates, megabytes),
// taken from the long lines written before when one is free: their pages are
// in memory already, and a line of megabytes in fresh memory costs more in
// page faults than in writing it. Written with OutLine, its room comes back.
std::string LineRoom(size_t bytes);
// Writes line as Out does, handing its room over instead of copying it; the
// lines the request wrote before it go first.
void OutLine(std::string&& line);

// True when text holds a byte that Out writes as an escape: a control byte but tab.
bool HoldsControl(std::string_view text);
// OutLine for a line whose maker has found no such byte in any part of it
// that could hold one (a trace made of names, numbers and texts checked
// with HoldsControl): written as OutLine writes it, without scanning it
// again, which for a line of megabytes costs as much as making it.
void OutCheckedLine(std::string&& line);

// Lines made once and written many times over (the visitor profile's trace,
// which every limitation check of a request writes again): each is escaped
// as Out escapes it when it is added, so that writing them again costs a copy
// of their bytes.
class Lines {
 public:
  // Adds text as one line, as Out would write it.
  void Add(std::string_view text);
  // Runs fn with the standard-output lines the current request writes added
  // here, each as Out would write it, in place of being written.
  void Gather(const std::function<void()>& fn);

 private:
  friend void Out(const Lines& lines);
  std::string text_;  // the lines escaped, each with its line end
};
// Writes the lines, each as Out writes it.
void Out(const Lines& lines);

// While one lives in a request (a fiber, or a thread outside any fiber), that
// request's standard-output lines are gathered and written together, in order
// and each whole, with one write when it ends (or sooner, when much has
// gathered). A request's lines thus cost one write and one turn of the lock
// instead of one each. Nested batches join the outer one. The batch that
// ends is handed to the standard-output thread, which writes it with those of
// other requests that end meanwhile, and the request goes on at once.
class OutBatch {
 public:
  OutBatch();
  ~OutBatch();
  OutBatch(const OutBatch&) = delete;
  OutBatch& operator=(const OutBatch&) = delete;

 private:
  bool owner_;         // the outermost batch of its request, which writes the lines
  std::string lines_;  // the lines gathered, while owner_; freed with the batch
};

// The standard-output lines of one part of a request that runs in a fiber of
// its own beside the request's other parts: kept here, none written, so that
// the request writes its parts' lines in its own order rather than as the
// parts happen to end.
class OutPart {
 public:
  // Runs fn with the lines the current fiber writes gathered here.
  void Gather(const std::function<void()>& fn);
  // Writes the lines gathered as the current request's, and frees them.
  void Write();

 private:
  std::string lines_;
};

// Writes "YYYY/MM/DD HH:MM:SS " + text + newline on standard error, as one write.
void Err(std::string_view text);
// The local date and time as "YYYY/MM/DD HH:MM:SS".
std::string Timestamp();

// Waits until every line queued so far on every stream is written (or its
// write has failed), or until bound has passed. On a thread that serves no
// requests, before the process ends on purpose, so that its last lines (a
// fatal start-up error, say) are not lost with it.
void Drain(std::chrono::milliseconds bound);

// The file logger: one line per entry, "date time file.cpp:line: message".
class Stream;  // a stream's writer thread (logger.cpp)

class FileLogger {
 public:
  // Opens path for appending (created 0666 less the process mask); the error when it cannot.
  platform::Error Open(const std::string& path);
  // Writes one entry; does nothing before Open succeeded.
  void Println(const char* file, int line, std::string_view msg);

 private:
  Stream* stream_ = nullptr;  // set once at start, before any loop serves requests
};

// The process-wide file logger, opened at start.
extern FileLogger Log;

}  // namespace logger

#define SSP_LOG(msg) ::logger::Log.Println(__FILE__, __LINE__, (msg))
