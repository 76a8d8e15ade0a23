// The store over PostgreSQL, for several cabinet nodes sharing one
// database.
//
// A small pool of connections; each operation takes one for its duration.
// Every change runs inside BEGIN ... COMMIT and is rolled back on the first
// failure; a transaction that lost a deadlock or a serialization check is
// run again whole (a few times). Every value reaches SQL as a bound
// parameter ($1, $2, ...), never through the statement's text.
//
// A connection found broken is re-established at its next use, so a node
// whose database restarted recovers by itself; until then operations fail
// with "store: ..." errors, which the API answers with 503.
//
// Wake-ups: each one takes the next number from a one-row counter (the row
// lock orders the transactions that make wake-ups, so they become visible
// in number order and a reader never skips one that commits late) and sends
// a NOTIFY, delivered when the transaction commits. One listening
// connection per subscription turns those into nudges; it reconnects by
// itself and nudges after each reconnection, since notifications sent while
// it was away are gone.
#include <libpq-fe.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "base/format.h"
#include "base/util.h"
#include "cabinet/store/pg_conn.h"
#include "cabinet/store/store.h"
#include "engine/ranges.h"

namespace kestrom::cabinet {

namespace {

using pg::Conn;
using pg::Connect;
using pg::Params;
using pg::Rows;

// Step N brings the schema from version N-1 to N; the same numbering as the
// embedded store's.
constexpr const char* kSchemaV1 = R"sql(
CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE tokens (hash TEXT PRIMARY KEY, uses_left BIGINT NOT NULL, expires_at BIGINT NOT NULL,
                     created_at BIGINT NOT NULL, label TEXT NOT NULL, is_claim BIGINT NOT NULL);
CREATE TABLE agents (id TEXT PRIMARY KEY, key_salt TEXT NOT NULL, key_hash TEXT NOT NULL,
                     hostname TEXT NOT NULL, os_version TEXT NOT NULL, agent_version TEXT NOT NULL,
                     machine_fp TEXT NOT NULL, service_ports TEXT NOT NULL, admin_ip TEXT NOT NULL,
                     enrolled_at BIGINT NOT NULL, last_seen BIGINT NOT NULL, last_addr TEXT NOT NULL,
                     lifecycle TEXT NOT NULL, paused_until BIGINT NOT NULL, plan TEXT NOT NULL,
                     policy_override TEXT NOT NULL, reported_paused BIGINT NOT NULL,
                     reported_config_hash TEXT NOT NULL, reported_policy_version BIGINT NOT NULL,
                     seq BIGSERIAL NOT NULL);
CREATE INDEX agents_fp ON agents (machine_fp);
CREATE TABLE commands (id TEXT PRIMARY KEY, seq BIGSERIAL NOT NULL, agent_id TEXT NOT NULL,
                       type TEXT NOT NULL, payload TEXT NOT NULL, created_at BIGINT NOT NULL,
                       acked_at BIGINT NOT NULL);
CREATE INDEX commands_agent ON commands (agent_id, acked_at, seq);
CREATE TABLE nonces (agent_id TEXT NOT NULL, nonce TEXT NOT NULL, seen_at BIGINT NOT NULL,
                     PRIMARY KEY (agent_id, nonce));
CREATE INDEX nonces_seen ON nonces (seen_at);
CREATE TABLE events (uuid TEXT PRIMARY KEY, agent_id TEXT NOT NULL, ip TEXT NOT NULL, cidr TEXT NOT NULL,
                     service TEXT NOT NULL, reason TEXT NOT NULL, ts BIGINT NOT NULL,
                     attempts BIGINT NOT NULL, repeat BIGINT NOT NULL, received_at BIGINT NOT NULL,
                     seq BIGSERIAL NOT NULL);
CREATE INDEX events_agent ON events (agent_id, received_at);
CREATE INDEX events_received ON events (received_at);
CREATE INDEX events_seq ON events (seq);
CREATE TABLE range_reports (cidr TEXT NOT NULL, agent_id TEXT NOT NULL, service TEXT NOT NULL,
                            last_ts BIGINT NOT NULL, PRIMARY KEY (cidr, agent_id));
CREATE INDEX range_reports_ts ON range_reports (last_ts);
CREATE TABLE delivered (agent_id TEXT NOT NULL, cidr TEXT NOT NULL, PRIMARY KEY (agent_id, cidr));
CREATE TABLE blocklist (cidr TEXT PRIMARY KEY, note TEXT NOT NULL, added_at BIGINT NOT NULL);
CREATE TABLE fleet_bans (cidr TEXT PRIMARY KEY, service TEXT NOT NULL, note TEXT NOT NULL,
                         added_at BIGINT NOT NULL);
CREATE TABLE releases (version TEXT PRIMARY KEY, sha256 TEXT NOT NULL, size BIGINT NOT NULL,
                       path TEXT NOT NULL, created_at BIGINT NOT NULL);
CREATE TABLE wakeup_counter (one INTEGER PRIMARY KEY CHECK (one = 1), n BIGINT NOT NULL);
INSERT INTO wakeup_counter (one, n) VALUES (1, 0);
CREATE TABLE wakeups (seq BIGINT PRIMARY KEY, agent_id TEXT NOT NULL, created_at BIGINT NOT NULL);
CREATE INDEX wakeups_created ON wakeups (created_at);
)sql";

// Version 2: attempt counters shared by every node.
constexpr const char* kSchemaV2 = R"sql(
CREATE TABLE attempts (key TEXT NOT NULL, period BIGINT NOT NULL, n BIGINT NOT NULL,
                       PRIMARY KEY (key, period));
CREATE INDEX attempts_period ON attempts (period);
)sql";

// Version 3 gives the embedded store indexes for its sequence numbers;
// here they came with the serial columns, and the step changes nothing.
constexpr const char* kSchemaV3 = "SELECT 1";

// Version 4: the events counted per hour of their time and agent, and per
// hour for the whole fleet (in eight rows an hour, by the last character of
// the agent's id, so that uploads of different agents seldom wait for one
// row's lock), so
// the panel's charts read a few rows an hour instead of every event. Triggers
// on the events table keep the counts in the transaction that stores or
// deletes events, whichever node (of this release or the one before, while
// nodes are upgraded one at a time) does it; each sees the statement's rows
// at once and changes each hour's row once. An event's hour is its time
// rounded down to a multiple of 3,600 (times kept within +-4e18 first, so
// no time overflows); its attempts count between 0 and 1e9, so no sum
// overflows whatever an agent sends. The existing events are counted once.
constexpr const char* kSchemaV4 = R"sql(
CREATE TABLE event_hours (hour BIGINT NOT NULL, agent_id TEXT NOT NULL, events BIGINT NOT NULL,
                          attempts BIGINT NOT NULL, bans BIGINT NOT NULL,
                          PRIMARY KEY (hour, agent_id));
CREATE INDEX event_hours_agent ON event_hours (agent_id, hour);
CREATE TABLE event_hours_fleet (hour BIGINT NOT NULL, shard INTEGER NOT NULL,
                                events BIGINT NOT NULL, attempts BIGINT NOT NULL,
                                bans BIGINT NOT NULL, PRIMARY KEY (hour, shard));
CREATE FUNCTION cabinet_event_hours_add() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  INSERT INTO event_hours (hour, agent_id, events, attempts, bans)
    SELECT h, agent_id, COUNT(*), SUM(a), SUM(b)
    FROM (SELECT agent_id, ascii(right(agent_id, 1)) & 7 AS shard,
                 LEAST(GREATEST(attempts, 0), 1000000000) AS a,
                 CASE WHEN repeat = 0 THEN 1 ELSE 0 END AS b,
                 LEAST(GREATEST(ts, -4000000000000000000), 4000000000000000000) AS c
          FROM added) e, LATERAL (SELECT c - ((c % 3600) + 3600) % 3600 AS h) x
    GROUP BY h, agent_id ORDER BY h, agent_id
    ON CONFLICT (hour, agent_id) DO UPDATE SET events = event_hours.events + excluded.events,
      attempts = event_hours.attempts + excluded.attempts, bans = event_hours.bans + excluded.bans;
  INSERT INTO event_hours_fleet (hour, shard, events, attempts, bans)
    SELECT h, shard, COUNT(*), SUM(a), SUM(b)
    FROM (SELECT agent_id, ascii(right(agent_id, 1)) & 7 AS shard,
                 LEAST(GREATEST(attempts, 0), 1000000000) AS a,
                 CASE WHEN repeat = 0 THEN 1 ELSE 0 END AS b,
                 LEAST(GREATEST(ts, -4000000000000000000), 4000000000000000000) AS c
          FROM added) e, LATERAL (SELECT c - ((c % 3600) + 3600) % 3600 AS h) x
    GROUP BY h, shard ORDER BY h, shard
    ON CONFLICT (hour, shard) DO UPDATE SET events = event_hours_fleet.events + excluded.events,
      attempts = event_hours_fleet.attempts + excluded.attempts,
      bans = event_hours_fleet.bans + excluded.bans;
  RETURN NULL;
