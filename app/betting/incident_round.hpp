#pragma once
// The incident market: one bet per viewer on the streamer's incident count in a
// race ("clean" 0, "low" 1-4, "medium" 5-8, "high" 9+). Driven alongside the race
// market; it has no cash-out. Points never move here.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/betting/bet.hpp"
#include "app/betting/buckets.hpp"
#include "app/betting/market.hpp"
#include "app/betting/result.hpp"
#include "app/support/clock.hpp"

namespace kerbcall {

// The incident market's fields apart from its bets.
struct IncidentFields : MarketFields {
  long long incidents = 0;  // the current count, then the settled one

  bool operator==(const IncidentFields&) const = default;
};

class IncidentRound : public Market<IncidentFields> {
 public:
  // `clock` gives the wall-clock time stamped on each bet.
  IncidentRound(Multipliers multipliers, EarlyBonus early, double lock_at = 0.5, long long min_bet = 10,
                long long max_bet = 10000, WallClock clock = system_unix_now);

  long long incidents() const { return f_.incidents; }
  BucketList buckets() const { return INCIDENT_BUCKETS; }
  LabelMap labels() const { return INCIDENT_LABELS; }

  // Starts a new market, dropping every bet held (without refund); incidents read 0.
  void open();
  // Closes the market without a result (a qualifying session has none); its bets must be
  // settled or refunded first.
  void close();
  // The count read live. A settled market keeps its settled count.
  void set_incidents(long long count);

  // Takes a wager, or refuses with the first applicable of: "incident betting is
  // closed for this race", "unknown incident bet type", "minimum bet is {min_bet}",
  // "maximum bet is {max_bet}", "you already have an incident bet on this race".
  // Throws MissingMultiplier (and stores nothing) for a bucket without a multiplier.
  Result<Bet> place(std::string_view user, std::string_view display, std::string_view bucket,
                    long long amount);

  // Settles in any state from the incident count (none counts as 0, fractions are
  // truncated, negatives count as 0); there is always a winning bucket. Throws
  // std::invalid_argument, changing nothing, for a count that is not a finite number.
  Settlement settle(std::optional<double> count);

  // Per incident bucket in order: {"count", "total", "multiplier"}.
  nlohmann::ordered_json pool() const;
  // The market as the "incidents" member of the state document.
  nlohmann::ordered_json summary() const;
};

}  // namespace kerbcall
