#include "app/ledger/ledger.hpp"

#include "app/ledger/schema.hpp"
#include "app/ledger/scratch_rows.hpp"

#include "app/support/numbers.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <new>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace kerbcall {
namespace {

using ledger_detail::ScratchRow;
using ledger_detail::ScratchRows;

constexpr const char* kViewerColumns =
    R"sql(SELECT "user", display, points, wagered, won, bets, hits, cashouts, last_seen FROM viewers)sql";

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void check_market_name(std::string_view market) {
  if (market != POSITION_MARKET && market != INCIDENT_MARKET) {
    throw std::invalid_argument("unknown market '" + std::string(market) + "' (expected '" +
                                std::string(POSITION_MARKET) + "' or '" + std::string(INCIDENT_MARKET) +
                                "')");
  }
}

// A cached statement in use: bindings cleared on the way in, the statement reset on the way
// out, so no read stays open between operations.
class Use {
 public:
  // `rebind_all`: the caller binds every parameter itself, so the old values need no clearing
  // (a statement with hundreds of them would pay for that on every use).
  explicit Use(SQLite::Statement& s, bool rebind_all = false) : s_(s) {
    if (!rebind_all) s_.clearBindings();
  }
  ~Use() { s_.tryReset(); }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;

  Use& text(int i, std::string_view v) {
    s_.bind(i, std::string(v));
    return *this;
  }
  // Binds the text without a copy: `v` must outlive the statement's run.
  Use& text_ref(int i, const std::string& v) {
    s_.bindNoCopy(i, v);
    return *this;
  }
  Use& opt_text(int i, const std::optional<std::string>& v) {
    if (v) return text(i, std::string_view(*v));
    s_.bind(i);
    return *this;
  }
  Use& integer(int i, std::int64_t v) {
    s_.bind(i, static_cast<int64_t>(v));
    return *this;
  }
  Use& integer(int i, const std::optional<std::int64_t>& v) {
    if (v) return integer(i, *v);
    s_.bind(i);
    return *this;
  }
  Use& real(int i, double v) {
    s_.bind(i, v);
    return *this;
  }
  Use& real(int i, const std::optional<double>& v) {
    if (v) return real(i, *v);
    s_.bind(i);
    return *this;
  }

  bool step() { return s_.executeStep(); }
  // Runs a statement that returns no rows; the number of rows it changed.
  int run() { return s_.exec(); }

  SQLite::Column col(int i) { return s_.getColumn(i); }
  std::int64_t i64(int i) { return s_.getColumn(i).getInt64(); }
  double dbl(int i) { return s_.getColumn(i).getDouble(); }
  std::string str(int i) { return s_.getColumn(i).getString(); }
  bool null(int i) { return s_.getColumn(i).isNull(); }
  std::optional<std::string> opt_str(int i) {
    if (null(i)) return std::nullopt;
    return str(i);
  }

 private:
  SQLite::Statement& s_;
};

ViewerRecord read_viewer_row(Use& q) {
  ViewerRecord r;
  r.user = q.str(0);
  r.display = q.str(1);
  r.points = q.i64(2);
  r.wagered = q.i64(3);
  r.won = q.i64(4);
  r.bets = q.i64(5);
  r.hits = q.i64(6);
  r.cashouts = q.i64(7);
  r.last_seen = q.dbl(8);
  return r;
}

// `owner` names what holds the value: "market 'position'", "race record".
nlohmann::ordered_json parse_stored(const std::string& text, const std::string& owner, const char* what) {
  try {
    return nlohmann::ordered_json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    throw std::runtime_error("stored " + owner + " has unreadable " + what + ": " + e.what());
  }
}

}  // namespace

BalanceLimit::BalanceLimit(const std::string& user, std::int64_t balance, std::int64_t delta)
    : std::range_error("a change of " + std::to_string(delta) + " would take the balance of '" + user +
                       "' (" + std::to_string(balance) + ") beyond " + std::to_string(POINTS_LIMIT)) {}

UnknownViewer::UnknownViewer(const std::string& user)
    : std::runtime_error("no viewer '" + user + "' in the ledger") {}

nlohmann::ordered_json to_json(const ViewerRecord& r) {
  nlohmann::ordered_json j;
  j["user"] = r.user;
  j["display"] = r.display;
  j["points"] = r.points;
  j["wagered"] = r.wagered;
  j["won"] = r.won;
  j["bets"] = r.bets;
  j["hits"] = r.hits;
  j["cashouts"] = r.cashouts;
  j["last_seen"] = r.last_seen;
  return j;
}

nlohmann::ordered_json to_json(const PointsSession& s) {
  nlohmann::ordered_json j;
  j["id"] = s.id;
  j["started_at"] = s.started_at;
  j["ends_at"] = s.ends_at ? nlohmann::ordered_json(*s.ends_at) : nlohmann::ordered_json(nullptr);
  j["duration_seconds"] = s.duration_seconds;
  j["label"] = s.label;
  j["completed"] = s.completed ? 1 : 0;
  return j;
}

nlohmann::ordered_json to_json(const ArchiveResult& a) {
  nlohmann::ordered_json j;
  j["winner_user"] = a.winner_user ? nlohmann::ordered_json(*a.winner_user) : nlohmann::ordered_json(nullptr);
  j["winner_display"] =
      a.winner_display ? nlohmann::ordered_json(*a.winner_display) : nlohmann::ordered_json(nullptr);
  j["winner_points"] = a.winner_points;
  j["label"] = a.label;
  return j;
}

