#include <unordered_set>
#include <utility>

#include "app/game/rewards.hpp"
#include "app/support/numbers.hpp"

namespace kerbcall {
namespace {

// An empty object with room for `members`: thousands of events leave one settlement.
Json object_with_room(std::size_t members) {
  Json out = Json::object();
  out.get_ref<Json::object_t&>().reserve(members);
  return out;
}

// Adds a member the object does not have yet, without looking for it first.
template <class V>
void add_new(Json& object, const char* key, V&& value) {
  object.get_ref<Json::object_t&>().emplace_back(key, std::forward<V>(value));
}

std::string display_of(const BetBook& bets, const std::string& user) {
  const Bet* bet = bets.find(user);
  return bet ? bet->display : user;
}

}  // namespace

void Rewards::after_payout(const PointsByUser& payouts, const std::vector<Ledger::PaidOut>& paid,
                           const BetBook& bets, const std::string& market_name, Outbox& out) {
  award_payout_achievements(payouts, paid, bets, out);
  record_prediction_streaks(bets, payouts, out);
  payout_special_events(payouts, bets, market_name, out);
}

// Both hooks store everything first, in one ledger batch (a settlement with thousands of
// winners must not hold the loop commit by commit), then announce what was earned, in order.

void Rewards::award_payout_achievements(const PointsByUser& payouts, const std::vector<Ledger::PaidOut>& paid,
                                        const BetBook& bets, Outbox& out) {
  struct Earned {
    std::string user;
    std::string title;
    long long amount;
  };
  std::vector<Earned> earned;
  std::vector<Ledger::Award> awards;
  for (std::size_t i = 0; i < payouts.size(); ++i) {
    const auto& [user, amount] = payouts[i];
    // The hit count right after this payout: 1 means it was the viewer's first.
    if (i < paid.size() && paid[i].hits == 1) {
      awards.push_back({user, "first_win", "First winning wager"});
      earned.push_back({user, "FIRST WIN", amount});
    }
    if (amount >= 5000) {
      awards.push_back({user, "big_payday", "Won " + format_plain(amount) + " " + currency_});
      earned.push_back({user, "BIG PAYDAY", amount});
    }
  }
  const std::vector<bool> newly = ledger_.award_achievements(awards);
  for (std::size_t i = 0; i < earned.size(); ++i) {
    if (!newly[i]) continue;
    const std::string display = display_of(bets, earned[i].user);
    out.say("ACHIEVEMENT UNLOCKED: @" + display + " - " + earned[i].title + "!");
    Json payload = object_with_room(3);
    add_new(payload, "user", display);
    add_new(payload, "achievement", earned[i].title);
    add_new(payload, "amount", earned[i].amount);
    out.event("achievement", std::move(payload));
  }
}

void Rewards::record_prediction_streaks(const BetBook& bets, const PointsByUser& payouts, Outbox& out) {
  std::unordered_set<std::string_view> winners;
  winners.reserve(payouts.size());
  for (const auto& p : payouts) winners.insert(p.first);
  Ledger::PredictionResults results;
  std::vector<const Bet*> scored;
  for (const Bet& bet : bets) {
    if (!bet.live()) continue;  // a cashed-out bet neither extends nor breaks a streak
    results.emplace_back(bet.user, winners.contains(bet.user));
    scored.push_back(&bet);
  }
  const std::vector<std::int64_t> runs = ledger_.record_prediction_results(results);
  std::vector<Ledger::Award> awards;
  std::vector<std::size_t> reached;  // indexes into `scored` of the runs that reached a mark
  for (std::size_t i = 0; i < scored.size(); ++i) {
    const long long streak = runs[i];
    if (!results[i].second || (streak != 3 && streak != 5 && streak != 10)) continue;
    awards.push_back(
        {scored[i]->user, "streak_" + std::to_string(streak), std::to_string(streak) + "-PICK WIN STREAK"});
    reached.push_back(i);
  }
  const std::vector<bool> newly = ledger_.award_achievements(awards);
  for (std::size_t k = 0; k < reached.size(); ++k) {
    const Bet& bet = *scored[reached[k]];
    const std::string& title = awards[k].detail;
    if (newly[k]) out.say("ACHIEVEMENT UNLOCKED: @" + bet.display + " - " + title + "!");
    Json payload = object_with_room(3);
    add_new(payload, "user", bet.display);
    add_new(payload, "streak", runs[reached[k]]);
    add_new(payload, "achievement", title);
    out.event("prediction_streak", std::move(payload));
  }
}

void Rewards::payout_special_events(const PointsByUser& payouts, const BetBook& bets,
                                    const std::string& market_name, Outbox& out) {
  if (payouts.empty()) return;
  const auto* biggest = &payouts.front();
  for (const auto& p : payouts)
    if (p.second > biggest->second) biggest = &p;
  {
    Json payload = Json{{"user", display_of(bets, biggest->first)},
                        {"amount", biggest->second},
                        {"market", market_name},
                        {"currency", currency_}};
    out.event("biggest_payout", std::move(payload));
  }
  for (const auto& [user, amount] : payouts) {
    const Bet* bet = bets.find(user);
    if (!bet) continue;
    const double odds = bet->effective();
    if (odds < 3.0) continue;
    Json payload = object_with_room(6);
    add_new(payload, "user", bet->display);
    add_new(payload, "amount", amount);
    add_new(payload, "odds", odds);
    add_new(payload, "bucket", bet->bucket);
    add_new(payload, "market", market_name);
    add_new(payload, "currency", currency_);
    out.event("underdog_hit", std::move(payload));
  }
}

}  // namespace kerbcall