END $$;
CREATE FUNCTION cabinet_event_hours_remove() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  UPDATE event_hours SET events = event_hours.events - s.n, attempts = event_hours.attempts - s.a,
                         bans = event_hours.bans - s.b
    FROM (SELECT h, agent_id, COUNT(*) AS n, SUM(a) AS a, SUM(b) AS b
          FROM (SELECT agent_id, ascii(right(agent_id, 1)) & 7 AS shard,
                 LEAST(GREATEST(attempts, 0), 1000000000) AS a,
                 CASE WHEN repeat = 0 THEN 1 ELSE 0 END AS b,
                 LEAST(GREATEST(ts, -4000000000000000000), 4000000000000000000) AS c
          FROM removed) e, LATERAL (SELECT c - ((c % 3600) + 3600) % 3600 AS h) x
          GROUP BY h, agent_id) s
    WHERE event_hours.hour = s.h AND event_hours.agent_id = s.agent_id;
  UPDATE event_hours_fleet SET events = event_hours_fleet.events - s.n,
                               attempts = event_hours_fleet.attempts - s.a,
                               bans = event_hours_fleet.bans - s.b
    FROM (SELECT h, shard, COUNT(*) AS n, SUM(a) AS a, SUM(b) AS b
          FROM (SELECT agent_id, ascii(right(agent_id, 1)) & 7 AS shard,
                 LEAST(GREATEST(attempts, 0), 1000000000) AS a,
                 CASE WHEN repeat = 0 THEN 1 ELSE 0 END AS b,
                 LEAST(GREATEST(ts, -4000000000000000000), 4000000000000000000) AS c
          FROM removed) e, LATERAL (SELECT c - ((c % 3600) + 3600) % 3600 AS h) x
          GROUP BY h, shard) s
    WHERE event_hours_fleet.hour = s.h AND event_hours_fleet.shard = s.shard;
  DELETE FROM event_hours WHERE events = 0 AND attempts = 0 AND bans = 0;
  DELETE FROM event_hours_fleet WHERE events = 0 AND attempts = 0 AND bans = 0;
  RETURN NULL;
END $$;
CREATE TRIGGER events_count_added AFTER INSERT ON events REFERENCING NEW TABLE AS added
  FOR EACH STATEMENT EXECUTE FUNCTION cabinet_event_hours_add();
CREATE TRIGGER events_count_removed AFTER DELETE ON events REFERENCING OLD TABLE AS removed
  FOR EACH STATEMENT EXECUTE FUNCTION cabinet_event_hours_remove();
INSERT INTO event_hours (hour, agent_id, events, attempts, bans)
  SELECT h, agent_id, COUNT(*), SUM(a), SUM(b) FROM (SELECT agent_id, ascii(right(agent_id, 1)) & 7 AS shard,
                 LEAST(GREATEST(attempts, 0), 1000000000) AS a,
                 CASE WHEN repeat = 0 THEN 1 ELSE 0 END AS b,
                 LEAST(GREATEST(ts, -4000000000000000000), 4000000000000000000) AS c
          FROM events) e, LATERAL (SELECT c - ((c % 3600) + 3600) % 3600 AS h) x GROUP BY h, agent_id;
INSERT INTO event_hours_fleet (hour, shard, events, attempts, bans)
  SELECT hour, ascii(right(agent_id, 1)) & 7, SUM(events), SUM(attempts), SUM(bans) FROM event_hours
  GROUP BY 1, 2;
)sql";

// Version 5: the bytes of published builds, in pieces of kReleaseChunk
// bytes, so that every node can serve a build published through any.
constexpr const char* kSchemaV5 = R"sql(
CREATE TABLE release_chunks (sha256 TEXT NOT NULL, n INTEGER NOT NULL, bytes BYTEA NOT NULL,
                             PRIMARY KEY (sha256, n));
)sql";

// Version 6: the protection health each agent last reported.
constexpr const char* kSchemaV6 = R"sql(
ALTER TABLE agents ADD COLUMN protection TEXT NOT NULL DEFAULT '';
)sql";

// Version 7: events are keyed by their agent and id (another agent's event
// with the same id is its own event). The operator's consensus block-list
// and each agent's stored events per hour (its event budget). The pruning
// trigger takes its hours' rows in key order before it changes them, as
// uploads do, so a prune and an upload never wait on each other in a
// cycle. Every statement may run again over its own result.
constexpr const char* kSchemaV7 = R"sql(
ALTER TABLE events DROP CONSTRAINT IF EXISTS events_pkey;
ALTER TABLE events ADD CONSTRAINT events_pkey PRIMARY KEY (agent_id, uuid);
CREATE TABLE IF NOT EXISTS consensus_blocks (cidr TEXT PRIMARY KEY, note TEXT NOT NULL,
                                             added_at BIGINT NOT NULL);
CREATE TABLE IF NOT EXISTS event_budget (agent_id TEXT NOT NULL, hour BIGINT NOT NULL,
                                         n BIGINT NOT NULL, PRIMARY KEY (agent_id, hour));
CREATE OR REPLACE FUNCTION cabinet_event_hours_remove() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  PERFORM 1 FROM event_hours
    WHERE (hour, agent_id) IN (SELECT h, agent_id FROM (SELECT h, agent_id, ascii(right(agent_id, 1)) & 7 AS shard
          FROM (SELECT agent_id,
                       LEAST(GREATEST(ts, -4000000000000000000), 4000000000000000000) AS c
                FROM removed) e, LATERAL (SELECT c - ((c % 3600) + 3600) % 3600 AS h) x) k)
    ORDER BY hour, agent_id FOR UPDATE;
  UPDATE event_hours SET events = event_hours.events - s.n, attempts = event_hours.attempts - s.a,
                         bans = event_hours.bans - s.b
    FROM (SELECT h, agent_id, COUNT(*) AS n, SUM(a) AS a, SUM(b) AS b
          FROM (SELECT agent_id, ascii(right(agent_id, 1)) & 7 AS shard,
                 LEAST(GREATEST(attempts, 0), 1000000000) AS a,
                 CASE WHEN repeat = 0 THEN 1 ELSE 0 END AS b,
                 LEAST(GREATEST(ts, -4000000000000000000), 4000000000000000000) AS c
          FROM removed) e, LATERAL (SELECT c - ((c % 3600) + 3600) % 3600 AS h) x
          GROUP BY h, agent_id) s
    WHERE event_hours.hour = s.h AND event_hours.agent_id = s.agent_id;
  PERFORM 1 FROM event_hours_fleet
    WHERE (hour, shard) IN (SELECT h, shard FROM (SELECT h, agent_id, ascii(right(agent_id, 1)) & 7 AS shard
          FROM (SELECT agent_id,
                       LEAST(GREATEST(ts, -4000000000000000000), 4000000000000000000) AS c
                FROM removed) e, LATERAL (SELECT c - ((c % 3600) + 3600) % 3600 AS h) x) k)
    ORDER BY hour, shard FOR UPDATE;
  UPDATE event_hours_fleet SET events = event_hours_fleet.events - s.n,
                               attempts = event_hours_fleet.attempts - s.a,
                               bans = event_hours_fleet.bans - s.b
    FROM (SELECT h, shard, COUNT(*) AS n, SUM(a) AS a, SUM(b) AS b
          FROM (SELECT agent_id, ascii(right(agent_id, 1)) & 7 AS shard,
                 LEAST(GREATEST(attempts, 0), 1000000000) AS a,
                 CASE WHEN repeat = 0 THEN 1 ELSE 0 END AS b,
                 LEAST(GREATEST(ts, -4000000000000000000), 4000000000000000000) AS c
          FROM removed) e, LATERAL (SELECT c - ((c % 3600) + 3600) % 3600 AS h) x
          GROUP BY h, shard) s
    WHERE event_hours_fleet.hour = s.h AND event_hours_fleet.shard = s.shard;
  DELETE FROM event_hours WHERE events = 0 AND attempts = 0 AND bans = 0;
  DELETE FROM event_hours_fleet WHERE events = 0 AND attempts = 0 AND bans = 0;
  RETURN NULL;
END $$;
)sql";

using pg::Migration;
constexpr Migration kMigrations[] = {
    {1, kSchemaV1}, {2, kSchemaV2}, {3, kSchemaV3}, {4, kSchemaV4},
    {5, kSchemaV5}, {6, kSchemaV6}, {7, kSchemaV7}};
// Compares the number of steps with the declared version, so raising one without the other stops
// the build instead of leaving a database half described.
static_assert(sizeof(kMigrations) / sizeof(kMigrations[0]) == kStoreSchemaVersion);

constexpr char kWakeupChannel[] = "cabinet_wakeup";
constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kWakeupKeepSeconds = 3600;
constexpr size_t kPoolSize = 4;
constexpr size_t kRowsPerInsert = 500;
constexpr size_t kReleaseChunk = 1 << 20;
constexpr int kTxAttempts = 6;

// The consensus: ranges reported by at least the rule's count of distinct
// active agents since $1, not block-listed by the operator; $2 is the count.
constexpr const char* kConsensusFrom =
    "FROM range_reports r JOIN agents a ON a.id = r.agent_id AND a.lifecycle = 'active' "
    "WHERE r.last_ts >= $1 AND r.cidr NOT IN (SELECT cidr FROM consensus_blocks) "
    "GROUP BY r.cidr HAVING COUNT(DISTINCT r.agent_id) >= $2";

// A consensus range an agent may be handed: stored reports from before
// the cabinet refused wide ones are left out.
bool ConsensusRange(const std::string& cidr) {
  std::optional<engine::Net> n = engine::parseNet(cidr);
  return n && engine::ReportedRangeAllowed(*n);
}