// ---------------------------------------------------------------------------------------

class Ledger::Impl {
 public:
  Impl(const std::filesystem::path& path, WallClock clock)
      // One thread uses the connection (see the header), so it needs no locks of its own.
      : db(open(path), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_NOMUTEX),
        clock(std::move(clock)) {
    // Write-ahead logging: one sync per commit instead of several, and readers (the control
    // center's tools, a backup) never block the game. Every commit is still synced.
    db.exec("PRAGMA journal_mode = WAL");
    db.exec("PRAGMA synchronous = FULL");
    // The sorts and groupings of the bulk operations stay in memory, and the pages of a
    // settlement with thousands of winners stay cached until its commit instead of spilling
    // early.
    db.exec("PRAGMA temp_store = MEMORY");
    db.exec("PRAGMA cache_size = -32768");
    // Replaces SQLite's automatic checkpoint, which is itself such a hook (see on_commit).
    sqlite3_wal_hook(db.getHandle(), &Impl::on_commit, this);
    if (ledger_detail::add_scratch_rows_table(db.getHandle(), &scratch_rows) != SQLITE_OK)
      throw SQLite::Exception(db.getHandle(), sqlite3_errcode(db.getHandle()));
    db.exec("BEGIN");
    try {
      ledger_detail::upgrade_schema(db);
      SQLite::Statement q(db, "SELECT market, MAX(placed) FROM book_bets GROUP BY market");
      while (q.executeStep()) last_placed[q.getColumn(0).getString()] = q.getColumn(1).getInt64();
      q.reset();
      db.exec("COMMIT");
    } catch (...) {
      rollback_quietly();
      throw;
    }
  }

  SQLite::Database db;
  WallClock clock;
  int batch_depth = 0;        // open batch scopes
  bool batch_failed = false;  // the open batch was rolled back by a failure
  // The highest placement number given out per market, read once from the stored book. It
  // only rises (a rolled-back bet leaves a gap), so a new bet always goes last.
  std::unordered_map<std::string, std::int64_t> last_placed;

  double now() const { return clock(); }

  // Pages in the log after the latest commit, and whether the caller runs the checkpoints.
  int log_frames = 0;
  bool upkeep_deferred = false;

