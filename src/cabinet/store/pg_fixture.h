// A throw-away PostgreSQL cluster for the cabinet's tests, one per test
// program, started at first use and stopped and removed when the program
// ends.
//
// It lives in a scratch folder under the system temp folder: the data
// folder and the server's unix socket, with listen_addresses empty, so the
// server takes no network traffic at all. PostgreSQL refuses to run as
// root; when the tests run as root (CI does), initdb and the server run as
// the unprivileged "postgres" user Debian's package makes, through setpriv,
// and the scratch folder is handed to that user. The server is started with
// a parent-death signal, so a test program that crashes takes its server
// with it (the scratch folder then stays behind in the temp folder).
//
// Every test takes a fresh database (NewDatabase). Restart() stops the
// server and starts it again on the same data, for the tests of a database
// that goes away under a running node.
//
// First use must come from the program's main thread: the parent-death
// signal follows the thread that started the server.
#pragma once

#include <fcntl.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/util.h"
#include "cabinet/cabinet_fixture.h"

namespace kestrom::cabinet::testing {

class PgCluster {
 public:
  static constexpr char kBin[] = "/usr/lib/postgresql/15/bin/";

  // The program's cluster; check error() before use.
  static PgCluster& Get() {
    static PgCluster cluster;
    return cluster;
  }

  const std::string& error() const { return error_; }
  bool ok() const { return error_.empty(); }
  const std::string& socket_dir() const { return dir_; }
  // The server's process (its connections' processes are its children).
  pid_t server_pid() const { return server_; }

  // A connection URL of a fresh, empty database owned by the cluster's
  // superuser, or of `user` when given.
  std::string NewDatabase(const std::string& owner = "") {
    const std::string name = "t_" + base::RandomID();
    std::string sql = "CREATE DATABASE " + name;
    if (!owner.empty()) sql += " OWNER " + owner;
    if (!Admin(sql)) return "";
    return Url(name, owner.empty() ? kSuperuser : owner);
  }

  std::string Url(const std::string& db, const std::string& user = kSuperuser) const {
    return base::Sprintf("postgresql:///%s?host=%s&port=%d&user=%s", db, dir_, kPort, user);
  }

  // Runs one statement as the superuser in the "postgres" database.
  bool Admin(const std::string& sql) {
    PGconn* c = PQconnectdb(Url("postgres").c_str());
    bool ok = PQstatus(c) == CONNECTION_OK;
    if (ok) {
      PGresult* r = PQexec(c, sql.c_str());
      ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
      if (!ok) error_text_ = PQresultErrorMessage(r);
      PQclear(r);
    } else {
      error_text_ = PQerrorMessage(c);
    }
    PQfinish(c);
    return ok;
  }
  const std::string& last_admin_error() const { return error_text_; }

