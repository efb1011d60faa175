#pragma once
// The one place where the stored book (the ledger's rows) and the live game meet: markets and
// bets to rows and back, and the race record with the betting signals to the race row and
// back. `RaceBook` keeps the race row as last stored, so that only a change is written.

#include <optional>
#include <string_view>
#include <vector>

#include "app/betting/incident_round.hpp"
#include "app/betting/round.hpp"
#include "app/game/betting_signals.hpp"
#include "app/game/race_record.hpp"
#include "app/ledger/ledger.hpp"

namespace kerbcall {

class BookCodec {
 public:
  static StoredMarket position_row(const Round& round);
  // The incident market carries the race's track and session.
  static StoredMarket incident_row(const IncidentRound& market, const Round& race);
  static StoredBet bet_row(std::string_view market, const Bet& bet);
  static Bet bet_from(const StoredBet& row);

  // The market as the rows hold it; a market never stored keeps the fields it has (fresh).
  static void restore(Round& round, const std::optional<StoredMarket>& row,
                      const std::vector<StoredBet>& bets);
  static void restore(IncidentRound& market, const std::optional<StoredMarket>& row,
                      const std::vector<StoredBet>& bets);

  static StoredRace race_row(const RaceRecord& race, const BettingSignals& signals);
  // Throws std::runtime_error when the row's memory cannot be read.
  static void restore(RaceRecord& race, BettingSignals& signals, const std::optional<StoredRace>& row);
};

// The race row as last stored.
class RaceBook {
 public:
  // Writes the row when it differs from the stored one.
  void save(Ledger& ledger, const RaceRecord& race, const BettingSignals& signals);
  // Both parts become what the row holds; it is then the stored one.
  void restore(RaceRecord& race, BettingSignals& signals, const std::optional<StoredRace>& row);

 private:
  std::optional<StoredRace> stored_;
};

}  // namespace kerbcall
