#pragma once
// Shared by the ledger tests: a temporary folder per test, a controllable clock and a second
// connection that reads what is really in the file.

#include "app/ledger/ledger.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace kerbcall::testing {

// A folder of its own, removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    const auto base = std::filesystem::temp_directory_path();
    for (;;) {
      path_ = base / ("kerbcall-ledger-" + std::to_string(rd()) + std::to_string(rd()));
      if (std::filesystem::create_directory(path_)) break;
    }
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct HistoryRow {
  std::string user;
  std::string kind;
  std::int64_t delta;
  std::string note;

  bool operator==(const HistoryRow&) const = default;
  friend std::ostream& operator<<(std::ostream& os, const HistoryRow& r) {
    return os << "{" << r.user << ", " << r.kind << ", " << r.delta << ", \"" << r.note << "\"}";
  }
};

class LedgerTest : public ::testing::Test {
 protected:
  std::filesystem::path db_path() const { return dir.path() / "data" / "kerbcall.db"; }

  std::unique_ptr<Ledger> open_ledger(std::int64_t starting = 500) {
    return std::make_unique<Ledger>(db_path(), starting, [this] { return now; });
  }

  // A separate connection, as an outside tool or the next process would see the file.
  SQLite::Database peek() const { return SQLite::Database(db_path().string(), SQLite::OPEN_READWRITE); }

  std::vector<HistoryRow> history() const {
    auto db = peek();
    SQLite::Statement q(db, R"sql(SELECT "user", kind, delta, note FROM history ORDER BY id)sql");
    std::vector<HistoryRow> rows;
    while (q.executeStep()) {
      rows.push_back({q.getColumn(0).getString(), q.getColumn(1).getString(), q.getColumn(2).getInt64(),
                      q.getColumn(3).getString()});
    }
    return rows;
  }

  std::int64_t count(const std::string& table) const {
    auto db = peek();
    return db.execAndGet("SELECT COUNT(*) FROM " + table).getInt64();
  }

  // Balance as stored in the file (not through the ledger's own connection).
  std::int64_t stored_points(const std::string& user) const {
    auto db = peek();
    SQLite::Statement q(db, R"sql(SELECT points FROM viewers WHERE "user" = ?)sql");
    q.bind(1, user);
    return q.executeStep() ? q.getColumn(0).getInt64() : -999999;
  }

  // Makes every insert into `table` for this login fail, as a full disk or a damaged file
  // would make a statement fail.
  void fail_inserts_for(const std::string& table, const std::string& user) {
    auto db = peek();
    db.exec("CREATE TRIGGER fail_" + table + "_" + user + " BEFORE INSERT ON " + table +
            " WHEN NEW.\"user\" = '" + user + "' BEGIN SELECT RAISE(ABORT, 'injected failure'); END");
  }

  TempDir dir;
  double now = 1'700'000'000.25;
  std::unique_ptr<Ledger> ledger = open_ledger();
};

}  // namespace kerbcall::testing
