#include "app/betting/bet.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/support/numbers.hpp"

namespace kerbcall {
namespace {

Bet make_bet(std::string bucket, long long amount, double multiplier, double bonus) {
  Bet bet;
  bet.user = "viewer";
  bet.display = "Viewer";
  bet.bucket = std::move(bucket);
  bet.amount = amount;
  bet.multiplier = multiplier;
  bet.bonus = bonus;
  return bet;
}

TEST(BetPrice, EffectiveAndToWinRoundTiesToEven) {
  struct Case {
    double multiplier, bonus;
    long long amount;
    double effective;
    const char* printed;
    long long to_win;
  };
  const Case cases[] = {
      {1.3, 1.15, 100, 1.495, "1.495", 150}, {2.6, 1.3, 100, 3.38, "3.38", 338},
      {6.0, 1.3, 500, 7.8, "7.8", 3900},     {2.5, 1.0, 25, 2.5, "2.5", 62},  // 62.5
      {2.5, 1.0, 15, 2.5, "2.5", 38},                                         // 37.5
      {6.0, 1.0, 10, 6.0, "6.0", 60},
  };
  for (const Case& c : cases) {
    const Bet bet = make_bet("win", c.amount, c.multiplier, c.bonus);
    EXPECT_EQ(bet.effective(), c.effective) << c.multiplier << " x " << c.bonus;
    EXPECT_EQ(format_multiplier(bet.effective()), c.printed);
    EXPECT_EQ(bet.to_win(), c.to_win) << c.amount << " at " << c.effective;
  }
}

TEST(BetPrice, LiveUntilCashedOut) {
  Bet bet = make_bet("win", 100, 6.0, 1.0);
  EXPECT_TRUE(bet.live());
  bet.cashed_out = 0;  // even a zero-point cash-out ends the bet
  EXPECT_FALSE(bet.live());
}

TEST(EarlyBonus, MaxBeforeGreenThenFallsToMinAtLock) {
  struct Case {
    EarlyBonus bonus;
    double progress, lock_at;
    bool green;
    double expected;
  };
  const Case cases[] = {
      {{}, 0.9, 0.5, false, 1.3},  // no green flag yet: full bonus whatever the progress
      {{}, 0.0, 0.5, true, 1.3},
      {{}, 0.25, 0.5, true, 1.15},
      {{}, 0.5, 0.5, true, 1.0},
      {{}, 0.9, 0.5, true, 1.0},
      {{}, 0.0, 0.0, true, 1.3},  // lock_at 0 is treated as a tiny positive number
      {{}, 0.1, 0.0, true, 1.0},
      {{1.23456, 1.0}, 0.3, 0.5, false, 1.23456},  // before green: exact, not rounded
      {{1.23456, 1.0}, 0.0, 0.5, true, 1.235},     // after green: rounded to 3 places
      {{1.5, 1.1}, 0.1, 0.4, true, 1.4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.bonus.factor(c.progress, c.lock_at, c.green), c.expected)
        << "progress " << c.progress << " lock_at " << c.lock_at << " green " << c.green;
  }
}

TEST(CashOutRules, QuoteFollowsTheCurveAndStaysAtItsEnds) {
  const Bet bet = make_bet("top5", 100, 2.6, 1.3);  // to_win 338
  ASSERT_EQ(bet.to_win(), 338);
  struct Case {
    double progress;
    long long hitting, missing;
  };
  const Case cases[] = {
      {0.2, 169, 60},   // before opens_at: clamped to the start
      {0.5, 169, 60},   // hit_min * to_win, miss_max * stake
      {0.75, 245, 35},  // 338 * 0.725 = 245.05
      {1.0, 321, 10},   // 338 * 0.95 = 321.1
      {1.5, 321, 10},   // beyond the finish: clamped to the end
  };
  const CashOutRules rules;
  for (const Case& c : cases) {
    EXPECT_EQ(rules.quote(bet, c.progress, true), c.hitting) << c.progress;
    EXPECT_EQ(rules.quote(bet, c.progress, false), c.missing) << c.progress;
  }
  CashOutRules at_finish;
  at_finish.opens_at = 1.0;  // zero span is replaced by a tiny one
  EXPECT_EQ(at_finish.quote(bet, 1.0, true), 169);
}

TEST(BetBook, OneBetPerUserInPlacementOrder) {
  BetBook book;
  for (const char* user : {"a", "b", "c", "d"}) {
    Bet bet = make_bet("win", 10, 6.0, 1.0);
    bet.user = user;
    EXPECT_TRUE(book.insert(bet));
  }
  Bet again = make_bet("dnf", 99, 4.0, 1.0);
  again.user = "b";
  EXPECT_FALSE(book.insert(again));
  EXPECT_EQ(book.find("b")->bucket, "win");

  EXPECT_TRUE(book.erase("b"));
  EXPECT_FALSE(book.erase("b"));
  std::vector<std::string> order;
  for (const Bet& bet : book) order.push_back(bet.user);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "c", "d"}));
  ASSERT_NE(book.find("d"), nullptr);  // indexes behind the erased bet still point right
  EXPECT_EQ(book.find("d")->user, "d");
  EXPECT_EQ(book.find("b"), nullptr);
  EXPECT_TRUE(book.insert(again));  // the user may bet again after a withdrawal
  EXPECT_EQ(book.size(), 4u);
}

}  // namespace
}  // namespace kerbcall
