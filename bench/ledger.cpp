// Ledger speed on the paths the game takes:
// - a bet as the game stores it (stake and stored bet in one batch) into books of 0, 5,000
//   and 20,000 bets, with the pages each bet writes to the write-ahead log;
// - a settlement of 5,000 winners with their streaks and achievements in one batch;
// - single operations beside bare SQLite commits on the same disk;
// - the top ten out of 100,000 viewers.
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

// Creates viewers [from, to) in one batch.
void add_viewers(Ledger& ledger, int from, int to) {
  auto batch = ledger.batch();
  for (int i = from; i < to; ++i) ledger.ensure(login(i), login(i));
  batch.commit();
}

kerbcall::StoredBet bet_of(int i) {
  kerbcall::StoredBet bet;
  bet.user = login(i);
  bet.display = login(i);
  bet.bucket = i % 3 == 0 ? "win" : "top5";
  bet.amount = 100;
  bet.multiplier = i % 3 == 0 ? 8.0 : 3.0;
  bet.bonus = 1.1;
  bet.placed_at_progress = 0.01;
  bet.placed_at = 1'700'000'000.0 + i;
  return bet;
}

// One bet the way the game stores it: the stake and the bet in one batch, one commit.
void place(Ledger& ledger, int i) {
  auto batch = ledger.batch();
  auto taken = ledger.take_stake(login(i), 100, bet_of(i).bucket);
  if (!taken) std::abort();
  ledger.save_bet(bet_of(i));
  batch.commit();
}

// Frames in the write-ahead log (4,096-byte pages): its size after a truncating checkpoint
// from another connection and the given writes, which must stay under the automatic
// checkpoint's 1,000 frames.
template <class F>
double wal_frames(const fs::path& db_file, F&& writes) {
  {
    SQLite::Database other(db_file.string(), SQLite::OPEN_READWRITE);
    other.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  writes();
  const fs::path wal = db_file.string() + "-wal";
  const auto size = fs::exists(wal) ? fs::file_size(wal) : 0;
  return size <= 32 ? 0.0 : static_cast<double>(size - 32) / (4096 + 24);
}

// Bets into a book that already holds range(0) bets, each by a viewer new to the book (the
// viewers exist already, as after their first command). Counters: the time per bet and the
// pages each bet writes (measured over 100 bets before the timed ones).
void BetIntake(benchmark::State& state) {
  const int book = static_cast<int>(state.range(0));
  constexpr int kMaxBets = 200'000;
  BenchDir dir;
  const fs::path file = dir.file("ledger.db");
  Ledger ledger(file);
  add_viewers(ledger, 0, book + 100);
  {
    auto batch = ledger.batch();
    for (int i = 0; i < book; ++i) ledger.save_bet(bet_of(i));
    batch.commit();
  }
  const double frames = wal_frames(file, [&] {
    for (int i = book; i < book + 100; ++i) place(ledger, i);
  });
  int next = book + 100;
  int created = next;
  for (auto _ : state) {
    if (next == created) {
      state.PauseTiming();
      add_viewers(ledger, created, std::min(created + 1000, kMaxBets));
      created = std::min(created + 1000, kMaxBets);
      state.ResumeTiming();
    }
    place(ledger, next++);
  }
  state.counters["pages_per_bet"] = frames / 100;
  state.counters["book_at_end"] = next;
}
BENCHMARK(BetIntake)->Arg(0)->Arg(5000)->Arg(20000)->Iterations(2000)->Unit(benchmark::kMicrosecond);

// A new viewer's first bet: the viewer row, the stake and the bet in one batch.
void FirstBetOfANewViewer(benchmark::State& state) {
  BenchDir dir;
  const fs::path file = dir.file("ledger.db");
  Ledger ledger(file);
  auto first_bet = [&](int i) {
    auto batch = ledger.batch();
    ledger.ensure(login(i), login(i));
    if (!ledger.take_stake(login(i), 100, "win")) std::abort();
    ledger.save_bet(bet_of(i));
    batch.commit();
  };
  const double frames = wal_frames(file, [&] {
    for (int i = 0; i < 100; ++i) first_bet(i);
  });
  int next = 100;
  for (auto _ : state) first_bet(next++);
  state.counters["pages_per_bet"] = frames / 100;
}
BENCHMARK(FirstBetOfANewViewer)->Iterations(2000)->Unit(benchmark::kMicrosecond);

// A settlement's ledger work: 5,000 winners paid, each one's streak scored, a first-win
// achievement awarded when the payout is the viewer's first hit and a streak achievement at a
// run of 3, the market's new state stored, all in one batch. Every round pays the same
// viewers again, so the first-win award is refused from the second round on; the first round
// (all awards new) is timed on its own as `first_round_ms`. Each winner's calls one at a time
// (bulk:0), or the bulk calls the game makes: one `pay_out_all`, one
// `record_prediction_results` and one `award_achievements` for all (bulk:1).
void Settle5000Winners(benchmark::State& state) {
  constexpr int kWinners = 5000;
  BenchDir dir;
  const fs::path file = dir.file("ledger.db");
  Ledger ledger(file);
  add_viewers(ledger, 0, kWinners);
  kerbcall::StoredMarket settled;
  settled.kind = "race";
  settled.state = "settled";
  settled.winning_bucket = "finish";
  Ledger::Payouts payouts;
  Ledger::PredictionResults results;
  for (int i = 0; i < kWinners; ++i) {
    payouts.emplace_back(login(i), 160);
    results.emplace_back(login(i), true);
  }
  const bool bulk = state.range(0) != 0;
  auto settle = [&] {
    auto batch = ledger.batch();
    if (bulk) {
      const auto paid = ledger.pay_out_all(payouts, "finish");
      std::vector<Ledger::Award> awards;
      for (int i = 0; i < kWinners; ++i)
        if (paid[i].hits == 1) awards.push_back({login(i), "first_win", "First winning wager"});
      ledger.award_achievements(awards);
      const auto runs = ledger.record_prediction_results(results);
      awards.clear();
      for (int i = 0; i < kWinners; ++i)
        if (runs[i] == 3) awards.push_back({login(i), "streak_3", "3-PICK WIN STREAK"});
      ledger.award_achievements(awards);
    } else {
      for (const auto& [user, points] : payouts) ledger.pay_out(user, points, "finish");
      for (int i = 0; i < kWinners; ++i) {
        const auto row = ledger.stats(login(i));  // the hit count decides the first win
        if (row && row->hits == 1) ledger.award_achievement(login(i), "first_win", "First winning wager");
      }
      for (int i = 0; i < kWinners; ++i) {
        const std::int64_t streak = ledger.record_prediction_result(login(i), true);
        if (streak == 3) ledger.award_achievement(login(i), "streak_3", "3-PICK WIN STREAK");
      }
    }
    ledger.save_market(settled);
    batch.commit();
  };
  using clock = std::chrono::steady_clock;
  const auto t0 = clock::now();
  settle();
  const auto first = std::chrono::duration<double, std::milli>(clock::now() - t0).count();
  for (auto _ : state) settle();
  state.counters["first_round_ms"] = first;
}
BENCHMARK(Settle5000Winners)->ArgName("bulk")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// One committed ledger operation (a payout: balance update and history row) against one
// bare SQLite commit of a one-row update, interleaved so both see the same disk.
void LedgerOpsVersusBareCommits(benchmark::State& state) {
  BenchDir dir;
  Ledger ledger(dir.file("ledger.db"));
  add_viewers(ledger, 0, 100);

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
