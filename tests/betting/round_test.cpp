#include "app/betting/round.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "betting/restore.hpp"

namespace kerbcall {
namespace {

using nlohmann::ordered_json;
using testing::restore_with;

Multipliers race_multipliers() {
  return {{"win", 6.0}, {"top5", 2.6}, {"finish", 1.3}, {"dnf", 4.0}};
}
Multipliers qual_multipliers() {
  return {{"pole", 5.0}, {"top5", 2.0}, {"rest", 1.2}};
}

class RoundTest : public ::testing::Test {
 protected:
  double now = 1700000000.5;
  Round round{MarketKind::race,      race_multipliers(), EarlyBonus{}, CashOutRules{}, 0.5, 10, 10000,
              [this] { return now; }};

  // An open race market with the given bets placed before the green flag.
  void open_with(const std::vector<std::pair<std::string, std::string>>& bets, long long amount = 100) {
    round.open(MarketKind::race, "Spa", "RACE");
    for (const auto& [user, bucket] : bets) ASSERT_TRUE(round.place(user, user, bucket, amount)) << user;
  }
  // The same market, bets and all, with another minimum stake.
  Round limited(const Round& from, long long min_bet) {
    Round out{MarketKind::race,      race_multipliers(), EarlyBonus{}, CashOutRules{}, 0.5, min_bet, 10000,
              [this] { return now; }};
    out.restore(from.fields(), std::vector<Bet>(from.bets().begin(), from.bets().end()));
    return out;
  }
  void lock_at_progress(double progress) {
    round.lock();
    round.set_progress(progress);
  }
};

TEST_F(RoundTest, FreshSummaryInKeyOrderWithNulls) {
  const ordered_json expected = ordered_json::parse(R"json({
    "kind": "race", "state": "closed", "track": "", "session": "", "field_size": 0, "green": false,
    "progress": 0.0, "lock_at": 0.5, "cash_out_at": 0.5, "cash_out_open": false, "bonus_now": 1.3,
    "bonus_max": 1.3, "total_staked": 0, "bettors": 0, "cashed_out": 0,
    "buckets": ["win", "top5", "finish", "dnf"],
    "pool": {
      "win": {"count": 0, "total": 0, "multiplier": 6.0, "cashed": 0},
      "top5": {"count": 0, "total": 0, "multiplier": 2.6, "cashed": 0},
      "finish": {"count": 0, "total": 0, "multiplier": 1.3, "cashed": 0},
      "dnf": {"count": 0, "total": 0, "multiplier": 4.0, "cashed": 0}},
    "labels": {"win": "Win", "top5": "Top 5 (P2-P5)", "finish": "Finishes (P6+)", "dnf": "Tows to the pits"},
    "void_reason": "", "paid_out": 0, "winners": 0,
    "result": {"position": null, "towed": false, "bucket": null}
  })json");
  EXPECT_EQ(round.summary().dump(), expected.dump());
}

TEST_F(RoundTest, PoolUsesOneForAMissingMultiplierAndQualifyingBuckets) {
  round.set_pricing({{"pole", 5.0}}, round.lock_at());
  round.open(MarketKind::qualify);
  const ordered_json pool = round.pool();
  EXPECT_EQ(pool.dump(), R"({"pole":{"count":0,"total":0,"multiplier":5.0,"cashed":0},)"
                         R"("top5":{"count":0,"total":0,"multiplier":1.0,"cashed":0},)"
                         R"("rest":{"count":0,"total":0,"multiplier":1.0,"cashed":0}})");
  EXPECT_EQ(round.summary()["labels"].dump(),
            R"json({"pole":"Pole","top5":"Top 5 (P2-P5)","rest":"P6+"})json");
}

TEST_F(RoundTest, PlaceRefusesInOrderAndChangesNothing) {
  struct Case {
    const char* name;
    bool open;
    const char* user;
    const char* bucket;
    long long amount;
    long long min_bet;
    const char* reason;
  };
  const Case cases[] = {
      {"closed beats everything", false, "new", "pole", 1, 10, "betting is closed for this one"},
      {"unknown bucket", true, "new", "pole", 100, 10, "unknown bet type"},
      {"below minimum", true, "new", "win", 9, 10, "minimum bet is 10"},
      {"negative", true, "new", "win", -5, 10, "minimum bet is 10"},
      {"minimum is plain", true, "new", "win", 5, 1000, "minimum bet is 1000"},
      {"above maximum", true, "new", "win", 10001, 10, "maximum bet is 10000"},
      {"second bet", true, "alice", "dnf", 50, 10, "you already have a bet on this one"},
  };
  for (const Case& c : cases) {
    round = Round(MarketKind::race, race_multipliers(), EarlyBonus{}, CashOutRules{}, 0.5, 10, 10000,
                  [this] { return now; });
    open_with({{"alice", "win"}});
    round = limited(round, c.min_bet);
    if (!c.open) round.lock();
    const ordered_json before = round.summary();
    const Result<Bet> placed = round.place(c.user, c.user, c.bucket, c.amount);
    EXPECT_FALSE(placed) << c.name;
    EXPECT_EQ(placed.reason(), c.reason) << c.name;
    EXPECT_EQ(round.summary(), before) << c.name;
    ASSERT_NE(round.bets().find("alice"), nullptr) << c.name;
    EXPECT_EQ(round.bets().find("alice")->bucket, "win") << c.name;
  }
}

TEST_F(RoundTest, PlaceFixesPriceProgressAndTime) {
  round.open(MarketKind::race);
  round.mark_green();
  round.set_progress(0.25);
  now = 1700000123.25;
  const Result<Bet> placed = round.place("alice", "Alice", "win", 500);
  ASSERT_TRUE(placed) << placed.reason();
  EXPECT_EQ(placed->user, "alice");
  EXPECT_EQ(placed->display, "Alice");
  EXPECT_EQ(placed->multiplier, 6.0);
  EXPECT_EQ(placed->bonus, 1.15);
  EXPECT_EQ(placed->effective(), 6.9);
  EXPECT_EQ(placed->to_win(), 3450);
  EXPECT_EQ(placed->placed_at_progress, 0.25);
  EXPECT_EQ(placed->placed_at, 1700000123.25);
  EXPECT_TRUE(placed->live());

  round.set_pricing({{"win", 10.0}}, round.lock_at());  // a later price change does not reprice it
  round.set_progress(0.5);
  EXPECT_EQ(round.bets().find("alice")->effective(), 6.9);
}

TEST_F(RoundTest, PlaceWithoutMultiplierThrowsAndStoresNothing) {
  Multipliers without_dnf = race_multipliers();
  without_dnf.erase("dnf");
  round.set_pricing(without_dnf, round.lock_at());
  round.open(MarketKind::race);
  EXPECT_THROW(round.place("alice", "Alice", "dnf", 100), MissingMultiplier);
  EXPECT_TRUE(round.bets().empty());
  EXPECT_TRUE(round.place("alice", "Alice", "win", 100));
}

TEST_F(RoundTest, LockOnlyFromOpen) {
  using S = MarketState;
  const std::pair<S, S> cases[] = {
      {S::closed, S::closed},   {S::open, S::locked}, {S::locked, S::locked},
      {S::settled, S::settled}, {S::void_, S::void_},
  };
  for (const auto& [from, to] : cases) {
    restore_with(round, [&](RoundFields& f) { f.state = from; });
    round.lock();
    EXPECT_EQ(round.state(), to) << to_string(from);
  }
}

TEST_F(RoundTest, OpenStartsAfreshButKeepsSettingsAndNames) {
  round = limited(round, 50);
  round.set_session("", "", 24);
  round.set_pricing(race_multipliers(), 0.4);
  open_with({{"alice", "win"}});
  round.mark_green();
  round.set_progress(0.9);
  round.settle(1, false);

  round.open(MarketKind::race);
  EXPECT_EQ(round.state(), MarketState::open);
  EXPECT_TRUE(round.bets().empty());
  EXPECT_FALSE(round.green());
  EXPECT_EQ(round.progress(), 0.0);
  EXPECT_EQ(round.track(), "Spa");
  EXPECT_EQ(round.session(), "RACE");
  EXPECT_EQ(round.field_size(), 24);
  EXPECT_EQ(round.lock_at(), 0.4);
  EXPECT_EQ(round.min_bet(), 50);
  EXPECT_EQ(round.summary()["result"].dump(), R"({"position":null,"towed":false,"bucket":null})");
  EXPECT_EQ(round.paid_out(), 0);
  EXPECT_EQ(round.winners(), 0);

  round.void_("gone");
  round.open(MarketKind::qualify, "Monza", "QUALIFY");
  EXPECT_EQ(round.void_reason(), "");
  EXPECT_EQ(round.track(), "Monza");
  EXPECT_EQ(round.session(), "QUALIFY");
  EXPECT_EQ(std::vector<std::string_view>(round.buckets().begin(), round.buckets().end()),
            (std::vector<std::string_view>{"pole", "top5", "rest"}));
}

TEST_F(RoundTest, CashOutOpensOnlyInALockedRacePastItsMark) {
  struct Case {
    const char* kind;
    const char* state;
    double progress;
    bool enabled;
    double opens_at;
    bool expected;
  };
  const Case cases[] = {
      {"race", "locked", 0.5, true, 0.5, true},     {"race", "locked", 0.49, true, 0.5, false},
      {"race", "open", 0.9, true, 0.5, false},      {"race", "open", 0.3, true, 0.2, false},
      {"qualify", "locked", 0.9, true, 0.5, false}, {"race", "settled", 0.9, true, 0.5, false},
      {"race", "void", 0.9, true, 0.5, false},      {"race", "locked", 0.9, false, 0.5, false},
      {"race", "locked", 0.0, true, 0.0, true},
  };
  for (const Case& c : cases) {
    CashOutRules rules;
    rules.enabled = c.enabled;
    rules.opens_at = c.opens_at;
    round = Round(MarketKind::race, race_multipliers(), EarlyBonus{}, rules);
    restore_with(round, [&](RoundFields& f) {
      f.kind = *market_kind_from(c.kind);
      f.state = *market_state_from(c.state);
      f.progress = c.progress;
    });
    EXPECT_EQ(round.cash_out_open(), c.expected) << c.kind << " " << c.state << " " << c.progress;
    EXPECT_EQ(round.summary()["cash_out_open"], c.expected);
  }
}

TEST_F(RoundTest, QuoteRefusesInOrder) {
  open_with({{"alice", "top5"}, {"bob", "win"}});
  lock_at_progress(0.6);
  ASSERT_TRUE(round.take_cash_out("bob", 1, false));

  EXPECT_EQ(round.quote("nobody", 3, false).reason(), "you don't have a bet on this race");
  EXPECT_EQ(round.quote("bob", 3, false).reason(), "you already cashed out");

  round.set_progress(0.3);
  EXPECT_EQ(round.quote("alice", 3, false).reason(), "cash-out opens at the 50% mark");
  CashOutRules later;
  later.opens_at = 0.75;
  Round later_round{MarketKind::race, race_multipliers(), EarlyBonus{}, later};
  later_round.restore(round.fields(), std::vector<Bet>(round.bets().begin(), round.bets().end()));
  round = later_round;
  EXPECT_EQ(round.take_cash_out("alice", 3, false).reason(), "cash-out opens at the 75% mark");
  EXPECT_TRUE(round.bets().find("alice")->live());

  restore_with(round, [](RoundFields& f) { f.kind = MarketKind::qualify; });
  EXPECT_EQ(round.quote("alice", 3, false).reason(), "cash-out is for race bets only");
}

TEST_F(RoundTest, QuoteFollowsTheLivePosition) {
  open_with({{"alice", "top5"}, {"bob", "dnf"}});  // alice: 100 at 3.38, to_win 338
  lock_at_progress(0.75);
  struct Case {
    const char* user;
    std::optional<int> position;
    bool towed;
    long long value;
    bool hitting;
  };
  const Case cases[] = {
      {"alice", 3, false, 245, true},
      {"alice", 7, false, 35, false},
      {"alice", std::nullopt, false, 35, false},
      {"alice", 3, true, 35, false},
      {"bob", 12, true, 377, true},  // 5.2x: to_win 520 * 0.725
  };
  for (const Case& c : cases) {
    const Result<CashOutQuote> q = round.quote(c.user, c.position, c.towed);
    ASSERT_TRUE(q) << q.reason();
    EXPECT_EQ(q->hitting, c.hitting) << c.user << " " << c.position.value_or(0);
    EXPECT_EQ(q->value, c.value) << c.user << " " << c.position.value_or(0);
    EXPECT_TRUE(round.bets().find(c.user)->live());  // quoting changes nothing
  }
}

TEST_F(RoundTest, TakeCashOutEndsTheBet) {
  open_with({{"alice", "top5"}});
  lock_at_progress(0.75);
  const Result<CashOutQuote> taken = round.take_cash_out("alice", 2, false);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->value, 245);
  EXPECT_EQ(taken->bet.cashed_out, 245);
  EXPECT_EQ(round.bets().find("alice")->cashed_out, 245);
  EXPECT_EQ(round.take_cash_out("alice", 2, false).reason(), "you already cashed out");

