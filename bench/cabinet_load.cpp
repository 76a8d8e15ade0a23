// Load generator for the cabinet: many simulated agents against one
// `cabinet serve --insecure-loopback` on loopback, or against two of them
// sharing one PostgreSQL database (--nodes 2 --database URL).
//
//   cabinet_load --agents 10000 [--commands 200] [--event-seconds 10] ...
//   cabinet_load --nodes 2 --database URL --agents 10000 ...
//
// It starts the cabinet itself (the `cabinet` program beside this one, or
// --cabinet PATH) with a fresh data folder under the system temp folder,
// or is pointed at a running one with --connect HOST:PORT --data DIR (the
// server's data folder, for the token and the command queue). Then:
//
//   1. enrolls N agents with one token (each agent has a loopback source
//      address of its own group, --per-address agents to an address, so
//      the cabinet's per-address limits see a fleet, not one host);
//   2. every agent keeps a long-poll heartbeat on its own connection, as
//      the real agent does: a first quick beat, then long polls that carry
//      the acknowledgements of the commands received;
//   3. measures the cabinet's memory with every agent held and idle;
//   4. queues --commands commands through the store (as `cabinet command`
//      does), one agent each, at --command-rate a second, and times each
//      from queueing to its arrival at the simulated agent;
//   5. uploads gzip event batches (--uploaders connections, --batch events
//      each, --event-rate events a second in all, 0: as fast as answered)
//      for --event-seconds;
//   6. prints the figures and stops the cabinet.
//
// With two nodes, each `cabinet serve` has a data folder of its own and the
// second gets a copy of the first one's signing key, as an operator deploys
// several nodes. Every agent enrolls through the first node; agent i keeps
// its heartbeats on node i % 2, so half the fleet is held by a node it did
// not enroll through. Commands are queued through the store from this
// process (as `cabinet command` on another machine would), so every
// delivery crosses from the database's announcement to the node that holds
// the agent. The figures are given per node.
//
// Every connection is a coroutine on one Asio thread; no thread per agent.
// Every wait is bounded, and the whole run ends after --max-seconds at the
// latest. Only loopback addresses are used. The file-descriptor limit is
// raised to its hard limit first (the cabinet, started from here,
// inherits it).
#include <utility>  // before Boost.Asio's awaitable.hpp, which uses std::exchange

#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/flags.h"
#include "base/format.h"
#include "base/json.h"
#include "base/util.h"
#include "cabinet/store/store.h"
#include "wire/enrollment.h"
#include "wire/events.h"
#include "wire/heartbeat.h"

extern char** environ;

namespace {

namespace base = kestrom::base;
namespace wire = kestrom::wire;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

struct Options {
  int64_t agents = 1000;
  int64_t per_address = 16;
  int64_t enroll_parallel = 64;
  int64_t commands = 200;
  int64_t command_rate = 20;
  int64_t uploaders = 4;
  int64_t batch = 500;
  int64_t event_rate = 0;
  int64_t event_seconds = 10;
  int64_t idle_seconds = 30;
  int64_t ramp_seconds = 25;
  bool commands_during_uploads = false;
  int64_t max_seconds = 900;
  int64_t threads = 2;
  std::string cabinet;
  std::string connect;
  std::string data;
  std::string database;  // a PostgreSQL URL; empty: the embedded store
  int64_t nodes = 1;
};

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// ---- the cabinet process ----

struct ProcStatus {
  int64_t rss_kb = 0;
  int64_t hwm_kb = 0;
  int64_t fds = 0;
  double cpu_s = 0;  // user + system time so far
};

ProcStatus ReadProc(pid_t pid) {
  ProcStatus st;
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) st.rss_kb = std::strtoll(line.c_str() + 6, nullptr, 10);
    if (line.rfind("VmHWM:", 0) == 0) st.hwm_kb = std::strtoll(line.c_str() + 6, nullptr, 10);
  }
  {
    // Fields 14 and 15 of /proc/PID/stat, after the command in brackets.
    std::ifstream sf("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(sf)), std::istreambuf_iterator<char>());
    if (size_t close = text.rfind(')'); close != std::string::npos) {
      std::istringstream rest(text.substr(close + 2));
      std::string field;
      long long utime = 0, stime = 0;
      for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::atoll(field.c_str());
        if (i == 15) stime = std::atoll(field.c_str());
      }
      st.cpu_s = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
  }
  if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (readdir(d) != nullptr) ++st.fds;
    closedir(d);
    st.fds -= 2;  // "." and ".."
  }
  return st;
}