// Reads the schema version under the migration lock; applies the steps
// when `migrate`. Runs inside the caller's transaction.
base::Result<int64_t> SchemaStep(Conn& c, bool migrate) {
  static constexpr pg::Schema kSchema{"cabinet_schema", "store", "; run the newer cabinet", "store",
                                      kStoreSchemaVersion, kMigrations, std::size(kMigrations)};
  return pg::MigrateSchema(c, kSchema, migrate);
}

constexpr const char* kAgentColumns =
    "id, key_salt, key_hash, hostname, os_version, agent_version, machine_fp, service_ports, "
    "admin_ip, enrolled_at, last_seen, last_addr, lifecycle, paused_until, plan, policy_override, "
    "reported_paused, reported_config_hash, reported_policy_version, protection";

AgentRecord ReadAgent(const Rows& r, int i) {
  AgentRecord a;
  a.ID = r.Text(i, 0);
  a.KeySalt = r.Text(i, 1);
  a.KeyHash = r.Text(i, 2);
  a.Hostname = r.Text(i, 3);
  a.OSVersion = r.Text(i, 4);
  a.AgentVersion = r.Text(i, 5);
  a.MachineFP = r.Text(i, 6);
  a.ServicePorts = r.Text(i, 7);
  a.AdminIP = r.Text(i, 8);
  a.EnrolledAt = r.Int(i, 9);
  a.LastSeen = r.Int(i, 10);
  a.LastAddr = r.Text(i, 11);
  a.Lifecycle = r.Text(i, 12);
  a.PausedUntil = r.Int(i, 13);
  a.Plan = r.Text(i, 14);
  a.PolicyOverride = r.Text(i, 15);
  a.ReportedPaused = r.Int(i, 16) != 0;
  a.ReportedConfigHash = r.Text(i, 17);
  a.ReportedPolicyVersion = r.Int(i, 18);
  a.Protection = r.Text(i, 19);
  return a;
}

// The listening connection of one subscription, waited on with Asio (the
// connection's socket stays libpq's: the descriptor is released, never
// closed, by the wait).
class Listener : public WakeupSubscription {
 public:
  // The thread starts in the constructor's body, when the other members are already built, because
  // Run uses them at once. The nudge is called on this thread, not on the subscriber's. A failed
  // first connection is not reported here; the thread keeps trying.
  Listener(std::string url, std::function<void()> nudge)
      : url_(std::move(url)), nudge_(std::move(nudge)) {
    thread_ = std::thread([this] { Run(); });
  }
  // Ends the thread whichever wait it is in: stopping the context ends the socket wait in Listen,
  // and the condition variable ends the pause between attempts. The destructor returns after the
  // join, so no nudge comes later. It must not run from inside the nudge, as the thread would then
  // join itself.
  ~Listener() override {
    {
      // The lock makes setting the flag and stopping the context one step as seen by Listen. It is
      // let go before the join, because the thread needs the same mutex to notice the stop.
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
      ctx_.stop();
      cv_.notify_all();
    }
    thread_.join();
  }

 private:
  bool Stopping() {
    std::lock_guard<std::mutex> lock(mu_);
    return stop_;
  }

  // Connects, listens until the connection breaks, pauses and starts over, until the destructor
  // asks for the end.
  void Run() {
    auto backoff = std::chrono::milliseconds(100);
    while (!Stopping()) {
      auto c = Connect(url_);
      if (c.ok()) {
        Conn conn(c.value());
        // LISTEN comes before the nudge. The other way round, a wake-up committed between the two
        // would be neither read by the nudged subscriber nor announced.
        if (conn.Run("LISTEN cabinet_wakeup").ok()) {
          // A connection that got this far counts as a recovery, so the next break is followed by
          // a pause of 100 ms again and not by the long one reached earlier.
          backoff = std::chrono::milliseconds(100);
          // Anything committed while no one listened is read now.
          nudge_();
          Listen(conn);
        }
      }
      // The database is away: try again, a little later each time.
      std::unique_lock<std::mutex> lock(mu_);
      // The predicate also covers a stop set before this wait began, whose notification would
      // otherwise be missed. The wait is true on a stop and false when the pause has simply run
      // out.
      if (cv_.wait_for(lock, backoff, [this] { return stop_; })) break;
      // The pauses grow as 100, 200, 400, 800, 1,600 and 3,200 ms, and then stay at 5 seconds,
      // since doubling 3,200 would give 6,400.
      backoff = std::min<std::chrono::milliseconds>(backoff * 2, std::chrono::seconds(5));
    }
  }

  // Waits for notifications until the connection breaks or the stop.
  void Listen(Conn& conn) {
    // The raw handle is borrowed: the caller's Conn has to outlive this call, including the last
    // handler run at its end.
    PGconn* c = conn.raw();
    boost::asio::posix::stream_descriptor sock(ctx_, PQsocket(c));
    // Written by the wait's handler and read by the loop. Both run on this thread, since the
    // handler runs inside run() or poll(), so no lock is needed.
    bool broken = false;
    while (!broken) {
      {
        // A stop after this point ends run() below at once.
        std::lock_guard<std::mutex> lock(mu_);
        // Checking the flag and restarting the context happen under one lock. Without it, the
        // destructor could stop the context between the two, the restart would wipe that stop out,
        // and run() would wait on a quiet socket while the destructor waits for the thread.
        if (stop_) break;
        // A run() that returned because it had no more work leaves the context stopped. Without
        // the restart, the next run() would return immediately and the loop would spin.
        ctx_.restart();
      }
      // An asynchronous wait fires once, so the loop arms a new one on each pass. It only waits
      // for the socket to become readable; libpq does the reading, which keeps its own buffers in
      // order.
      sock.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                      [&](const boost::system::error_code& ec) {
                        // A cancelled wait ends with an error code, and the handler then leaves
                        // the connection alone.
                        if (ec) return;
                        // Moves what has arrived into libpq's buffer, which PQnotifies then reads
                        // without touching the socket. Zero means the read failed, and leaving the
                        // loop lets Run connect again.
                        if (PQconsumeInput(c) == 0) {
                          broken = true;
                          return;
                        }
                        bool any = false;
                        // Empties the queue: one read can bring several notifications, and any
                        // left behind would wait until the socket became readable again. libpq
                        // hands over ownership of each one, hence the PQfreemem.
                        while (PGnotify* n = PQnotifies(c)) {
                          any = true;
                          PQfreemem(n);
                        }
                        // Notifications read together make one nudge. Three in one read call the
                        // subscriber once, which loses nothing because the nudge carries no data
                        // and the wake-ups themselves are in the table.
                        if (any) nudge_();
                        // Catches a connection that went bad while its last input was being read,
                        // after the notifications that came with it have been passed on.
                        if (PQstatus(c) != CONNECTION_OK) broken = true;
                      });
      // Returns when the one armed wait has been handled, or early when the destructor stops the
      // context.
      ctx_.run();
    }
    // After a stop, a wait can still be pending, and its handler refers to this function's local
    // variables. It has to be finished before they go out of scope.
    sock.cancel();
    // A stopped context runs no handlers, so without this restart the poll would do nothing and
    // the cancelled wait would stay queued.
    ctx_.restart();
    ctx_.poll();  // lets the cancelled wait finish before the socket goes
    (void)sock.release();
  }

  const std::string url_;
  const std::function<void()> nudge_;
  // Run by the listening thread alone; the destructor calls just stop(), which Asio allows from
  // another thread.
  boost::asio::io_context ctx_;
  std::mutex mu_;
  // Used to cut the pause between connection attempts short; the socket wait is ended through ctx_
  // instead.
  std::condition_variable cv_;
  bool stop_ = false;  // Guarded by mu_.
  std::thread thread_;
};

class PostgresStore : public Store {
 public:
  explicit PostgresStore(std::string url) : url_(std::move(url)) {}

  // Must run once, before the store is shared with other threads: it fills the pool without the
  // lock. The connection joins the pool first, because InTx takes its connection from there, and
  // open_ already counts it.
  base::Error Init(PGconn* first, bool migrate) {
    idle_.push_back(std::make_unique<Conn>(first));
    return InTx([&](Conn& c) -> base::Error {
      // An error from a step is returned from the body, so InTx rolls back the steps that ran
      // before it in this transaction.
      auto v = SchemaStep(c, migrate);
      return v.ok() ? base::Error() : v.error();
    });
  }

  // Goes through InTx although it changes nothing, because SchemaStep has to run inside a
  // transaction. Passing false asks for the version without applying steps.
  base::Result<int64_t> SchemaVersion() override {
    int64_t version = 0;
    base::Error err = InTx([&](Conn& c) -> base::Error {
      auto v = SchemaStep(c, false);
      if (!v.ok()) return v.error();
      version = v.value();
      return base::Error();
    });
    if (!err.ok()) return err;
    return version;
  }

  // The listener gets its own copy of the URL and its own connection and thread, so it takes no
  // place in the pool and does not depend on the store staying alive. Destroying the returned
  // object ends the subscription.
  std::unique_ptr<WakeupSubscription> SubscribeWakeups(std::function<void()> nudge) override {
    return std::make_unique<Listener>(url_, std::move(nudge));
  }