  const ordered_json summary = round.summary();
  EXPECT_EQ(summary["pool"]["top5"].dump(), R"({"count":0,"total":0,"multiplier":2.6,"cashed":1})");
  EXPECT_EQ(summary["bettors"], 0);
  EXPECT_EQ(summary["cashed_out"], 1);
  EXPECT_EQ(summary["total_staked"], 0);
}

TEST_F(RoundTest, SecondBetAfterCashOutIsRefused) {
  open_with({{"alice", "top5"}});
  lock_at_progress(0.6);
  ASSERT_TRUE(round.take_cash_out("alice", 2, false));
  restore_with(round, [](RoundFields& f) { f.state = MarketState::open; });  // a cashed-out bet still counts
  EXPECT_EQ(round.place("alice", "Alice", "win", 100).reason(), "you already have a bet on this one");
}

TEST_F(RoundTest, SettlePaysLiveWinnersInBetOrder) {
  open_with({{"carol", "top5"}, {"alice", "win"}, {"bob", "top5"}, {"dave", "top5"}});
  lock_at_progress(0.8);
  ASSERT_TRUE(round.take_cash_out("dave", 4, false));

  const Settlement settled = round.settle(3, false);
  EXPECT_EQ(settled.winning_bucket, "top5");
  EXPECT_EQ(settled.payouts, (PointsByUser{{"carol", 338}, {"bob", 338}}));
  EXPECT_EQ(round.state(), MarketState::settled);
  EXPECT_EQ(round.paid_out(), 676);
  EXPECT_EQ(round.winners(), 2);
  EXPECT_EQ(settled.summary["result"].dump(), R"({"position":3,"towed":false,"bucket":"top5"})");
  EXPECT_EQ(settled.summary["paid_out"], 676);
  EXPECT_EQ(settled.summary, round.summary());
}