  static int on_commit(void* self, sqlite3* handle, const char* schema, int frames) {
    auto* impl = static_cast<Impl*>(self);
    impl->log_frames = frames;
    // What SQLite's own hook does: a passive checkpoint once the log is long enough. Its
    // failure does not undo the commit that is already durable (a busy reader only delays it).
    if (!impl->upkeep_deferred && frames >= LOG_CHECKPOINT_FRAMES)
      sqlite3_wal_checkpoint_v2(handle, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return SQLITE_OK;
  }

  // The rows in use as `scratch_rows` while it lives: the bulk operation's statements read
  // them, nothing else can.
  class Scratch {
   public:
    Scratch(const ScratchRows*& slot, const ScratchRows& rows) : slot_(slot) { slot_ = &rows; }
    ~Scratch() { slot_ = nullptr; }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

   private:
    const ScratchRows*& slot_;
  };
  [[nodiscard]] Scratch use_scratch(const ScratchRows& rows) { return Scratch(scratch_rows, rows); }
  const ScratchRows* scratch_rows = nullptr;

  // The cached statement for this SQL text, prepared on first use.
  Use sql(const char* text, bool rebind_all = false) {
    auto it = statements_.find(text);
    if (it == statements_.end()) {
      it = statements_.emplace(text, std::make_unique<SQLite::Statement>(db, text)).first;
    }
    return Use(*it->second, rebind_all);
  }

  void check_usable() const {
    if (batch_failed) {
      throw std::logic_error("the ledger batch was rolled back after a failure; end it before going on");
    }
  }

  // Neither checkpoint runs while a batch holds the connection's transaction open.
  void check_checkpoint_allowed() const {
    check_usable();
    if (batch_depth > 0) throw std::logic_error("a checkpoint cannot run inside a ledger batch");
  }

  void rollback_quietly() noexcept {
    // Some failures (disk full, I/O errors) already ended the transaction.
    if (sqlite3_get_autocommit(db.getHandle()) == 0) db.tryExec("ROLLBACK");
  }

  // Runs `f` as one transaction, or as part of the open batch. A failure rolls back the
  // transaction, or the whole batch, and is passed on.
  template <class F>
  auto write(F&& f) -> decltype(f()) {
    check_usable();
    if (batch_depth > 0) {
      try {
        return f();
      } catch (...) {
        rollback_quietly();
        batch_failed = true;
        throw;
      }
    }
    db.exec("BEGIN");
    try {
      if constexpr (std::is_void_v<decltype(f())>) {
        f();
        db.exec("COMMIT");
      } else {
        auto result = f();
        db.exec("COMMIT");
        return result;
      }
    } catch (...) {
      rollback_quietly();
      throw;
    }
  }

  // Appends one history row; part of the caller's transaction.
  void _log(const std::string& user, std::string_view kind, std::int64_t delta, std::string_view note,
            double ts) {
    sql(R"sql(INSERT INTO history (ts, "user", kind, delta, note) VALUES (?, ?, ?, ?, ?))sql")
        .real(1, ts)
        .text(2, user)
        .text(3, kind)
        .integer(4, delta)
        .text(5, note)
        .run();
  }

  std::optional<ViewerRecord> viewer(const std::string& user) {
    static const std::string query = std::string(kViewerColumns) + R"sql( WHERE "user" = ?)sql";
    auto q = sql(query.c_str());
    q.text(1, user);
    if (!q.step()) return std::nullopt;
    return read_viewer_row(q);
  }

  std::optional<std::int64_t> points(const std::string& user) {
    auto q = sql(R"sql(SELECT points FROM viewers WHERE "user" = ?)sql");
    q.text(1, user);
    if (!q.step()) return std::nullopt;
    return q.i64(0);
  }

  // Refuses a change that would take the balance beyond POINTS_LIMIT. Reads only, so a
  // refusal inside a batch leaves the batch as it was.
  void check_limit(const std::string& user, std::int64_t delta) {
    check_usable();
    const std::optional<std::int64_t> current = points(user);
    if (!current) return;  // the change itself reports the missing viewer
    std::int64_t after = 0;
    if (__builtin_add_overflow(*current, delta, &after) || after > POINTS_LIMIT || after < -POINTS_LIMIT)
      throw BalanceLimit(user, *current, delta);
  }

  // Changes one viewer's balance and counters; throws UnknownViewer when there is no row.
  void change(const std::string& user, std::int64_t points, std::int64_t wagered, std::int64_t won,
              std::int64_t bets, std::int64_t hits, std::int64_t cashouts) {
    int changed = sql(R"sql(UPDATE viewers SET points = points + ?, wagered = wagered + ?, won = won + ?,
                          bets = bets + ?, hits = hits + ?, cashouts = cashouts + ? WHERE "user" = ?)sql")
                      .integer(1, points)
                      .integer(2, wagered)
                      .integer(3, won)
                      .integer(4, bets)
                      .integer(5, hits)
                      .integer(6, cashouts)
                      .text(7, user)
                      .run();
    if (changed == 0) throw UnknownViewer(user);
  }

  std::optional<LeaderRow> leader() {
    auto q =
        sql(R"sql(SELECT "user", display, points FROM viewers ORDER BY points DESC, display ASC LIMIT 1)sql");
    if (!q.step()) return std::nullopt;
    return LeaderRow{q.str(0), q.str(1), q.i64(2)};
  }

  std::optional<PointsSession> session() {
    auto q = sql(
        "SELECT id, started_at, ends_at, duration_seconds, label, completed FROM session_meta WHERE id = 1");
    if (!q.step()) return std::nullopt;
    PointsSession s;
    s.id = q.i64(0);
    s.started_at = q.dbl(1);
    if (!q.null(2)) s.ends_at = q.dbl(2);
    s.duration_seconds = q.dbl(3);
    s.label = q.str(4);
    s.completed = q.i64(5) != 0;
    return s;
  }

  void put_market(const StoredMarket& m) {
    check_market_name(m.market);
    sql(R"sql(INSERT OR REPLACE INTO book_markets (market, kind, state, track, session, field_size, green,
                progress, lock_at, results, winning_bucket, void_reason, paid_out, winners, multipliers,
                incidents, saved_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?))sql")
        .text(1, m.market)
        .text(2, m.kind)
        .text(3, m.state)
        .text(4, m.track)
        .text(5, m.session)
        .integer(6, m.field_size)
        .integer(7, m.green ? 1 : 0)
        .real(8, m.progress)
        .real(9, m.lock_at)
        .text(10, m.results.dump())
        .opt_text(11, m.winning_bucket)
        .text(12, m.void_reason)
        .integer(13, m.paid_out)
        .integer(14, m.winners)
        .text(15, m.multipliers.dump())
        .integer(16, m.incidents)
        .real(17, now())
        .run();
  }

  void put_race(const StoredRace& r) {
    if (!r.memory.is_object()) throw std::invalid_argument("the race memory must be a JSON object");
    sql(R"sql(INSERT OR REPLACE INTO book_race (id, position, lap, laps_total, incidents, towed, caution,
                pit, start_position, memory, saved_at) VALUES (1, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?))sql")
        .integer(1, r.position)
        .integer(2, r.lap)
        .integer(3, r.laps_total)
        .integer(4, r.incidents)
        .integer(5, r.towed ? 1 : 0)
        .integer(6, r.caution ? 1 : 0)
        .integer(7, r.pit ? 1 : 0)
        .integer(8, r.start_position)
        .text(9, r.memory.dump())
        .real(10, now())
        .run();
  }

  void put_bet(const StoredBet& b) {
    check_market_name(b.market);
    const std::string user = lower(b.user);
    // An update in place keeps the stored number; the one given out here is then unused.
    const std::int64_t placed = ++last_placed[b.market];
    sql(R"sql(INSERT INTO book_bets (market, "user", placed, display, bucket, amount, multiplier, bonus,
                placed_at_progress, placed_at, cashed_out)
              VALUES (?1, ?2, ?11, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)
              ON CONFLICT (market, "user") DO UPDATE SET display = excluded.display,
                bucket = excluded.bucket, amount = excluded.amount, multiplier = excluded.multiplier,
                bonus = excluded.bonus, placed_at_progress = excluded.placed_at_progress,
                placed_at = excluded.placed_at, cashed_out = excluded.cashed_out)sql")
        .text(1, b.market)
        .text(2, user)
        .text(3, b.display)
        .text(4, b.bucket)
        .integer(5, b.amount)
        .real(6, b.multiplier)
        .real(7, b.bonus)
        .real(8, b.placed_at_progress)
        .real(9, b.placed_at)
        .integer(10, b.cashed_out)
        .integer(11, placed)
        .run();
  }

 private:
  static std::string open(const std::filesystem::path& path) {
    // SQLite's memory statistics take a global lock on every allocation and nothing here
    // reads them. Only possible before SQLite's first use in the process; refused after.
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    const auto utf8 = path.u8string();
    return std::string(utf8.begin(), utf8.end());
  }

  // Declared after `db`, so the statements are finalised before the connection closes.
  std::unordered_map<const char*, std::unique_ptr<SQLite::Statement>> statements_;
};

