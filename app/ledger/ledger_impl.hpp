#pragma once
// The connection and the prepared statements every unit of the ledger shares, with the
// transaction of each operation and of a batch (private to the ledger).

#include "app/ledger/file_check.hpp"
#include "app/ledger/ledger.hpp"
#include "app/ledger/log_keeper.hpp"
#include "app/ledger/scratch_rows.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace kerbcall::ledger_detail {

// Logins are compared in lower case (ASCII).
inline std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The path as SQLite takes file names: UTF-8, also on Windows.
inline std::string utf8(const std::filesystem::path& path) {
  const auto u = path.u8string();
  return std::string(u.begin(), u.end());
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

// The one connection of a ledger: the file, its settings, the statements prepared on it and
// the open batch. It is `Ledger::Impl`; a class of its own so that each unit's own row
// helpers can take it (`Connection&`) while the facade's name for it stays private.
class Connection {
 public:
  // Checks the file (LedgerRefused), opens or creates it, applies the settings and brings
  // the schema up to date.
  Connection(const std::filesystem::path& path, WallClock clock);

  std::filesystem::path path;  // as given
  bool created = false;        // the file was made by this connection
  SQLite::Database db;
  std::optional<FileIdentity> identity;  // of the file opened
  std::string problem;                   // set once the path no longer names it
  bool rescued = false;                  // the rescue copy was tried
  std::string rescue;                    // where it went, for `problem`; empty when it failed
  // The log and its index as this connection opened them: removed at the end when the
  // database went away, so SQLite never replays them into another file at that path.
  std::optional<FileIdentity> log_identity, index_identity;
  WallClock clock;
  int batch_depth = 0;        // open batch scopes
  bool batch_failed = false;  // the open batch was rolled back by a failure
  // Rows the connection had changed when the open batch began, how many of the batch's changes
  // were the live race record, and its last version: a batch of nothing else is stored again as
  // that one row, without a sync.
  sqlite3_int64 changes_at_begin = 0;
  sqlite3_int64 race_changes = 0;
  std::optional<StoredRace> batch_race;
  // The highest placement number given out per market, read once from the stored book. It
  // only rises (a rolled-back bet leaves a gap), so a new bet always goes last.
  std::unordered_map<std::string, std::int64_t> last_placed;

  double now() const { return clock(); }

  // Pages in the log after the latest commit, and whether the caller runs the checkpoints.
  int log_frames = 0;
  bool upkeep_deferred = false;
  std::uint64_t write_commits = 0;  // transactions that wrote, since the file was opened
  // The checkpoints run off the owner's thread; none when its connection could not be made.
  // Declared after `db`, so it stops before the connection closes.
  std::unique_ptr<LogKeeper> keeper;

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

  // Whether the path still names the opened file; on the first no, notes why and writes
  // the rescue copy.
  bool file_is_ours();

  // Before a COMMIT: throws LedgerGone (the caller rolls back) when the file is not ours.
  void check_file_before_commit() {
    if (!file_is_ours())
      throw LedgerGone("the points database " + problem + "; nothing more can be stored in it");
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
        check_file_before_commit();
        db.exec("COMMIT");
      } else {
        auto result = f();
        check_file_before_commit();
        db.exec("COMMIT");
        return result;
      }
    } catch (...) {
      rollback_quietly();
      throw;
    }
  }

  // --- Rows more than one unit writes or reads (viewers.cpp) ---

  // Appends one history row; part of the caller's transaction.
  void write_history(const std::string& user, std::string_view kind, std::int64_t delta,
                     std::string_view note, double ts);

  // The first viewer of the leaderboard order, or none without viewers.
  std::optional<LeaderRow> leader();

 private:
  // The file's name for SQLite after its checks; creates its folder.
  static std::string open(const std::filesystem::path& path, bool& created);
  // SQLite's hook after each commit: counts the log's pages and runs the routine checkpoint
  // unless the caller runs it.
  static int on_commit(void* self, sqlite3* handle, const char* schema, int frames);

  // Declared after `db`, so the statements are finalised before the connection closes.
  std::unordered_map<const char*, std::unique_ptr<SQLite::Statement>> statements_;
};

// Stores `race` as the live race record in a transaction of its own that commits without
// waiting for the disk (book.cpp).
void commit_race_without_sync(Connection& c, const StoredRace& race);

}  // namespace kerbcall::ledger_detail

namespace kerbcall {

// What the facade holds: the connection, nothing more.
class Ledger::Impl : public ledger_detail::Connection {
 public:
  using Connection::Connection;
};

}  // namespace kerbcall
