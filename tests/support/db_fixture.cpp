/*
 * Gives tests a database of their own, and servers they can start, stop or freeze. TestDatabase
 * connects once without a database to create its own, then keeps a second connection on which Exec
 * and Query run. The insert helpers build SQL and end in Exec, which fills in the table prefix and
 * returns the error text, empty for success. PrivateService runs tests/services.sh through the
 * shell, with one directory and port for its whole life.
 */
#include "support/db_fixture.h"

#include <mysql.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/server.h"

namespace testsupport {

namespace {

std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that itself contains from is not
  // expanded again.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

MYSQL* connect(const DbServer& s, const char* db, std::string& err) {
  MYSQL* c = mysql_init(nullptr);
  unsigned timeout = 5;
  // TCP is forced because the client library would otherwise take the host "localhost" to mean the
  // Unix socket and ignore the port.
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(c, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  mysql_optionsv(c, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(c, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (!mysql_real_connect(c, s.host.c_str(), s.user.c_str(), s.password.c_str(), db, s.port, nullptr,
                          CLIENT_MULTI_STATEMENTS)) {
    err = std::string("connect to test MariaDB: ") + mysql_error(c);
    mysql_close(c);
    return nullptr;
  }
  return c;
}

// Every result must be fetched and freed before the connection takes another command.
// mysql_next_result gives 0 for a further result, -1 for none and a positive number for an error,
// so a failing second statement is reported although the first has already run.
std::string runAll(MYSQL* c, const std::string& sql) {
  if (mysql_real_query(c, sql.data(), sql.size()) != 0) return mysql_error(c);
  for (;;) {
    if (MYSQL_RES* r = mysql_store_result(c)) mysql_free_result(r);
    const int more = mysql_next_result(c);
    if (more > 0) return mysql_error(c);
    if (more < 0) return "";
  }
}

}  // namespace

DbServer TestDbServer() {
  return DbServer{envOr("SSP_TEST_DB_HOST", "127.0.0.1"), std::atoi(envOr("SSP_TEST_DB_PORT", "13306").c_str()),
                  envOr("SSP_TEST_DB_USER", "root"), envOr("SSP_TEST_DB_PASSWORD", "")};
}

bool RunServicesScript(const std::string& subcommand, const std::string& runDir,
                       const std::map<std::string, std::string>& env) {
  // Values go between single quotes as they are, so none may contain a single quote. runDir must
  // exist, or the shell cannot open services.out and the script does not run.
  std::string cmd = "SSP_RUN_DIR='" + runDir + "'";
  for (const auto& [k, v] : env) cmd += " " + k + "='" + v + "'";
  cmd += " bash '" + std::string(SSP_SOURCE_DIR) + "/tests/services.sh' " + subcommand + " >'" + runDir +
         "/services.out' 2>&1";
  return std::system(cmd.c_str()) == 0;
}

PrivateService::PrivateService(std::string kind) : kind_(std::move(kind)), port_(FreePort()) {
  char tmpl[] = "/tmp/ssp_service_XXXXXX";
  // When this fails dir_ stays empty, which makes Start return false and Stop do nothing.
  if (mkdtemp(tmpl)) dir_ = tmpl;
}

PrivateService::~PrivateService() {
  Stop();
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

bool PrivateService::Start() {
  const char* portVar = kind_ == "mysql" ? "SSP_TEST_DB_PORT" : "SSP_TEST_REDIS_PORT";
  return !dir_.empty() && RunServicesScript("start-" + kind_, dir_, {{portVar, std::to_string(port_)}});
}

void PrivateService::Stop() {
  const char* portVar = kind_ == "mysql" ? "SSP_TEST_DB_PORT" : "SSP_TEST_REDIS_PORT";
  if (!dir_.empty()) RunServicesScript("stop-" + kind_, dir_, {{portVar, std::to_string(port_)}});
}

pid_t PrivateService::Pid() const {
  std::ifstream in(dir_ + "/" + kind_ + ".pid");
  long pid = -1;
  // Signal 0 only checks that the process exists, so a pid file left behind by a dead server gives
  // -1.
  if (!(in >> pid) || pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) != 0) return -1;
  return static_cast<pid_t>(pid);
}

PrivateService::Paused::Paused(const PrivateService& service) {
  const pid_t pid = service.Pid();
  if (pid > 0 && ::kill(pid, SIGSTOP) == 0) pid_ = pid;
}

void PrivateService::Paused::Resume() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
  // Clearing pid_ makes a second Resume, such as the destructor's after an explicit call, do
  // nothing.
  pid_ = -1;
}

std::string SchemaSql(std::string_view prefix) {
  std::ifstream in(std::string(SSP_SOURCE_DIR) + "/tests/fixtures/schema.sql.in");
  std::stringstream ss;
  ss << in.rdbuf();
  return replaceAll(ss.str(), "@PREFIX@", prefix);
}

// O'Brien becomes 'O\'Brien'. Backslashes are doubled as well, since one at the end of the text
// would otherwise escape the closing quote.
std::string SqlQuote(std::string_view s) {
  std::string out = "'";
  for (char ch : s) {
    if (ch == '\'' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "'";
}

TestDatabase::TestDatabase(std::string prefix, std::string suffix, DbServer server)
    : prefix_(std::move(prefix)), name_("ssp_test_" + std::to_string(getpid()) + suffix), server_(std::move(server)) {
  // This connection names no database, because the test's own may not exist yet.
  MYSQL* admin = connect(server_, nullptr, error_);
  if (!admin) return;
  error_ = runAll(admin, "DROP DATABASE IF EXISTS `" + name_ + "`; CREATE DATABASE `" + name_ +
                             "` CHARACTER SET utf8mb4");
  mysql_close(admin);
  if (!error_.empty()) return;
  MYSQL* c = connect(server_, name_.c_str(), error_);
  if (!c) return;
  // Stored before the schema loads, so the destructor drops the database even when loading fails.
  conn_ = c;
  const std::string schema = SchemaSql(prefix_);
  if (schema.empty()) {
    error_ = "tests/fixtures/schema.sql.in is missing";
    return;
  }
  error_ = runAll(c, schema);
}

TestDatabase::~TestDatabase() {
  if (conn_) {
    runAll(static_cast<MYSQL*>(conn_), "DROP DATABASE IF EXISTS `" + name_ + "`");
    mysql_close(static_cast<MYSQL*>(conn_));
  }
}

std::string TestDatabase::Exec(std::string_view sql) {
  if (!conn_) return "no connection: " + error_;
  MYSQL* c = static_cast<MYSQL*>(conn_);
  std::string err = runAll(c, replaceAll(std::string(sql), "@PREFIX@", prefix_));
  // Codes 2000 to 2999 come from the client library, such as 2006 for a server that has gone away.
  // Errors in the SQL have server codes outside that range and are not retried. The retry runs the
  // whole text from its first statement.
  if (!err.empty() && mysql_errno(c) >= 2000 && mysql_errno(c) < 3000) {
    // The server was restarted under us: reconnect once and run again.
    mysql_close(c);
    // Cleared first, so a failed reconnect leaves no closed handle for later calls or the
    // destructor.
    conn_ = nullptr;
    std::string cerr;
    if (!(c = connect(server_, name_.c_str(), cerr))) return cerr;
    conn_ = c;
    err = runAll(c, replaceAll(std::string(sql), "@PREFIX@", prefix_));
  }
  return err;
}

// A failed query returns no rows, just as an empty result does; Exec is the call that reports
// errors.
std::vector<std::vector<std::string>> TestDatabase::Query(std::string_view sql) {
  std::vector<std::vector<std::string>> out;
  if (!conn_) return out;
  MYSQL* c = static_cast<MYSQL*>(conn_);
  const std::string q = replaceAll(std::string(sql), "@PREFIX@", prefix_);
  if (mysql_real_query(c, q.data(), q.size()) != 0) return out;
  MYSQL_RES* r = mysql_store_result(c);
  if (!r) return out;
  const unsigned n = mysql_num_fields(r);
  while (MYSQL_ROW row = mysql_fetch_row(r)) {
    unsigned long* len = mysql_fetch_lengths(r);
    std::vector<std::string> cells;
    // The explicit length keeps values with zero bytes whole. A NULL cell and the text "NULL" look
    // the same to the caller.
    for (unsigned i = 0; i < n; ++i) cells.push_back(row[i] ? std::string(row[i], len[i]) : "NULL");
    out.push_back(std::move(cells));
  }
  mysql_free_result(r);
  // Results of further statements are discarded here; left unread, they would make the next
  // command fail as out of sync.
  while (mysql_next_result(c) == 0) {
    if (MYSQL_RES* more = mysql_store_result(c)) mysql_free_result(more);
  }
  return out;
}

std::string TestDatabase::Insert(std::string_view table,
                                 const std::vector<std::pair<std::string, std::optional<std::string>>>& columns) {
  std::string names, values;
  for (const auto& [name, value] : columns) {
    if (!names.empty()) {
      names += ", ";
      values += ", ";
    }
    names += "`" + name + "`";
    values += value ? SqlQuote(*value) : "NULL";
  }
  return Exec("INSERT INTO `@PREFIX@" + std::string(table) + "` (" + names + ") VALUES (" + values + ")");
}

// Id 5 gives publisher pub5 and zone zone5. extra is appended to the four fixed columns, so
// repeating one of those makes the server refuse the zone, while the publisher row stays.
std::string TestDatabase::InsertZone(int64_t id, const std::string& delivery, std::optional<std::string> comments,
                                     const std::vector<std::pair<std::string, std::optional<std::string>>>& extra) {
  const std::string ids = std::to_string(id);
  std::string err = Insert("affiliates", {{"affiliateid", ids}, {"name", "pub" + ids}, {"comments", comments}});
  if (!err.empty()) return err;
  std::vector<std::pair<std::string, std::optional<std::string>>> cols = {
      {"zoneid", ids}, {"affiliateid", ids}, {"zonename", "zone" + ids}, {"delivery", delivery}};
  cols.insert(cols.end(), extra.begin(), extra.end());
  return Insert("zones", cols);
}

std::string TestDatabase::InsertExchangeZone(int64_t zone, int tmaxMs) {
  return Insert("exchange_zone_assoc", {{"zoneid", std::to_string(zone)}, {"req_tmax", std::to_string(tmaxMs)}});
}

std::string TestDatabase::InsertExchange(int64_t id, const std::string& name, const std::string& pingUrl) {
  return Insert("kp_ad_exchange",
                {{"exchange_id", std::to_string(id)}, {"exchange_name", name}, {"ping_url", pingUrl}});
}

std::string TestDatabase::SetAdminConfiguration(double secondBuffer, int responseTimeMs) {
  std::ostringstream buffer;
  // The stream writes 0.5 as "0.5" and keeps at most six significant digits.
  buffer << secondBuffer;
  const std::string err = Exec("DELETE FROM @PREFIX@kp_admin_configuration");
  if (!err.empty()) return err;
  return Insert("kp_admin_configuration",
                {{"ssp_second_buffer", buffer.str()}, {"rtb_response_time", std::to_string(responseTimeMs)}});
}

std::string TestDatabase::Clear() {
  // While foreign key checks are on, the server refuses to truncate a table that another refers
  // to. The setting belongs to this connection's session.
  std::string sql = "SET FOREIGN_KEY_CHECKS=0;";
  for (const auto& row : Query("SHOW TABLES")) sql += "TRUNCATE TABLE `" + row[0] + "`;";
  return Exec(sql);
}

std::string TestDatabase::KillClients() {
  std::string sql;
  // Leaves out this connection, which has to live on to send the KILL statements.
  for (const auto& row : Query("SELECT id FROM information_schema.processlist WHERE db = " + SqlQuote(name_) +
                               " AND id <> CONNECTION_ID()"))
    sql += "KILL " + row[0] + ";";
  // An empty statement is an error to the server, so having no other clients is answered here as
  // success.
  return sql.empty() ? "" : Exec(sql);
}

std::map<std::string, std::string> TestDatabase::Settings() const {
  return {{"database_type", "mysql"},
          {"database_protocol", "tcp"},
          {"database_host", server_.host},
          {"database_port", std::to_string(server_.port)},
          {"database_username", server_.user},
          {"database_password", server_.password},
          {"database_name", name_},
          {"table_prefix", prefix_}};
}

void TestDatabase::ExportSettings() const {
  for (const auto& [k, v] : Settings()) ::setenv(k.c_str(), v.c_str(), 1);
}

}  // namespace testsupport