  base::Result<std::optional<std::string>> GetSetting(const std::string& key) override {
    std::optional<std::string> out;
    base::Error err = Read([&](Conn& c) -> base::Error {
      auto r = c.Run("SELECT value FROM settings WHERE key = $1", Params()(key));
      if (!r.ok()) return r.error();
      // An absent key leaves `out` without a value, which callers can tell apart from a key stored
      // with an empty text.
      if (r->Size() > 0) out = r->Text(0, 0);
      return base::Error();
    });
    if (!err.ok()) return err;
    return out;
  }

  // Inserts or overwrites. With `wake_all`, the wake-up belongs to the same transaction, so a node
  // that sees the wake-up also finds the new value.
  base::Error SetSetting(const std::string& key, const std::string& value,
                         bool wake_all) override {
    return InTx([&](Conn& c) -> base::Error {
      auto r = c.Run(
          "INSERT INTO settings (key, value) VALUES ($1, $2) "
          "ON CONFLICT (key) DO UPDATE SET value = excluded.value",
          Params()(key)(value));
      if (!r.ok()) return r.error();
      // One row marked "*" instead of one for each agent, so the cost does not grow with the
      // fleet.
      if (wake_all) return AddWakeup(c, "*");
      return base::Error();
    });
  }

  // Tokens and claims share one table and differ in the is_claim flag. UseToken looks up the flag
  // along with the hash, so neither kind can be spent as the other. A hash that is already stored,
  // of either kind, breaks the primary key and fails the call.
  base::Error CreateToken(const TokenRecord& t) override {
    return InTx([&](Conn& c) { return InsertToken(c, t, false); });
  }
  base::Error CreateClaim(const TokenRecord& t) override {
    return InTx([&](Conn& c) { return InsertToken(c, t, true); });
  }

  // Spends the claim and stores the token in one transaction: if the insert fails, the rollback
  // gives the claim its use back.
  base::Error RedeemClaim(const std::string& claim_hash, const TokenRecord& token,
                          int64_t now) override {
    return InTx([&](Conn& c) -> base::Error {
      if (base::Error err = UseToken(c, claim_hash, true, now); !err.ok()) return err;
      return InsertToken(c, token, false);
    });
  }

  base::Result<EnrollOutcome> Enroll(const std::string& token_hash, const AgentRecord& a,
                                     int64_t now, const std::string& replaces) override {
    EnrollOutcome out;
    base::Error err = InTx([&](Conn& c) -> base::Error {
      out = EnrollOutcome();
      if (base::Error e = UseToken(c, token_hash, false, now); !e.ok()) return e;
      if (!a.MachineFP.empty()) {
        // Two nodes enrolling one machine at once: the second waits and
        // sees the first one's agent.
        if (auto r = c.Run("SELECT pg_advisory_xact_lock(hashtext($1))", Params()(a.MachineFP));
            !r.ok()) {
          return r.error();
        }
      }
      if (!replaces.empty()) {
        auto old = c.Run(
            "SELECT 1 FROM agents WHERE id = $1 AND machine_fp = $2 AND lifecycle != $3 FOR UPDATE",
            Params()(replaces)(a.MachineFP)(kLifecycleRevoked));
        if (!old.ok()) return old.error();
        if (old->Size() == 0) return base::Error::New("the replaced agent does not match");
        auto ranges = c.Run(
            "SELECT DISTINCT cidr FROM range_reports WHERE agent_id = $1 ORDER BY cidr",
            Params()(replaces));
        if (!ranges.ok()) return ranges.error();
        for (int j = 0; j < ranges->Size(); ++j) out.RestoreBans.push_back(ranges->Text(j, 0));
        if (auto u = c.Run("UPDATE agents SET lifecycle = $1 WHERE id = $2",
                           Params()(kLifecycleRevoked)(replaces));
            !u.ok()) {
          return u.error();
        }
        if (base::Error e = AddWakeup(c, replaces); !e.ok()) return e;
      }
      if (!a.MachineFP.empty()) {
        auto same = c.Run(
            "SELECT id FROM agents WHERE machine_fp = $1 AND lifecycle != $2 ORDER BY seq",
            Params()(a.MachineFP)(kLifecycleRevoked));
        if (!same.ok()) return same.error();
        for (int i = 0; i < same->Size(); ++i) out.SameMachine.push_back(same->Text(i, 0));
      }
      auto r = c.Run(
          "INSERT INTO agents (id, key_salt, key_hash, hostname, os_version, agent_version, "
          "machine_fp, service_ports, admin_ip, enrolled_at, last_seen, last_addr, lifecycle, "
          "paused_until, plan, policy_override, reported_paused, reported_config_hash, "
          "reported_policy_version) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, "
          "$13, $14, $15, $16, $17, $18, $19)",
          Params()(a.ID)(a.KeySalt)(a.KeyHash)(a.Hostname)(a.OSVersion)(a.AgentVersion)(
              a.MachineFP)(a.ServicePorts)(a.AdminIP)(now)(a.LastSeen)(a.LastAddr)(a.Lifecycle)(
              a.PausedUntil)(a.Plan)(a.PolicyOverride)(a.ReportedPaused)(a.ReportedConfigHash)(
              a.ReportedPolicyVersion));
      return r.ok() ? base::Error() : r.error();
    });
    if (!err.ok()) return err;
    return out;
  }

  base::Result<std::optional<AgentRecord>> GetAgent(const std::string& id) override {
    std::optional<AgentRecord> out;
    // Only the constant column list is formatted into the text; the id stays a bound parameter.
    const std::string sql = base::Sprintf("SELECT %s FROM agents WHERE id = $1", kAgentColumns);
    base::Error err = Read([&](Conn& c) -> base::Error {
      auto r = c.Run(sql.c_str(), Params()(id));
      if (!r.ok()) return r.error();
      // An unknown id is not an error: the result simply has no value.
      if (r->Size() > 0) out = ReadAgent(*r, 0);
      return base::Error();
    });
    if (!err.ok()) return err;
    return out;
  }

  base::Result<std::vector<AgentRecord>> ListAgents(int64_t day_start) override {
    std::vector<AgentRecord> out;
    const std::string sql =
        base::Sprintf("SELECT %s, (SELECT COUNT(*) FROM events e WHERE e.agent_id = a.id "
                      "AND e.repeat = 0 AND e.cidr != '' AND e.received_at >= $1) "
                      "FROM agents a ORDER BY seq",
                      kAgentColumns);
    base::Error err = Read([&](Conn& c) -> base::Error {
      auto r = c.Run(sql.c_str(), Params()(day_start));
      if (!r.ok()) return r.error();
      for (int i = 0; i < r->Size(); ++i) {
        AgentRecord a = ReadAgent(*r, i);
        a.BansToday = r->Int(i, 20);
        out.push_back(std::move(a));
      }
      return base::Error();
    });
    if (!err.ok()) return err;
    return out;
  }

  base::Error RecordHeartbeat(const std::string& id, const HeartbeatFacts& f,
                              int64_t now) override {
    return InTx([&](Conn& c) -> base::Error {
      auto s = c.Run(
          "UPDATE agents SET agent_version = $1, service_ports = $2, reported_config_hash = $3, "
          "reported_policy_version = $4, reported_paused = $5, last_seen = $6, last_addr = $7, "
          "protection = $8 WHERE id = $9",
          Params()(f.AgentVersion)(f.ServicePorts)(f.ConfigHash)(f.PolicyVersion)(f.Paused)(now)(
              f.Addr)(f.Protection)(id));
      if (!s.ok()) return s.error();
      // An operator pause that has ended is forgotten once the agent runs
      // again, so a later local pause is the agent's own again.
      auto p = c.Run(
          "UPDATE agents SET paused_until = 0 WHERE id = $1 AND paused_until != 0 AND "
          "paused_until <= $2 AND reported_paused = 0",
          Params()(id)(now));
      if (!p.ok()) return p.error();
      for (const std::string& cmd : f.Acked) {
        auto a = c.Run(
            "UPDATE commands SET acked_at = $1 WHERE id = $2 AND agent_id = $3 AND acked_at = 0",
            Params()(now)(cmd)(id));
        if (!a.ok()) return a.error();
      }
      return base::Error();
    });
  }

  base::Error SetLifecycle(const std::string& id, const std::string& lifecycle) override {
    // A suspension that ends says active once, as an ended operator pause
    // does (paused_until in the past): the pause it caused on the agent
    // ends with it.
    return UpdateAgentAndWake(
        "UPDATE agents SET paused_until = CASE WHEN lifecycle = 'suspended' AND $1 = 'active' "
        "AND paused_until = 0 THEN 1 ELSE paused_until END, lifecycle = $1 WHERE id = $2",
        lifecycle, id);
  }

  base::Error SetAgentPolicy(const std::string& id, const std::string& policy_json) override {
    return UpdateAgentAndWake("UPDATE agents SET policy_override = $1 WHERE id = $2", policy_json,
                              id);
  }

