// External events from the game: the fan-out, the betting-activity signals and the
// moderators' Streamer.bot shortcuts.

#include <array>
#include <set>

#include "app/game/kerbcall.hpp"

namespace kerbcall {

asio::awaitable<void> Kerbcall::_external_event(std::string name, Json payload) {
  co_await events_out_->external_event(std::move(name), std::move(payload));
}

asio::awaitable<void> Kerbcall::_streamerbot_event(std::string name, Json payload) {
  co_await events_out_->streamerbot_event(std::move(name), std::move(payload));
}

// Takes both books as they stand at the call, so a viewer with a position bet and an incident bet
// counts as one player. A position bet that is no longer live() still counts its player but adds
// nothing to the total staked.
asio::awaitable<void> Kerbcall::_betting_activity_event(Bet bet, std::string market) {
  std::set<std::string> players;
  long long staked = 0;
  for (const Bet& b : round.bets) {
    players.insert(b.user);
    if (b.live()) staked += b.amount;
  }
  for (const Bet& b : incident_round.bets) {
    players.insert(b.user);
    staked += b.amount;
  }
  const long long count = static_cast<long long>(players.size());
  // One call can pass several milestones: with 30 players and none sent yet, 10 and 25 both go out
  // and 50 waits.
  for (int milestone : {10, 25, 50, 100}) {
    if (count < milestone || _bettor_milestones_sent.contains(milestone)) continue;
    // Marked before the co_await, so another bet handled while the event is being sent finds the
    // milestone taken and does not repeat it.
    _bettor_milestones_sent.insert(milestone);
    {
      Json payload = Json{
          {"players", count}, {"milestone", milestone}, {"total_staked", staked}, {"currency", currency}};
      co_await _external_event("bettor_milestone", std::move(payload));
    }
  }
  for (long long milestone : std::array<long long, 6>{10000, 50000, 100000, 250000, 500000, 1000000}) {
    if (staked < milestone || _pool_milestones_sent.contains(milestone)) continue;
    _pool_milestones_sent.insert(milestone);
    {
      Json payload = Json{
          {"total_staked", staked}, {"milestone", milestone}, {"players", count}, {"currency", currency}};
      co_await _external_event("bankroll_milestone", std::move(payload));
    }
  }
  // A wager that only equals the record is not announced. The record is raised before the wait for
  // the same reason as the milestones.
  if (bet.amount > _largest_wager) {
    _largest_wager = bet.amount;
    {
      Json payload = Json{{"user", bet.display},  {"amount", bet.amount},   {"market", market},
                          {"bucket", bet.bucket}, {"to_win", bet.to_win()}, {"currency", currency}};
      co_await _external_event("largest_wager", std::move(payload));
    }
  }
}

asio::awaitable<void> Kerbcall::_cmd_manual_streamerbot(ChatMessage msg, std::string key) {
  if (!msg.is_privileged()) co_return;
  std::string command = "!" + key;
  // Replaces the seven characters after the "!" by position, so "!manual_1" becomes "!kc1". The
  // key has to start with "manual_", since nothing here checks it.
  command.replace(1, std::string_view("manual_").size(), "kc");
  {
    Json payload = Json{{"triggered_by", msg.display}, {"source_command", command}};
    co_await _streamerbot_event(key, std::move(payload));
  }
}

asio::awaitable<void> Kerbcall::cmd_kc1(ChatMessage msg, Args) {
  co_await _cmd_manual_streamerbot(msg, "manual_1");
}
asio::awaitable<void> Kerbcall::cmd_kc2(ChatMessage msg, Args) {
  co_await _cmd_manual_streamerbot(msg, "manual_2");
}
asio::awaitable<void> Kerbcall::cmd_kc3(ChatMessage msg, Args) {
  co_await _cmd_manual_streamerbot(msg, "manual_3");
}

}  // namespace kerbcall
