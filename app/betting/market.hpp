#pragma once
// What the position market and the incident market share: their state, their book of bets,
// their pricing (multipliers, early-bird bonus, lock point, stake limits), the progress and
// green flag they price against, and their outcome once settled or void. Points never move
// here: operations return what each viewer is owed and the caller moves the points.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/betting/bet.hpp"
#include "app/betting/buckets.hpp"
#include "app/betting/market_state.hpp"
#include "app/betting/result.hpp"
#include "app/support/clock.hpp"
#include "app/support/numbers.hpp"

namespace kerbcall {

// What settling a market produced.
struct Settlement {
  std::optional<std::string> winning_bucket;  // none when the result resolves to no bucket
  PointsByUser payouts;                       // to_win of every live winning bet, in bet order
  nlohmann::ordered_json summary;             // the market's summary after settling
};

// A market's changing fields apart from its bets: what the stored book keeps of it.
struct MarketFields {
  MarketState state = MarketState::closed;
  bool green = false;
  double progress = 0.0;
  double lock_at = 0.5;
  Multipliers multipliers;
  std::optional<std::string> winning_bucket;
  std::string void_reason;
  long long paid_out = 0;
  long long winners = 0;

  bool operator==(const MarketFields&) const = default;
};

// The refusal texts of one market's `place`.
struct PlaceRefusals {
  const char* closed;
  const char* unknown_bucket;
  const char* already;
};

// `Fields` is MarketFields or a record that extends it with the market's own fields.
template <class Fields>
class Market {
 public:
  MarketState state() const { return f_.state; }
  bool green() const { return f_.green; }
  double progress() const { return f_.progress; }
  double lock_at() const { return f_.lock_at; }
  const Multipliers& multipliers() const { return f_.multipliers; }
  const std::optional<std::string>& winning_bucket() const { return f_.winning_bucket; }
  const std::string& void_reason() const { return f_.void_reason; }
  long long paid_out() const { return f_.paid_out; }
  long long winners() const { return f_.winners; }
  const BetBook& bets() const { return bets_; }
  const EarlyBonus& early() const { return early_; }
  long long min_bet() const { return min_bet_; }
  long long max_bet() const { return max_bet_; }

  // The bonus factor a bet placed now would get.
  double bonus_now() const { return early_.factor(f_.progress, f_.lock_at, f_.green); }

  // The prices the next open uses.
  void set_pricing(Multipliers multipliers, double lock_at) {
    f_.multipliers = std::move(multipliers);
    f_.lock_at = lock_at;
  }
  // "open" becomes "locked"; other states stay.
  void lock() {
    if (f_.state == MarketState::open) f_.state = MarketState::locked;
  }
  // Voids the market in any state. Returns the stake of every live bet; cashed-out bets get
  // nothing more. (Named with a trailing underscore: `void` is a keyword.)
  PointsByUser void_(std::string_view reason = {}) {
    PointsByUser refunds = live_stakes(bets_);
    f_.state = MarketState::void_;
    f_.void_reason = std::string(reason);
    f_.winning_bucket.reset();
    return refunds;
  }
  void mark_green() { f_.green = true; }
  void set_progress(double progress) { f_.progress = progress; }
  // Takes back a bet whose stake could not be taken. False when the viewer has none.
  bool withdraw(std::string_view user) { return bets_.erase(user); }

  // The market's fields as they stand, and the market put back as a stored book held it.
  const Fields& fields() const { return f_; }
  void restore(Fields fields, std::vector<Bet> bets) {
    f_ = std::move(fields);
    bets_.clear();
    for (Bet& bet : bets) bets_.insert(std::move(bet));
  }

 protected:
  Market(Fields fields, EarlyBonus early, long long min_bet, long long max_bet, WallClock clock)
      : f_(std::move(fields)),
        early_(early),
        min_bet_(min_bet),
        max_bet_(max_bet),
        clock_(clock ? std::move(clock) : WallClock(system_unix_now)) {}

  // Starts afresh: no bets, no outcome, not green, no progress; pricing and names are kept.
  void reset_for_open() {
    bets_.clear();
    f_.state = MarketState::open;
    f_.green = false;
    f_.progress = 0.0;
    f_.winning_bucket.reset();
    f_.void_reason.clear();
    f_.paid_out = 0;
    f_.winners = 0;
  }

  // Takes a wager at the current price, or refuses with the first applicable of: closed,
  // unknown bucket, "minimum bet is {min_bet}", "maximum bet is {max_bet}", already bet.
  Result<Bet> take(std::string_view user, std::string_view display, std::string_view bucket, long long amount,
                   BucketList buckets, const PlaceRefusals& refusals);

  // Records `bucket` as the result and settles: every live bet on it is owed its to_win.
  Settlement pay(std::optional<std::string> bucket);

  Fields f_;
  BetBook bets_;
  EarlyBonus early_;
  long long min_bet_;
  long long max_bet_;
  WallClock clock_;
};

// A market's pool per bucket in order: {"count", "total", "multiplier"} and, when
// `with_cashed`, "cashed". A bucket without a multiplier shows 1.
nlohmann::ordered_json pool_json(const BetBook& bets, const Multipliers& multipliers, BucketList buckets,
                                 bool with_cashed);

template <class Fields>
Result<Bet> Market<Fields>::take(std::string_view user, std::string_view display, std::string_view bucket,
                                 long long amount, BucketList buckets, const PlaceRefusals& refusals) {
  if (f_.state != MarketState::open) return Refusal{refusals.closed};
  bool known = false;
  for (std::string_view b : buckets) known = known || b == bucket;
  if (!known) return Refusal{refusals.unknown_bucket};
  if (amount < min_bet_) return Refusal{"minimum bet is " + format_plain(min_bet_)};
  if (amount > max_bet_) return Refusal{"maximum bet is " + format_plain(max_bet_)};
  if (bets_.contains(user)) return Refusal{refusals.already};
  const auto priced = f_.multipliers.find(bucket);
  if (priced == f_.multipliers.end()) throw MissingMultiplier(std::string(bucket));
  Bet bet{std::string(user), std::string(display), std::string(bucket), amount,
          priced->second,    bonus_now(),          f_.progress,         clock_(),
          std::nullopt};
  bets_.insert(bet);
  return bet;
}

template <class Fields>
Settlement Market<Fields>::pay(std::optional<std::string> bucket) {
  f_.winning_bucket = std::move(bucket);
  Settlement out;
  long long total = 0;
  if (f_.winning_bucket) {
    for (const Bet& bet : bets_) {
      if (bet.live() && bet.bucket == *f_.winning_bucket) {
        const long long owed = bet.to_win();
        out.payouts.emplace_back(bet.user, owed);
        total += owed;
      }
    }
  }
  f_.paid_out = total;
  f_.winners = static_cast<long long>(out.payouts.size());
  f_.state = MarketState::settled;
  out.winning_bucket = f_.winning_bucket;
  return out;
}

}  // namespace kerbcall
