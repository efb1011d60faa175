#include "app/betting/incident_round.hpp"

#include <gtest/gtest.h>

#include "betting/restore.hpp"

#include <cmath>
#include <string>
#include <vector>

namespace kerbcall {
namespace {

using nlohmann::ordered_json;

Multipliers incident_multipliers() {
  return {{"clean", 3.0}, {"low", 2.0}, {"medium", 2.5}, {"high", 4.0}};
}

class IncidentRoundTest : public ::testing::Test {
 protected:
  double now = 1700000000.0;
  IncidentRound market{incident_multipliers(), EarlyBonus{}, 0.5, 10, 10000, [this] { return now; }};

  // An open market with one 100-point bet per bucket, placed before the green flag.
  void open_with_one_bet_per_bucket() {
    market.open();
    for (const char* bucket : {"clean", "low", "medium", "high"}) {
      ASSERT_TRUE(market.place(std::string("on_") + bucket, bucket, bucket, 100));
    }
  }
};

TEST_F(IncidentRoundTest, FreshSummaryInKeyOrder) {
  const ordered_json expected = ordered_json::parse(R"json({
    "state": "closed", "progress": 0.0, "lock_at": 0.5, "green": false, "incidents": 0, "bonus_now": 1.3,
    "buckets": ["clean", "low", "medium", "high"],
    "labels": {"clean": "Clean (0x)", "low": "Low (1x-4x)", "medium": "Medium (5x-8x)", "high": "High (9x+)"},
    "pool": {
      "clean": {"count": 0, "total": 0, "multiplier": 3.0},
      "low": {"count": 0, "total": 0, "multiplier": 2.0},
      "medium": {"count": 0, "total": 0, "multiplier": 2.5},
      "high": {"count": 0, "total": 0, "multiplier": 4.0}},
    "total_staked": 0, "bettors": 0, "winning_bucket": null, "paid_out": 0, "winners": 0, "void_reason": ""
  })json");
  EXPECT_EQ(market.summary().dump(), expected.dump());
}

TEST_F(IncidentRoundTest, PlaceRefusesInOrder) {
  struct Case {
    const char* name;
    bool open;
    const char* user;
    const char* bucket;
    long long amount;
    const char* reason;
  };
  const Case cases[] = {
      {"closed first", false, "new", "nine", 1, "incident betting is closed for this race"},
      {"unknown bucket", true, "new", "win", 100, "unknown incident bet type"},
      {"below minimum", true, "new", "low", 9, "minimum bet is 10"},
      {"above maximum", true, "new", "low", 10001, "maximum bet is 10000"},
      {"second bet", true, "on_low", "high", 50, "you already have an incident bet on this race"},
  };
  for (const Case& c : cases) {
    open_with_one_bet_per_bucket();
    if (!c.open) market.lock();
    const ordered_json before = market.summary();
    const Result<Bet> placed = market.place(c.user, c.user, c.bucket, c.amount);
    EXPECT_EQ(placed.reason(), c.reason) << c.name;
    EXPECT_EQ(market.summary(), before) << c.name;
  }
}

TEST_F(IncidentRoundTest, PlacePricesLikeThePositionMarket) {
  market.open();
  market.mark_green();
  market.set_progress(0.25);
  now = 1700000042.0;
  const Result<Bet> placed = market.place("alice", "Alice", "medium", 200);
  ASSERT_TRUE(placed) << placed.reason();
  EXPECT_EQ(placed->multiplier, 2.5);
  EXPECT_EQ(placed->bonus, 1.15);
  EXPECT_EQ(placed->effective(), 2.875);
  EXPECT_EQ(placed->to_win(), 575);
  EXPECT_EQ(placed->placed_at_progress, 0.25);
  EXPECT_EQ(placed->placed_at, 1700000042.0);

  Multipliers without_high = market.multipliers();
  without_high.erase("high");
  market.set_pricing(without_high, market.lock_at());
  EXPECT_THROW(market.place("bob", "Bob", "high", 100), MissingMultiplier);
  EXPECT_EQ(market.bets().size(), 1u);
}

TEST_F(IncidentRoundTest, SettleAlwaysHasAWinningBucket) {
  struct Case {
    std::optional<double> count;
    long long incidents;
    const char* bucket;
  };
  const Case cases[] = {
      {std::nullopt, 0, "clean"},
      {0, 0, "clean"},
      {-3, 0, "clean"},
      {4, 4, "low"},
      {5, 5, "medium"},
      {8, 8, "medium"},
      {8.9, 8, "medium"},
      {9, 9, "high"},
      {1e30, 9223372036854775807LL, "high"},
  };
  for (const Case& c : cases) {
    open_with_one_bet_per_bucket();
    const Settlement settled = market.settle(c.count);
    const std::string winner = std::string("on_") + c.bucket;
    const long long to_win = market.bets().find(winner)->to_win();
    EXPECT_EQ(settled.winning_bucket, c.bucket) << c.count.value_or(-1);
    EXPECT_EQ(market.incidents(), c.incidents) << c.count.value_or(-1);
    EXPECT_EQ(settled.payouts, (PointsByUser{{winner, to_win}}));
    EXPECT_EQ(market.paid_out(), to_win);
    EXPECT_EQ(market.winners(), 1);
    EXPECT_EQ(market.state(), MarketState::settled);
    EXPECT_EQ(settled.summary["winning_bucket"], c.bucket);
  }
}

TEST_F(IncidentRoundTest, SettleWithNoWinningBetPaysNobody) {
  market.open();
  ASSERT_TRUE(market.place("alice", "Alice", "clean", 100));
  ASSERT_TRUE(market.place("bob", "Bob", "clean", 300));
  market.lock();
  const Settlement settled = market.settle(12);
  EXPECT_EQ(settled.winning_bucket, "high");
  EXPECT_TRUE(settled.payouts.empty());
  EXPECT_EQ(market.paid_out(), 0);
  EXPECT_EQ(market.winners(), 0);
  EXPECT_EQ(market.state(), MarketState::settled);
  EXPECT_EQ(market.summary()["bettors"], 2);  // a settled market keeps showing its bets
}

TEST_F(IncidentRoundTest, SettleRefusesACountThatIsNotANumber) {
  open_with_one_bet_per_bucket();
  market.set_incidents(3);
  const ordered_json before = market.summary();
  EXPECT_THROW(market.settle(std::nan("")), std::invalid_argument);
  EXPECT_EQ(market.summary(), before);
}

TEST_F(IncidentRoundTest, VoidRefundsEveryBet) {
  open_with_one_bet_per_bucket();
  market.lock();
  const PointsByUser refunds = market.void_("no result");
  EXPECT_EQ(refunds,
            (PointsByUser{{"on_clean", 100}, {"on_low", 100}, {"on_medium", 100}, {"on_high", 100}}));
  EXPECT_EQ(market.state(), MarketState::void_);
  EXPECT_EQ(market.void_reason(), "no result");
  EXPECT_EQ(market.summary()["winning_bucket"], nullptr);
}

TEST_F(IncidentRoundTest, OpenStartsAfresh) {
  open_with_one_bet_per_bucket();
  market.mark_green();
  market.set_progress(0.9);
  market.set_incidents(7);
  market.settle(7);
  market.set_pricing(market.multipliers(), 0.4);

  market.open();
  EXPECT_EQ(market.state(), MarketState::open);
  EXPECT_TRUE(market.bets().empty());
  EXPECT_EQ(market.incidents(), 0);
  EXPECT_EQ(market.progress(), 0.0);
  EXPECT_FALSE(market.green());
  EXPECT_EQ(market.winning_bucket(), std::nullopt);
  EXPECT_EQ(market.paid_out(), 0);
  EXPECT_EQ(market.winners(), 0);
  EXPECT_EQ(market.lock_at(), 0.4);

  using S = MarketState;
  const std::pair<S, S> locks[] = {
      {S::closed, S::closed}, {S::open, S::locked}, {S::settled, S::settled}, {S::void_, S::void_}};
  for (const auto& [from, to] : locks) {
    testing::restore_with(market, [&](IncidentFields& f) { f.state = from; });
    market.lock();
    EXPECT_EQ(market.state(), to) << to_string(from);
  }
}

TEST_F(IncidentRoundTest, ASettledCountStaysAsSettled) {
  open_with_one_bet_per_bucket();
  market.set_incidents(2);
  market.settle(2);
  market.set_incidents(6);  // a later reading belongs to no market
  EXPECT_EQ(market.incidents(), 2);
  EXPECT_EQ(market.summary()["incidents"], 2);
}

TEST_F(IncidentRoundTest, CloseKeepsNothingOfTheLastRace) {
  open_with_one_bet_per_bucket();
  market.settle(3);
  market.close();
  EXPECT_EQ(market.state(), MarketState::closed);
  EXPECT_TRUE(market.bets().empty());
  EXPECT_EQ(market.winning_bucket(), std::nullopt);
  EXPECT_EQ(market.summary()["bettors"], 0);
  EXPECT_EQ(market.summary()["paid_out"], 0);
}

}  // namespace
}  // namespace kerbcall
