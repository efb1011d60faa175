/*
 * Prices bets and keeps a market's bets with running totals. The book holds three views of the
 * same bets: a vector in placement order, an index from user to vector position, and tallies per
 * bucket and overall. Changes go through the book so that the three stay in step.
 */
#include "app/betting/bet.hpp"

#include <algorithm>

#include "app/betting/buckets.hpp"
#include "app/support/numbers.hpp"

namespace kerbcall {

double Bet::effective() const {
  return round_to(multiplier * bonus, 3);
}

long long Bet::to_win() const {
  return round_points(static_cast<double>(amount) * effective());
}

double EarlyBonus::factor(double progress, double lock_at, bool green) const {
  if (!green) return max;
  // lerp clamps, so past the lock point the factor stays at min. With the defaults, lock_at 0.5
  // and progress 0.25 give 1.15.
  return round_to(lerp(max, min, progress / std::max(lock_at, 0.000001)), 3);
}

long long CashOutRules::quote(const Bet& bet, double progress, bool hitting) const {
  const double span = std::max(1 - opens_at, 0.000001);
  // With the defaults, progress 0.75 gives t = 0.5: a hit pays 0.725 of to_win, a miss 0.35 of the
  // stake.
  const double t = (progress - opens_at) / span;
  if (hitting) return round_points(static_cast<double>(bet.to_win()) * lerp(hit_min, hit_max, t));
  return round_points(static_cast<double>(bet.amount) * lerp(miss_max, miss_min, t));
}

void BetBook::count(const Bet& bet, long long sign) {
  auto add = [&](BetTally& t) {
    if (bet.live()) {
      t.live += sign;
      t.live_total += sign * bet.amount;
    } else {
      t.cashed += sign;
      t.cashed_total += sign * bet.amount;
    }
  };
  auto it =
      std::find_if(buckets_.begin(), buckets_.end(), [&](const auto& b) { return b.first == bet.bucket; });
  if (it == buckets_.end()) it = buckets_.insert(buckets_.end(), {bet.bucket, BetTally{}});
  add(it->second);
  add(all_);
}

bool BetBook::insert(Bet bet) {
  if (contains(bet.user)) return false;
  bets_.push_back(std::move(bet));
  try {
    index_.emplace(bets_.back().user, bets_.size() - 1);
    count(bets_.back(), 1);
  } catch (...) {
    // count adds to the tallies only after its bucket entry exists, so a failed allocation leaves
    // just the index and the vector to undo.
    index_.erase(bets_.back().user);
    bets_.pop_back();
    throw;
  }
  return true;
}

bool BetBook::erase(std::string_view user) {
  const auto it = index_.find(user);
  if (it == index_.end()) return false;
  const std::size_t at = it->second;
  // Must run while the bet still exists, since count reads its stake and state.
  count(bets_[at], -1);
  index_.erase(it);
  bets_.erase(bets_.begin() + static_cast<std::ptrdiff_t>(at));
  // Every later bet moved down one place, so its index entry must follow.
  for (std::size_t i = at; i < bets_.size(); ++i) index_[bets_[i].user] = i;
  return true;
}

void BetBook::clear() {
  bets_.clear();
  index_.clear();
  buckets_.clear();
  all_ = BetTally{};
}

bool BetBook::set_cashed_out(std::string_view user, std::optional<long long> value) {
  const auto it = index_.find(user);
  if (it == index_.end()) return false;
  Bet& bet = bets_[it->second];
  // Uncounted under the old state, then counted under the new one, so the stake moves between the
  // live and cashed totals.
  count(bet, -1);
  bet.cashed_out = value;
  count(bet, 1);
  return true;
}

const Bet* BetBook::find(std::string_view user) const {
  const auto it = index_.find(user);
  return it == index_.end() ? nullptr : &bets_[it->second];
}

BetTally BetBook::tally(std::string_view bucket) const {
  for (const auto& [name, t] : buckets_)
    if (name == bucket) return t;
  return {};
}

PointsByUser live_stakes(const BetBook& bets) {
  PointsByUser stakes;
  for (const Bet& bet : bets)
    if (bet.live()) stakes.emplace_back(bet.user, bet.amount);
  return stakes;
}

}  // namespace kerbcall
