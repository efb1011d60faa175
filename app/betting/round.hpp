#pragma once
// The position market: one state machine for race and qualifying sessions. It takes
// wagers, locks, quotes and takes cash-outs, settles and voids. Points never move
// here: it returns what each viewer is owed and the caller moves the points.
//
// States: "closed" (before the first market), "open", "locked", "settled", "void".
// Every field is public so the controller can write telemetry into it and so a
// stored market (fields plus bets, via `bets.insert`) can be put back as it was.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/betting/bet.hpp"
#include "app/betting/buckets.hpp"
#include "app/betting/result.hpp"
#include "app/support/clock.hpp"

namespace kerbcall {

// A cash-out price: the bet (as it stands after the operation), its value in
// points, and whether the live result currently wins it.
struct CashOutQuote {
  Bet bet;
  long long value = 0;
  bool hitting = false;
};

// What settling a market produced.
struct Settlement {
  std::optional<std::string> winning_bucket;  // none when the result resolves to no bucket
  PointsByUser payouts;                       // to_win of every live winning bet, in bet order
  nlohmann::ordered_json summary;             // the market's summary after settling
};

class Round {
 public:
  // `clock` gives the wall-clock time stamped on each bet.
  Round(std::string kind, Multipliers multipliers, EarlyBonus early, CashOutRules cash_out,
        double lock_at = 0.5, long long min_bet = 10, long long max_bet = 10000,
        WallClock clock = system_unix_now);

  std::string kind;         // "race" or "qualify"
  Multipliers multipliers;  // replaced by the controller before every open
  EarlyBonus early;
  CashOutRules cash_out;
  double lock_at = 0.5;
  long long min_bet = 10;
  long long max_bet = 10000;
  std::string state = "closed";
  std::string track;
  std::string session;
  int field_size = 0;
  bool green = false;
  double progress = 0.0;
  BetBook bets;
  std::optional<int> result_position;
  bool result_towed = false;
  std::optional<std::string> winning_bucket;
  std::string void_reason;
  long long paid_out = 0;
  long long winners = 0;

  // QUAL_BUCKETS / QUAL_LABELS for "qualify", the race ones otherwise.
  BucketList buckets() const;
  LabelMap labels() const;

  // The bucket a result falls in; qualifying ignores `towed`.
  std::optional<std::string> resolve(std::optional<int> position, bool towed) const;

  // Starts a new market of `kind`, dropping every bet held (without refund). Empty
  // track or session names keep the previous ones. field_size, multipliers, lock_at
  // and the bet limits are kept.
  void open(std::string_view kind, std::string_view track = {}, std::string_view session = {});
  // "open" becomes "locked"; other states stay.
  void lock();
  // Voids the market in any state. Returns the stake of every live bet; cashed-out
  // bets get nothing more. (Named with a trailing underscore: `void` is a keyword.)
  PointsByUser void_(std::string_view reason = {});

  // The bonus factor a bet placed now would get.
  double bonus_now() const;

  // Takes a wager, or refuses with the first applicable of: "betting is closed for
  // this one", "unknown bet type", "minimum bet is {min_bet}", "maximum bet is
  // {max_bet}", "you already have a bet on this one". Throws MissingMultiplier (and
  // stores nothing) for a bucket without a multiplier.
  Result<Bet> place(std::string_view user, std::string_view display, std::string_view bucket,
                    long long amount);

  // Cash-out is enabled, the market is a locked race and progress has reached opens_at.
  bool cash_out_open() const;

  // Prices the user's bet against the live result, or refuses with the first
  // applicable of: "you don't have a bet on this race", "you already cashed out",
  // "cash-out is for race bets only", "cash-out opens at the {percent}% mark".
  Result<CashOutQuote> quote(std::string_view user, std::optional<int> position, bool towed) const;
  // As `quote`, and on success records the value in the bet, ending it.
  Result<CashOutQuote> take_cash_out(std::string_view user, std::optional<int> position, bool towed);

  // Records the result and settles in any state: every live bet on the winning
  // bucket is owed its to_win.
  Settlement settle(std::optional<int> position, bool towed);

  // Per bucket in order: {"count", "total", "multiplier", "cashed"}.
  nlohmann::ordered_json pool() const;
  // The market as the top level of the state document.
  nlohmann::ordered_json summary() const;

 private:
  WallClock clock_;
};

}  // namespace kerbcall