  // Stops the server (fast shutdown: clients are cut off) and starts it
  // again on the same data.
  bool Restart() {
    StopServer();
    return StartServer();
  }
  void StopServer() {
    if (server_ <= 0) return;
    kill(server_, SIGINT);
    int status = 0;
    waitpid(server_, &status, 0);
    server_ = -1;
  }
  bool StartServer() {
    const std::string log = dir_ + "/postgres.log";
    server_ = Spawn({std::string(kBin) + "postgres", "-D", dir_ + "/data", "-k", dir_, "-p",
                     std::to_string(kPort), "-c", "listen_addresses=", "-c", "fsync=off", "-c",
                     "max_connections=100"},
                    log, true);
    if (server_ <= 0) {
      error_ = "cannot start postgres";
      return false;
    }
    // The server announces readiness only through its socket: a bounded
    // poll of it (a cold start on a busy machine takes seconds).
    const std::string ping =
        base::Sprintf("host=%s port=%d dbname=postgres user=%s", dir_, kPort, kSuperuser);
    for (int i = 0; i < 1200; ++i) {
      if (PQping(ping.c_str()) == PQPING_OK) return true;
      int status = 0;
      if (waitpid(server_, &status, WNOHANG) == server_) {
        server_ = -1;
        error_ = "postgres exited at start; see " + log;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    error_ = "postgres did not become ready; see " + log;
    return false;
  }

  ~PgCluster() {
    StopServer();
    if (!dir_.empty() && keep_dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

 private:
  static constexpr int kPort = 5432;
  static constexpr char kSuperuser[] = "cabinet";

  PgCluster() {
    if (!std::filesystem::exists(std::string(kBin) + "initdb")) {
      error_ = std::string("PostgreSQL 15 is not installed (") + kBin +
               "initdb missing): run scripts/setup";
      return;
    }
    std::string templ = (std::filesystem::temp_directory_path() / "cabinet-pg-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) {
      error_ = "mkdtemp failed";
      return;
    }
    dir_ = templ;
    if (geteuid() == 0) {
      const passwd* pw = getpwnam("postgres");
      if (pw == nullptr) {
        error_ = "the tests run as root and there is no \"postgres\" user to run PostgreSQL as";
        return;
      }
      uid_ = pw->pw_uid;
      gid_ = pw->pw_gid;
      if (chown(dir_.c_str(), uid_, gid_) != 0) {
        error_ = "cannot hand the scratch folder to the postgres user";
        return;
      }
    }
    const std::string log = dir_ + "/initdb.log";
    pid_t pid = Spawn({std::string(kBin) + "initdb", "-D", dir_ + "/data", "-U", kSuperuser,
                       "-A", "trust", "-E", "UTF8", "--no-sync", "--no-instructions"},
                      log, false);
    int status = 0;
    if (pid <= 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      error_ = "initdb failed; see " + log +
               (geteuid() == 0 ? " (the temp folder must be reachable by the postgres user)" : "");
      keep_dir_ = dir_;
      return;
    }
    StartServer();
  }

  // Starts a program as the cluster's user, its output in `log`.
  pid_t Spawn(std::vector<std::string> argv, const std::string& log, bool die_with_parent) {
    if (geteuid() == 0) {
      std::vector<std::string> wrap = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid_),
                                       "--regid=" + std::to_string(gid_), "--clear-groups"};
      if (die_with_parent) wrap.push_back("--pdeathsig=QUIT");
      wrap.push_back("--");
      argv.insert(argv.begin(), wrap.begin(), wrap.end());
    }
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid != 0) return pid;
    // The child: only async-signal-safe calls until exec.
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      if (geteuid() == 0) (void)!fchown(fd, uid_, gid_);
      dup2(fd, 1);
      dup2(fd, 2);
      close(fd);
    }
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, 0);
    if (die_with_parent && geteuid() != 0) {
      // Not wrapped by setpriv: the same signal, set here.
      prctl(PR_SET_PDEATHSIG, SIGQUIT);
      if (getppid() != parent) _exit(1);
    }
    execv(args[0], args.data());
    _exit(127);
  }

  std::string dir_, keep_dir_, error_, error_text_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  pid_t server_ = -1;
};

// Runs `sql` behind a store's back, in the PostgreSQL database `pg_url` or,
// when that is empty, in the SQLite file `sqlite_file`; answers the first
// column of the first row, if any. A failing statement fails the test.
inline std::string SqlBehindTheStore(const std::string& pg_url, const std::string& sqlite_file,
                                     const std::string& sql) {
  std::string out;
  if (!pg_url.empty()) {
    PGconn* c = PQconnectdb(pg_url.c_str());
    EXPECT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
    PGresult* r = PQexec(c, sql.c_str());
    const auto st = PQresultStatus(r);
    EXPECT_TRUE(st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) << PQresultErrorMessage(r);
    if (st == PGRES_TUPLES_OK && PQntuples(r) > 0) out = PQgetvalue(r, 0, 0);
    PQclear(r);
    PQfinish(c);
    return out;
  }
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(sqlite_file.c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 10000);
  char* msg = nullptr;
  EXPECT_EQ(sqlite3_exec(
                db, sql.c_str(),
                [](void* o, int n, char** v, char**) {
                  auto* text = static_cast<std::string*>(o);
                  if (text->empty() && n > 0 && v[0] != nullptr) *text = v[0];
                  return 0;
                },
                &out, &msg),
            SQLITE_OK)
      << (msg != nullptr ? msg : "");
  sqlite3_free(msg);
  sqlite3_close(db);
  return out;
}

// A suite run once per back end (parameter "sqlite" or "postgres"): every
// test gets a scratch folder and, on PostgreSQL, a fresh database (url_).
class BackendTest : public ::testing::TestWithParam<std::string> {
 protected:
  bool Postgres() const { return GetParam() == "postgres"; }
  void SetUp() override {
    if (!Postgres()) return;
    PgCluster& pg = PgCluster::Get();
    ASSERT_TRUE(pg.ok()) << pg.error();
    url_ = pg.NewDatabase();
    ASSERT_FALSE(url_.empty()) << pg.last_admin_error();
  }

  ScratchDir dir_;
  std::string url_;
};

}  // namespace kestrom::cabinet::testing

