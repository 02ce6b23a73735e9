/*
 * Starts a private mariadbd for a test program and loads a fixed sample schema into it. start()
 * makes a temporary folder and copies in a data folder from an installed template, which is built
 * once per user and server binary under a file lock. It then calls launch(), which forks mariadbd
 * on a freshly picked loopback port and polls with run_sql until the server answers. If the log
 * says the port was taken, start() retries on another port, up to three attempts in all. run_sql
 * drives the mariadb client through the server's Unix socket, using files in the folder. stop(),
 * also run by the destructor, ends the process and then releases the temporary folder.
 */
#include "peers/mariadb_server.hpp"

#include <netinet/in.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

namespace brenvia::testing {
namespace {

std::uint16_t free_loopback_port() {
  // Binds port 0 on loopback so the kernel picks a free port, reads the port back with
  // getsockname, then closes the socket. A return of 0 means that socket, bind or getsockname
  // failed.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

// Wraps a path in single quotes so that spaces in it survive the shell commands built below.
std::string quote(const std::string& text) { return "'" + text + "'"; }

// mariadb-install-db takes seconds and every test program starts its own server, so the installed data folder
// is made once per machine (per server binary) and copied for each server. Made under a lock, complete before
// it is renamed into place, so programs starting together never see half of it.
std::string installed_data_template(const std::string& install_options, std::string* failure) {
  struct stat binary {};
  // The binary's size and modification time from this stat go into the template key.
  if (::stat("/usr/sbin/mariadbd", &binary) != 0) {
    *failure = "no /usr/sbin/mariadbd";
    return {};
  }
  const char* tmpdir = std::getenv("TMPDIR");
  const std::string base = (tmpdir && *tmpdir) ? tmpdir : "/tmp";
  // The key mixes the install options with the binary's size and mtime. A replaced mariadbd
  // therefore gets a new template folder, while an unchanged one reuses the existing folder.
  const std::size_t key = std::hash<std::string>{}(install_options + "|" + std::to_string(binary.st_size) + "|" +
                                                   std::to_string(binary.st_mtim.tv_sec));
  // The folder is per user. Every template of that user shares the one lock file below.
  const std::string prefix = base + "/brenvia-mariadb-template-" + std::to_string(::getuid());
  const std::string folder = prefix + "-" + std::to_string(key);
  // O_CLOEXEC keeps the lock descriptor out of the shells that system() starts, so only this
  // process holds the lock. flock then blocks until any other program building a template has
  // finished.
  const int lock = ::open((prefix + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
    if (lock >= 0) ::close(lock);
    *failure = "cannot lock the data folder template";
    return {};
  }
  std::error_code ignored;
  // This check runs only while the lock is held, so a folder that exists here is complete.
  if (!std::filesystem::is_directory(folder + "/data", ignored)) {
    const std::string building = folder + ".building";
    // Clears what an earlier interrupted build may have left behind before installing again.
    std::filesystem::remove_all(building, ignored);
    std::filesystem::create_directories(building + "/tmp", ignored);
    const std::string install = "mariadb-install-db --no-defaults --user=root --datadir=" + quote(building + "/data") +
                                " --tmpdir=" + quote(building + "/tmp") + " " + install_options + " > " +
                                quote(building + "/install.log") + " 2>&1";
    // The template becomes visible only through the rename, all at once. On failure the .building
    // folder stays, so its install.log can be read.
    if (std::system(install.c_str()) != 0 || ::rename(building.c_str(), folder.c_str()) != 0) {
      *failure = "mariadb-install-db failed, see " + building + "/install.log";
      ::close(lock);
      return {};
    }
  }
  ::close(lock);
  // start() copies this folder rather than running a server on it, so the template stays as
  // installed.
  return folder + "/data";
}

bool write_file(const std::string& path, std::string_view text) {
  // An ofstream that failed to open or to write leaves the stream false, so the caller sees false.
  std::ofstream out(path, std::ios::binary);
  out << text;
  return static_cast<bool>(out);
}

// Run once as root on each new server, after it answers: two databases, three users with different
// rights, sample tables, and the staging exchange tables. The numbers table gets n = a + 10b +
// 100c + 1 over three digit sets from 0 to 9, which gives 1 for all zeros and 1000 for all nines.
constexpr std::string_view kSchema = R"SQL(
CREATE DATABASE erp_sample CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;
CREATE DATABASE erp_staging CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;
CREATE USER 'erp_reader'@'127.0.0.1' IDENTIFIED BY 'erp-secret';
CREATE USER 'erp_reader'@'localhost' IDENTIFIED BY 'erp-secret';
GRANT ALL PRIVILEGES ON erp_sample.* TO 'erp_reader'@'127.0.0.1';
GRANT ALL PRIVILEGES ON erp_staging.* TO 'erp_reader'@'127.0.0.1';
GRANT ALL PRIVILEGES ON erp_sample.* TO 'erp_reader'@'localhost';
GRANT ALL PRIVILEGES ON erp_staging.* TO 'erp_reader'@'localhost';
CREATE USER 'erp_admin'@'127.0.0.1' IDENTIFIED BY 'erp-secret';
GRANT ALL PRIVILEGES ON *.* TO 'erp_admin'@'127.0.0.1';
CREATE USER 'erp_nopass'@'127.0.0.1';
GRANT SELECT ON erp_sample.* TO 'erp_nopass'@'127.0.0.1';
FLUSH PRIVILEGES;
USE erp_sample;
CREATE TABLE goods (
  goods_code VARCHAR(32) NOT NULL PRIMARY KEY,
  goods_name VARCHAR(200) NOT NULL,
  spec VARCHAR(100) NULL,
  unit VARCHAR(16) NULL,
  price DECIMAL(12,2) NOT NULL,
  cost DECIMAL(14,4) NULL,
  stock INT NOT NULL,
  weight DOUBLE NULL,
  ratio FLOAT NULL,
  enabled TINYINT NOT NULL,
  created_at DATETIME NOT NULL,
  sale_date DATE NULL,
  shelf_time TIME NULL,
  barcode BIGINT UNSIGNED NULL,
  photo BLOB NULL
);
INSERT INTO goods VALUES
 ('G001', '阿莫西林胶囊', '0.25g*24粒', '盒', 12.50, 8.1234, 120, 0.05, 1.5, 1, '2024-03-05 08:30:00', '2024-03-05', '13:05:09', 6901234567890, NULL),
 ('G002', '板蓝根颗粒', '10g*20袋', '袋', 1.50, NULL, 0, 100, 100, 1, '2024-03-05 00:00:00', NULL, '-26:00:00', NULL, NULL),
 ('G003', '维生素C片（维C）', NULL, '瓶', 0.07, 0.0000, -3, NULL, NULL, 0, '2023-12-31 23:59:59', '0987-01-02', NULL, 18446744073709551615, 'plain');
CREATE TABLE customers (
  customer_id VARCHAR(32) NOT NULL PRIMARY KEY,
  customer_name VARCHAR(200) NOT NULL,
  city VARCHAR(50) NULL
);
INSERT INTO customers VALUES ('C01', '北京仁和大药房', '北京'), ('C02', '上海华氏大药房', '上海'), ('C03', '广州采芝林', '广州');
CREATE TABLE numbers (n INT NOT NULL PRIMARY KEY);
INSERT INTO numbers
  SELECT a.d + 10 * b.d + 100 * c.d + 1
  FROM (SELECT 0 d UNION SELECT 1 UNION SELECT 2 UNION SELECT 3 UNION SELECT 4 UNION SELECT 5 UNION SELECT 6 UNION SELECT 7 UNION SELECT 8 UNION SELECT 9) a,
       (SELECT 0 d UNION SELECT 1 UNION SELECT 2 UNION SELECT 3 UNION SELECT 4 UNION SELECT 5 UNION SELECT 6 UNION SELECT 7 UNION SELECT 8 UNION SELECT 9) b,
       (SELECT 0 d UNION SELECT 1 UNION SELECT 2 UNION SELECT 3 UNION SELECT 4 UNION SELECT 5 UNION SELECT 6 UNION SELECT 7 UNION SELECT 8 UNION SELECT 9) c;
USE erp_staging;
-- The staging exchange tables as an ERP site would create them: the key column first, then every column the
-- agent writes in its order, then the columns only the ERP-side importer fills. Columns that older tests leave
-- out of their inserts stay NULL-able.
CREATE TABLE bv_order (
  order_id VARCHAR(26) NOT NULL PRIMARY KEY,
  change_type VARCHAR(16) NOT NULL,
  order_version BIGINT NOT NULL,
  order_no VARCHAR(64) NOT NULL,
  platform_customer_id VARCHAR(64) NULL,
  erp_customer_id VARCHAR(64) NULL,
  customer_name VARCHAR(200) NOT NULL,
  price_customer_type VARCHAR(32) NULL,
  order_time DATETIME NOT NULL,
  accept_time DATETIME NULL,
  total_quantity DECIMAL(18,4) NULL,
  total_amount DECIMAL(14,2) NOT NULL,
  receiver_name VARCHAR(100) NULL,
  receiver_phone VARCHAR(50) NULL,
  receiver_address VARCHAR(500) NULL,
  remark VARCHAR(500) NULL,
  push_time DATETIME NOT NULL,
  erp_process_time DATETIME(6) NULL,
  erp_error_message TEXT NULL,
  KEY bv_order_push_time (push_time)
);
CREATE TABLE bv_order_detail (
  order_id VARCHAR(26) NOT NULL,
  line_no BIGINT NOT NULL,
  detail_id VARCHAR(64) NOT NULL,
  erp_goods_code VARCHAR(64) NOT NULL,
  goods_name VARCHAR(200) NULL,
  spec VARCHAR(100) NULL,
  unit VARCHAR(16) NULL,
  manufacturer VARCHAR(200) NULL,
  batch_no VARCHAR(64) NULL,
  quantity DECIMAL(12,2) NOT NULL,
  unit_price DECIMAL(18,4) NULL,
  amount DECIMAL(14,2) NOT NULL,
  PRIMARY KEY (order_id, line_no)
);
CREATE TABLE bv_return (
  return_id VARCHAR(26) NOT NULL PRIMARY KEY,
  return_no VARCHAR(64) NOT NULL,
  return_type VARCHAR(32) NOT NULL,
  order_no VARCHAR(64) NOT NULL,
  platform_customer_id VARCHAR(64) NOT NULL,
  erp_customer_id VARCHAR(64) NULL,
  customer_name VARCHAR(200) NOT NULL,
  return_time DATETIME NOT NULL,
  total_quantity DECIMAL(18,4) NOT NULL,
  total_amount DECIMAL(18,4) NOT NULL,
  remark VARCHAR(500) NULL,
  push_time DATETIME NOT NULL,
  erp_process_time DATETIME(6) NULL,
  erp_error_message TEXT NULL,
  KEY bv_return_push_time (push_time)
);
CREATE TABLE bv_return_detail (
  return_id VARCHAR(26) NOT NULL,
  line_no BIGINT NOT NULL,
  detail_id VARCHAR(64) NOT NULL,
  erp_goods_code VARCHAR(64) NOT NULL,
  goods_name VARCHAR(200) NULL,
  spec VARCHAR(100) NULL,
  unit VARCHAR(16) NULL,
  manufacturer VARCHAR(200) NULL,
  batch_no VARCHAR(64) NULL,
  quantity DECIMAL(18,4) NOT NULL,
  unit_price DECIMAL(18,4) NOT NULL,
  amount DECIMAL(18,4) NOT NULL,
  PRIMARY KEY (return_id, line_no)
);
CREATE TABLE bv_customer (
  profile_id VARCHAR(26) NOT NULL PRIMARY KEY,
  platform_customer_id VARCHAR(64) NOT NULL,
  erp_customer_id VARCHAR(64) NULL,
  customer_version BIGINT NOT NULL,
  change_type VARCHAR(16) NOT NULL,
  customer_type_code VARCHAR(32) NOT NULL,
  customer_type_name VARCHAR(100) NOT NULL,
  customer_name VARCHAR(200) NOT NULL,
  credit_code VARCHAR(64) NULL,
  legal_person VARCHAR(100) NULL,
  address VARCHAR(500) NULL,
  phone VARCHAR(50) NULL,
  province VARCHAR(50) NULL,
  city VARCHAR(50) NULL,
  district VARCHAR(50) NULL,
  receiver_name VARCHAR(100) NULL,
  receiver_phone VARCHAR(50) NULL,
  receiver_address VARCHAR(500) NULL,
  manage_scope TEXT NULL,
  manage_scope_codes TEXT NULL,
  therapy_scope TEXT NULL,
  therapy_scope_codes TEXT NULL,
  approved_by VARCHAR(100) NOT NULL,
  approve_time DATETIME NOT NULL,
  push_time DATETIME NOT NULL,
  erp_process_time DATETIME(6) NULL,
  erp_error_message TEXT NULL,
  erp_assigned_customer_id VARCHAR(64) NULL,
  KEY bv_customer_push_time (push_time)
);
CREATE TABLE bv_customer_document (
  profile_id VARCHAR(26) NOT NULL,
  document_type_code VARCHAR(32) NOT NULL,
  document_type_name VARCHAR(100) NULL,
  certificate_no VARCHAR(100) NULL,
  issue_date DATE NULL,
  valid_until DATE NULL,
  is_long_term BIGINT NOT NULL,
  fields_json TEXT NULL,
  image_urls TEXT NULL,
  KEY bv_customer_document_profile (profile_id)
);
CREATE TABLE bv_erp_heartbeat (
  importer_name VARCHAR(64) NOT NULL PRIMARY KEY,
  last_run_time DATETIME(6) NULL,
  last_message TEXT NULL
);
)SQL";

}  // namespace

// Returns the same SQL that start() loads, for callers that need its text.
std::string_view mariadb_sample_schema_sql() { return kSchema; }

std::unique_ptr<MariaDbServer> MariaDbServer::start(std::string* error) {
  // report stores the message only when error is non-null and yields nullptr, so every failure
  // returns an empty pointer.
  auto report = [&](std::string text) {
    if (error) *error = std::move(text);
    return nullptr;
  };
  // The server is owned from the start, so each early return destroys it, and the destructor's
  // stop() ends any process it had started.
  std::unique_ptr<MariaDbServer> server(new MariaDbServer());
  // make may fail, and a null result is reported instead of used.
  server->temp_folder_ = test_peers::TempFolder::make("brenvia-mariadb");
  if (!server->temp_folder_) return report("cannot make a temporary folder");
  server->folder_ = server->temp_folder_->string();
  const std::string data = server->folder_ + "/data";
  const std::string log = server->folder_ + "/install.log";
  // Each server gets its own temporary folder: servers sharing /tmp remove each other's temporary tables
  // when several start at once.
  const std::string tmp = server->folder_ + "/tmp";
  // The tmp folder must be created before mariadbd starts. Its --tmpdir points here on every
  // launch attempt.
  if (::mkdir(tmp.c_str(), 0700) != 0) return report("mkdir tmp failed");
  std::string failure;
  const std::string installed = installed_data_template("--auth-root-authentication-method=normal --skip-test-db",
                                                        &failure);
  if (installed.empty()) return report(failure);
  // cp -a keeps the modes and ownership of the installed files. Output goes to install.log, whose
  // path is reported on failure.
  const std::string copy = "cp -a " + quote(installed) + " " + quote(data) + " > " + quote(log) + " 2>&1";
  if (std::system(copy.c_str()) != 0) return report("copying the installed data folder failed, see " + log);

  // A picked port is only free at that instant: another test program can bind it before mariadbd does, so a
  // server that stops because its port is taken is started again on another one.
  for (int attempt = 1;; ++attempt) {
    // launch() sets this flag only when mariadbd exits and its log says the port is in use.
    bool port_taken = false;
    std::string why = server->launch(data, tmp, &port_taken);
    if (why.empty()) break;
    // For example, taken ports on attempts 1 and 2 lead to retries, while a taken port on attempt
    // 3, or any other failure, is reported at once.
    if (!port_taken || attempt == 3) return report(std::move(why));
  }
  // The schema loads only once a launch has succeeded, so the server already answers.
  if (!server->run_sql(kSchema)) return report("loading the sample schema failed");
  return server;
}

std::string MariaDbServer::launch(const std::string& data, const std::string& tmp, bool* port_taken) {
  // port_ is picked again on every attempt, so a retry never reuses the port that was taken.
  port_ = free_loopback_port();
  if (port_ == 0) return "no free port";
  const std::string error_log = folder_ + "/error.log";
  ::unlink(error_log.c_str());
  const std::string socket = folder_ + "/mysqld.sock";
  std::vector<std::string> args = {"/usr/sbin/mariadbd",
                                   "--no-defaults",
                                   "--user=root",
                                   "--datadir=" + data,
                                   "--tmpdir=" + tmp,
                                   "--socket=" + socket,
                                   "--pid-file=" + folder_ + "/mysqld.pid",
                                   "--log-error=" + error_log,
                                   "--bind-address=127.0.0.1",
                                   "--port=" + std::to_string(port_),
                                   "--skip-name-resolve",
                                   "--innodb-buffer-pool-size=64M",
                                   "--innodb-log-file-size=16M",
                                   "--character-set-server=utf8mb4",
                                   "--collation-server=utf8mb4_unicode_ci"};
  // Made before the fork: the child of a process with other threads must not allocate.
  std::vector<char*> argv;
  // These pointers point into the strings of args, which stay alive in the child's copy of memory
  // until execv.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  // In the child, PR_SET_PDEATHSIG makes mariadbd get SIGKILL when its parent dies, and exit code
  // 127 marks an execv that failed.
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  // Set before the wait below, so a launch that times out still leaves a pid for stop() to end.
  pid_ = pid;

  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Each poll runs the client through the socket. It fails until mariadbd accepts connections.
  while (!run_sql("SELECT 1")) {
    int status = 0;
    // WNOHANG returns the pid only once mariadbd has exited, which also reaps the child.
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      pid_ = -1;
      // The log goes with the temporary folder, so its end is kept in the failure.
      std::ifstream in(error_log, std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      std::string log = text.str();
      *port_taken = log.find("already in use") != std::string::npos;
      // Keeps only the last 2000 characters.
      if (log.size() > 2000) log.erase(0, log.size() - 2000);
      return "mariadbd exited; its log ends:\n" + log;
    }
    // After 60 seconds this gives up, but pid_ stays set, so the still-running process is ended by
    // stop().
    if (std::chrono::steady_clock::now() > give_up) return "mariadbd did not become ready";
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return {};
}

// The SQL goes through input.sql and the client's stdout and stderr go to output.txt. The call
// succeeds only when system() reports that the client exited with status 0.
bool MariaDbServer::run_sql(std::string_view sql, std::string* output) const {
  const std::string input = folder_ + "/input.sql";
  const std::string result = folder_ + "/output.txt";
  if (!write_file(input, sql)) return false;
  const std::string command = "mariadb --no-defaults --batch -uroot --socket=" + quote(folder_ + "/mysqld.sock") +
                              " < " + quote(input) + " > " + quote(result) + " 2>&1";
  // Every call overwrites the same two files, so two calls at the same time on one server would
  // use each other's files.
  const bool ok = std::system(command.c_str()) == 0;
  if (output) {
    std::ifstream in(result, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    *output = text.str();
  }
  return ok;
}

void MariaDbServer::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status = 0;
    // waitpid returns 0 while the process runs, so the loop ends once it has exited or waitpid
    // fails.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > give_up) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        // After 30 seconds the process gets SIGKILL and a blocking wait reaps it.
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    pid_ = -1;
  }
  // The folder is released only after the process has ended.
  temp_folder_.reset();
  folder_.clear();
}

// stop() checks pid_, so on a server already stopped it only releases the folder and clears
// folder_ again.
MariaDbServer::~MariaDbServer() { stop(); }

}  // namespace brenvia::testing
