// A fresh MariaDB database per test program, loaded with the companion
// application's schema behind a table prefix, plus helpers to insert the few
// rows a test needs. It talks to the server with the MariaDB client library
// directly, so it does not depend on the code under test.
//
// The server is the test MariaDB (SSP_TEST_DB_HOST, SSP_TEST_DB_PORT,
// SSP_TEST_DB_USER, SSP_TEST_DB_PASSWORD; 127.0.0.1:13306 root by default).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

struct DbServer {
  std::string host;
  int port = 0;
  std::string user;
  std::string password;
};

// The test server named by the environment.
DbServer TestDbServer();

// Runs tests/services.sh SUBCOMMAND with SSP_RUN_DIR=runDir and the given
// extra environment; true when it succeeded.
bool RunServicesScript(const std::string& subcommand, const std::string& runDir,
                       const std::map<std::string, std::string>& env = {});

// A MariaDB ("mysql") or Redis ("redis") server of the test's own, on a free
// port with its data in a temporary directory, for tests that stop and start
// it with tests/services.sh. The destructor stops it and removes the directory.
class PrivateService {
 public:
  explicit PrivateService(std::string kind);
  ~PrivateService();
  PrivateService(const PrivateService&) = delete;
  PrivateService& operator=(const PrivateService&) = delete;
  bool Start();
  void Stop();
  int Port() const { return port_; }
  // The server's process id, from its pid file; -1 when it is not running.
  pid_t Pid() const;

  // While it lives, the server is stopped (SIGSTOP) as a hung server is: its
  // kernel still accepts connections, but nothing answers. It goes on
  // (SIGCONT) when Resume is called or the guard ends, on every path out of
  // a test.
  class Paused {
   public:
    explicit Paused(const PrivateService& service);
    ~Paused() { Resume(); }
    Paused(const Paused&) = delete;
    Paused& operator=(const Paused&) = delete;
    // Whether the server was found and stopped.
    bool Stopped() const { return pid_ > 0; }
    void Resume();

   private:
    pid_t pid_ = -1;
  };

 private:
  std::string kind_;
  std::string dir_;
  int port_ = 0;
};

class PrivateDbServer : public PrivateService {
 public:
  PrivateDbServer() : PrivateService("mysql") {}
  DbServer Server() const { return DbServer{"127.0.0.1", Port(), "root", ""}; }
};

class TestDatabase {
 public:
  // Creates database ssp_test_<pid><suffix> on server (dropping a leftover of
  // the same name) and loads the schema with prefix. Failures are reported
  // by Error().
  explicit TestDatabase(std::string prefix = "kp_", std::string suffix = "", DbServer server = TestDbServer());
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  // Empty when the database was made and loaded; otherwise what failed.
  const std::string& Error() const { return error_; }
  const std::string& Name() const { return name_; }
  const std::string& Prefix() const { return prefix_; }
  const DbServer& Server() const { return server_; }

  // Runs statements (";"-separated allowed) with @PREFIX@ replaced by the
  // prefix; "" on success, else the server's error.
  std::string Exec(std::string_view sql);
  // The rows of a query as texts ("NULL" for NULL), @PREFIX@ replaced.
  std::vector<std::vector<std::string>> Query(std::string_view sql);
  // Inserts one row into @PREFIX@ + table ("" on success); a column given
  // std::nullopt is stored as NULL, every other value as a quoted text.
  std::string Insert(std::string_view table,
                     const std::vector<std::pair<std::string, std::optional<std::string>>>& columns);
  // Inserts a publisher (affiliate id = zone id) with these comments and one
  // zone of it with this delivery code; extra sets further zone columns.
  std::string InsertZone(int64_t id, const std::string& delivery, std::optional<std::string> comments,
                         const std::vector<std::pair<std::string, std::optional<std::string>>>& extra = {});
  // Opens zone to external demand: its row of exchange settings, asking the
  // bidder for an answer within tmaxMs.
  std::string InsertExchangeZone(int64_t zone, int tmaxMs);
  // Inserts exchange (a buyer a zone may name) id with this name and ping URL.
  std::string InsertExchange(int64_t id, const std::string& name, const std::string& pingUrl);
  // Makes the admin settings this one row: the buffer of the second bid and
  // the bidders' response time.
  std::string SetAdminConfiguration(double secondBuffer, int responseTimeMs);
  // Empties every table.
  std::string Clear();
  // Kills every other connection to this database, as a server restart would.
  std::string KillClients();

  // The settings (environment names) with which the server reads this database.
  std::map<std::string, std::string> Settings() const;
  // Sets those settings in this process's environment.
  void ExportSettings() const;

 private:
  std::string prefix_;
  std::string name_;
  DbServer server_;
  std::string error_;
  void* conn_ = nullptr;  // MYSQL*, opened on the test database
};

// The schema text with @PREFIX@ replaced by prefix ("" when the file is missing).
std::string SchemaSql(std::string_view prefix);

// A text as a single-quoted SQL literal.
std::string SqlQuote(std::string_view s);

}  // namespace testsupport