  // Queues one command for each listed agent, all or none, and returns the new ids in the order of
  // `agents`. An agent listed twice gets two commands.
  base::Result<std::vector<std::string>> Enqueue(const std::vector<std::string>& agents,
                                                 const std::string& type,
                                                 const std::string& payload,
                                                 std::optional<int64_t> paused_until,
                                                 int64_t now) override {
    std::vector<std::string> ids;
    base::Error err = InTx([&](Conn& c) -> base::Error {
      // A second run of the body makes new ids; those of the rolled-back run name commands that do
      // not exist.
      ids.clear();
      for (const std::string& agent : agents) {
        auto known = c.Run("SELECT 1 FROM agents WHERE id = $1", Params()(agent));
        if (!known.ok()) return known.error();
        // One unknown agent fails the whole call, and the commands already inserted for the agents
        // before it are rolled back.
        if (known->Size() == 0) return base::Errorf("unknown agent %q", agent);
        std::string id = "cmd_" + base::RandomID();
        auto s = c.Run(
            "INSERT INTO commands (id, agent_id, type, payload, created_at, acked_at) "
            "VALUES ($1, $2, $3, $4, $5, 0)",
            Params()(id)(agent)(type)(payload)(now));
        if (!s.ok()) return s.error();
        // No value leaves a pause as it is, while 0 ends it, since RecordHeartbeat treats 0 as no
        // pause.
        if (paused_until) {
          auto p = c.Run("UPDATE agents SET paused_until = $1 WHERE id = $2",
                         Params()(*paused_until)(agent));
          if (!p.ok()) return p.error();
        }
        ids.push_back(std::move(id));
      }
      // The wake-ups last: the counter's row lock is held only from here
      // to the commit.
      for (const std::string& agent : agents) {
        // Runs in the same transaction as the inserts, so a node that is woken finds the command
        // already there.
        if (base::Error e = AddWakeup(c, agent); !e.ok()) return e;
      }
      return base::Error();
    });
    if (!err.ok()) return err;
    return ids;
  }

  // Unacknowledged commands, oldest first, so they can be carried out in the order they were
  // queued. With seq 5, 6 and 7 and 5 acknowledged, a limit of 1 gives 6.
  base::Result<std::vector<CommandRecord>> Pending(const std::string& agent,
                                                   int64_t limit) override {
    return QueryCommands(
        "SELECT id, agent_id, type, payload, created_at, acked_at FROM commands "
        "WHERE agent_id = $1 AND acked_at = 0 ORDER BY seq LIMIT $2",
        agent, limit);
  }

  // The history, newest first and including acknowledged commands: with seq 5, 6 and 7, a limit of
  // 1 gives 7.
  base::Result<std::vector<CommandRecord>> Commands(const std::string& agent,
                                                    int64_t limit) override {
    return QueryCommands(
        "SELECT id, agent_id, type, payload, created_at, acked_at FROM commands "
        "WHERE agent_id = $1 ORDER BY seq DESC LIMIT $2",
        agent, limit);
  }

  // Adds one attempt and returns the total for that key and period with this one included, so the
  // first call gives 1. The upsert adds to the stored row under its lock, so attempts counted on
  // two nodes at once both show in the result.
  base::Result<int64_t> CountAttempt(const std::string& key, int64_t period) override {
    int64_t n = 0;
    base::Error err = InTx([&](Conn& c) -> base::Error {
      // Clears old periods for every key, not just this one, and keeps the current and the
      // previous: a call for period 100 deletes 98 and below and leaves 99.
      auto d = c.Run("DELETE FROM attempts WHERE period < $1", Params()(period - 1));
      if (!d.ok()) return d.error();
      auto r = c.Run(
          "INSERT INTO attempts (key, period, n) VALUES ($1, $2, 1) "
          "ON CONFLICT (key, period) DO UPDATE SET n = attempts.n + 1 RETURNING n",
          Params()(key)(period));
      if (!r.ok()) return r.error();
      n = r->Int(0, 0);
      return base::Error();
    });
    if (!err.ok()) return err;
    return n;
  }

  // True when this nonce is new for this agent, false when it was seen before. Nonces older than
  // `forget_before` are dropped first and would count as new again, so that limit must not lie
  // inside the time in which a request is still accepted.
  base::Result<bool> RememberNonce(const std::string& agent, const std::string& nonce,
                                   int64_t now, int64_t forget_before) override {
    bool fresh = false;
    base::Error err = InTx([&](Conn& c) -> base::Error {
      auto d = c.Run("DELETE FROM nonces WHERE agent_id = $1 AND seen_at < $2",
                     Params()(agent)(forget_before));
      if (!d.ok()) return d.error();
      // Two nodes given the same request at once: the second insert waits
      // for the first's commit and then inserts nothing.
      auto s = c.Run(
          "INSERT INTO nonces (agent_id, nonce, seen_at) VALUES ($1, $2, $3) "
          "ON CONFLICT DO NOTHING",
          Params()(agent)(nonce)(now));
      if (!s.ok()) return s.error();
      // The insert that met an existing row changed nothing, so a count of 1 is what tells a new
      // nonce from a repeated one.
      fresh = s->Changed() == 1;
      return base::Error();
    });
    if (!err.ok()) return err;
    return fresh;
  }

  base::Result<bool> ChargeEvents(const std::string& agent, int64_t n, int64_t now,
                                  const EventBudget& budget) override {
    bool within = false;
    const int64_t hour = now - ((now % 3600) + 3600) % 3600;
    base::Error err = InTx([&](Conn& c) -> base::Error {
      within = false;
      // One agent's charges wait for each other: the check and the count
      // are one step.
      if (auto r = c.Run("SELECT pg_advisory_xact_lock(hashtext('budget ' || $1))",
                         Params()(agent));
          !r.ok()) {
        return r.error();
      }
      if (auto d = c.Run("DELETE FROM event_budget WHERE agent_id = $1 AND hour < $2",
                         Params()(agent)(hour - kSecondsPerDay));
          !d.ok()) {
        return d.error();
      }
      auto sum = c.Run(
          "SELECT COALESCE(SUM(CASE WHEN hour = $1 THEN n ELSE 0 END), 0)::bigint, "
          "COALESCE(SUM(n), 0)::bigint FROM event_budget WHERE agent_id = $2 AND hour > $3",
          Params()(hour)(agent)(hour - kSecondsPerDay));
      if (!sum.ok()) return sum.error();
      const int64_t this_hour = sum->Int(0, 0), last_day = sum->Int(0, 1);
      if (n > budget.PerHour - this_hour || n > budget.PerDay - last_day) return base::Error();
      auto u = c.Run(
          "INSERT INTO event_budget (agent_id, hour, n) VALUES ($1, $2, $3) "
          "ON CONFLICT (agent_id, hour) DO UPDATE SET n = event_budget.n + excluded.n",
          Params()(agent)(hour)(n));
      if (!u.ok()) return u.error();
      within = true;
      return base::Error();
    });
    if (!err.ok()) return err;
    return within;
  }