TEST_F(RoundTest, SettleWithoutResultPaysNobody) {
  open_with({{"alice", "win"}, {"bob", "finish"}});
  const Settlement settled = round.settle(std::nullopt, false);
  EXPECT_EQ(settled.winning_bucket, std::nullopt);
  EXPECT_TRUE(settled.payouts.empty());
  EXPECT_EQ(round.state(), MarketState::settled);
  EXPECT_EQ(round.paid_out(), 0);
  EXPECT_EQ(round.winners(), 0);
  EXPECT_EQ(round.summary()["result"]["bucket"], nullptr);
}

TEST_F(RoundTest, SettleQualifyingIgnoresTow) {
  round.set_pricing(qual_multipliers(), round.lock_at());
  round.open(MarketKind::qualify);
  ASSERT_TRUE(round.place("alice", "Alice", "pole", 100));  // 5.0 * 1.3
  const Settlement settled = round.settle(1, true);
  EXPECT_EQ(settled.winning_bucket, "pole");
  EXPECT_EQ(settled.payouts, (PointsByUser{{"alice", 650}}));
}

TEST_F(RoundTest, VoidRefundsOnlyLiveBets) {
  open_with({{"alice", "win"}, {"bob", "top5"}, {"carol", "dnf"}}, 200);
  lock_at_progress(0.6);
  ASSERT_TRUE(round.take_cash_out("bob", 2, false));
  const PointsByUser refunds = round.void_("cancelled by a mod");
  EXPECT_EQ(refunds, (PointsByUser{{"alice", 200}, {"carol", 200}}));
  EXPECT_EQ(round.state(), MarketState::void_);
  EXPECT_EQ(round.void_reason(), "cancelled by a mod");
  EXPECT_EQ(round.winning_bucket(), std::nullopt);
  EXPECT_EQ(round.summary()["void_reason"], "cancelled by a mod");
  EXPECT_EQ(round.summary()["bettors"], 2);  // a void market keeps showing its bets
}

