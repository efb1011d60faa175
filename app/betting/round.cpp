/*
 * Runs the race and qualifying markets through one class, with kind choosing the buckets, labels
 * and result rules. A market goes from open through lock to settle or void_, and a race bet can be
 * cashed out while the market is locked. Cashing out marks the bet as no longer live, and that one
 * flag keeps it out of later payouts, refunds and live totals. Payouts and refunds are returned as
 * lists for the caller to act on.
 */
#include "app/betting/round.hpp"

#include <cstddef>
#include <utility>
#include <vector>

#include "app/support/numbers.hpp"

namespace kerbcall {

using nlohmann::ordered_json;

namespace {

// Position of `bucket` in `list`, or list.size() when it is not there.
std::size_t bucket_index(BucketList list, std::string_view bucket) {
  // Reaching the end of the list means not found, which has tests for.
  std::size_t i = 0;
  while (i < list.size() && list[i] != bucket) ++i;
  return i;
}

bool has(BucketList list, std::string_view bucket) {
  return bucket_index(list, bucket) < list.size();
}

ordered_json list_json(BucketList list) {
  ordered_json out = ordered_json::array();
  for (std::string_view b : list) out.push_back(std::string(b));
  return out;
}

ordered_json labels_json(LabelMap labels) {
  ordered_json out = ordered_json::object();
  for (const BucketLabel& entry : labels) out[std::string(entry.bucket)] = std::string(entry.label);
  return out;
}

// Used for display only: place looks the multiplier up itself and throws when there is none.
double base_multiplier(const Multipliers& multipliers, std::string_view bucket) {
  const auto it = multipliers.find(bucket);
  return it == multipliers.end() ? 1.0 : it->second;
}

// An absent value becomes JSON null, so the key is still present in the output.
template <class T>
ordered_json optional_json(const std::optional<T>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

}  // namespace

// An empty clock is replaced by the system clock, because place calls clock_ without checking it.
Round::Round(std::string kind, Multipliers multipliers, EarlyBonus early, CashOutRules cash_out,
             double lock_at, long long min_bet, long long max_bet, WallClock clock)
    : kind(std::move(kind)),
      multipliers(std::move(multipliers)),
      early(early),
      cash_out(cash_out),
      lock_at(lock_at),
      min_bet(min_bet),
      max_bet(max_bet),
      clock_(clock ? std::move(clock) : WallClock(system_unix_now)) {}

// Any kind other than "qualify" gets the race buckets. labels and resolve branch the same way, and
// the three must agree or a winning bucket could be one nobody can bet on.
BucketList Round::buckets() const {
  if (kind == "qualify") return QUAL_BUCKETS;
  return RACE_BUCKETS;
}

LabelMap Round::labels() const {
  if (kind == "qualify") return QUAL_LABELS;
  return RACE_LABELS;
}

std::optional<std::string> Round::resolve(std::optional<int> position, bool towed) const {
  // Towing plays no part in qualifying, so the flag is dropped here.
  if (kind == "qualify") return resolve_qual_bucket(position);
  return resolve_race_bucket(position, towed);
}

void Round::open(std::string_view new_kind, std::string_view new_track, std::string_view new_session) {
  kind = std::string(new_kind);
  // Drops the old bets without refunding them; stakes still owed must be collected through void_
  // beforehand.
  bets.clear();
  state = "open";
  green = false;
  progress = 0.0;
  // An empty track or session means unknown and keeps the earlier value instead of blanking it.
  if (!new_track.empty()) track = std::string(new_track);
  if (!new_session.empty()) session = std::string(new_session);
  result_position.reset();
  result_towed = false;
  winning_bucket.reset();
  void_reason.clear();
  paid_out = 0;
  winners = 0;
}

void Round::lock() {
  // Locking applies only to an open market, so a late call can't bring a settled or void one back
  // to "locked".
  if (state == "open") state = "locked";
}

PointsByUser Round::void_(std::string_view reason) {
  // Cashed-out bets are left out, since their owners have already taken a price for them.
  PointsByUser refunds = live_stakes(bets);
  state = "void";
  void_reason = std::string(reason);
  winning_bucket.reset();
  return refunds;
}

double Round::bonus_now() const {
  return early.factor(progress, lock_at, green);
}

Result<Bet> Round::place(std::string_view user, std::string_view display, std::string_view bucket,
                         long long amount) {
  // The order of the checks decides which reason a viewer sees when several apply.
  if (state != "open") return Refusal{"betting is closed for this one"};
  if (!has(buckets(), bucket)) return Refusal{"unknown bet type"};
  if (amount < min_bet) return Refusal{"minimum bet is " + format_plain(min_bet)};
  if (amount > max_bet) return Refusal{"maximum bet is " + format_plain(max_bet)};
  if (bets.contains(user)) return Refusal{"you already have a bet on this one"};
  const auto priced = multipliers.find(bucket);
  // Thrown rather than refused, and before the insert, so no bet is left behind.
  if (priced == multipliers.end()) throw MissingMultiplier(std::string(bucket));
  // The values follow the field order of Bet. Bonus and progress are read together, so the stored
  // progress is the one the bonus was computed from.
  Bet bet{std::string(user),
          std::string(display),
          std::string(bucket),
          amount,
          priced->second,
          bonus_now(),
          progress,
          clock_(),
          std::nullopt};
  bets.insert(bet);
  return bet;
}

// Requires "locked", so cash-out stays shut while bets are still being taken, even if progress has
// passed opens_at, and shuts again once the market is settled or void.
bool Round::cash_out_open() const {
  return cash_out.enabled && kind == "race" && state == "locked" && progress >= cash_out.opens_at;
}

Result<CashOutQuote> Round::quote(std::string_view user, std::optional<int> position, bool towed) const {
  // The checks on the viewer's own bet come first, so someone without a bet hears that rather than
  // when cash-out opens.
  const Bet* bet = bets.find(user);
  if (bet == nullptr) return Refusal{"you don't have a bet on this race"};
  if (!bet->live()) return Refusal{"you already cashed out"};
  if (kind != "race") return Refusal{"cash-out is for race bets only"};
  if (!cash_out_open()) {
    // An opens_at of 0.5 reads as "50% mark"; fractions of a percent are cut off.
    return Refusal{"cash-out opens at the " + format_plain(truncate_whole(cash_out.opens_at * 100)) +
                   "% mark"};
  }
  // With no usable position and no tow, resolve returns nothing, which equals no bucket, so the
  // bet is priced as a miss.
  const bool hitting = resolve(position, towed) == bet->bucket;
  return CashOutQuote{*bet, cash_out.quote(*bet, progress, hitting), hitting};
}

// Prices and marks the bet in one call, so the amount recorded is the amount quoted. A second call
// is refused by quote because the bet is no longer live.
Result<CashOutQuote> Round::take_cash_out(std::string_view user, std::optional<int> position, bool towed) {
  Result<CashOutQuote> priced = quote(user, position, towed);
  if (!priced) return priced;
  bets.set_cashed_out(user, priced->value);
  // The quote was made while the bet was live; reading it back gives the caller the bet with
  // cashed_out set.
  priced.value().bet = *bets.find(user);
  return priced;
}

Settlement Round::settle(std::optional<int> position, bool towed) {
  result_position = position;
  result_towed = towed;
  // Third place without a tow gives "top5"; a tow in a race gives "dnf" whatever the position.
  winning_bucket = resolve(position, towed);
  Settlement out;
  long long total = 0;
  // Without a winning bucket nobody is paid, yet the market still ends as "settled". Stakes are
  // not returned on this path.
  if (winning_bucket) {
    for (const Bet& bet : bets) {
      // The live test keeps a viewer who cashed out from being paid again when the bucket wins.
      if (bet.live() && bet.bucket == *winning_bucket) {
        const long long owed = bet.to_win();
        out.payouts.emplace_back(bet.user, owed);
        total += owed;
      }
    }
  }
  paid_out = total;
  winners = static_cast<long long>(out.payouts.size());
  state = "settled";
  out.winning_bucket = winning_bucket;
  // Built after the state and totals are set, so the returned snapshot describes the settled
  // market.
  out.summary = summary();
  return out;
}

ordered_json Round::pool() const {
  const BucketList list = buckets();
  ordered_json out = ordered_json::object();
  for (std::string_view bucket : list) {
    const BetTally t = bets.tally(bucket);
    ordered_json entry = ordered_json::object();
    entry["count"] = t.live;
    entry["total"] = t.live_total;
    entry["multiplier"] = base_multiplier(multipliers, bucket);
    // Cashed-out bets are counted separately: when one of three bets on a bucket cashes out, count
    // drops to 2, cashed rises to 1 and total loses that stake.
    entry["cashed"] = t.cashed;
    out[std::string(bucket)] = std::move(entry);
  }
  return out;
}

ordered_json Round::summary() const {
  const long long staked = bets.tally().live_total;
  const long long bettors = bets.tally().live;
  const long long cashed = bets.tally().cashed;
  // ordered_json keeps insertion order, so moving these assignments changes the key order readers
  // see.
  ordered_json out = ordered_json::object();
  out["kind"] = kind;
  out["state"] = state;
  out["track"] = track;
  out["session"] = session;
  out["field_size"] = field_size;
  out["green"] = green;
  out["progress"] = round_to(progress, 4);
  out["lock_at"] = lock_at;
  out["cash_out_at"] = cash_out.opens_at;
  out["cash_out_open"] = cash_out_open();
  out["bonus_now"] = bonus_now();
  out["bonus_max"] = early.max;
  out["total_staked"] = staked;
  out["bettors"] = bettors;
  out["cashed_out"] = cashed;
  out["buckets"] = list_json(buckets());
  out["pool"] = pool();
  out["labels"] = labels_json(labels());
  out["void_reason"] = void_reason;
  out["paid_out"] = paid_out;
  out["winners"] = winners;
  ordered_json result = ordered_json::object();
  result["position"] = optional_json(result_position);
  result["towed"] = result_towed;
  // Null until a result resolves, and also after a settlement that found no winning bucket.
  result["bucket"] = optional_json(winning_bucket);
  out["result"] = std::move(result);
  return out;
}

}  // namespace kerbcall