  base::Result<std::vector<wire::CIDRBan>> IngestEvents(const std::string& agent,
                                                        const std::vector<wire::EventItem>& events,
                                                        int64_t now,
                                                        const ReputationRule& rule) override {
    std::vector<wire::CIDRBan> out;
    base::Error err = InTx([&](Conn& c) -> base::Error {
      out.clear();
      // The whole upload in one statement, its columns as arrays: the
      // events numbered in their order, then inserted in the order of
      // their key, so that two uploads sharing ids take the rows' locks
      // in one order and never deadlock (an id already stored, or met
      // earlier in the upload, is skipped; the schema's trigger counts the
      // stored ones into their hours). The ids stored come back.
      std::vector<std::string> uuids, ips, cidrs, services, reasons;
      std::vector<int64_t> ts, attempts, repeats;
      for (const wire::EventItem& e : events) {
        uuids.push_back(e.UUID);
        ips.push_back(e.IP);
        cidrs.push_back(e.CIDR);
        services.push_back(e.Service);
        reasons.push_back(e.Reason);
        ts.push_back(e.TSUnix);
        attempts.push_back(e.Attempts);
        repeats.push_back(e.Repeat ? 1 : 0);
      }
      auto stored = c.Run(
          "WITH input AS (SELECT t.*, nextval(pg_get_serial_sequence('events', 'seq')) AS seq "
          "FROM (SELECT * FROM unnest($1::text[], $2::text[], $3::text[], $4::text[], "
          "$5::text[], $6::bigint[], $7::bigint[], $8::bigint[]) WITH ORDINALITY "
          "AS u(uuid, ip, cidr, service, reason, ts, attempts, repeat, ord) ORDER BY ord) t), "
          "ins AS (INSERT INTO events (uuid, agent_id, ip, cidr, service, reason, ts, attempts, "
          "repeat, received_at, seq) SELECT uuid, $9, ip, cidr, service, reason, ts, attempts, "
          "repeat, $10::bigint, seq FROM input ORDER BY uuid COLLATE \"C\", ord "
          "ON CONFLICT DO NOTHING RETURNING uuid) "
          "SELECT uuid FROM ins",
          Params()(pg::TextArray(uuids))(pg::TextArray(ips))(pg::TextArray(cidrs))(
              pg::TextArray(services))(pg::TextArray(reasons))(pg::IntArray(ts))(
              pg::IntArray(attempts))(pg::IntArray(repeats))(agent)(now));
      if (!stored.ok()) return stored.error();
      std::set<std::string> inserted;
      for (int i = 0; i < stored->Size(); ++i) inserted.insert(stored->Text(i, 0));
      // The bans this agent made, each range once with the service of its
      // first report: they count toward the range's reputation and the
      // agent needs no fleet ban for them.
      std::vector<std::pair<std::string, std::string>> reported;  // cidr, service
      std::set<std::string> seen;
      for (const wire::EventItem& e : events) {
        // The first event of an id is the one stored.
        if (inserted.erase(e.UUID) == 0 || e.Repeat || e.CIDR.empty()) continue;
        if (seen.insert(e.CIDR).second) reported.emplace_back(e.CIDR, e.Service);
      }
      // In key order, as the events: no two uploads lock these rows in
      // opposite orders.
      std::sort(reported.begin(), reported.end());
      for (size_t at = 0; at < reported.size(); at += kRowsPerInsert) {
        const size_t n = std::min(kRowsPerInsert, reported.size() - at);
        std::string rsql = "INSERT INTO range_reports (cidr, agent_id, service, last_ts) VALUES ";
        std::string dsql = "INSERT INTO delivered (agent_id, cidr) VALUES ";
        Params rp, dp;
        for (size_t i = 0; i < n; ++i) {
          const auto& [cidr, service] = reported[at + i];
          rsql += base::Sprintf("%s($%d, $%d, $%d, $%d)", i == 0 ? "" : ", ", i * 4 + 1,
                                i * 4 + 2, i * 4 + 3, i * 4 + 4);
          dsql += base::Sprintf("%s($%d, $%d)", i == 0 ? "" : ", ", i * 2 + 1, i * 2 + 2);
          rp(cidr)(agent)(service)(now);
          dp(agent)(cidr);
        }
        rsql += " ON CONFLICT (cidr, agent_id) DO UPDATE SET last_ts = excluded.last_ts";
        dsql += " ON CONFLICT DO NOTHING";
        if (auto r = c.Run(rsql.c_str(), rp); !r.ok()) return r.error();
        if (auto d = c.Run(dsql.c_str(), dp); !d.ok()) return d.error();
      }
      // Fleet bans first, then the fleet's own consensus.
      auto fleet = c.Run(
          "SELECT cidr, service FROM fleet_bans WHERE cidr NOT IN "
          "(SELECT cidr FROM delivered WHERE agent_id = $1) ORDER BY added_at, cidr",
          Params()(agent));
      if (!fleet.ok()) return fleet.error();
      for (int i = 0; i < fleet->Size(); ++i) out.push_back({fleet->Text(i, 0), fleet->Text(i, 1), 0});
      auto rep = c.Run(
          base::Sprintf("SELECT r.cidr, MIN(r.service) %s AND r.cidr NOT IN "
                        "(SELECT cidr FROM delivered WHERE agent_id = $3) ORDER BY r.cidr",
                        kConsensusFrom)
              .c_str(),
          Params()(now - rule.Days * kSecondsPerDay)(rule.MinAgents)(agent));
      if (!rep.ok()) return rep.error();
      for (int i = 0; i < rep->Size(); ++i) {
        const std::string cidr = rep->Text(i, 0);
        if (!ConsensusRange(cidr)) continue;
        if (std::none_of(out.begin(), out.end(), [&](const auto& b) { return b.CIDR == cidr; })) {
          out.push_back({cidr, rep->Text(i, 1), 0});
        }
      }
      std::vector<std::string> sent;
      for (const auto& b : out) sent.push_back(b.CIDR);
      std::sort(sent.begin(), sent.end());
      for (const std::string& cidr : sent) {
        auto d = c.Run(
            "INSERT INTO delivered (agent_id, cidr) VALUES ($1, $2) ON CONFLICT DO NOTHING",
            Params()(agent)(cidr));
        if (!d.ok()) return d.error();
      }
      return base::Error();
    });
    if (!err.ok()) return err;
    return out;
  }

  // Newest events first, of one agent or, with an empty `agent`, of the whole fleet.
  base::Result<std::vector<EventRecord>> ListEvents(const std::string& agent,
                                                   int64_t limit) override {
    std::vector<EventRecord> out;
    base::Error err = Read([&](Conn& c) -> base::Error {
      // Both texts mention $1 and $2, so one parameter list fits either. The fleet's version tests
      // $1 just to use it, since PostgreSQL rejects a statement that is given more parameters than
      // it has.
      auto r = c.Run(agent.empty()
                         ? "SELECT agent_id, uuid, ip, cidr, service, reason, ts, attempts, repeat, "
                           "received_at FROM events WHERE $1 = '' ORDER BY seq DESC LIMIT $2"
                         : "SELECT agent_id, uuid, ip, cidr, service, reason, ts, attempts, repeat, "
                           "received_at FROM events WHERE agent_id = $1 ORDER BY seq DESC LIMIT $2",
                     Params()(agent)(limit));
      if (!r.ok()) return r.error();
      for (int i = 0; i < r->Size(); ++i) {
        EventRecord e;
        e.AgentID = r->Text(i, 0);
        // Positional initialisation: the columns from 1 to 8 must stay in the order of the item's
        // fields. Column 0 is the agent.
        e.Item = {r->Text(i, 1), r->Text(i, 2), r->Text(i, 3), r->Text(i, 4), r->Text(i, 5),
                  r->Int(i, 6),  r->Int(i, 7),  r->Int(i, 8) != 0};
        e.ReceivedAt = r->Int(i, 9);
        out.push_back(std::move(e));
      }
      return base::Error();
    });
    if (!err.ok()) return err;
    return out;
  }

  // Deletes by a different time in each table: when events were received, when commands were
  // acknowledged, and when a range was last reported. The three go together or not at all.
  base::Error PruneEvents(int64_t before) override {
    return InTx([&](Conn& c) -> base::Error {
      // The schema's trigger takes the pruned events off their hours'
      // counts. Another node pruning at once deletes each event once, so
      // each is taken off once.
      if (auto r = c.Run("DELETE FROM events WHERE received_at < $1", Params()(before)); !r.ok()) {
        return r.error();
      }
      // Commands not yet acknowledged have acked_at 0 and stay, however old they are, so an agent
      // that was away for long still finds them.
      if (auto r = c.Run("DELETE FROM commands WHERE acked_at > 0 AND acked_at < $1", Params()(before));
          !r.ok()) {
        return r.error();
      }
      auto r = c.Run("DELETE FROM range_reports WHERE last_ts < $1", Params()(before));
      return r.ok() ? base::Error() : r.error();
    });
  }

  base::Result<std::vector<ReputationRange>> Reputation(int64_t now,
                                                        const ReputationRule& rule) override {
    std::vector<ReputationRange> out;
    base::Error err = Read([&](Conn& c) -> base::Error {
      auto r = c.Run(
          base::Sprintf("SELECT r.cidr, COUNT(DISTINCT r.agent_id) %s ORDER BY r.cidr",
                        kConsensusFrom)
              .c_str(),
          Params()(now - rule.Days * kSecondsPerDay)(rule.MinAgents));
      if (!r.ok()) return r.error();
      for (int i = 0; i < r->Size(); ++i) {
        if (ConsensusRange(r->Text(i, 0))) out.push_back({r->Text(i, 0), r->Int(i, 1)});
      }
      return base::Error();
    });
    if (!err.ok()) return err;
    return out;
  }

  base::Result<bool> DropConsensus(const std::string& cidr) override {
    return Remove("DELETE FROM range_reports WHERE cidr = $1", cidr);
  }
  base::Error BlockConsensus(const RangeEntry& e) override {
    return InTx([&](Conn& c) -> base::Error {
      auto r = c.Run(
          "INSERT INTO consensus_blocks (cidr, note, added_at) VALUES ($1, $2, $3) "
          "ON CONFLICT (cidr) DO UPDATE SET note = excluded.note",
          Params()(e.CIDR)(e.Note)(e.AddedAt));
      if (!r.ok()) return r.error();
      auto d = c.Run("DELETE FROM range_reports WHERE cidr = $1", Params()(e.CIDR));
      return d.ok() ? base::Error() : d.error();
    });
  }
  base::Result<bool> UnblockConsensus(const std::string& cidr) override {
    return Remove("DELETE FROM consensus_blocks WHERE cidr = $1", cidr);
  }
  base::Result<std::vector<RangeEntry>> ListConsensusBlocks() override {
    return Ranges("SELECT cidr, '', note, added_at FROM consensus_blocks ORDER BY added_at, cidr");
  }

  base::Error AddBlock(const RangeEntry& e) override {
    if (std::string why = engine::FleetRangeRefusal(e.CIDR); !why.empty()) {
      return base::Error::New(why);
    }
    return Change(
        "INSERT INTO blocklist (cidr, note, added_at) VALUES ($1, $2, $3) "
        "ON CONFLICT (cidr) DO UPDATE SET note = excluded.note",
        Params()(e.CIDR)(e.Note)(e.AddedAt));
  }
  base::Result<bool> RemoveBlock(const std::string& cidr) override {
    return Remove("DELETE FROM blocklist WHERE cidr = $1", cidr);
  }
  base::Result<std::vector<RangeEntry>> ListBlocks() override {
    return Ranges("SELECT cidr, '', note, added_at FROM blocklist ORDER BY added_at, cidr");
  }
  base::Error AddFleetBan(const RangeEntry& e) override {
    if (std::string why = engine::FleetRangeRefusal(e.CIDR); !why.empty()) {
      return base::Error::New(why);
    }
    return Change(
        "INSERT INTO fleet_bans (cidr, service, note, added_at) VALUES ($1, $2, $3, $4) "
        "ON CONFLICT (cidr) DO UPDATE SET note = excluded.note, service = excluded.service",
        Params()(e.CIDR)(e.Service)(e.Note)(e.AddedAt));
  }
  base::Result<bool> RemoveFleetBan(const std::string& cidr) override {
    return Remove("DELETE FROM fleet_bans WHERE cidr = $1", cidr);
  }
  base::Result<std::vector<RangeEntry>> ListFleetBans() override {
    return Ranges("SELECT cidr, service, note, added_at FROM fleet_bans ORDER BY added_at, cidr");
  }

