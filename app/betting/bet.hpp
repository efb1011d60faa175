#pragma once
// The wager record, the early-bet bonus, the cash-out price curve and the wager map
// a market keeps its bets in.

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kerbcall {

// One viewer's wager in one market. Multiplier and bonus are fixed at placement;
// later changes to the market never reprice a bet.
struct Bet {
  std::string user;                     // login, lower case; the key in the market's wager map
  std::string display;                  // display name at placement
  std::string bucket;                   // one of the market's buckets
  long long amount = 0;                 // stake in points
  double multiplier = 1.0;              // the bucket's base multiplier at placement
  double bonus = 1.0;                   // early-bet bonus factor at placement
  double placed_at_progress = 0.0;      // market progress (0 to 1) at placement
  double placed_at = 0.0;               // wall-clock Unix seconds at placement
  std::optional<long long> cashed_out;  // points paid at cash-out; absent while live

  // multiplier * bonus rounded to 3 decimals, ties to even (1.3 * 1.15 -> 1.495).
  double effective() const;
  // amount * effective rounded to whole points, ties to even. The whole win credit;
  // the stake is not added on top.
  long long to_win() const;
  // True until the bet is cashed out.
  bool live() const { return !cashed_out.has_value(); }
};

// The factor a bet placed now receives: `max` before the green flag, then falling
// linearly to `min` at the lock point.
struct EarlyBonus {
  double max = 1.3;
  double min = 1.0;

  // `max` exactly before green; after it lerp(max, min, progress / lock_at) rounded to
  // 3 decimals, lock_at being at least 0.000001.
  double factor(double progress, double lock_at, bool green) const;
};

// The cash-out price curve. From `opens_at` to the finish a hitting bet is worth
// `hit_min` rising to `hit_max` of its to_win, a missing one `miss_max` falling to
// `miss_min` of its stake.
struct CashOutRules {
  bool enabled = true;
  double opens_at = 0.5;
  double hit_min = 0.5;
  double hit_max = 0.95;
  double miss_max = 0.6;
  double miss_min = 0.1;

  // The bet's cash-out value in whole points (ties to even) at `progress`.
  long long quote(const Bet& bet, double progress, bool hitting) const;
};

// Base multiplier per bucket.
using Multipliers = std::map<std::string, double, std::less<>>;

// Points owed per viewer (payouts, refunds), in bet placement order.
using PointsByUser = std::vector<std::pair<std::string, long long>>;

class BetBook;
// The stake of every live bet in the book, in placement order (what a void gives back).
PointsByUser live_stakes(const BetBook& bets);

// Thrown by `place` for a bucket that has no entry in the market's multipliers. Not
// a viewer refusal: the configuration supplies a multiplier for every bucket.
class MissingMultiplier : public std::runtime_error {
 public:
  explicit MissingMultiplier(const std::string& bucket)
      : std::runtime_error("no multiplier for bucket \"" + bucket + "\"") {}
};

// What a market's bets on one bucket (or on all buckets) add up to.
struct BetTally {
  long long live = 0;          // bets still live
  long long live_total = 0;    // their stakes
  long long cashed = 0;        // bets cashed out
  long long cashed_total = 0;  // their stakes

  bool operator==(const BetTally&) const = default;
};

// A market's wager map: at most one bet per user, iterated in placement order.
// `insert` is also how stored bets are put back into a restored market. The tallies per
// bucket and over the whole book are kept as bets come, go and cash out, so reading them
// costs the same at any book size.
class BetBook {
 public:
  using const_iterator = std::vector<Bet>::const_iterator;

  // Appends the bet after all earlier ones. Returns false, storing nothing, when
  // the user already has a bet here.
  bool insert(Bet bet);
  // Removes the user's bet (e.g. one whose stake could not be taken). Returns false
  // when there was none. Later bets keep their order; removing the newest bet is the
  // cheap case.
  bool erase(std::string_view user);
  void clear();
  // Sets the cash-out value of the user's bet (none makes it live again). Returns false
  // when there is no such bet.
  bool set_cashed_out(std::string_view user, std::optional<long long> value);

  const Bet* find(std::string_view user) const;
  bool contains(std::string_view user) const { return find(user) != nullptr; }

  std::size_t size() const { return bets_.size(); }
  bool empty() const { return bets_.empty(); }
  const_iterator begin() const { return bets_.begin(); }
  const_iterator end() const { return bets_.end(); }

  // The bets on one bucket; all zero for a bucket nobody bet on.
  BetTally tally(std::string_view bucket) const;
  // Every bet in the book.
  const BetTally& tally() const { return all_; }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // Adds (sign 1) or removes (sign -1) the bet's share of the tallies.
  void count(const Bet& bet, long long sign);

  std::vector<Bet> bets_;
  std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> index_;
  // One entry per bucket the book has seen: a market has a handful.
  std::vector<std::pair<std::string, BetTally>> buckets_;
  BetTally all_;
};

}  // namespace kerbcall