// Runs a program to its end and returns what it printed (stdout).
std::optional<std::string> RunCapture(const std::vector<std::string>& argv) {
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  std::string out;
  if (rc == 0) {
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  if (rc != 0) return std::nullopt;
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

class CabinetProcess {
 public:
  ~CabinetProcess() { Stop(); }

  // The store the cabinet uses: a PostgreSQL URL, or empty for its file.
  void SetDatabase(std::string database) { database_ = std::move(database); }

  // Starts `cabinet serve` on a free loopback port; waits (at most 30 s)
  // for the line that names the port.
  bool Start(const std::string& program, const std::string& data, int64_t per_address,
             int64_t threads, std::string* port) {
    log_ = data + "/serve.log";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<std::string> argv = {program, "--data", data};
    if (!database_.empty()) argv.insert(argv.end(), {"--database", database_});
    argv.insert(argv.end(), {"serve", "--insecure-loopback", "--listen", "127.0.0.1:0",
                             "--per-address", std::to_string(per_address), "--threads",
                             std::to_string(threads)});
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int rc = posix_spawn(&pid_, program.c_str(), &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      pid_ = 0;
      return false;
    }
    const auto until = Clock::now() + std::chrono::seconds(30);
    const std::string marker = "cabinet serving on http://127.0.0.1:";
    while (Clock::now() < until) {
      std::ifstream f(log_);
      std::stringstream ss;
      ss << f.rdbuf();
      const std::string text = ss.str();
      if (size_t at = text.find(marker); at != std::string::npos) {
        size_t end = text.find_first_not_of("0123456789", at + marker.size());
        if (end != std::string::npos) {
          *port = text.substr(at + marker.size(), end - at - marker.size());
          return true;
        }
      }
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        std::fprintf(stderr, "cabinet ended at start:\n%s\n", text.c_str());
        return false;
      }
      // The server announces its port only in its output: a bounded poll.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  pid_t pid() const { return pid_; }

  void Stop() {
    if (pid_ == 0) return;
    kill(pid_, SIGTERM);
    const auto until = Clock::now() + std::chrono::seconds(20);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() >= until) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    pid_ = 0;
  }

 private:
  pid_t pid_ = 0;
  std::string log_;
  std::string database_;
};

// ---- wire helpers ----

std::string GzipText(const std::string& text) {
  z_stream zs = {};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, static_cast<uLong>(text.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(out.size() - zs.avail_out);
  deflateEnd(&zs);
  return out;
}

class Hex {
 public:
  explicit Hex(uint64_t seed) : rng_(seed) {}
  std::string operator()(size_t digits) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s(digits, '0');
    for (auto& c : s) c = kDigits[rng_() & 15];
    return s;
  }
  uint64_t Next() { return rng_(); }

 private:
  std::mt19937_64 rng_;
};

// ---- the simulated fleet ----

struct Agent {
  std::string id;
  std::string key;
  asio::ip::address source;
  std::string config_hash;
  int64_t policy_version = 0;
  std::vector<std::string> acked;
  bool holding = false;  // a long poll is sent and not yet answered
  size_t node = 0;       // the node that takes its heartbeats
};

struct Stats {
  int64_t enrolled = 0;
  int64_t enroll_errors = 0;
  int64_t heartbeat_answers = 0;
  int64_t heartbeat_errors = 0;
  int64_t connect_errors = 0;
  int64_t first_beats = 0;  // agents past their first (quick) beat
  int64_t holding = 0;      // long polls outstanding now
  std::vector<int64_t> holding_by_node;
  std::vector<int64_t> answers_by_node;
  int64_t commands_received = 0;
  int64_t batches = 0;
  int64_t events_sent = 0;  // in batches answered 200
  int64_t upload_errors = 0;
  int64_t uploaders_running = 0;
  std::map<std::string, Clock::time_point> received;  // command id -> arrival
  std::map<int, int64_t> statuses;                    // unexpected HTTP statuses
};

class Fleet {
 public:
  // `ports`: the nodes' ports on `host`; the first takes the enrollments.
  Fleet(const Options& o, std::string host, const std::vector<uint16_t>& ports)
      : o_(o), hex_(0x6b657374726f6dULL) {
    for (uint16_t port : ports) endpoints_.emplace_back(asio::ip::make_address(host), port);
    stats_.holding_by_node.assign(endpoints_.size(), 0);
    stats_.answers_by_node.assign(endpoints_.size(), 0);
  }

  asio::io_context& ioc() { return ioc_; }
  std::mutex& mu() { return mu_; }
  Stats& stats() { return stats_; }  // guarded by mu()
  std::vector<Agent>& agents() { return agents_; }
  void RequestStop() { stop_.store(true); }

  void EnrollAll(const std::string& token) {
    agents_.resize(static_cast<size_t>(o_.agents));
    for (size_t i = 0; i < agents_.size(); ++i) {
      // 127.1.x.y: one address per group of agents, never 127.0.0.1 (the
      // server's own).
      const size_t group = i / static_cast<size_t>(std::max<int64_t>(1, o_.per_address));
      asio::ip::address_v4::bytes_type b{127, 1, static_cast<unsigned char>(group / 250),
                                         static_cast<unsigned char>(1 + group % 250)};
      agents_[i].source = asio::ip::address_v4(b);
      agents_[i].node = i % endpoints_.size();
    }
    auto next = std::make_shared<size_t>(0);
    for (int64_t w = 0; w < o_.enroll_parallel; ++w) {
      asio::co_spawn(ioc_, EnrollWorker(token, next), asio::detached);
    }
  }

  // The agents' first beats are spread evenly over --ramp-seconds, as a
  // running fleet's are spread over the hold time (0: all at once, as
  // after a restart of the cabinet).
  void StartHeartbeats() {
    const auto start = Clock::now();
    for (size_t i = 0; i < agents_.size(); ++i) {
      if (agents_[i].id.empty()) continue;
      const auto at = start + std::chrono::milliseconds(o_.ramp_seconds * 1000 *
                                                        static_cast<int64_t>(i) /
                                                        static_cast<int64_t>(agents_.size()));
      asio::co_spawn(ioc_, Heartbeats(i, at), asio::detached);
    }
  }

  // The caller has set stats().uploaders_running to --uploaders.
  void StartUploads(Clock::time_point until) {
    for (int64_t u = 0; u < o_.uploaders; ++u) {
      // Spread over the nodes too: uploader u sends through node u % nodes.
      const size_t nodes = endpoints_.size();
      size_t agent = static_cast<size_t>(u) * agents_.size() / static_cast<size_t>(o_.uploaders);
      agent = agent / nodes * nodes + static_cast<size_t>(u) % nodes;
      if (agent >= agents_.size()) agent = static_cast<size_t>(u) % agents_.size();
      asio::co_spawn(ioc_, Uploads(agent, u, until), asio::detached);
    }
  }

 private:
  using Request = http::request<http::string_body>;
  using Response = http::response<http::string_body>;

  // Connects from the agent's source address; a deadline bounds it.
  asio::awaitable<std::unique_ptr<beast::tcp_stream>> Connect(const asio::ip::address& source,
                                                               size_t node) {
    auto stream = std::make_unique<beast::tcp_stream>(ioc_);
    error_code ec;
    stream->socket().open(tcp::v4(), ec);
    if (!ec) stream->socket().set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) stream->socket().bind(tcp::endpoint(source, 0), ec);
    if (ec) co_return nullptr;
    stream->expires_after(std::chrono::seconds(20));
    co_await stream->async_connect(endpoints_[node],
                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return nullptr;
    co_return stream;
  }

  // One request and its answer; none on a broken connection or timeout.
  asio::awaitable<std::optional<Response>> RoundTrip(beast::tcp_stream& stream, Request& req,
                                                     beast::flat_buffer& buf,
                                                     std::chrono::seconds deadline) {
    error_code ec;
    req.prepare_payload();
    stream.expires_after(deadline);
    co_await http::async_write(stream, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::nullopt;
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 << 20);
    co_await http::async_read(stream, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::nullopt;
    co_return parser.release();
  }

  void Status(int status) {
    std::lock_guard<std::mutex> lock(mu_);
    ++stats_.statuses[status];
  }

  asio::awaitable<void> EnrollWorker(std::string token, std::shared_ptr<size_t> next) {
    while (!stop_.load() && *next < agents_.size()) {
      Agent& a = agents_[(*next)++];
      const size_t index = static_cast<size_t>(&a - agents_.data());
      bool done = false;
      for (int attempt = 0; attempt < 3 && !done && !stop_.load(); ++attempt) {
        auto stream = co_await Connect(a.source, 0);
        if (!stream) continue;
        wire::EnrollRequest er;
        er.Token = token;
        er.Hostname = base::Sprintf("load-%d", index);
        er.OSVersion = "windows";
        er.Arch = "amd64";
        er.AgentVersion = "1.0.0";
        er.MachineFP = base::Sprintf("fp-load-%d", index);
        er.ServicePorts = {{"rdp", {3389}}};
        Request req{http::verb::post, "/enroll", 11};
        req.set(http::field::host, "127.0.0.1");
        req.set(http::field::content_type, "application/json");
        req.body() = base::DumpCompact(wire::EnrollRequestToJson(er));
        beast::flat_buffer buf;
        auto res = co_await RoundTrip(*stream, req, buf, std::chrono::seconds(30));
        error_code ec;
        stream->socket().shutdown(tcp::socket::shutdown_both, ec);
        if (!res) continue;
        if (res->result_int() != 200) {
          Status(res->result_int());
          continue;
        }
        auto doc = base::ParseJson(res->body());
        if (!doc.ok()) continue;
        auto parsed = wire::EnrollResponseFromJson(doc.value());
        if (!parsed.ok()) continue;
        a.id = parsed->AgentID;
        a.key = parsed->AgentKey;
        done = true;
      }
      std::lock_guard<std::mutex> lock(mu_);
      ++(done ? stats_.enrolled : stats_.enroll_errors);
    }
  }

  void AgentHeaders(Request& req, const Agent& a) {
    req.set(http::field::host, "127.0.0.1");
    req.set("X-Agent-Id", a.id);
    req.set("X-Agent-Key", a.key);
    req.set("X-Timestamp", std::to_string(base::NowUnix()));
    req.set("X-Nonce", hex_(32));
    req.set("X-Protocol-Version", "1");
  }

  asio::awaitable<void> Heartbeats(size_t index, Clock::time_point at) {
    Agent& a = agents_[index];
    {
      asio::steady_timer t(ioc_, at);
      co_await t.async_wait(asio::use_awaitable);
    }
    bool first = true;
    int failures = 0;
    while (!stop_.load() && failures < 20) {
      auto stream = co_await Connect(a.source, a.node);
      if (!stream) {
        ++failures;
        {
          std::lock_guard<std::mutex> lock(mu_);
          ++stats_.connect_errors;
        }
        asio::steady_timer t(ioc_, std::chrono::milliseconds(500));
        co_await t.async_wait(asio::use_awaitable);
        continue;
      }
      beast::flat_buffer buf;
      while (!stop_.load()) {
        wire::HeartbeatRequest hb;
        hb.AgentID = a.id;
        hb.AgentVersion = "1.0.0";
        hb.Health = "ok";
        hb.ServicePorts = {{"rdp", {3389}}};
        hb.ConfigHash = a.config_hash;
        hb.PolicyVersion = a.policy_version;
        hb.Acked = a.acked;
        hb.LongPoll = !first;
        Request req{http::verb::post, "/v1/heartbeat", 11};
        AgentHeaders(req, a);
        req.set(http::field::content_type, "application/json");
        req.body() = base::DumpCompact(wire::HeartbeatRequestToJson(hb));
        if (hb.LongPoll) {
          std::lock_guard<std::mutex> lock(mu_);
          a.holding = true;
          ++stats_.holding;
          ++stats_.holding_by_node[a.node];
        }
        // The agent's own deadline for a held heartbeat.
        auto res = co_await RoundTrip(*stream, req, buf, std::chrono::seconds(40));
        const auto arrived = Clock::now();
        std::lock_guard<std::mutex> lock(mu_);
        if (a.holding) {
          a.holding = false;
          --stats_.holding;
          --stats_.holding_by_node[a.node];
        }
        if (!res || res->result_int() != 200) {
          ++stats_.heartbeat_errors;
          if (res) ++stats_.statuses[res->result_int()];
          ++failures;
          break;
        }
        ++stats_.heartbeat_answers;
        ++stats_.answers_by_node[a.node];
        if (first) ++stats_.first_beats;
        first = false;
        failures = 0;
        a.acked.clear();
        auto doc = base::ParseJson(res->body());
        if (!doc.ok()) {
          ++stats_.heartbeat_errors;
          continue;
        }
        auto answer = wire::DecodeHeartbeatResponse(doc.value());
        if (!answer.ok()) {
          ++stats_.heartbeat_errors;
          continue;
        }
        a.config_hash = answer->ConfigHash;
        a.policy_version = answer->PolicyVersion;
        for (const auto& c : answer->Commands) {
          a.acked.push_back(c.ID);
          if (stats_.received.emplace(c.ID, arrived).second) ++stats_.commands_received;
        }
        if (!res->keep_alive()) break;
      }
    }
  }

  asio::awaitable<void> Uploads(size_t index, int64_t uploader, Clock::time_point until) {
    Agent& a = agents_[index];
    Hex hex(static_cast<uint64_t>(uploader) * 7919 + 17);
    std::unique_ptr<beast::tcp_stream> stream;
    beast::flat_buffer buf;
    const auto start = Clock::now();
    int64_t sent = 0;
    int failures = 0;
    while (!stop_.load() && Clock::now() < until && failures < 20) {
      if (o_.event_rate > 0) {
        // This uploader's share of the rate: its next batch is due when
        // its events so far fit the rate.
        const double share = static_cast<double>(o_.event_rate) / static_cast<double>(o_.uploaders);
        auto due = start + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(static_cast<double>(sent) / share));
        if (due > Clock::now()) {
          asio::steady_timer t(ioc_, std::min(due, until));
          co_await t.async_wait(asio::use_awaitable);
          if (Clock::now() >= until) break;
        }
      }
      if (!stream) {
        stream = co_await Connect(a.source, a.node);
        if (!stream) {
          ++failures;
          continue;
        }
        buf.clear();
      }
      wire::EventBatch batch;
      batch.AgentID = a.id;
      const int64_t now = base::NowUnix();
      for (int64_t i = 0; i < o_.batch; ++i) {
        wire::EventItem e;
        e.UUID = hex(32);
        const uint64_t r = hex.Next();
        e.IP = base::Sprintf("203.%d.%d.%d", (r >> 8) & 255, (r >> 16) & 255, (r >> 24) & 255);
        // About one event in twenty is a ban of a range.
        if ((r & 31) == 0) e.CIDR = e.IP + "/32";
        e.Service = "rdp";
        e.Reason = e.CIDR.empty() ? "failed logon" : "threshold reached";
        e.TSUnix = now;
        e.Attempts = 1;
        batch.Events.push_back(std::move(e));
      }
      Request req{http::verb::post, "/v1/events", 11};
      AgentHeaders(req, a);
      req.set(http::field::content_type, "application/json");
      req.set(http::field::content_encoding, "gzip");
      req.body() = GzipText(base::DumpCompact(wire::EventBatchToJson(batch)) + "\n");
      auto res = co_await RoundTrip(*stream, req, buf, std::chrono::seconds(60));
      std::lock_guard<std::mutex> lock(mu_);
      if (!res || res->result_int() != 200) {
        ++stats_.upload_errors;
        if (res) ++stats_.statuses[res->result_int()];
        ++failures;
        stream.reset();
        continue;
      }
      failures = 0;
      sent += o_.batch;
      ++stats_.batches;
      stats_.events_sent += o_.batch;
      if (!res->keep_alive()) stream.reset();
    }
    std::lock_guard<std::mutex> lock(mu_);
    --stats_.uploaders_running;
  }

  const Options o_;
  asio::io_context ioc_;
  std::vector<tcp::endpoint> endpoints_;
  Hex hex_;  // used on the I/O thread only
  std::vector<Agent> agents_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  Stats stats_;
};

// Waits (polling every 100 ms, at most `limit`) until `done` holds.
template <class F>
bool WaitFor(std::mutex& mu, F done, Clock::duration limit, Clock::time_point hard_end) {
  const auto until = std::min(Clock::now() + limit, hard_end);
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (done()) return true;
    }
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// The rows of the events table: of the embedded store at `db_path`, or of
// the PostgreSQL database `database` when one is named.
int64_t CountEvents(const std::string& database, const std::string& db_path) {
  int64_t n = -1;
  if (!database.empty()) {
    PGconn* pg = PQconnectdb(database.c_str());
    if (PQstatus(pg) == CONNECTION_OK) {
      PGresult* r = PQexec(pg, "SELECT COUNT(*) FROM events");
      if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1) {
        n = std::strtoll(PQgetvalue(r, 0, 0), nullptr, 10);
      }
      PQclear(r);
    }
    PQfinish(pg);
    return n;
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM events", -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW) {
      n = sqlite3_column_int64(s, 0);
    }
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return n;
}

double LoadAverage() {
  double l = 0;
  std::ifstream f("/proc/loadavg");
  f >> l;
  return l;
}

int Run(const Options& o) {
  const auto hard_end = Clock::now() + std::chrono::seconds(o.max_seconds);
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  std::printf("file descriptors: %llu, load average %.2f, %u cores\n",
              static_cast<unsigned long long>(rl.rlim_cur), LoadAverage(),
              std::thread::hardware_concurrency());
  if (static_cast<int64_t>(rl.rlim_cur) < o.agents + o.uploaders + 64) {
    std::fprintf(stderr, "the descriptor limit (%llu) is below the agents asked for\n",
                 static_cast<unsigned long long>(rl.rlim_cur));
    return 1;
  }

  std::string data = o.data;
  std::string host = "127.0.0.1";
  std::vector<std::string> ports;
  std::vector<std::unique_ptr<CabinetProcess>> nodes;
  std::string root;  // the scratch folder, removed at the end
  std::string program = o.cabinet;
  if (program.empty()) program = (fs::read_symlink("/proc/self/exe").parent_path() / "cabinet").string();
  struct Cleanup {
    std::vector<std::unique_ptr<CabinetProcess>>& nodes;
    std::string& dir;
    ~Cleanup() {
      for (auto& n : nodes) n->Stop();
      std::error_code ec;
      if (!dir.empty()) fs::remove_all(dir, ec);
    }
  } cleanup{nodes, root};
  if (o.connect.empty()) {
    std::string tmpl = (fs::temp_directory_path() / "cabinet-load-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) return 1;
    root = tmpl;
    // One data folder per node: "a", "b"; the first is also the command
    // line's.
    for (int64_t n = 0; n < o.nodes; ++n) {
      const std::string dir = root + "/" + static_cast<char>('a' + n);
      std::error_code ec;
      fs::create_directories(dir, ec);
      fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
      if (n > 0) {
        // The signing key the first node made, deployed to the others.
        fs::copy_file(root + "/a/server.key", dir + "/server.key", ec);
        if (ec) {
          std::fprintf(stderr, "cannot copy the signing key: %s\n", ec.message().c_str());
          return 1;
        }
      }
      auto node = std::make_unique<CabinetProcess>();
      node->SetDatabase(o.database);
      std::string port;
      if (!node->Start(program, dir, o.per_address + 4, o.threads, &port)) {
        std::fprintf(stderr, "cannot start %s (node %c)\n", program.c_str(),
                     static_cast<char>('A' + n));
        return 1;
      }
      nodes.push_back(std::move(node));
      ports.push_back(port);
    }
    data = root + "/a";
  } else {
    const size_t colon = o.connect.rfind(':');
    host = o.connect.substr(0, colon);
    ports.push_back(o.connect.substr(colon + 1));
    if (!asio::ip::make_address(host).is_loopback()) {
      std::fprintf(stderr, "only a loopback address is a target\n");
      return 2;
    }
  }

  std::vector<std::string> token_cmd = {program, "--data", data};
  if (!o.database.empty()) token_cmd.insert(token_cmd.end(), {"--database", o.database});
  token_cmd.insert(token_cmd.end(),
                   {"token", "create", "--uses", "0", "--expires", "1d", "--label", "load"});
  auto token_out = RunCapture(token_cmd);
  std::string token;
  if (token_out) {
    if (size_t at = token_out->find("bkt_"); at != std::string::npos) token = token_out->substr(at, 52);
  }
  if (token.size() != 52) {
    std::fprintf(stderr, "no token from `cabinet token create`\n");
    return 1;
  }
  auto store = kestrom::cabinet::OpenStoreAt(o.database, data + "/cabinet.db");
  if (!store.ok()) {
    std::fprintf(stderr, "store: %s\n", store.error().message().c_str());
    return 1;
  }

  // The nodes' pids (none with --connect) and their state at a moment.
  std::vector<pid_t> pids;
  for (auto& n : nodes) pids.push_back(n->pid());
  auto read_all = [&] {
    std::vector<ProcStatus> v;
    for (pid_t p : pids) v.push_back(ReadProc(p));
    return v;
  };
  auto node_name = [](size_t n) { return static_cast<char>('A' + n); };
  const std::vector<ProcStatus> base_procs = read_all();
  std::vector<uint16_t> port_numbers;
  for (size_t n = 0; n < ports.size(); ++n) {
    port_numbers.push_back(static_cast<uint16_t>(std::stoi(ports[n])));
    std::printf("cabinet node %c: pid %d on %s:%s, RSS at start %lld KiB\n", node_name(n),
                n < pids.size() ? pids[n] : 0, host.c_str(), ports[n].c_str(),
                static_cast<long long>(n < base_procs.size() ? base_procs[n].rss_kb : 0));
  }

  Fleet fleet(o, host, port_numbers);
  Stats& st = fleet.stats();
  auto guard = asio::make_work_guard(fleet.ioc());
  std::thread io([&] { fleet.ioc().run(); });
  struct Joiner {
    Fleet& f;
    std::thread& t;
    decltype(guard)& g;
    ~Joiner() {
      f.RequestStop();
      g.reset();
      f.ioc().stop();
      if (t.joinable()) t.join();
    }
  } joiner{fleet, io, guard};

  // 1. Enrollment.
  auto t0 = Clock::now();
  asio::post(fleet.ioc(), [&] { fleet.EnrollAll(token); });
  WaitFor(fleet.mu(), [&] { return st.enrolled + st.enroll_errors >= o.agents; },
          std::chrono::seconds(o.max_seconds), hard_end);
  const double enroll_s = Ms(Clock::now() - t0) / 1000;
  std::printf("enrolled %lld of %lld agents in %.1f s (%.0f/s), %lld failed\n",
              static_cast<long long>(st.enrolled), static_cast<long long>(o.agents), enroll_s,
              static_cast<double>(st.enrolled) / enroll_s, static_cast<long long>(st.enroll_errors));
  const std::vector<ProcStatus> after_enroll = read_all();

  // 2. Every agent holds a long poll.
  t0 = Clock::now();
  asio::post(fleet.ioc(), [&] { fleet.StartHeartbeats(); });
  const int64_t enrolled = st.enrolled;
  bool all_held = WaitFor(fleet.mu(), [&] { return st.holding >= enrolled; },
                          std::chrono::seconds(120 + o.ramp_seconds), hard_end);
  const double connect_s = Ms(Clock::now() - t0) / 1000;
  int64_t held_now;
  {
    std::lock_guard<std::mutex> lock(fleet.mu());
    held_now = st.holding;
  }
  std::printf("%s: %lld long polls held after %.1f s\n", all_held ? "all held" : "NOT all held",
              static_cast<long long>(held_now), connect_s);
  auto print_held_by_node = [&] {
    if (port_numbers.size() < 2) return;
    std::lock_guard<std::mutex> lock(fleet.mu());
    for (size_t n = 0; n < port_numbers.size(); ++n) {
      std::printf("  node %c holds %lld\n", node_name(n),
                  static_cast<long long>(st.holding_by_node[n]));
    }
  };
  print_held_by_node();

  // 3. Idle: the held requests sit; memory is read at the end of the spell.
  int64_t answers_before;
  {
    std::lock_guard<std::mutex> lock(fleet.mu());
    answers_before = st.heartbeat_answers;
  }
  auto idle_start = Clock::now();
  const std::vector<ProcStatus> idle0 = read_all();
  WaitFor(fleet.mu(), [] { return false; }, std::chrono::seconds(o.idle_seconds), hard_end);
  const std::vector<ProcStatus> idle = read_all();
  {
    std::lock_guard<std::mutex> lock(fleet.mu());
    held_now = st.holding;
    std::printf("idle %.1f s: %lld held, %lld heartbeat answers in it\n",
                Ms(Clock::now() - idle_start) / 1000, static_cast<long long>(held_now),
                static_cast<long long>(st.heartbeat_answers - answers_before));
  }
  print_held_by_node();
  const double idle_secs = Ms(Clock::now() - idle_start) / 1000;
  for (size_t n = 0; n < pids.size(); ++n) {
    int64_t held_here;
    {
      std::lock_guard<std::mutex> lock(fleet.mu());
      held_here = pids.size() > 1 ? st.holding_by_node[n] : st.holding;
    }
    std::printf("cabinet node %c CPU while idle: %.2f cores\n", node_name(n),
                (idle[n].cpu_s - idle0[n].cpu_s) / idle_secs);
    std::printf("cabinet node %c RSS: %lld KiB at start, %lld KiB after enrollment, %lld KiB "
                "with %lld held (%lld descriptors)\n",
                node_name(n), static_cast<long long>(base_procs[n].rss_kb),
                static_cast<long long>(after_enroll[n].rss_kb), static_cast<long long>(idle[n].rss_kb),
                static_cast<long long>(held_here), static_cast<long long>(idle[n].fds));
    if (held_here > 0) {
      std::printf("cabinet node %c RSS per idle agent: %.1f KiB above the enrolled state, %.1f KiB "
                  "above the start\n",
                  node_name(n),
                  static_cast<double>(idle[n].rss_kb - after_enroll[n].rss_kb) /
                      static_cast<double>(held_here),
                  static_cast<double>(idle[n].rss_kb - base_procs[n].rss_kb) /
                      static_cast<double>(held_here));
    }
  }

  // 4. Commands: one agent each, queued through the store at a steady rate.
  std::mt19937_64 pick(42);
  std::vector<size_t> live;
  for (size_t i = 0; i < fleet.agents().size(); ++i) {
    if (!fleet.agents()[i].id.empty()) live.push_back(i);
  }
  auto run_commands = [&](const char* when) {
    std::map<std::string, Clock::time_point> queued;
    std::map<std::string, size_t> node_of;  // command id -> the node holding its agent
    const auto cmd_start = Clock::now();
    int64_t queue_errors = 0;
    for (int64_t c = 0; c < o.commands && !live.empty() && Clock::now() < hard_end; ++c) {
      const auto due = cmd_start + std::chrono::microseconds(c * 1000000 / std::max<int64_t>(1, o.command_rate));
      std::this_thread::sleep_until(due);
      const Agent& agent = fleet.agents()[live[pick() % live.size()]];
      const std::string& id = agent.id;
      const auto at = Clock::now();
      auto ids = (*store)->Enqueue({id}, "apply_policy", "", std::nullopt, base::NowUnix());
      if (!ids.ok() || ids->size() != 1) {
        ++queue_errors;
        continue;
      }
      queued[ids->front()] = at;
      node_of[ids->front()] = agent.node;
    }
    WaitFor(fleet.mu(),
            [&] {
              for (const auto& [id, at] : queued) {
                if (!st.received.count(id)) return false;
              }
              return true;
            },
            std::chrono::seconds(30), hard_end);
    std::vector<double> lat;
    std::vector<std::vector<double>> lat_by_node(port_numbers.size());
    int64_t lost = 0;
    {
      std::lock_guard<std::mutex> lock(fleet.mu());
      for (const auto& [id, at] : queued) {
        auto it = st.received.find(id);
        if (it == st.received.end()) {
          ++lost;
        } else {
          lat.push_back(Ms(it->second - at));
          lat_by_node[node_of[id]].push_back(lat.back());
        }
      }
    }
    std::printf("commands %s: %zu queued, %zu received, %lld not received in 30 s, %lld queue "
                "errors\n",
                when, queued.size(), lat.size(), static_cast<long long>(lost),
                static_cast<long long>(queue_errors));
    if (!lat.empty()) {
      std::printf("command delivery %s (queued -> received): p50 %.1f ms, p99 %.1f ms, max %.1f "
                  "ms\n",
                  when, Percentile(lat, 0.5), Percentile(lat, 0.99),
                  *std::max_element(lat.begin(), lat.end()));
    }
    for (size_t n = 0; port_numbers.size() > 1 && n < lat_by_node.size(); ++n) {
      const auto& l = lat_by_node[n];
      if (l.empty()) continue;
      std::printf("  to agents held on node %c: %zu, p50 %.1f ms, p99 %.1f ms, max %.1f ms\n",
                  node_name(n), l.size(), Percentile(l, 0.5), Percentile(l, 0.99),
                  *std::max_element(l.begin(), l.end()));
    }
  };
  run_commands("while idle");

  // 5. Event uploads, while every agent stays held.
  if (o.event_seconds > 0 && o.uploaders > 0) {
    const int64_t rows_before = CountEvents(o.database, data + "/cabinet.db");
    const std::vector<ProcStatus> cpu_before = read_all();
    int64_t answers0;
    {
      std::lock_guard<std::mutex> lock(fleet.mu());
      answers0 = st.heartbeat_answers;
    }
    const auto ev_start = Clock::now();
    const auto ev_until = std::min(ev_start + std::chrono::seconds(o.event_seconds), hard_end);
    {
      std::lock_guard<std::mutex> lock(fleet.mu());
      st.uploaders_running = o.uploaders;
    }
    asio::post(fleet.ioc(), [&] { fleet.StartUploads(ev_until); });
    if (o.commands_during_uploads) run_commands("during uploads");
    // The last batches are answered after the deadline; every uploader
    // ends by itself once its last answer is in.
    WaitFor(fleet.mu(), [&] { return st.uploaders_running == 0; },
            std::chrono::seconds(o.event_seconds + 90), hard_end);
    const double secs = Ms(Clock::now() - ev_start) / 1000;
    const int64_t rows = CountEvents(o.database, data + "/cabinet.db") - rows_before;
    std::lock_guard<std::mutex> lock(fleet.mu());
    std::printf("events: %lld sent in %lld batches of %lld (%lld failed) over %.1f s: %.0f "
                "events/s answered; %lld new rows in the store (%.0f/s); %lld heartbeat "
                "answers meanwhile\n",
                static_cast<long long>(st.events_sent), static_cast<long long>(st.batches),
                static_cast<long long>(o.batch), static_cast<long long>(st.upload_errors), secs,
                static_cast<double>(st.events_sent) / secs, static_cast<long long>(rows),
                static_cast<double>(rows) / secs,
                static_cast<long long>(st.heartbeat_answers - answers0));
    const std::vector<ProcStatus> cpu_after = read_all();
    double cpu = 0;
    for (size_t n = 0; n < pids.size(); ++n) {
      const double c = cpu_after[n].cpu_s - cpu_before[n].cpu_s;
      cpu += c;
      if (pids.size() > 1) {
        std::printf("cabinet node %c CPU in the upload spell: %.1f s (%.2f cores)\n", node_name(n), c,
                    c / secs);
      }
    }
    if (!pids.empty()) {
      std::printf("cabinet CPU in the upload spell: %.1f s (%.2f cores), %.0f stored events per "
                  "CPU second\n",
                  cpu, cpu / secs, cpu > 0 ? static_cast<double>(rows) / cpu : 0.0);
    }
  }

  const std::vector<ProcStatus> end = read_all();
  std::printf("load average at the end %.2f\n", LoadAverage());
  const double total_s = Ms(Clock::now() - idle_start) / 1000;
  std::lock_guard<std::mutex> lock(fleet.mu());
  std::printf("heartbeat answers: %lld (%.0f/s after the fleet was held), %lld failed, %lld "
              "connect failures; held now %lld\n",
              static_cast<long long>(st.heartbeat_answers),
              static_cast<double>(st.heartbeat_answers - answers_before) / total_s,
              static_cast<long long>(st.heartbeat_errors), static_cast<long long>(st.connect_errors),
              static_cast<long long>(st.holding));
  for (size_t n = 0; n < end.size(); ++n) {
    std::printf("cabinet node %c at the end: RSS %lld KiB, peak %lld KiB, %lld descriptors, %lld "
                "heartbeat answers\n",
                node_name(n), static_cast<long long>(end[n].rss_kb),
                static_cast<long long>(end[n].hwm_kb), static_cast<long long>(end[n].fds),
                static_cast<long long>(st.answers_by_node[n]));
  }
  for (const auto& [status, n] : st.statuses) {
    std::printf("  HTTP %d answered %lld times\n", status, static_cast<long long>(n));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  kestrom::base::FlagSet fs("cabinet_load", [](const std::string& s) { std::fputs(s.c_str(), stderr); });
  fs.Int(&o.agents, "agents", o.agents, "simulated agents");
  fs.Int(&o.per_address, "per-address", o.per_address, "agents sharing one loopback source address");
  fs.Int(&o.enroll_parallel, "enroll-parallel", o.enroll_parallel, "enrollments at once");
  fs.Int(&o.commands, "commands", o.commands, "commands queued, one agent each");
  fs.Int(&o.command_rate, "command-rate", o.command_rate, "commands queued a second");
  fs.Int(&o.uploaders, "uploaders", o.uploaders, "event upload connections");
  fs.Int(&o.batch, "batch", o.batch, "events in one upload");
  fs.Int(&o.event_rate, "event-rate", o.event_rate, "events a second in all (0: as fast as answered)");
  fs.Int(&o.event_seconds, "event-seconds", o.event_seconds, "how long events are uploaded (0: none)");
  fs.Int(&o.ramp_seconds, "ramp-seconds", o.ramp_seconds, "first beats spread over this long");
  fs.Bool(&o.commands_during_uploads, "commands-during-uploads", false,
          "queue the commands again while events are uploaded");
  fs.Int(&o.idle_seconds, "idle-seconds", o.idle_seconds, "idle spell (past one 25 s hold) before memory is read");
  fs.Int(&o.max_seconds, "max-seconds", o.max_seconds, "the whole run ends by then");
  fs.Int(&o.threads, "threads", o.threads, "the cabinet's network threads");
  fs.String(&o.cabinet, "cabinet", "", "the cabinet program (default: beside this one)");
  fs.String(&o.connect, "connect", "", "HOST:PORT of a running cabinet (loopback) instead of starting one");
  fs.String(&o.data, "data", "", "with --connect: that cabinet's data folder");
  fs.String(&o.database, "database", "",
            "a PostgreSQL URL (on loopback or a unix socket) for the cabinet's store");
  fs.Int(&o.nodes, "nodes", o.nodes, "cabinet nodes started on the one database (1 or 2)");
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!fs.Parse(args).ok() || !fs.Args().empty()) return 2;
  if (o.nodes < 1 || o.nodes > 2) {
    std::fprintf(stderr, "--nodes is 1 or 2\n");
    return 2;
  }
  if (o.nodes > 1 && (o.database.empty() || !o.connect.empty())) {
    std::fprintf(stderr, "--nodes 2 starts both nodes on one PostgreSQL database: give --database, "
                         "not --connect\n");
    return 2;
  }
  if (!o.connect.empty() && o.data.empty()) {
    std::fprintf(stderr, "--connect needs --data\n");
    return 2;
  }
  if (o.agents < 1 || o.per_address < 1 || o.enroll_parallel < 1 || o.batch < 1 || o.max_seconds < 1) {
    std::fprintf(stderr, "counts must be positive\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as soon as it is known
  return Run(o);
}
