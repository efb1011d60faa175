/*
 * Runs the incident market from opening to settlement or void. open clears the previous market,
 * place accepts bets while the state is "open", and lock ends betting. settle turns the final
 * count into a winning bucket and a list of payouts, while void_ lists the stakes to return. Bets
 * stay in the book after either, so pool and summary can still report them.
 */
#include "app/betting/incident_round.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <utility>
#include <vector>

#include "app/support/numbers.hpp"

namespace kerbcall {

using nlohmann::ordered_json;

namespace {

// Returns INCIDENT_BUCKETS.size() for an unknown name, which place uses as its validity test.
std::size_t bucket_index(std::string_view bucket) {
  std::size_t i = 0;
  while (i < INCIDENT_BUCKETS.size() && INCIDENT_BUCKETS[i] != bucket) ++i;
  return i;
}

}  // namespace

// An empty clock is replaced by the system clock, because place calls clock_ without checking it.
IncidentRound::IncidentRound(Multipliers multipliers, EarlyBonus early, double lock_at, long long min_bet,
                             long long max_bet, WallClock clock)
    : multipliers(std::move(multipliers)),
      early(early),
      lock_at(lock_at),
      min_bet(min_bet),
      max_bet(max_bet),
      clock_(clock ? std::move(clock) : WallClock(system_unix_now)) {}

// Resets only what belongs to one market; multipliers, bonus range, lock point and bet limits
// carry over.
void IncidentRound::open() {
  bets.clear();
  state = "open";
  progress = 0.0;
  green = false;
  incidents = 0;
  winning_bucket.reset();
  paid_out = 0;
  winners = 0;
  void_reason.clear();
}

void IncidentRound::lock() {
  if (state == "open") state = "locked";
}

PointsByUser IncidentRound::void_(std::string_view reason) {
  // Only live stakes are listed. The bets themselves are not removed, so the summary still shows
  // them after a void.
  PointsByUser refunds = live_stakes(bets);
  state = "void";
  void_reason = std::string(reason);
  winning_bucket.reset();
  return refunds;
}

double IncidentRound::bonus_now() const {
  return early.factor(progress, lock_at, green);
}

Result<Bet> IncidentRound::place(std::string_view user, std::string_view display, std::string_view bucket,
                                 long long amount) {
  if (state != "open") return Refusal{"incident betting is closed for this race"};
  if (bucket_index(bucket) == INCIDENT_BUCKETS.size()) return Refusal{"unknown incident bet type"};
  if (amount < min_bet) return Refusal{"minimum bet is " + format_plain(min_bet)};
  if (amount > max_bet) return Refusal{"maximum bet is " + format_plain(max_bet)};
  if (bets.contains(user)) return Refusal{"you already have an incident bet on this race"};
  // A missing price throws before anything is stored, so the book is unchanged.
  const auto priced = multipliers.find(bucket);
  if (priced == multipliers.end()) throw MissingMultiplier(std::string(bucket));
  // The values follow the field order of Bet. Multiplier, bonus and progress are copied now, so
  // later telemetry can't change what this bet pays.
  Bet bet{std::string(user),
          std::string(display),
          std::string(bucket),
          amount,
          priced->second,
          bonus_now(),
          progress,
          clock_(),
          std::nullopt};
  // The result can be ignored because contains has already ruled out a second bet by this user.
  // The book gets a copy, as the bet is also returned.
  bets.insert(bet);
  return bet;
}

Settlement IncidentRound::settle(std::optional<double> count) {
  const double raw = count.value_or(0.0);
  // Checked before any field is written, so a bad count leaves the market as it was.
  if (!std::isfinite(raw)) throw std::invalid_argument("incident count is not a number");
  // A count of 4.7 settles as 4 and "low" wins; -2 settles as 0 and "clean" wins.
  const long long settled = std::max(truncate_whole(raw), 0LL);
  // resolve_incident_bucket always finds a bucket for a finite count.
  const std::string bucket = resolve_incident_bucket(static_cast<double>(settled)).value_or("clean");

  incidents = settled;
  winning_bucket = bucket;
  Settlement out;
  long long total = 0;
  for (const Bet& bet : bets) {
    if (bet.live() && bet.bucket == bucket) {
      // to_win is the full credit: a stake of 200 at an effective 1.495 is owed 299.
      const long long owed = bet.to_win();
      out.payouts.emplace_back(bet.user, owed);
      total += owed;
    }
  }
  paid_out = total;
  winners = static_cast<long long>(out.payouts.size());
  state = "settled";
  out.winning_bucket = winning_bucket;
  // Taken last, so the snapshot already carries the settled state, the winning bucket and the
  // payout totals.
  out.summary = summary();
  return out;
}

ordered_json IncidentRound::pool() const {
  ordered_json out = ordered_json::object();
  for (std::string_view bucket : INCIDENT_BUCKETS) {
    const BetTally t = bets.tally(bucket);
    const auto priced = multipliers.find(bucket);
    ordered_json entry = ordered_json::object();
    entry["count"] = t.live;
    entry["total"] = t.live_total;
    // A bucket without a multiplier is shown as 1.0 here, although place throws for it.
    entry["multiplier"] = priced == multipliers.end() ? 1.0 : priced->second;
    out[std::string(bucket)] = std::move(entry);
  }
  return out;
}

ordered_json IncidentRound::summary() const {
  const long long staked = bets.tally().live_total;
  const long long bettors = bets.tally().live;
  ordered_json buckets_json = ordered_json::array();
  ordered_json labels_json = ordered_json::object();
  for (std::string_view b : INCIDENT_BUCKETS) buckets_json.push_back(std::string(b));
  for (const BucketLabel& entry : INCIDENT_LABELS)
    labels_json[std::string(entry.bucket)] = std::string(entry.label);

  // ordered_json keeps insertion order, so the order of these assignments is the order of the keys
  // in the output.
  ordered_json out = ordered_json::object();
  out["state"] = state;
  // Rounded only for output; bonus_now below works from the full value.
  out["progress"] = round_to(progress, 4);
  out["lock_at"] = lock_at;
  out["green"] = green;
  out["incidents"] = incidents;
  out["bonus_now"] = bonus_now();
  out["buckets"] = std::move(buckets_json);
  out["labels"] = std::move(labels_json);
  out["pool"] = pool();
  out["total_staked"] = staked;
  out["bettors"] = bettors;
  out["winning_bucket"] = winning_bucket ? ordered_json(*winning_bucket) : ordered_json(nullptr);
  out["paid_out"] = paid_out;
  out["winners"] = winners;
  out["void_reason"] = void_reason;
  return out;
}

}  // namespace kerbcall
