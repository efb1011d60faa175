#pragma once
// The incident market: one bet per viewer on the streamer's incident count in a
// race ("clean" 0, "low" 1-4, "medium" 5-8, "high" 9+). Driven alongside the race
// market by the controller; it has no cash-out. Points never move here.
//
// Every field is public so the controller can write telemetry into it and so a
// stored market (fields plus bets, via `bets.insert`) can be put back as it was.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/betting/bet.hpp"
#include "app/betting/buckets.hpp"
#include "app/betting/result.hpp"
#include "app/betting/round.hpp"
#include "app/support/clock.hpp"

namespace kerbcall {

class IncidentRound {
 public:
  // `clock` gives the wall-clock time stamped on each bet.
  IncidentRound(Multipliers multipliers, EarlyBonus early, double lock_at = 0.5, long long min_bet = 10,
                long long max_bet = 10000, WallClock clock = system_unix_now);

  Multipliers multipliers;
  EarlyBonus early;
  double lock_at = 0.5;
  long long min_bet = 10;
  long long max_bet = 10000;
  std::string state = "closed";  // "closed", "open", "locked", "settled" or "void"
  double progress = 0.0;
  bool green = false;
  long long incidents = 0;  // the current count, then the settled one
  BetBook bets;
  std::optional<std::string> winning_bucket;
  long long paid_out = 0;
  long long winners = 0;
  std::string void_reason;

  BucketList buckets() const { return INCIDENT_BUCKETS; }
  LabelMap labels() const { return INCIDENT_LABELS; }

  // Starts a new market, dropping every bet held (without refund); incidents read 0.
  void open();
  // "open" becomes "locked"; other states stay.
  void lock();
  // Voids the market in any state and returns every live bet's stake.
  PointsByUser void_(std::string_view reason = {});

  double bonus_now() const;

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

 private:
  WallClock clock_;
};

}  // namespace kerbcall
