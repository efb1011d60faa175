#pragma once
// The betting-activity signals of one session: the bettor and pool milestones reached and the
// largest wager so far, each sent once as an external event; and the count of viewers with a
// bet in both markets that the milestones are counted with.

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "app/betting/bet.hpp"
#include "app/game/outbox.hpp"

namespace kerbcall {

class BettingSignals {
 public:
  // After a bet was placed and stored: the milestones and the largest wager it reached, as
  // events. `in_incidents` tells which book it went into.
  void bet_placed(const Bet& bet, std::string_view market, bool in_incidents, const BetBook& position,
                  const BetBook& incidents, const std::string& currency, Outbox& out);

  // The books changed other than by a bet (an open, a restore): the shared bettors are
  // counted afresh at the next bet.
  void recount() { shared_bettors_.reset(); }
  // A new session: every signal may be sent again.
  void reset_for_session();

 private:
  friend class BookCodec;

  long long largest_wager_ = 0;
  std::set<int> bettor_milestones_sent_;
  std::set<long long> pool_milestones_sent_;
  // Viewers with a bet in both markets, kept as bets are placed; none when not known.
  std::optional<long long> shared_bettors_;
};

}  // namespace kerbcall