TEST_F(RoundTest, SummaryShowsLiveFigures) {
  open_with({{"alice", "win"}, {"bob", "win"}, {"carol", "finish"}}, 150);
  round.mark_green();
  round.set_progress(0.123456);
  const ordered_json s = round.summary();
  EXPECT_EQ(s["progress"], 0.1235);
  EXPECT_EQ(s["bonus_now"], 1.226);  // 1.3 - 0.3 * 0.246912 = 1.2259264
  EXPECT_EQ(s["total_staked"], 450);
  EXPECT_EQ(s["bettors"], 3);
  EXPECT_EQ(s["pool"]["win"]["count"], 2);
  EXPECT_EQ(s["pool"]["win"]["total"], 300);
  EXPECT_EQ(s["pool"]["finish"]["count"], 1);
  EXPECT_EQ(s["track"], "Spa");
}

TEST_F(RoundTest, RestoredFromItsFieldsItCarriesOn) {
  open_with({{"alice", "top5"}, {"bob", "win"}});
  round.set_session(round.track(), round.session(), 20);
  round.mark_green();
  lock_at_progress(0.7);
  ASSERT_TRUE(round.take_cash_out("bob", 4, false));

  Round restored{MarketKind::race, race_multipliers(), EarlyBonus{}, CashOutRules{}};
  restored.restore(round.fields(), std::vector<Bet>(round.bets().begin(), round.bets().end()));
  EXPECT_EQ(restored.summary(), round.summary());

  EXPECT_EQ(restored.take_cash_out("bob", 4, false).reason(), "you already cashed out");
  EXPECT_EQ(restored.settle(2, false).payouts, round.settle(2, false).payouts);
}

}  // namespace
}  // namespace kerbcall
