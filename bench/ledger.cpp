// Ledger speed: single operations beside bare SQLite commits on the same disk, a settlement
// of 5,000 payouts in one batch, and the top ten out of 100,000 viewers.
//
// The files go to a temporary folder under KERBCALL_BENCH_DIR, or under the current folder
// when that is not set (so the disk is the one the build lives on, not a memory file system).

#include "app/ledger/ledger.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

namespace {

using kerbcall::Ledger;
namespace fs = std::filesystem;

class BenchDir {
 public:
  BenchDir() {
    const char* base = std::getenv("KERBCALL_BENCH_DIR");
    std::random_device rd;
    path_ = fs::path(base && *base ? base : fs::current_path().string()) /
            ("kerbcall-bench-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~BenchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  fs::path file(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

std::string login(int i) {
  return "viewer" + std::to_string(i);
}

// One committed ledger operation (a payout: balance update and history row) against one
// bare SQLite commit of a one-row update, interleaved so both see the same disk.
void LedgerOpsVersusBareCommits(benchmark::State& state) {
  BenchDir dir;
  Ledger ledger(dir.file("ledger.db"));
  for (int i = 0; i < 100; ++i) ledger.ensure(login(i), login(i));

  SQLite::Database bare(dir.file("bare.db").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  // The same journal settings as the ledger, so the ratio measures the ledger's own work.
  bare.exec("PRAGMA journal_mode = WAL");
  bare.exec("PRAGMA synchronous = FULL");
  bare.exec("CREATE TABLE IF NOT EXISTS t (id INTEGER PRIMARY KEY, v INTEGER NOT NULL)");
  bare.exec("INSERT OR REPLACE INTO t (id, v) VALUES (1, 0)");
  SQLite::Statement bump(bare, "UPDATE t SET v = v + 1 WHERE id = 1");

  using clock = std::chrono::steady_clock;
  clock::duration ledger_time{}, bare_time{};
  std::int64_t n = 0;
  for (auto _ : state) {
    auto t0 = clock::now();
    ledger.pay_out(login(static_cast<int>(n % 100)), 1, "win");
    auto t1 = clock::now();
    bare.exec("BEGIN");
    bump.exec();
    bump.reset();
    bare.exec("COMMIT");
    auto t2 = clock::now();
    ledger_time += t1 - t0;
    bare_time += t2 - t1;
    ++n;
  }
  const double ledger_s = std::chrono::duration<double>(ledger_time).count();
  const double bare_s = std::chrono::duration<double>(bare_time).count();
  state.counters["ledger_ops_per_s"] = static_cast<double>(n) / ledger_s;
  state.counters["bare_commits_per_s"] = static_cast<double>(n) / bare_s;
  state.counters["ratio"] = bare_s / ledger_s;  // ledger ops per bare commit
}
BENCHMARK(LedgerOpsVersusBareCommits)->Unit(benchmark::kMicrosecond)->MinTime(3.0);

// A settlement: 5,000 payouts and the market's new state, one transaction.
void Payouts5000InOneBatch(benchmark::State& state) {
  BenchDir dir;
  Ledger ledger(dir.file("ledger.db"));
  {
    auto batch = ledger.batch();
    for (int i = 0; i < 5000; ++i) ledger.ensure(login(i), login(i));
    batch.commit();
  }
  kerbcall::StoredMarket settled;
  settled.kind = "race";
  settled.state = "settled";
  settled.winning_bucket = "finish";
  for (auto _ : state) {
    auto batch = ledger.batch();
    for (int i = 0; i < 5000; ++i) ledger.pay_out(login(i), 160, "finish");
    ledger.save_market(settled);
    batch.commit();
  }
}
BENCHMARK(Payouts5000InOneBatch)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The state document's top ten out of 100,000 viewers.
void Leaderboard10Of100000(benchmark::State& state) {
  BenchDir dir;
  Ledger ledger(dir.file("ledger.db"));
  std::mt19937 rng(7);
  {
    auto batch = ledger.batch();
    for (int i = 0; i < 100000; ++i) {
      ledger.ensure(login(i), login(i));
      ledger.pay_out(login(i), static_cast<std::int64_t>(rng() % 20000));
    }
    batch.commit();
  }
  for (auto _ : state) {
    auto top = ledger.leaderboard(10);
    benchmark::DoNotOptimize(top);
  }
}
BENCHMARK(Leaderboard10Of100000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
