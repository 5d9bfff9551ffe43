// Runs the built program (SSP_BINARY) for integration tests.
//
//   testsupport::ServerProcess s({{"vastxml_partner_origin", "https://p.example"}});
//   ASSERT_TRUE(s.Start()) << s.Stderr();
//   auto r = testsupport::HttpGet(s.Port(), "/ajs?zoneid=5");
//
// Each ServerProcess makes a temporary working directory holding
// configuration.env, js/ (js/async.js copied from the source tree when it
// exists), log/ and a self-signed certificate (cert.pem, key.pem), picks a free
// port for the plain server and writes these defaults, which the settings
// passed in override:
//   app_port=127.0.0.1:<port>  key_CertFile, key_KeyFile = the certificate
//   ZPPATH=<working directory>  redis_host, redis_port = the test Redis
// The TLS server always listens on the fixed port 6348, so two servers cannot
// run at once: every test program that starts one must be in tests/integration,
// whose tests CTest runs one at a time (RESOURCE_LOCK sspvireo_server); and
// while one runs, ServerProcess holds a machine-wide turn (TlsPortTurn) that
// other checkouts' tests and bench/run.sh wait for. Run at most one program of
// a test at a time. A port that
// something else holds when Start takes its turn (a running quick-start demo
// on 6348, say) fails Start, and Stderr() begins with the line that names it.
// The process's stdout and stderr go to files (stderr to a descriptor of the
// test's when the options name one), readable at any time; the
// destructor kills the process and removes the directory.
#pragma once

#include <sys/types.h>

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// The fixed port of the TLS server.
constexpr int kTlsPort = 6348;

// A TCP port on 127.0.0.1 that nothing listens on right now.
int FreePort();
// A socket listening on a free 127.0.0.1 port (close it when done), -1 on failure; sets port.
int ListenOnFreePort(int& port);
// A socket listening on 127.0.0.1:port (a free port when 0, then set), -1 on failure. A reusable one
// has address reuse on, so its port can be listened on again while old connections linger, and is
// not inherited by programs started later.
int ListenOn(int& port, bool reusable);

// The machine-wide turn at port 6348, a lock on /tmp/sspvireo-test-6348.lock:
// taken (waiting for it) when the first TlsPortTurn of this process is made,
// given back when the last one ends. A test that holds the port itself takes
// it as a ServerProcess does.
class TlsPortTurn {
 public:
  TlsPortTurn();
  ~TlsPortTurn();
  TlsPortTurn(const TlsPortTurn&) = delete;
  TlsPortTurn& operator=(const TlsPortTurn&) = delete;
};

struct ServerOptions {
  std::map<std::string, std::string> env;  // set in the process's environment (win over the file)
  std::vector<std::string> args;           // command-line arguments
  // When set, the program is run by this command, with its path and arguments
  // appended (["unshare", "--net", "--"], say); it must end in an exec of them,
  // so that Pid() is the program's.
  std::vector<std::string> command;
  bool writeConfig = true;                 // false: no configuration.env at all
  std::string rawConfig;                   // when set, configuration.env holds exactly this text
  int stderrFd = -1;                       // when set, the program's standard error (else stderr.txt)
  long openFiles = -1;                     // when set, the soft limit of open files it starts with
};

class ServerProcess {
 public:
  // Prepares the working directory; settings are extra or overriding lines of configuration.env.
  explicit ServerProcess(std::initializer_list<std::pair<const std::string, std::string>> settings = {},
                         ServerOptions options = {})
      : ServerProcess(std::map<std::string, std::string>(settings), std::move(options)) {}
  explicit ServerProcess(const std::map<std::string, std::string>& settings, ServerOptions options = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts the program and waits (up to timeoutMs) until both servers accept
  // connections (only the plain one when key_CertFile is empty); false when one
  // of its ports was taken already, or it exited or did not listen in time.
  bool Start(int timeoutMs = 15000);
  // Starts the program without waiting for it to listen.
  void Launch();
  // The exit status (128 + signal when killed) once it has ended within timeoutMs; -1 while running.
  int WaitExit(int timeoutMs);
  // Kills the program (SIGTERM, then SIGKILL) and waits for it.
  void Stop();

  int Port() const { return port_; }                 // plain HTTP port
  const std::string& Dir() const { return dir_; }    // working directory
  std::string Stdout() const;                        // everything the program wrote so far, once it stops growing
  std::string Stderr() const;                        // a taken port's line first
  pid_t Pid() const { return pid_; }

 private:
  std::string dir_;
  int port_ = 0;
  bool tls_ = true;
  ServerOptions options_;
  std::string failure_;  // why Start did not launch the program
  void takeTurn();
  void releaseTurn();
  pid_t pid_ = -1;
  int status_ = -1;
  std::optional<TlsPortTurn> turn_;  // held from Launch until the program has ended
};

// Whether something accepts TCP connections on 127.0.0.1:port.
bool Listening(int port);

}  // namespace testsupport