// ---------------------------------------------------------------------------------------

Ledger::Ledger(const std::filesystem::path& path, std::int64_t starting_points, WallClock clock)
    : impl_(std::make_unique<Impl>(path, std::move(clock))), starting_points_(starting_points) {}

// A clean end leaves the database file complete on its own.
Ledger::~Ledger() {
  if (impl_ && impl_->batch_depth == 0) impl_->db.tryExec("PRAGMA wal_checkpoint(TRUNCATE)");
}

bool Ledger::checkpoint() {
  impl_->check_checkpoint_allowed();
  SQLite::Statement q(impl_->db, "PRAGMA wal_checkpoint(TRUNCATE)");
  // One row: busy (1 when a reader kept the log), pages in the log, pages copied.
  const bool emptied = q.executeStep() && q.getColumn(0).getInt() == 0;
  if (emptied) impl_->log_frames = 0;
  return emptied;
}

void Ledger::defer_log_upkeep() {
  impl_->upkeep_deferred = true;
}

bool Ledger::log_upkeep_due() const {
  return impl_->upkeep_deferred && impl_->log_frames >= LOG_CHECKPOINT_FRAMES;
}

void Ledger::log_upkeep() {
  impl_->check_checkpoint_allowed();
  const int rc =
      sqlite3_wal_checkpoint_v2(impl_->db.getHandle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  if (rc != SQLITE_OK && rc != SQLITE_BUSY) throw SQLite::Exception(impl_->db.getHandle(), rc);
  // The log keeps its length until a writer starts again from its beginning, which it does
  // once everything in it is copied; until then, the next commit says how long it is.
  impl_->log_frames = 0;
}

// --- Batches -----------------------------------------------------------------------------

Ledger::Batch Ledger::batch() {
  impl_->check_usable();
  if (impl_->batch_depth == 0) impl_->db.exec("BEGIN");
  ++impl_->batch_depth;
  return Batch(*this);
}

bool Ledger::in_batch() const {
  return impl_->batch_depth > 0;
}

Ledger::Batch::Batch(Ledger& ledger) : ledger_(&ledger) {}

Ledger::Batch::Batch(Batch&& other) noexcept
    : ledger_(std::exchange(other.ledger_, nullptr)), done_(other.done_) {}

Ledger::Batch::~Batch() {
  if (ledger_ == nullptr || done_) return;
  Impl& impl = *ledger_->impl_;
  impl.rollback_quietly();
  impl.batch_failed = --impl.batch_depth > 0;
}

void Ledger::Batch::commit() {
  if (ledger_ == nullptr || done_) throw std::logic_error("this ledger batch has already ended");
  Impl& impl = *ledger_->impl_;
  done_ = true;
  const bool failed = impl.batch_failed;
  if (--impl.batch_depth == 0) impl.batch_failed = false;
  if (failed) throw std::logic_error("the ledger batch was rolled back after a failure; nothing was stored");
  if (impl.batch_depth > 0) return;
  try {
    impl.db.exec("COMMIT");
  } catch (...) {
    impl.rollback_quietly();
    throw;
  }
}

// --- Viewers and balances ------------------------------------------------------------------

ViewerRecord Ledger::ensure(std::string_view user, std::string_view display) {
  const std::string u = lower(user);
  return impl_->write([&] {
    auto found = impl_->viewer(u);
    const double now = impl_->now();
    if (!found) {
      impl_->sql(R"sql(INSERT INTO viewers ("user", display, points, last_seen) VALUES (?, ?, ?, ?))sql")
          .text(1, u)
          .text(2, display)
          .integer(3, starting_points_)
          .real(4, now)
          .run();
      impl_->_log(u, "signup", starting_points_, "welcome bonus", now);
      return *impl_->viewer(u);
    }
    if (found->display != display) {
      impl_->sql(R"sql(UPDATE viewers SET display = ?, last_seen = ? WHERE "user" = ?)sql")
          .text(1, display)
          .real(2, now)
          .text(3, u)
          .run();
    }
    return *found;
  });
}

std::int64_t Ledger::balance(std::string_view user) {
  impl_->check_usable();
  return impl_->points(lower(user)).value_or(0);
}

std::int64_t Ledger::adjust(std::string_view user, std::int64_t delta, std::string_view kind,
                            std::string_view note) {
  const std::string u = lower(user);
  impl_->check_limit(u, delta);
  return impl_->write([&] {
    impl_->change(u, delta, 0, 0, 0, 0, 0);
    impl_->_log(u, kind, delta, note, impl_->now());
    return *impl_->points(u);
  });
}

std::int64_t Ledger::refill_if_zero(std::string_view user, std::int64_t amount, std::string_view note) {
  const std::string u = lower(user);
  if (amount > POINTS_LIMIT) throw BalanceLimit(u, 0, amount);
  return impl_->write([&] {
    const std::int64_t current = impl_->points(u).value_or(0);
    if (amount <= 0 || current != 0) return current;
    impl_->change(u, amount, 0, 0, 0, 0, 0);
    impl_->_log(u, "refill", amount, note, impl_->now());
    return *impl_->points(u);
  });
}

StakeResult Ledger::take_stake(std::string_view user, std::int64_t amount, std::string_view note) {
  const std::string u = lower(user);
  return impl_->write([&] {
    if (impl_->points(u).value_or(0) < amount) return StakeResult{std::nullopt, "not enough points"};
    impl_->change(u, -amount, amount, 0, 1, 0, 0);
    impl_->_log(u, "stake", -amount, note, impl_->now());
    return StakeResult{impl_->points(u), ""};
  });
}

std::int64_t Ledger::pay_out(std::string_view user, std::int64_t amount, std::string_view note) {
  const std::string u = lower(user);
  impl_->check_limit(u, amount);
  return impl_->write([&] {
    impl_->change(u, amount, 0, amount, 0, 1, 0);
    impl_->_log(u, "payout", amount, note, impl_->now());
    return *impl_->points(u);
  });
}

std::vector<Ledger::PaidOut> Ledger::pay_out_all(const Payouts& payouts, std::string_view note) {
  std::vector<PaidOut> paid;
  if (payouts.empty()) return paid;
  ScratchRows rows;
  rows.reserve(payouts.size());
  for (const auto& [user, amount] : payouts) rows.push_back({lower(user), amount});
  std::optional<BalanceLimit> refused;
  impl_->write([&] {
    const auto in_use = impl_->use_scratch(rows);
    // Every viewer's points and hits before the call, in payout order: the checks and the
    // figures after each payout are worked out here, so the update below cannot fail half way.
    std::vector<std::optional<PaidOut>> before(rows.size());
    {
      auto q = impl_->sql(R"sql(SELECT p.seq, v.points, v.hits FROM scratch_rows AS p
                                JOIN viewers AS v ON v."user" = p."user" ORDER BY p.seq)sql");
      while (q.step()) before[static_cast<std::size_t>(q.i64(0))] = PaidOut{q.i64(1), q.i64(2)};
    }
    for (std::size_t i = 0; i < rows.size(); ++i)
      if (!before[i]) throw UnknownViewer(rows[i].user);
    std::unordered_map<std::string_view, PaidOut> latest;  // per viewer, after its latest payout
    latest.reserve(rows.size());
    paid.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      PaidOut& now = latest.try_emplace(rows[i].user, *before[i]).first->second;
      std::int64_t after = 0;
      if (__builtin_add_overflow(now.points, rows[i].value, &after) || after > POINTS_LIMIT ||
          after < -POINTS_LIMIT) {
        refused.emplace(rows[i].user, now.points, rows[i].value);
        paid.clear();
        return;  // nothing written but the scratch rows
      }
      now = {after, now.hits + 1};
      paid.push_back(now);
    }
    if (latest.size() < rows.size()) {  // a viewer paid more than once
      impl_
          ->sql(R"sql(UPDATE viewers SET points = points + t.total, won = won + t.total, hits = hits + t.n
                      FROM (SELECT "user", SUM(value) AS total, COUNT(*) AS n FROM scratch_rows GROUP BY "user") AS t
                      WHERE viewers."user" = t."user")sql")
          .run();
    } else {
      impl_
          ->sql(R"sql(UPDATE viewers SET points = points + p.value, won = won + p.value, hits = hits + 1
                      FROM scratch_rows AS p WHERE viewers."user" = p."user")sql")
          .run();
    }
    impl_
        ->sql(R"sql(INSERT INTO history (ts, "user", kind, delta, note)
                    SELECT ?1, "user", 'payout', value, ?2 FROM scratch_rows ORDER BY seq)sql")
        .real(1, impl_->now())
        .text(2, note)
        .run();
  });
  if (refused) throw *refused;
  return paid;
}

