// External events from the game: the fan-out, the betting-activity signals and the
// moderators' Streamer.bot shortcuts.

#include <set>

#include "app/game/engine.hpp"

namespace kerbcall {

namespace {

constexpr int BETTOR_MILESTONES[] = {10, 25, 50, 100};
constexpr long long POOL_MILESTONES[] = {10000, 50000, 100000, 250000, 500000, 1000000};

}  // namespace

// Called once per placed bet. Each milestone is announced at most once while its set keeps the
// number, even if the total falls and rises again.
void Engine::betting_activity_event(const Bet& bet, const std::string& market) {
  // The players are the viewers with a bet in either market (cashed out or not), the pool the
  // live position stakes and every incident stake; all read from counts kept as bets come.
  if (!shared_bettors_) {
    long long shared = 0;
    // Walks the smaller book and looks each viewer up in the other one, which takes the fewest
    // lookups. The result is kept, so later bets skip the walk while shared_bettors_ holds a
    // value.
    const BetBook& smaller =
        round_.bets.size() < incident_round_.bets.size() ? round_.bets : incident_round_.bets;
    const BetBook& other = &smaller == &round_.bets ? incident_round_.bets : round_.bets;
    for (const Bet& b : smaller) shared += other.contains(b.user) ? 1 : 0;
    shared_bettors_ = shared;
  }
  // Viewers with a bet in both books would count twice, so they are taken off once: 8 position
  // bets and 5 incident bets with 3 viewers in common make 10 players, enough for the first
  // milestone.
  const long long count =
      static_cast<long long>(round_.bets.size() + incident_round_.bets.size()) - *shared_bettors_;
  const BetTally& incident = incident_round_.bets.tally();
  const long long staked = round_.bets.tally().live_total + incident.live_total + incident.cashed_total;
  for (int milestone : BETTOR_MILESTONES) {
    if (count < milestone || bettor_milestones_sent_.contains(milestone)) continue;
    bettor_milestones_sent_.insert(milestone);
    {
      Json payload = Json{
          {"players", count}, {"milestone", milestone}, {"total_staked", staked}, {"currency", currency_}};
      external_event("bettor_milestone", std::move(payload));
    }
  }
  // One large bet can pass several steps at once: going from 9000 to 60000 sends both the 10000
  // and the 50000 event, smallest first.
  for (long long milestone : POOL_MILESTONES) {
    if (staked < milestone || pool_milestones_sent_.contains(milestone)) continue;
    pool_milestones_sent_.insert(milestone);
    {
      Json payload = Json{
          {"total_staked", staked}, {"milestone", milestone}, {"players", count}, {"currency", currency_}};
      external_event("bankroll_milestone", std::move(payload));
    }
  }
  largest_wager_event(bet, market);
}

void Engine::largest_wager_event(const Bet& bet, const std::string& market) {
  // Both markets share this record, and a bet that merely equals it sends nothing. The first bet
  // above the starting value is already a record.
  if (bet.amount > largest_wager_) {
    largest_wager_ = bet.amount;
    {
      Json payload = Json{{"user", bet.display},  {"amount", bet.amount},   {"market", market},
                          {"bucket", bet.bucket}, {"to_win", bet.to_win()}, {"currency", currency_}};
      external_event("largest_wager", std::move(payload));
    }
  }
}

void Engine::cmd_manual_streamerbot(const ChatMessage& msg, const std::string& key) {
  // Viewers without privileges get no reply, and no event is sent.
  if (!msg.is_privileged()) return;
  std::string command = "!" + key;
  // Rebuilds the chat word from the key by replacing the seven letters of "manual_" after the "!",
  // so "manual_1" becomes "!kc1". A key passed in must therefore begin with "manual_".
  command.replace(1, std::string_view("manual_").size(), "kc");
  {
    Json payload = Json{{"triggered_by", msg.display}, {"source_command", command}};
    streamerbot_event(key, std::move(payload));
  }
}

void Engine::cmd_kc1(const ChatMessage& msg, const Args&) {
  cmd_manual_streamerbot(msg, "manual_1");
}
void Engine::cmd_kc2(const ChatMessage& msg, const Args&) {
  cmd_manual_streamerbot(msg, "manual_2");
}
void Engine::cmd_kc3(const ChatMessage& msg, const Args&) {
  cmd_manual_streamerbot(msg, "manual_3");
}

}  // namespace kerbcall
