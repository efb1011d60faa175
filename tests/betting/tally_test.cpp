// The counts a book keeps as bets come and go agree with a recount of its bets, whatever
// the order of placing, withdrawing, cashing out, undoing a cash-out, clearing and restoring.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "app/betting/incident_round.hpp"
#include "app/betting/round.hpp"

namespace kerbcall {
namespace {

BetTally recount(const BetBook& book, const std::string* bucket) {
  BetTally t;
  for (const Bet& b : book) {
    if (bucket && b.bucket != *bucket) continue;
    (b.live() ? t.live : t.cashed) += 1;
    (b.live() ? t.live_total : t.cashed_total) += b.amount;
  }
  return t;
}

// The market's pool and totals as they were computed before counts were kept: from its bets.
void expect_summary_matches_bets(const nlohmann::ordered_json& summary, const BetBook& book,
                                 BucketList buckets, bool has_cashed, const std::string& where) {
  const BetTally all = recount(book, nullptr);
  EXPECT_EQ(summary["total_staked"], all.live_total) << where;
  EXPECT_EQ(summary["bettors"], all.live) << where;
  if (has_cashed) {
    EXPECT_EQ(summary["cashed_out"], all.cashed) << where;
  }
  for (std::string_view b : buckets) {
    const std::string bucket(b);
    const BetTally t = recount(book, &bucket);
    EXPECT_EQ(summary["pool"][bucket]["count"], t.live) << where << " " << bucket;
    EXPECT_EQ(summary["pool"][bucket]["total"], t.live_total) << where << " " << bucket;
    if (has_cashed) {
      EXPECT_EQ(summary["pool"][bucket]["cashed"], t.cashed) << where << " " << bucket;
    }
  }
}

void expect_counts_match(const BetBook& book, const std::string& where) {
  EXPECT_EQ(book.tally(), recount(book, nullptr)) << where;
  // "pole" is not a race bucket: a restored bet of the other kind still counts in the book.
  for (std::string bucket : {"win", "top5", "finish", "dnf", "pole", "clean", "nobody"})
    EXPECT_EQ(book.tally(bucket), recount(book, &bucket)) << where << " " << bucket;
}

TEST(BetTallies, AgreeWithARecountAfterRandomChanges) {
  const char* buckets[] = {"win", "top5", "finish", "dnf", "pole"};
  for (unsigned seed = 1; seed <= 20; ++seed) {
    std::mt19937 rng(seed);
    BetBook book;
    for (int step = 0; step < 400; ++step) {
      const std::string user = "v" + std::to_string(rng() % 40);
      const std::string where = "seed " + std::to_string(seed) + " step " + std::to_string(step);
      switch (rng() % 10) {
        case 0:
        case 1:
        case 2:
        case 3: {
          Bet bet;
          bet.user = user;
          bet.bucket = buckets[rng() % 5];
          bet.amount = 10 + static_cast<long long>(rng() % 500);
          if (rng() % 8 == 0) bet.cashed_out = 7;  // restored already cashed out
          book.insert(bet);
          break;
        }
        case 4:
          book.erase(user);
          break;
        case 5:
        case 6:
          book.set_cashed_out(user, static_cast<long long>(rng() % 900));
          break;
        case 7:
          book.set_cashed_out(user, std::nullopt);  // a cash-out whose credit failed
          break;
        case 8:
          if (rng() % 20 == 0) book.clear();
          break;
        default: {
          BetBook restored;  // a restart puts the bets back one by one
          for (const Bet& b : book) restored.insert(b);
          book = restored;
          break;
        }
      }
      expect_counts_match(book, where);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

TEST(BetTallies, MarketSummariesAgreeWithTheirBets) {
  CashOutRules rules;
  rules.opens_at = 0.5;
  for (unsigned seed = 1; seed <= 10; ++seed) {
    std::mt19937 rng(seed);
    Round race(MarketKind::race, Multipliers{{"win", 6.0}, {"top5", 2.6}, {"finish", 1.3}, {"dnf", 4.0}},
               EarlyBonus{}, rules, 0.5, 10, 10000, [] { return 1.0; });
    IncidentRound incidents(Multipliers{{"clean", 3.0}, {"low", 1.5}, {"medium", 2.5}, {"high", 4.0}},
                            EarlyBonus{}, 0.5, 10, 10000, [] { return 1.0; });
    for (int cycle = 0; cycle < 3; ++cycle) {
      race.open(MarketKind::race);
      incidents.open();
      for (int i = 0; i < 120; ++i) {
        const std::string user = "v" + std::to_string(rng() % 50);
        const long long amount = static_cast<long long>(rng() % 700);  // some below the minimum
        if (rng() % 5 == 0) {
          race.withdraw(user);  // a bet withdrawn because its stake was refused
        } else {
          race.place(user, user, RACE_BUCKETS[rng() % 4], amount);
          incidents.place(user, user, INCIDENT_BUCKETS[rng() % 4], amount);
        }
      }
      race.lock();
      race.set_progress(0.8);
      for (int i = 0; i < 60; ++i) race.take_cash_out("v" + std::to_string(rng() % 50), 3, false);
      const std::string where = "seed " + std::to_string(seed) + " cycle " + std::to_string(cycle);
      expect_summary_matches_bets(race.summary(), race.bets(), RACE_BUCKETS, true, where);
      expect_summary_matches_bets(incidents.summary(), incidents.bets(), INCIDENT_BUCKETS, false, where);
      if (cycle == 1) {
        race.void_("test");
        expect_summary_matches_bets(race.summary(), race.bets(), RACE_BUCKETS, true, where + " void");
      }
    }
  }
}

}  // namespace
}  // namespace kerbcall