std::vector<std::optional<std::int64_t>> Ledger::balances(const std::vector<std::string>& users) {
  std::vector<std::optional<std::int64_t>> out;
  if (users.empty()) return out;
  ScratchRows rows;
  rows.reserve(users.size());
  for (const auto& user : users) rows.push_back({lower(user), 0});
  out.reserve(users.size());
  impl_->write([&] {
    const auto in_use = impl_->use_scratch(rows);
    auto q =
        impl_->sql(R"sql(SELECT v.points FROM scratch_rows AS p LEFT JOIN viewers AS v ON v."user" = p."user"
                              ORDER BY p.seq)sql");
    while (q.step()) out.push_back(q.null(0) ? std::nullopt : std::optional<std::int64_t>(q.i64(0)));
  });
  return out;
}

std::int64_t Ledger::cash_out(std::string_view user, std::int64_t value, std::int64_t stake,
                              std::string_view note) {
  const std::string u = lower(user);
  impl_->check_limit(u, value);
  return impl_->write([&] {
    impl_->change(u, value, 0, value, 0, value > stake ? 1 : 0, 1);
    impl_->_log(u, "cashout", value, note, impl_->now());
    return *impl_->points(u);
  });
}

void Ledger::refund(std::string_view user, std::int64_t amount, std::string_view note) {
  const std::string u = lower(user);
  impl_->check_limit(u, amount);
  impl_->write([&] {
    impl_->change(u, amount, -amount, 0, -1, 0, 0);
    impl_->_log(u, "refund", amount, note, impl_->now());
  });
}