  // Records a build by its path and stores no bytes. A version that exists already is overwritten
  // in full, its creation time included.
  base::Error AddRelease(const ReleaseRecord& r) override {
    return Change(
        "INSERT INTO releases (version, sha256, size, path, created_at) VALUES ($1, $2, $3, $4, $5) "
        "ON CONFLICT (version) DO UPDATE SET sha256 = excluded.sha256, size = excluded.size, "
        "path = excluded.path, created_at = excluded.created_at",
        Params()(r.Version)(r.SHA256)(r.Size)(r.Path)(r.CreatedAt));
  }

  base::Error PublishRelease(const ReleaseRecord& r, const std::string& bytes) override {
    return InTx([&](Conn& c) -> base::Error {
      // The version's row first: of two nodes publishing one version, the
      // second waits on it and is refused.
      auto rel = c.Run(
          "INSERT INTO releases (version, sha256, size, path, created_at) VALUES ($1, $2, $3, '', $4) "
          "ON CONFLICT (version) DO NOTHING",
          Params()(r.Version)(r.SHA256)(static_cast<int64_t>(bytes.size()))(r.CreatedAt));
      if (!rel.ok()) return rel.error();
      if (rel->Changed() == 0) return base::Errorf("release exists");
      // Another version may carry the same build: its pieces are replaced
      // by the same bytes.
      auto d = c.Run("DELETE FROM release_chunks WHERE sha256 = $1", Params()(r.SHA256));
      if (!d.ok()) return d.error();
      for (size_t at = 0, n = 0; at < bytes.size(); at += kReleaseChunk, ++n) {
        auto ins = c.Run("INSERT INTO release_chunks (sha256, n, bytes) VALUES ($1, $2, $3)",
                         Params()(r.SHA256)(static_cast<int64_t>(n))
                             .Bytes(bytes.substr(at, kReleaseChunk)));
        if (!ins.ok()) return ins.error();
      }
      return base::Error();
    });
  }

  base::Result<bool> WithdrawRelease(const std::string& version, int64_t busy_since) override {
    bool removed = false;
    base::Error err = InTx([&](Conn& c) -> base::Error {
      removed = false;
      auto rel = c.Run("SELECT sha256 FROM releases WHERE version = $1 FOR UPDATE", Params()(version));
      if (!rel.ok()) return rel.error();
      if (rel->Size() == 0) return base::Error();
      const std::string sha = rel->Text(0, 0);
      // An update command carries the build's digest in its payload.
      auto busy = c.Run(
          "SELECT COUNT(*) FROM commands WHERE strpos(payload, $1) > 0 AND (acked_at = 0 OR acked_at >= $2)",
          Params()(sha)(busy_since));
      if (!busy.ok()) return busy.error();
      if (busy->Int(0, 0) > 0) return base::Errorf("release in use");
      auto d = c.Run("DELETE FROM releases WHERE version = $1", Params()(version));
      if (!d.ok()) return d.error();
      removed = true;
      auto prune = c.Run("DELETE FROM release_chunks WHERE sha256 = $1 AND NOT EXISTS "
                         "(SELECT 1 FROM releases WHERE sha256 = $1)",
                         Params()(sha));
      return prune.ok() ? base::Error() : prune.error();
    });
    if (!err.ok()) return err;
    return removed;
  }

  base::Result<std::vector<TokenRecord>> ListTokens() override {
    std::vector<TokenRecord> out;
    base::Error err = Read([&](Conn& c) -> base::Error {
      out.clear();
      auto r = c.Run(
          "SELECT hash, uses_left, expires_at, created_at, label, is_claim FROM tokens "
          "ORDER BY created_at, hash COLLATE \"C\"");
      if (!r.ok()) return r.error();
      for (int i = 0; i < r->Size(); ++i) {
        out.push_back({r->Text(i, 0), r->Int(i, 1), r->Int(i, 2), r->Int(i, 3), r->Text(i, 4),
                       r->Text(i, 5) == "t" || r->Text(i, 5) == "1"});
      }
      return base::Error();
    });
    if (!err.ok()) return err;
    return out;
  }

  base::Result<bool> RevokeToken(const std::string& id) override {
    if (id.size() != kTokenIdLength) return false;
    bool removed = false;
    base::Error err = InTx([&](Conn& c) -> base::Error {
      auto r = c.Run("DELETE FROM tokens WHERE substr(hash, 1, $1::integer) = $2",
                     Params()(static_cast<int64_t>(kTokenIdLength))(id));
      if (!r.ok()) return r.error();
      removed = r->Changed() > 0;
      return base::Error();
    });
    if (!err.ok()) return err;
    return removed;
  }

  // Joins a build's pieces in number order. No pieces gives an empty optional, and a gap gives an
  // error, so a caller does not receive a shortened build.
  base::Result<std::optional<std::string>> ReleaseBytes(const std::string& sha256) override {
    std::optional<std::string> out;
    base::Error err = Read([&](Conn& c) -> base::Error {
      // Read may run the body a second time; this starts it from nothing.
      out.reset();
      // One piece a statement: a build of many megabytes is never one
      // result in memory on top of its copy here.
      auto count = c.Run("SELECT COUNT(*), COALESCE(MAX(n), -1) FROM release_chunks WHERE sha256 = $1",
                         Params()(sha256));
      if (!count.ok()) return count.error();
      const int64_t pieces = count->Int(0, 0);
      if (pieces == 0) return base::Error();
      // With numbers from 0 up, the highest must be the count less one: 3 pieces end at 2. A count
      // of 2 with a highest number of 2 means that one is missing.
      if (count->Int(0, 1) != pieces - 1) {
        return base::Errorf("store: build %s is missing pieces", sha256);
      }
      std::string bytes;
      for (int64_t n = 0; n < pieces; ++n) {
        auto r = c.Run("SELECT bytes FROM release_chunks WHERE sha256 = $1 AND n = $2",
                       Params()(sha256)(n), true);
        if (!r.ok()) return r.error();
        // Read opens no transaction, so a publish on another node can delete a piece after the
        // count was taken. That shows here as an empty result and ends in an error.
        if (r->Size() != 1) return base::Errorf("store: build %s is missing pieces", sha256);
        bytes += r->Text(0, 0);
      }
      // Set after the last piece has arrived, so an error on the way leaves no partial build
      // behind.
      out = std::move(bytes);
      return base::Error();
    });
    if (!err.ok()) return err;
    return out;
  }

  base::Result<std::vector<ReleaseRecord>> ListReleases() override {
    std::vector<ReleaseRecord> out;
    base::Error err = Read([&](Conn& c) -> base::Error {
      auto r = c.Run("SELECT version, sha256, size, path, created_at FROM releases ORDER BY created_at");
      if (!r.ok()) return r.error();
      for (int i = 0; i < r->Size(); ++i) {
        out.push_back({r->Text(i, 0), r->Text(i, 1), r->Int(i, 2), r->Text(i, 3), r->Int(i, 4)});
      }
      return base::Error();
    });
    if (!err.ok()) return err;
    return out;
  }

  // Wake-ups with a number above `seq`, in order, so a reader passes the last number it handled
  // and goes on from there. Rows past the keeping time may already be deleted.
  base::Result<std::vector<Wakeup>> WakeupsSince(int64_t seq) override {
    std::vector<Wakeup> out;
    base::Error err = Read([&](Conn& c) -> base::Error {
      auto r = c.Run("SELECT seq, agent_id FROM wakeups WHERE seq > $1 ORDER BY seq", Params()(seq));
      if (!r.ok()) return r.error();
      for (int i = 0; i < r->Size(); ++i) out.push_back({r->Int(i, 0), r->Text(i, 1)});
      return base::Error();
    });
    if (!err.ok()) return err;
    return out;
  }

  // Reads the counter and not the highest row of wakeups, because old rows are deleted while the
  // counter keeps its value. It is 0 until the first wake-up.
  base::Result<int64_t> LastWakeup() override {
    int64_t n = 0;
    base::Error err = Read([&](Conn& c) -> base::Error {
      auto r = c.Run("SELECT n FROM wakeup_counter");
      if (!r.ok()) return r.error();
      if (r->Size() > 0) n = r->Int(0, 0);
      return base::Error();
    });
    if (!err.ok()) return err;
    return n;
  }

