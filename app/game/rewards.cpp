// Rewards after a settlement: payout achievements, prediction streaks and the notable-payout
// signals.

#include "app/game/kerbcall.hpp"
#include "app/support/numbers.hpp"

namespace kerbcall {
namespace {

// Falls back to the ledger's user key when the book holds no bet for that user.
std::string display_of(const BetBook& bets, const std::string& user) {
  const Bet* bet = bets.find(user);
  return bet ? bet->display : user;
}

}  // namespace

// The arguments are taken by value, so they live in the coroutine frame and stay valid across each
// co_await.
asio::awaitable<void> Kerbcall::_award_payout_achievements(PointsByUser payouts, BetBook bets) {
  for (const auto& [user, amount] : payouts) {
    const std::string display = display_of(bets, user);
    const std::optional<ViewerRecord> row = ledger->stats(user);
    std::vector<std::string> titles;
    // Settlement commits its payouts before calling this, so the row is read after them. The title
    // is added only when award_achievement returns true, and the && keeps it from being asked
    // unless hits is exactly 1.
    if (row && row->hits == 1 && ledger->award_achievement(user, "first_win", "First winning wager"))
      titles.emplace_back("FIRST WIN");
    if (amount >= 5000 &&
        ledger->award_achievement(user, "big_payday", "Won " + format_plain(amount) + " " + currency))
      titles.emplace_back("BIG PAYDAY");
    for (const std::string& title : titles) {
      {
        std::string line = "ACHIEVEMENT UNLOCKED: @" + display + " - " + title + "!";
        co_await say(std::move(line));
      }
      {
        Json payload = Json{{"user", display}, {"achievement", title}, {"amount", amount}};
        co_await _external_event("achievement", std::move(payload));
      }
    }
  }
}

asio::awaitable<void> Kerbcall::_record_prediction_streaks(BetBook bets, PointsByUser payouts) {
  for (const Bet& bet : bets) {
    if (!bet.live()) continue;
    bool hit = false;
    for (const auto& p : payouts) hit = hit || p.first == bet.user;
    // Recorded for hits and misses alike, so this has to stay above the filter that skips misses.
    const long long streak = ledger->record_prediction_result(bet.user, hit);
    // Just the exact lengths 3, 5 and 10 are celebrated; a streak of 4 or 11 is recorded and
    // passes silently.
    if (!hit || (streak != 3 && streak != 5 && streak != 10)) continue;
    const std::string title = std::to_string(streak) + "-PICK WIN STREAK";
    // The chat line depends on the achievement being granted, while the event below goes out each
    // time the streak reaches one of the three lengths.
    if (ledger->award_achievement(bet.user, "streak_" + std::to_string(streak), title)) {
      std::string line = "ACHIEVEMENT UNLOCKED: @" + bet.display + " - " + title + "!";
      co_await say(std::move(line));
    }
    {
      Json payload = Json{{"user", bet.display}, {"streak", streak}, {"achievement", title}};
      co_await _external_event("prediction_streak", std::move(payload));
    }
  }
}

asio::awaitable<void> Kerbcall::_payout_special_events(PointsByUser payouts, BetBook bets,
                                                       std::string market_name) {
  if (payouts.empty()) co_return;
  // The strict comparison below keeps the first of equal payouts, so a tie gives one event.
  // front() needs the empty check above.
  const auto* biggest = &payouts.front();
  for (const auto& p : payouts)
    if (p.second > biggest->second) biggest = &p;
  {
    Json payload = Json{{"user", display_of(bets, biggest->first)},
                        {"amount", biggest->second},
                        {"market", market_name},
                        {"currency", currency}};
    co_await _external_event("biggest_payout", std::move(payload));
  }
  for (const auto& [user, amount] : payouts) {
    const Bet* bet = bets.find(user);
    // Odds of exactly 3.0 qualify. Unlike the biggest payout, a winner without a bet in the book
    // is skipped, because the odds and bucket come from the bet.
    if (!bet || bet->effective() < 3.0) continue;
    {
      Json payload = Json{{"user", bet->display},  {"amount", amount},      {"odds", bet->effective()},
                          {"bucket", bet->bucket}, {"market", market_name}, {"currency", currency}};
      co_await _external_event("underdog_hit", std::move(payload));
    }
  }
}

}  // namespace kerbcall