std::vector<LeaderboardEntry> Ledger::leaderboard(std::int64_t limit) {
  impl_->check_usable();
  auto q = impl_->sql("SELECT display, points FROM viewers ORDER BY points DESC, display ASC LIMIT ?");
  q.integer(1, limit);
  std::vector<LeaderboardEntry> rows;
  while (q.step()) rows.push_back({q.str(0), q.i64(1)});
  return rows;
}

std::optional<LeaderRow> Ledger::leader_row() {
  impl_->check_usable();
  return impl_->leader();
}

std::optional<ViewerRecord> Ledger::stats(std::string_view user) {
  impl_->check_usable();
  return impl_->viewer(lower(user));
}

// --- Streaks and achievements --------------------------------------------------------------

std::int64_t Ledger::record_prediction_result(std::string_view user, bool hit) {
  const std::string u = lower(user);
  return impl_->write([&] {
    Streak old = prediction_streak(u);
    const std::int64_t current = hit ? old.current_hits + 1 : 0;
    const std::int64_t best = std::max(old.best_hits, current);
    impl_
        ->sql(R"sql(INSERT INTO viewer_streaks ("user", current_hits, best_hits) VALUES (?, ?, ?)
                    ON CONFLICT ("user") DO UPDATE SET current_hits = excluded.current_hits,
                    best_hits = excluded.best_hits)sql")
        .text(1, u)
        .integer(2, current)
        .integer(3, best)
        .run();
    return current;
  });
}

std::vector<std::int64_t> Ledger::record_prediction_results(const PredictionResults& results) {
  std::vector<std::int64_t> runs;
  if (results.empty()) return runs;
  ScratchRows rows;
  rows.reserve(results.size());
  for (const auto& [user, hit] : results) rows.push_back({lower(user), hit ? 1 : 0});
  runs.reserve(results.size());
  impl_->write([&] {
    const auto in_use = impl_->use_scratch(rows);
    std::vector<std::int64_t> before(rows.size(), 0);  // 0 for a viewer never scored
    {
      auto q = impl_->sql(R"sql(SELECT p.seq, s.current_hits FROM scratch_rows AS p
                                JOIN viewer_streaks AS s ON s."user" = p."user")sql");
      while (q.step()) before[static_cast<std::size_t>(q.i64(0))] = q.i64(1);
    }
    std::unordered_map<std::string_view, std::int64_t> latest;  // per viewer, after its latest result
    for (std::size_t i = 0; i < rows.size(); ++i) {
      std::int64_t& run = latest.try_emplace(rows[i].user, before[i]).first->second;
      run = rows[i].value != 0 ? run + 1 : 0;
      runs.push_back(run);
    }
    // Inside DO UPDATE the table's own columns are the row before this result.
    impl_
        ->sql(R"sql(INSERT INTO viewer_streaks ("user", current_hits, best_hits)
                    SELECT "user", value, value FROM scratch_rows WHERE true ORDER BY seq
                    ON CONFLICT ("user") DO UPDATE SET
                      current_hits = CASE WHEN excluded.current_hits > 0 THEN viewer_streaks.current_hits + 1
                                     ELSE 0 END,
                      best_hits = MAX(viewer_streaks.best_hits,
                                      CASE WHEN excluded.current_hits > 0 THEN viewer_streaks.current_hits + 1
                                      ELSE 0 END))sql")
        .run();
  });
  return runs;
}

Streak Ledger::prediction_streak(std::string_view user) {
  impl_->check_usable();
  auto q = impl_->sql(R"sql(SELECT current_hits, best_hits FROM viewer_streaks WHERE "user" = ?)sql");
  q.text(1, lower(user));
  if (!q.step()) return {};
  return {q.i64(0), q.i64(1)};
}

bool Ledger::award_achievement(std::string_view user, std::string_view code, std::string_view detail) {
  const std::string u = lower(user);
  return impl_->write([&] {
    return impl_
               ->sql(R"sql(INSERT INTO achievements ("user", code, earned_at, detail) VALUES (?, ?, ?, ?)
                           ON CONFLICT ("user", code) DO NOTHING)sql")
               .text(1, u)
               .text(2, code)
               .real(3, impl_->now())
               .text(4, detail)
               .run() == 1;
  });
}

