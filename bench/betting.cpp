// Placing 10,000 bets in one race market, then settling it.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "app/betting/round.hpp"

namespace {

using namespace kerbcall;

constexpr int kBets = 10000;

const std::vector<std::string>& users() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (int i = 0; i < kBets; ++i) out.push_back("viewer" + std::to_string(i));
    return out;
  }();
  return names;
}

Round make_round() {
  return Round(MarketKind::race, {{"win", 6.0}, {"top5", 2.6}, {"finish", 1.3}, {"dnf", 4.0}}, EarlyBonus{},
               CashOutRules{});
}

void fill(Round& round) {
  round.open(MarketKind::race, "Spa", "RACE");
  round.mark_green();
  int i = 0;
  for (const std::string& user : users()) {
    round.set_progress(0.4 * i / kBets);
    auto placed = round.place(user, user, RACE_BUCKETS[i % RACE_BUCKETS.size()], 10 + i % 500);
    benchmark::DoNotOptimize(placed);
    ++i;
  }
}

void BM_Place10000Bets(benchmark::State& state) {
  Round round = make_round();
  for (auto _ : state) {
    fill(round);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kBets);
}
BENCHMARK(BM_Place10000Bets)->Unit(benchmark::kMillisecond);

void BM_Settle10000Bets(benchmark::State& state) {
  Round round = make_round();
  for (auto _ : state) {
    state.PauseTiming();
    fill(round);
    round.lock();
    round.set_progress(1.0);
    state.ResumeTiming();
    Settlement settled = round.settle(3, false);
    benchmark::DoNotOptimize(settled);
  }
}
BENCHMARK(BM_Settle10000Bets)->Unit(benchmark::kMicrosecond);

void BM_Summary10000Bets(benchmark::State& state) {
  Round round = make_round();
  fill(round);
  for (auto _ : state) {
    auto summary = round.summary();
    benchmark::DoNotOptimize(summary);
  }
}
BENCHMARK(BM_Summary10000Bets)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
