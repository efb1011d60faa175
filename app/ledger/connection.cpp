// Opening the file and its settings, the transaction of a batch, and the write-ahead log's
// checkpoints.

#include "app/ledger/ledger_impl.hpp"
#include "app/ledger/schema.hpp"
#include "app/support/log.hpp"

#include <utility>

namespace kerbcall {
namespace ledger_detail {

Connection::Connection(const std::filesystem::path& path, WallClock clock)
    // One thread uses the connection (see the header), so it needs no locks of its own.
    : path(path),
      db(open(path, created), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_NOMUTEX),
      clock(std::move(clock)) {
  // A file that could only be opened for reading was refused by its checks; one that turned
  // so in between is refused here, before anything is written.
  if (sqlite3_db_readonly(db.getHandle(), "main") == 1)
    throw LedgerRefused("cannot use the points database " + path.string() + ": it cannot be written");
  identity = file_identity(path);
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
  sqlite3_wal_hook(db.getHandle(), &Connection::on_commit, this);
  if (add_scratch_rows_table(db.getHandle(), &scratch_rows) != SQLITE_OK)
    throw SQLite::Exception(db.getHandle(), sqlite3_errcode(db.getHandle()));
  db.exec("BEGIN");
  try {
    upgrade_schema(db);
    SQLite::Statement q(db, "SELECT market, MAX(placed) FROM book_bets GROUP BY market");
    while (q.executeStep()) last_placed[q.getColumn(0).getString()] = q.getColumn(1).getInt64();
    q.reset();
    db.exec("COMMIT");
  } catch (...) {
    rollback_quietly();
    throw;
  }
  log_identity = file_identity(path.string() + "-wal");
  index_identity = file_identity(path.string() + "-shm");
  const long long page = db.execAndGet("PRAGMA page_size").getInt64();
  db.exec("PRAGMA journal_size_limit = " +
          std::to_string(32 + static_cast<long long>(Ledger::LOG_SIZE_LIMIT_FRAMES) * (24 + page)));
  try {
    keeper = std::make_unique<LogKeeper>(utf8(path));
  } catch (const std::exception& e) {
    log::kerbcall().warn("{}; the ledger copies its log into the file between inputs instead", e.what());
  }
}

std::string Connection::open(const std::filesystem::path& path, bool& created) {
  // SQLite's memory statistics take a global lock on every allocation and nothing here
  // reads them. Only possible before SQLite's first use in the process; refused after.
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  created = check_before_open(path, schema_revision());
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  return utf8(path);
}

bool Connection::file_is_ours() {
  const auto now = file_identity(path);
  if (now && identity && *now == *identity) {
    problem.clear();
    return true;
  }
  const std::string what = path.string() + (now ? " was replaced by another file" : " was deleted");
  problem = what;
  if (!rescued) {
    rescued = true;
    try {
      const auto copy = rescue_copy(db.getHandle(), path);
      rescue = " (what it held is saved as " + copy.string() + ")";
      log::kerbcall().warn("the points database {}; what it held is saved as {}", what, copy.string());
    } catch (const std::exception& e) {
      log::kerbcall().error("the points database {}, and no copy of what it held could be saved: {}", what,
                            e.what());
    }
  }
  problem += rescue;
  return false;
}

int Connection::on_commit(void* self, sqlite3* handle, const char* schema, int frames) {
  auto* connection = static_cast<Connection*>(self);
  connection->log_frames = frames;
  ++connection->write_commits;
  // What SQLite's own hook does: a passive checkpoint once the log is long enough. Its
  // failure does not undo the commit that is already durable (a busy reader only delays it).
  if (!connection->upkeep_deferred && frames >= Ledger::LOG_CHECKPOINT_FRAMES)
    sqlite3_wal_checkpoint_v2(handle, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  return SQLITE_OK;
}

}  // namespace ledger_detail

// ---------------------------------------------------------------------------------------

Ledger::Ledger(const std::filesystem::path& path, std::int64_t starting_points, WallClock clock)
    : impl_(std::make_unique<Impl>(path, std::move(clock))), starting_points_(starting_points) {}

// A clean end leaves the database file complete on its own. When the file went away, SQLite
// leaves its log behind (it never checkpoints into a moved file); once what it held is
// rescued, or another file took the path, the log and its index are removed, or the next
// opening of that path would replay them into whatever file is there.
Ledger::~Ledger() {
  if (!impl_) return;
  impl_->keeper.reset();
  if (impl_->file_is_ours()) {
    if (impl_->batch_depth == 0) impl_->db.tryExec("PRAGMA wal_checkpoint(TRUNCATE)");
    return;
  }
  const std::filesystem::path path = impl_->path;
  const bool drop = !impl_->rescue.empty() || ledger_detail::file_identity(path).has_value();
  const auto log_identity = impl_->log_identity;
  const auto index_identity = impl_->index_identity;
  impl_.reset();
  if (!drop) return;
  auto remove_ours = [](const std::filesystem::path& file,
                        const std::optional<ledger_detail::FileIdentity>& ours) {
    std::error_code ignored;
    if (ours && ledger_detail::file_identity(file) == ours) std::filesystem::remove(file, ignored);
  };
  remove_ours(path.string() + "-wal", log_identity);
  remove_ours(path.string() + "-shm", index_identity);
}

bool Ledger::file_is_ours() {
  return impl_->file_is_ours();
}

std::string Ledger::file_problem() const {
  return impl_->problem;
}

bool Ledger::checkpoint() {
  impl_->check_checkpoint_allowed();
  wait_for_log_upkeep();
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

void Ledger::start_log_upkeep() {
  if (!impl_->keeper) return log_upkeep();
  impl_->check_checkpoint_allowed();
  impl_->keeper->request();
  impl_->log_frames = 0;  // as after log_upkeep: the next commit says how long the log is
}

void Ledger::wait_for_log_upkeep() {
  if (impl_->keeper) impl_->keeper->wait_idle();
}

// --- Batches -----------------------------------------------------------------------------

Ledger::Batch Ledger::batch() {
  impl_->check_usable();
  if (impl_->batch_depth == 0) {
    impl_->db.exec("BEGIN");
    impl_->changes_at_begin = sqlite3_total_changes64(impl_->db.getHandle());
    impl_->race_changes = 0;
    impl_->batch_race.reset();
  }
  ++impl_->batch_depth;
  return Batch(*this);
}

std::uint64_t Ledger::write_commits() const {
  return impl_->write_commits;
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
    // A batch that only read confirms nothing: the state of a file that is gone still reads.
    sqlite3* handle = impl.db.getHandle();
    if (sqlite3_txn_state(handle, nullptr) == SQLITE_TXN_WRITE) impl.check_file_before_commit();
    // Points, bets, markets and announcements are on the disk before the commit returns. A batch that
    // only moved the live race record (the position, a lap, the board shown or hidden) does not wait
    // for the disk: a crash of the service loses nothing of it, a power cut at most that record's last
    // moves, which the simulator's next reading makes again (a board mode set in them excepted). The
    // next commit that waits puts it on the disk too. A transaction's own sync cannot be changed once
    // it has begun, so such a batch is stored again as its one row.
    const std::optional<StoredRace> race = std::exchange(impl.batch_race, std::nullopt);
    if (race && sqlite3_total_changes64(handle) - impl.changes_at_begin == impl.race_changes) {
      impl.db.exec("ROLLBACK");
      ledger_detail::commit_race_without_sync(impl, *race);
    } else {
      impl.db.exec("COMMIT");
    }
  } catch (...) {
    impl.rollback_quietly();
    throw;
  }
}

}  // namespace kerbcall