std::vector<bool> Ledger::award_achievements(const std::vector<Award>& awards) {
  std::vector<bool> newly(awards.size(), true);
  if (awards.empty()) return newly;
  ScratchRows rows;
  rows.reserve(awards.size());
  // A code asked twice for one viewer counts once. The views point into `rows` (which never
  // grows past its reserve) and into `awards`.
  using Pair = std::pair<std::string_view, std::string_view>;
  struct PairHash {
    std::size_t operator()(const Pair& p) const noexcept {
      const std::size_t h = std::hash<std::string_view>{}(p.first);
      return h ^ (std::hash<std::string_view>{}(p.second) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
    }
  };
  std::unordered_set<Pair, PairHash> first;
  first.reserve(awards.size());
  for (std::size_t i = 0; i < awards.size(); ++i) {
    const Award& a = awards[i];
    rows.push_back({lower(a.user), 0, &a.code, &a.detail});
    if (!first.emplace(rows.back().user, a.code).second) newly[i] = false;
  }
  impl_->write([&] {
    const auto in_use = impl_->use_scratch(rows);
    // A new row gets a rowid above every earlier one (short of the largest rowid, where SQLite
    // would pick free ones at random): the awards above the old highest are the new ones.
    std::int64_t highest = 0;
    {
      auto q = impl_->sql("SELECT COALESCE(MAX(rowid), 0) FROM achievements");
      if (q.step()) highest = q.i64(0);
    }
    const int added = impl_
                          ->sql(R"sql(INSERT INTO achievements ("user", code, earned_at, detail)
                                      SELECT "user", code, ?1, detail FROM scratch_rows WHERE true ORDER BY seq
                                      ON CONFLICT ("user", code) DO NOTHING)sql")
                          .real(1, impl_->now())
                          .run();
    const auto asked = static_cast<int>(first.size());  // distinct (viewer, code) pairs
    if (added == asked) return;                         // all new: `newly` is right already
    if (highest == std::numeric_limits<std::int64_t>::max())
      throw std::overflow_error("the achievements table has used up its row numbers");
    std::vector<bool> added_here(rows.size(), false);
    if (added > 0) {
      auto q = impl_->sql(R"sql(SELECT p.seq FROM scratch_rows AS p
                                JOIN achievements AS a ON a."user" = p."user" AND a.code = p.code
                                WHERE a.rowid > ?1)sql");
      q.integer(1, highest);
      while (q.step()) added_here[static_cast<std::size_t>(q.i64(0))] = true;
    }
    // The row added for a pair carries the seq of its first occurrence.
    for (std::size_t i = 0; i < rows.size(); ++i) newly[i] = newly[i] && added_here[i];
  });
  return newly;
}

std::vector<Achievement> Ledger::achievements(std::string_view user) {
  impl_->check_usable();
  auto q = impl_->sql(
      R"sql(SELECT code, earned_at, detail FROM achievements WHERE "user" = ? ORDER BY earned_at, rowid)sql");
  q.text(1, lower(user));
  std::vector<Achievement> rows;
  while (q.step()) rows.push_back({q.str(0), q.dbl(1), q.opt_str(2).value_or("")});
  return rows;
}

// --- Points sessions -----------------------------------------------------------------------

std::optional<PointsSession> Ledger::get_points_session() {
  impl_->check_usable();
  return impl_->session();
}

PointsSession Ledger::start_points_session(double duration_seconds, std::string_view label,
                                           std::optional<double> start) {
  return impl_->write([&] {
    const double started = start && *start != 0 ? *start : impl_->now();
    const double duration = duration_seconds < 0 ? 0 : duration_seconds;
    std::optional<double> ends;
    if (duration > 0) ends = started + duration;
    impl_
        ->sql(R"sql(INSERT OR REPLACE INTO session_meta (id, started_at, ends_at, duration_seconds, label,
                    completed) VALUES (1, ?, ?, ?, ?, 0))sql")
        .real(1, started)
        .real(2, ends)
        .real(3, duration)
        .text(4, label)
        .run();
    return *impl_->session();
  });
}

void Ledger::mark_points_session_complete() {
  impl_->write([&] { impl_->sql("UPDATE session_meta SET completed = 1 WHERE id = 1").run(); });
}

std::optional<ArchiveResult> Ledger::archive_current_session(std::optional<double> end) {
  return impl_->write([&]() -> std::optional<ArchiveResult> {
    auto session = impl_->session();
    if (!session) return std::nullopt;
    auto winner = impl_->leader();
    ArchiveResult result;
    if (winner) {
      result.winner_user = winner->user;
      result.winner_display = winner->display;
      result.winner_points = winner->points;
    }
    result.label = session->label;
    const double ended = end && *end != 0 ? *end : impl_->now();
    impl_
        ->sql(R"sql(INSERT INTO session_results (started_at, ended_at, label, winner_user, winner_display,
                    winner_points) VALUES (?, ?, ?, ?, ?, ?))sql")
        .real(1, session->started_at)
        .real(2, ended)
        .text(3, result.label)
        .opt_text(4, result.winner_user)
        .opt_text(5, result.winner_display)
        .integer(6, result.winner_points)
        .run();
    return result;
  });
}