 private:
  // Takes a connection from the pool (a new one while fewer than
  // kPoolSize exist), re-establishing it when it broke.
  base::Result<std::unique_ptr<Conn>> Acquire() {
    std::unique_ptr<Conn> c;
    {
      std::unique_lock<std::mutex> lock(mu_);
      // Waits without a time limit until a connection comes back or a place is free. A body must
      // therefore not call Read or InTx itself: with every connection held by such a body, each
      // would wait for the others forever.
      cv_.wait(lock, [this] { return !idle_.empty() || open_ < kPoolSize; });
      if (!idle_.empty()) {
        c = std::move(idle_.back());
        idle_.pop_back();
      } else {
        // Takes the place under the lock, before connecting, so that callers arriving meanwhile
        // cannot open more than kPoolSize together.
        ++open_;
      }
    }
    if (c == nullptr) {
      // Connects without holding the lock, since it can take long and others must still be able to
      // return and take connections.
      auto raw = Connect(url_);
      if (!raw.ok()) {
        std::lock_guard<std::mutex> lock(mu_);
        // Gives the place back. Without the decrement, each failed attempt would shrink the pool
        // for good; without the notification, a waiting caller might not learn that a place is
        // free.
        --open_;
        cv_.notify_one();
        return raw.error();
      }
      return std::make_unique<Conn>(raw.value());
    }
    if (c->Broken() && !c->Reset()) {
      // Copies the text before the release: it belongs to the connection, which another thread may
      // take and reset as soon as it is back in the pool.
      std::string msg(base::TrimSpace(PQerrorMessage(c->raw())));
      // The broken connection goes back too, so open_ stays right and its next user tries the
      // reset again.
      Release(std::move(c));
      return base::Errorf("store: database unreachable: %s", msg);
    }
    return c;
  }
  // Takes connections back in whatever state they are in; Acquire checks for a broken one when it
  // hands it out.
  void Release(std::unique_ptr<Conn> c) {
    std::lock_guard<std::mutex> lock(mu_);
    idle_.push_back(std::move(c));
    cv_.notify_one();
  }

  // Runs `body` (reads only) on a pooled connection.
  template <typename F>
  base::Error Read(F&& body) {
    // An error on a connection that still works, such as a failed statement, is returned at once.
    // Only a broken connection that could be reset leads to a second run, so a body must not leave
    // results of the first run behind. There is no BEGIN here: each statement sees the database as
    // it is at that moment.
    auto c = Acquire();
    if (!c.ok()) return c.error();
    base::Error err = body(**c);
    // A read that failed on a connection that was fine before may have
    // met a restarted server; once more on the re-established connection.
    if (!err.ok() && (*c)->Broken() && (*c)->Reset()) err = body(**c);
    Release(std::move(c.value()));
    return err;
  }

  // Runs `body` in one transaction; any error rolls it back whole. Lost
  // deadlocks and serialization failures run it again.
  template <typename F>
  base::Error InTx(F&& body) {
    // One connection serves the whole transaction and goes back to the pool whether it succeeded
    // or not. Results that a body writes to outer variables count only when the returned error is
    // empty.
    auto c = Acquire();
    if (!c.ok()) return c.error();
    Conn& conn = **c;
    base::Error err = pg::RunTransaction(conn, kTxAttempts, body);
    Release(std::move(c.value()));
    return err;
  }

  base::Error Change(const char* sql, const Params& p) {
    return InTx([&](Conn& c) -> base::Error {
      auto r = c.Run(sql, p);
      return r.ok() ? base::Error() : r.error();
    });
  }

  // `sql` must take the new value as $1 and the agent's id as $2.
  base::Error UpdateAgentAndWake(const char* sql, const std::string& value, const std::string& id) {
    return InTx([&](Conn& c) -> base::Error {
      auto r = c.Run(sql, Params()(value)(id));
      if (!r.ok()) return r.error();
      // No matching row means the agent does not exist, and the error keeps a wake-up from being
      // made for it. PostgreSQL counts matched rows, so writing the value that is already there
      // still passes and wakes the agent.
      if (r->Changed() == 0) return base::Errorf("unknown agent %q", id);
      return AddWakeup(c, id);
    });
  }

  // Must run inside the caller's transaction, as late as possible: the counter's row lock is held
  // to the commit, and other transactions making wake-ups wait for it.
  base::Error AddWakeup(Conn& c, const std::string& agent) {
    const int64_t now = base::NowUnix();
    // Because the counter is an ordinary row, a rollback takes the number back as well, which a
    // PostgreSQL sequence would not do.
    auto n = c.Run("UPDATE wakeup_counter SET n = n + 1 RETURNING n");
    if (!n.ok()) return n.error();
    if (n->Size() != 1) return base::Errorf("store: the wake-up counter is missing");
    auto s = c.Run("INSERT INTO wakeups (seq, agent_id, created_at) VALUES ($1, $2, $3)",
                   Params()(n->Int(0, 0))(agent)(now));
    if (!s.ok()) return s.error();
    // Old rows are cleared as new ones are made, so no separate job is needed; while no wake-ups
    // are made, old rows simply stay.
    auto d = c.Run("DELETE FROM wakeups WHERE created_at < $1", Params()(now - kWakeupKeepSeconds));
    if (!d.ok()) return d.error();
    // Uses the function because the NOTIFY statement takes no bound parameters. PostgreSQL merges
    // equal notifications of one transaction, so queueing commands for ten agents adds ten rows
    // but sends one notification.
    auto notify = c.Run("SELECT pg_notify($1, '')", Params()(kWakeupChannel));
    return notify.ok() ? base::Error() : notify.error();
  }

  base::Error InsertToken(Conn& c, const TokenRecord& t, bool claim) {
    auto r = c.Run(
        "INSERT INTO tokens (hash, uses_left, expires_at, created_at, label, is_claim) "
        "VALUES ($1, $2, $3, $4, $5, $6)",
        Params()(t.Hash)(t.UsesLeft)(t.ExpiresAt)(t.CreatedAt)(t.Label)(claim));
    return r.ok() ? base::Error() : r.error();
  }

  // Spends one use of a token or claim; the row stays locked to the
  // commit, so two nodes cannot both spend its last use.
  base::Error UseToken(Conn& c, const std::string& hash, bool claim, int64_t now) {
    const char* what = claim ? "claim" : "token";
    auto r = c.Run(
        "SELECT uses_left, expires_at FROM tokens WHERE hash = $1 AND is_claim = $2 FOR UPDATE",
        Params()(hash)(claim));
    if (!r.ok()) return r.error();
    // Also the answer for a hash of the other kind, since the query asks for is_claim as well.
    if (r->Size() == 0) return base::Errorf("unknown %s", what);
    const int64_t uses = r->Int(0, 0), expires = r->Int(0, 1);
    // 0 means no expiry. Otherwise the expiry second itself is already too late: with 1000, a use
    // at 999 passes and one at 1000 fails.
    if (expires != 0 && now >= expires) return base::Errorf("%s expired", what);
    if (uses == 0) return base::Errorf("%s used up", what);
    // A negative count means unlimited uses and is left as it is. A count of 1 drops to 0 here,
    // and the next use is refused as used up.
    if (uses > 0) {
      auto u = c.Run("UPDATE tokens SET uses_left = uses_left - 1 WHERE hash = $1", Params()(hash));
      if (!u.ok()) return u.error();
    }
    return base::Error();
  }

  // `sql` must take the agent as $1 and the limit as $2, and select the six columns in the order
  // in which they fill the record below.
  base::Result<std::vector<CommandRecord>> QueryCommands(const char* sql, const std::string& agent,
                                                         int64_t limit) {
    std::vector<CommandRecord> out;
    base::Error err = Read([&](Conn& c) -> base::Error {
      out.clear();
      auto r = c.Run(sql, Params()(agent)(limit));
      if (!r.ok()) return r.error();
      for (int i = 0; i < r->Size(); ++i) {
        out.push_back({r->Text(i, 0), r->Text(i, 1), r->Text(i, 2), r->Text(i, 3), r->Int(i, 4),
                       r->Int(i, 5)});
      }
      return base::Error();
    });
    if (!err.ok()) return err;
    return out;
  }

  base::Result<bool> Remove(const char* sql, const std::string& key) {
    bool removed = false;
    base::Error err = InTx([&](Conn& c) -> base::Error {
      auto r = c.Run(sql, Params()(key));
      if (!r.ok()) return r.error();
      // Tells the caller whether the range was there; removing an absent one is no error.
      removed = r->Changed() > 0;
      return base::Error();
    });
    if (!err.ok()) return err;
    return removed;
  }

  // `sql` must select range, service, note and time in that order, as the entry is filled by
  // position.
  base::Result<std::vector<RangeEntry>> Ranges(const char* sql) {
    std::vector<RangeEntry> out;
    base::Error err = Read([&](Conn& c) -> base::Error {
      out.clear();
      auto r = c.Run(sql);
      if (!r.ok()) return r.error();
      for (int i = 0; i < r->Size(); ++i) {
        out.push_back({r->Text(i, 0), r->Text(i, 1), r->Text(i, 2), r->Int(i, 3)});
      }
      return base::Error();
    });
    if (!err.ok()) return err;
    return out;
  }

  const std::string url_;
  // Held just for changes to the pool, not while a statement runs or a connection is made.
  std::mutex mu_;
  // Signalled when a connection is returned and when a failed attempt frees its place, the two
  // events that can end the wait in Acquire.
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> idle_;  // Guarded by mu_.
  size_t open_ = 1;                          // Guarded by mu_; the first comes from Init.
};

}  // namespace

// Opens the first connection here, so an unreachable database fails the call instead of the first
// operation. With `migrate` false, no schema steps are applied.
base::Result<std::shared_ptr<Store>> OpenPostgresStore(const std::string& url, bool migrate) {
  auto c = Connect(url);
  if (!c.ok()) return c.error();
  auto store = std::make_shared<PostgresStore>(url);
  if (base::Error err = store->Init(c.value(), migrate); !err.ok()) {
    // The URL can contain a password, so just its redacted form goes into the message.
    return base::Errorf("open store %s: %w", RedactDatabaseURL(url), err);
  }
  return std::shared_ptr<Store>(std::move(store));
}

}  // namespace kestrom::cabinet
