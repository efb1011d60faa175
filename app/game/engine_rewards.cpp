// Rewards after a settlement: payout achievements, prediction streaks and the notable-payout
// signals.

#include <set>

#include "app/game/engine.hpp"
#include "app/support/numbers.hpp"

namespace kerbcall {
namespace {

// Falls back to the user key itself when the book holds no bet under it, so callers get a name to
// print either way.
std::string display_of(const BetBook& bets, const std::string& user) {
  const Bet* bet = bets.find(user);
  return bet ? bet->display : user;
}

}  // namespace

// Both hooks store everything first, in one ledger batch (a settlement with thousands of
// winners must not hold the loop commit by commit), then announce what was earned, in order.

void Engine::award_payout_achievements(const PointsByUser& payouts, const BetBook& bets) {
  // Holds copies of what the announcement needs, because the lines and events go out only after
  // the batch below has committed.
  struct Earned {
    std::string display;
    std::string title;
    long long amount;
  };
  std::vector<Earned> earned;
  {
    // A ledger call that throws in this block leaves the method before the announcing loop, so no
    // achievement is announced whose batch did not commit.
    auto batch = ledger_.batch();
    for (const auto& [user, amount] : payouts) {
      const std::string display = display_of(bets, user);
      const std::optional<ViewerRecord> row = ledger_.stats(user);
      // The hit count is tested first: a viewer whose row shows 2 hits, or who has no row, never
      // gets as far as the award call.
      if (row && row->hits == 1 && ledger_.award_achievement(user, "first_win", "First winning wager"))
        earned.push_back({display, "FIRST WIN", amount});
      // Independent of the first-win test: a first win paying exactly 5000 can earn both titles,
      // FIRST WIN announced first, while 4999 earns no BIG PAYDAY.
      if (amount >= 5000 &&
          ledger_.award_achievement(user, "big_payday", "Won " + format_plain(amount) + " " + currency_))
        earned.push_back({display, "BIG PAYDAY", amount});
    }
    batch.commit();
  }
  for (const Earned& e : earned) {
    {
      std::string line = "ACHIEVEMENT UNLOCKED: @" + e.display + " - " + e.title + "!";
      say(std::move(line));
    }
    Json payload = Json{{"user", e.display}, {"achievement", e.title}, {"amount", e.amount}};
    external_event("achievement", std::move(payload));
  }
}

void Engine::record_prediction_streaks(const BetBook& bets, const PointsByUser& payouts) {
  struct Reached {
    std::string display;
    long long streak;
    std::string title;
    bool newly;
  };
  std::vector<Reached> reached;
  {
    std::set<std::string> winners;
    for (const auto& p : payouts) winners.insert(p.first);
    auto batch = ledger_.batch();
    // Losing live bets go to the ledger too, with hit false; only winners can pass the milestone
    // test below.
    for (const Bet& bet : bets) {
      if (!bet.live()) continue;  // a cashed-out bet neither extends nor breaks a streak
      const bool hit = winners.contains(bet.user);
      const long long streak = ledger_.record_prediction_result(bet.user, hit);
      // Just these exact lengths count: a streak going from 3 to 4, or from 10 to 11, is recorded
      // but announces nothing.
      if (!hit || (streak != 3 && streak != 5 && streak != 10)) continue;
      const std::string title = std::to_string(streak) + "-PICK WIN STREAK";
      const bool newly = ledger_.award_achievement(bet.user, "streak_" + std::to_string(streak), title);
      reached.push_back({bet.display, streak, title, newly});
    }
    batch.commit();
  }
  for (const Reached& r : reached) {
    // A milestone the ledger did not newly award, such as a second run to 3, skips the chat line
    // but still sends its event.
    if (r.newly) {
      std::string line = "ACHIEVEMENT UNLOCKED: @" + r.display + " - " + r.title + "!";
      say(std::move(line));
    }
    Json payload = Json{{"user", r.display}, {"streak", r.streak}, {"achievement", r.title}};
    external_event("prediction_streak", std::move(payload));
  }
}

void Engine::payout_special_events(const PointsByUser& payouts, const BetBook& bets,
                                   const std::string& market_name) {
  // Must come before front(), which is undefined on an empty container.
  if (payouts.empty()) return;
  const auto* biggest = &payouts.front();
  // The strict comparison keeps the earlier entry on a tie: with 300, 500, 500 the second one is
  // reported.
  for (const auto& p : payouts)
    if (p.second > biggest->second) biggest = &p;
  {
    Json payload = Json{{"user", display_of(bets, biggest->first)},
                        {"amount", biggest->second},
                        {"market", market_name},
                        {"currency", currency_}};
    external_event("biggest_payout", std::move(payload));
  }
  for (const auto& [user, amount] : payouts) {
    const Bet* bet = bets.find(user);
    // Odds and bucket come from the bet, so a payout without one is skipped; effective odds of
    // exactly 3.0 qualify.
    if (!bet || bet->effective() < 3.0) continue;
    {
      Json payload = Json{{"user", bet->display},  {"amount", amount},      {"odds", bet->effective()},
                          {"bucket", bet->bucket}, {"market", market_name}, {"currency", currency_}};
      external_event("underdog_hit", std::move(payload));
    }
  }
}

}  // namespace kerbcall