std::int64_t Ledger::reset_everyone(std::optional<std::int64_t> starting_points) {
  const std::int64_t start = starting_points.value_or(starting_points_);
  return impl_->write([&] {
    std::vector<std::pair<std::string, std::int64_t>> everyone;
    {
      auto q = impl_->sql(R"sql(SELECT "user", points FROM viewers)sql");
      while (q.step()) everyone.emplace_back(q.str(0), q.i64(1));
    }
    const double now = impl_->now();
    const std::string note = "reset to " + std::to_string(start);
    for (const auto& [user, points] : everyone) {
      if (points != start) impl_->_log(user, "session_reset", start - points, note, now);
    }
    impl_->sql("UPDATE viewers SET points = ?, wagered = 0, won = 0, bets = 0, hits = 0, cashouts = 0")
        .integer(1, start)
        .run();
    return static_cast<std::int64_t>(everyone.size());
  });
}

// --- The open book -------------------------------------------------------------------------

void Ledger::save_market(const StoredMarket& market) {
  impl_->write([&] { impl_->put_market(market); });
}

void Ledger::save_bet(const StoredBet& bet) {
  impl_->write([&] { impl_->put_bet(bet); });
}

void Ledger::clear_bets(std::string_view market) {
  check_market_name(market);
  impl_->write([&] { impl_->sql("DELETE FROM book_bets WHERE market = ?").text(1, market).run(); });
}

void Ledger::save_race(const StoredRace& race) {
  impl_->write([&] { impl_->put_race(race); });
}

void Ledger::save_book(const StoredBook& book) {
  auto check_list = [](const std::vector<StoredBet>& bets, std::string_view market) {
    for (const auto& b : bets) {
      if (b.market != market) {
        throw std::invalid_argument("a bet of market '" + b.market + "' is in the list of market '" +
                                    std::string(market) + "'");
      }
    }
  };
  check_list(book.position_bets, POSITION_MARKET);
  check_list(book.incident_bets, INCIDENT_MARKET);
  impl_->write([&] {
    impl_->sql("DELETE FROM book_bets").run();
    impl_->sql("DELETE FROM book_markets").run();
    impl_->sql("DELETE FROM book_race").run();
    if (book.race) impl_->put_race(*book.race);
    if (book.position) impl_->put_market(*book.position);
    if (book.incident) impl_->put_market(*book.incident);
    for (const auto& b : book.position_bets) impl_->put_bet(b);
    for (const auto& b : book.incident_bets) impl_->put_bet(b);
  });
}

StoredBook Ledger::load_book() {
  impl_->check_usable();
  StoredBook book;
  {
    auto q = impl_->sql(R"sql(SELECT market, kind, state, track, session, field_size, green, progress,
                lock_at, results, winning_bucket, void_reason, paid_out, winners, multipliers, incidents
                FROM book_markets)sql");
    while (q.step()) {
      StoredMarket m;
      m.market = q.str(0);
      if (m.market != POSITION_MARKET && m.market != INCIDENT_MARKET) continue;
      m.kind = q.str(1);
      m.state = q.str(2);
      m.track = q.str(3);
      m.session = q.str(4);
      m.field_size = q.i64(5);
      m.green = q.i64(6) != 0;
      m.progress = q.dbl(7);
      m.lock_at = q.dbl(8);
      m.results = parse_stored(q.str(9), "market '" + m.market + "'", "results");
      m.winning_bucket = q.opt_str(10);
      m.void_reason = q.str(11);
      m.paid_out = q.i64(12);
      m.winners = q.i64(13);
      m.multipliers = parse_stored(q.str(14), "market '" + m.market + "'", "multipliers");
      m.incidents = q.i64(15);
      (m.market == POSITION_MARKET ? book.position : book.incident) = std::move(m);
    }
  }
  {
    auto q = impl_->sql(R"sql(SELECT position, lap, laps_total, incidents, towed, caution, pit,
                start_position, memory FROM book_race WHERE id = 1)sql");
    if (q.step()) {
      StoredRace r;
      if (!q.null(0)) r.position = q.i64(0);
      r.lap = q.i64(1);
      if (!q.null(2)) r.laps_total = q.i64(2);
      r.incidents = q.i64(3);
      r.towed = q.i64(4) != 0;
      r.caution = q.i64(5) != 0;
      r.pit = q.i64(6) != 0;
      if (!q.null(7)) r.start_position = q.i64(7);
      r.memory = parse_stored(q.str(8), "race record", "memory");
      if (!r.memory.is_object())
        throw std::runtime_error("stored race record has unreadable memory: not an object");
      book.race = std::move(r);
    }
  }
  auto q = impl_->sql(R"sql(SELECT market, "user", display, bucket, amount, multiplier, bonus,
              placed_at_progress, placed_at, cashed_out FROM book_bets ORDER BY market, placed)sql");
  while (q.step()) {
    StoredBet b;
    b.market = q.str(0);
    b.user = q.str(1);
    b.display = q.str(2);
    b.bucket = q.str(3);
    b.amount = q.i64(4);
    b.multiplier = q.dbl(5);
    b.bonus = q.dbl(6);
    b.placed_at_progress = q.dbl(7);
    b.placed_at = q.dbl(8);
    if (!q.null(9)) b.cashed_out = q.i64(9);
    if (b.market == POSITION_MARKET) {
      book.position_bets.push_back(std::move(b));
    } else if (b.market == INCIDENT_MARKET) {
      book.incident_bets.push_back(std::move(b));
    }
  }
  return book;
}

}  // namespace kerbcall
