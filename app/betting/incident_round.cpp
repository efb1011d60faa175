/*
 * Runs the incident market on top of the shared Market base. Opening and placing go through the
 * base's reset and take; settling turns a raw count into a whole number, then into a bucket, then
 * into the payouts owed. Fields and bets live in the base, and pool and summary read them without
 * changing anything.
 */
#include "app/betting/incident_round.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "app/support/numbers.hpp"

namespace kerbcall {

using nlohmann::ordered_json;

namespace {

// The pricing is filled in and the other fields keep their defaults, so a new market starts closed
// until open is called.
IncidentFields fresh_fields(Multipliers multipliers, double lock_at) {
  IncidentFields f;
  f.multipliers = std::move(multipliers);
  f.lock_at = lock_at;
  return f;
}

}  // namespace

IncidentRound::IncidentRound(Multipliers multipliers, EarlyBonus early, double lock_at, long long min_bet,
                             long long max_bet, WallClock clock)
    : Market(fresh_fields(std::move(multipliers), lock_at), early, min_bet, max_bet, std::move(clock)) {}

void IncidentRound::open() {
  reset_for_open();
  f_.incidents = 0;
}

// The reset leaves the state open, so closed must be set after it or the market would take bets.
// The incident count is left as it was.
void IncidentRound::close() {
  reset_for_open();
  f_.state = MarketState::closed;
}

void IncidentRound::set_incidents(long long count) {
  // A late live reading would otherwise replace the count the payouts were based on.
  if (f_.state != MarketState::settled) f_.incidents = count;
}

Result<Bet> IncidentRound::place(std::string_view user, std::string_view display, std::string_view bucket,
                                 long long amount) {
  static constexpr PlaceRefusals refusals{"incident betting is closed for this race",
                                          "unknown incident bet type",
                                          "you already have an incident bet on this race"};
  return take(user, display, bucket, amount, INCIDENT_BUCKETS, refusals);
}

Settlement IncidentRound::settle(std::optional<double> count) {
  const double raw = count.value_or(0.0);
  // Tested before any field is written, so a throw leaves the market as it was.
  if (!std::isfinite(raw)) throw std::invalid_argument("incident count is not a number");
  // 4.9 becomes 4 and settles as "low"; -2 becomes 0 and settles as "clean".
  const long long settled = std::max(truncate_whole(raw), 0LL);
  f_.incidents = settled;
  // resolve_incident_bucket always finds a bucket for a finite count.
  Settlement out = pay(resolve_incident_bucket(static_cast<double>(settled)).value_or("clean"));
  // Must follow pay, which sets the state, winning bucket and totals shown here.
  out.summary = summary();
  return out;
}

ordered_json IncidentRound::pool() const {
  return pool_json(bets_, f_.multipliers, INCIDENT_BUCKETS, false);
}

ordered_json IncidentRound::summary() const {
  const BetTally& all = bets_.tally();
  ordered_json buckets_json = ordered_json::array();
  ordered_json labels_json = ordered_json::object();
  for (std::string_view b : INCIDENT_BUCKETS) buckets_json.push_back(std::string(b));
  for (const BucketLabel& entry : INCIDENT_LABELS)
    labels_json[std::string(entry.bucket)] = std::string(entry.label);

  ordered_json out = ordered_json::object();
  out["state"] = to_string(f_.state);
  out["progress"] = round_to(f_.progress, 4);
  out["lock_at"] = f_.lock_at;
  out["green"] = f_.green;
  out["incidents"] = f_.incidents;
  out["bonus_now"] = bonus_now();
  out["buckets"] = std::move(buckets_json);
  out["labels"] = std::move(labels_json);
  out["pool"] = pool();
  // Settling and voiding leave the bets in the book, so these two still report the live stakes
  // afterwards.
  out["total_staked"] = all.live_total;
  out["bettors"] = all.live;
  out["winning_bucket"] = f_.winning_bucket ? ordered_json(*f_.winning_bucket) : ordered_json(nullptr);
  out["paid_out"] = f_.paid_out;
  out["winners"] = f_.winners;
  out["void_reason"] = f_.void_reason;
  return out;
}

}  // namespace kerbcall
