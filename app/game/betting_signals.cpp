#include "app/game/betting_signals.hpp"

namespace kerbcall {
namespace {

constexpr int BETTOR_MILESTONES[] = {10, 25, 50, 100};
constexpr long long POOL_MILESTONES[] = {10000, 50000, 100000, 250000, 500000, 1000000};

long long count_shared(const BetBook& a, const BetBook& b) {
  const BetBook& smaller = a.size() < b.size() ? a : b;
  const BetBook& other = &smaller == &a ? b : a;
  long long shared = 0;
  for (const Bet& bet : smaller) shared += other.contains(bet.user) ? 1 : 0;
  return shared;
}

}  // namespace

void BettingSignals::bet_placed(const Bet& bet, std::string_view market, bool in_incidents,
                                const BetBook& position, const BetBook& incidents,
                                const std::string& currency, Outbox& out) {
  if (shared_bettors_ && (in_incidents ? position : incidents).contains(bet.user)) ++*shared_bettors_;
  // The players are the viewers with a bet in either market (cashed out or not), the pool the
  // live position stakes and every incident stake; all read from counts kept as bets come.
  if (!shared_bettors_) shared_bettors_ = count_shared(position, incidents);
  const long long count = static_cast<long long>(position.size() + incidents.size()) - *shared_bettors_;
  const BetTally& incident = incidents.tally();
  const long long staked = position.tally().live_total + incident.live_total + incident.cashed_total;
  for (int milestone : BETTOR_MILESTONES) {
    if (count < milestone || !bettor_milestones_sent_.insert(milestone).second) continue;
    out.event(
        "bettor_milestone",
        Json{{"players", count}, {"milestone", milestone}, {"total_staked", staked}, {"currency", currency}});
  }
  for (long long milestone : POOL_MILESTONES) {
    if (staked < milestone || !pool_milestones_sent_.insert(milestone).second) continue;
    out.event(
        "bankroll_milestone",
        Json{{"total_staked", staked}, {"milestone", milestone}, {"players", count}, {"currency", currency}});
  }
  if (bet.amount > largest_wager_) {
    largest_wager_ = bet.amount;
    out.event("largest_wager", Json{{"user", bet.display},
                                    {"amount", bet.amount},
                                    {"market", market},
                                    {"bucket", bet.bucket},
                                    {"to_win", bet.to_win()},
                                    {"currency", currency}});
  }
}

void BettingSignals::reset_for_session() {
  largest_wager_ = 0;
  bettor_milestones_sent_.clear();
  pool_milestones_sent_.clear();
}

}  // namespace kerbcall
