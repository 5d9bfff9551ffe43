/*
 * Runs the server program as a child process in a temporary directory, with helpers for loopback
 * ports and the machine-wide lock. The ServerProcess constructor prepares the files and works out
 * which ports to expect; Start takes the turn, checks that those ports are free, calls Launch and
 * polls until they accept connections. WaitExit is the one place that collects the child's status
 * and gives the turn back after a run, so Stop and Start both go through it. Output is read back
 * from files in the directory, which lasts as long as the object.
 */
#include "support/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace testsupport {

namespace {

std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return (v && *v) ? v : fallback;
}

// A file that does not exist reads as empty text, which Stderr relies on when nothing was
// launched.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Single quotes keep a value literal in the settings file.
std::string settingLine(const std::string& name, const std::string& value) {
  // A value that itself holds a single quote would end the quoting early, so it is written bare.
  if (value.find('\'') == std::string::npos) return name + "='" + value + "'\n";
  return name + "=" + value + "\n";
}

// Follows the shell's convention: exit(3) gives 3, and death by SIGKILL (9) gives 137.
int statusOf(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

}  // namespace

int ListenOnFreePort(int& port) {
  port = 0;
  return ListenOn(port, false);
}

int ListenOn(int& port, bool reusable) {
  // Without the close-on-exec flag, a socket that is not reusable stays open in programs started
  // later.
  int fd = ::socket(AF_INET, SOCK_STREAM | (reusable ? SOCK_CLOEXEC : 0), 0);
  if (reusable) {
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof a;
  // getsockname reads back the port the system chose when 0 was asked for. A failed socket() ends
  // here as well, because bind refuses the descriptor -1.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

// Returns 0 when no socket could be made to listen.
int FreePort() {
  int port = 0;
  int fd = ListenOnFreePort(port);
  if (fd >= 0) ::close(fd);
  return port;
}

bool Listening(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  // This is a real connection, closed at once, so a server being polled sees it as a client that
  // sends nothing.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

namespace {
// The turn is the process's while any TlsPortTurn lives.
int turnFd = -1;
// Counted because flock works per open file: a second open and lock in this process would wait for
// the first for ever. With a suite holding one turn and its server another, the count goes 1, 2, 1
// and the lock stays held.
int turnHolders = 0;
}  // namespace

TlsPortTurn::TlsPortTurn() {
  if (turnHolders++ > 0) return;
  // Close-on-exec matters here: a server that inherited the descriptor would keep the lock after
  // this process closed its own.
  turnFd = ::open("/tmp/sspvireo-test-6348.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (turnFd >= 0) ::flock(turnFd, LOCK_EX);
}

TlsPortTurn::~TlsPortTurn() {
  if (--turnHolders > 0) return;
  if (turnFd >= 0) ::close(turnFd);
  turnFd = -1;
}

ServerProcess::ServerProcess(const std::map<std::string, std::string>& settings, ServerOptions options)
    : options_(std::move(options)) {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array.
  char tmpl[] = "/tmp/sspvireo-test-XXXXXX";
  dir_ = ::mkdtemp(tmpl);
  std::filesystem::create_directories(dir_ + "/log");
  std::filesystem::create_directories(dir_ + "/js");
  std::error_code ec;
  // With the error code passed, a missing source file does not throw.
  std::filesystem::copy_file(std::string(SSP_SOURCE_DIR) + "/js/async.js", dir_ + "/js/async.js", ec);
  const std::string cmd = "cd '" + dir_ +
                          "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
                          " -keyout key.pem -out cert.pem -days 3 -subj /CN=localhost >/dev/null 2>&1";
  (void)std::system(cmd.c_str());
  port_ = FreePort();

  std::map<std::string, std::string> all = {
      {"app_port", "127.0.0.1:" + std::to_string(port_)},
      {"key_CertFile", dir_ + "/cert.pem"},
      {"key_KeyFile", dir_ + "/key.pem"},
      {"ZPPATH", dir_},
      {"redis_host", envOr("SSP_TEST_REDIS_HOST", "127.0.0.1")},
      {"redis_port", envOr("SSP_TEST_REDIS_PORT", "16379")},
  };
  // Passed settings replace the defaults of the same name.
  for (auto& [k, v] : settings) all[k] = v;
  // Looks a setting up as the program will see it, the environment winning over the file. The text
  // of rawConfig is not consulted, so a port given only there does not reach port_.
  auto effective = [&](const std::string& name) {
    auto e = options_.env.find(name);
    return e != options_.env.end() ? e->second : all[name];
  };
  tls_ = !effective("key_CertFile").empty();
  const std::string appPort = effective("app_port");
  // An app_port of ":8080" makes port_ 8080; without a colon, the free port picked above stays.
  if (auto colon = appPort.rfind(':'); colon != std::string::npos) port_ = std::atoi(appPort.c_str() + colon + 1);

  if (options_.writeConfig) {
    std::ofstream out(dir_ + "/configuration.env", std::ios::binary);
    if (!options_.rawConfig.empty()) {
      out << options_.rawConfig;
    } else {
      for (auto& [k, v] : all) out << settingLine(k, v);
    }
  }
}

ServerProcess::~ServerProcess() {
  // The program works and writes in this directory, so it has to end before the directory is
  // removed.
  Stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void ServerProcess::takeTurn() {
  if (!turn_) turn_.emplace();
}

void ServerProcess::Launch() {
  takeTurn();
  const std::string binary = SSP_BINARY;
  // The argument list is built before the fork, with the wrapping command, if there is one, in
  // front of the binary.
  std::vector<std::string> args = options_.command;
  args.push_back(binary);
  args.insert(args.end(), options_.args.begin(), options_.args.end());
  pid_ = ::fork();
  if (pid_ == 0) {
    // The child leaves through _exit, so the parent's exit handlers and buffered output do not run
    // a second time. A failed set-up or exec shows up in WaitExit as status 127.
    if (::chdir(dir_.c_str()) != 0) _exit(127);
    int out = ::open((dir_ + "/stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = options_.stderrFd >= 0 ? options_.stderrFd
                                     : ::open((dir_ + "/stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (options_.openFiles >= 0) {
      rlimit files{};
      ::getrlimit(RLIMIT_NOFILE, &files);
      // Only the soft limit changes. Asking for more than the hard limit makes setrlimit fail, and
      // the child ends with 127.
      files.rlim_cur = static_cast<rlim_t>(options_.openFiles);
      if (::setrlimit(RLIMIT_NOFILE, &files) != 0) _exit(127);
    }
    int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    for (auto& [k, v] : options_.env) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    _exit(127);
  }
}

bool ServerProcess::Start(int timeoutMs) {
  takeTurn();
  // With the turn taken no other test's program holds the ports, so whatever
  // does is not one (the quick start's server holds 6348 while it runs); the
  // program would fail to listen, and the test would talk to that other
  // process.
  for (int port : {port_, kTlsPort}) {
    if ((port == kTlsPort && !tls_) || !Listening(port)) continue;
    failure_ = "port " + std::to_string(port) + " is taken by another process" +
               (port == kTlsPort ? " (a running demo?)" : "") + "\n";
    std::fputs(failure_.c_str(), stderr);
    releaseTurn();
    return false;
  }
  Launch();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    // A zero timeout polls once, so a program that dies early fails the start at once instead of
    // using up the whole wait.
    if (WaitExit(0) >= 0) return false;
    if (Listening(port_) && (!tls_ || Listening(kTlsPort))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // On a timeout the program is still running and still holds the turn; Stop or the destructor
  // ends it.
  return false;
}

int ServerProcess::WaitExit(int timeoutMs) {
  // A child's status can be collected only once, so it is kept and later calls return it. Before a
  // launch the answer is -1.
  if (status_ >= 0 || pid_ <= 0) return status_;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int raw = 0;
    pid_t r = ::waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) {
      status_ = statusOf(raw);
      // The ports are free again once the child has gone, so others may have the turn without
      // waiting for this object to be destroyed.
      releaseTurn();
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void ServerProcess::Stop() {
  // Once the status has been collected, the system may give the pid to another process, so no
  // signal is sent to it.
  if (pid_ <= 0 || status_ >= 0) return;
  ::kill(pid_, SIGTERM);
  // SIGTERM gets three seconds to work; SIGKILL cannot be caught, and the wait after it collects
  // the child.
  if (WaitExit(3000) >= 0) return;
  ::kill(pid_, SIGKILL);
  WaitExit(10000);
}

void ServerProcess::releaseTurn() { turn_.reset(); }

std::string ServerProcess::Stdout() const {
  // The program hands a request's lines to a writer thread and answers
  // without waiting for them, so the lines of the request just answered may
  // still be on their way: the file counts once it has stopped growing.
  std::string seen = readFile(dir_ + "/stdout.txt");
  // Waits at least 20 ms and at most about two seconds (100 rounds of 20 ms), so a program that
  // keeps writing cannot hold the test up.
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::string now = readFile(dir_ + "/stdout.txt");
    if (now.size() == seen.size()) break;
    seen = std::move(now);
  }
  return seen;
}
// Unlike Stdout, this does not wait for the file to settle. When the options name a descriptor,
// the output goes there and only failure_ can appear here.
std::string ServerProcess::Stderr() const { return failure_ + readFile(dir_ + "/stderr.txt"); }

}  // namespace testsupport
