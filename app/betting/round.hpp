#pragma once
// The position market: one state machine for race and qualifying sessions. It takes
// wagers, locks, quotes and takes cash-outs, settles and voids. Points never move
// here: it returns what each viewer is owed and the caller moves the points.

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

// A cash-out price: the bet (as it stands after the operation), its value in
// points, and whether the live result currently wins it.
struct CashOutQuote {
  Bet bet;
  long long value = 0;
  bool hitting = false;
};

// The position market's fields apart from its bets.
struct RoundFields : MarketFields {
  MarketKind kind = MarketKind::race;  // race or qualify
  std::string track;
  std::string session;
  int field_size = 0;
  std::optional<int> result_position;
  bool result_towed = false;

  bool operator==(const RoundFields&) const = default;
};

class Round : public Market<RoundFields> {
 public:
  // `clock` gives the wall-clock time stamped on each bet.
  Round(MarketKind kind, Multipliers multipliers, EarlyBonus early, CashOutRules cash_out,
        double lock_at = 0.5, long long min_bet = 10, long long max_bet = 10000,
        WallClock clock = system_unix_now);

  MarketKind kind() const { return f_.kind; }
  const std::string& track() const { return f_.track; }
  const std::string& session() const { return f_.session; }
  int field_size() const { return f_.field_size; }
  std::optional<int> result_position() const { return f_.result_position; }
  bool result_towed() const { return f_.result_towed; }
  const CashOutRules& cash_out() const { return cash_out_; }

  // QUAL_BUCKETS / QUAL_LABELS for qualifying, the race ones otherwise.
  BucketList buckets() const;
  LabelMap labels() const;

  // The bucket a result falls in; qualifying ignores `towed`.
  std::optional<std::string> resolve(std::optional<int> position, bool towed) const;

  // The session the simulator loaded: its track, its name and the size of its field.
  void set_session(std::string track, std::string session, int field_size);

  // Starts a new market of `kind` (race or qualify), dropping every bet held (without
  // refund). Empty track or session names keep the previous ones. field_size, pricing and
  // the bet limits are kept.
  void open(MarketKind kind, std::string_view track = {}, std::string_view session = {});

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
  // Makes a cashed-out bet live again (its credit could not be stored).
  void undo_cash_out(std::string_view user);

  // Records the result and settles in any state: every live bet on the winning
  // bucket is owed its to_win.
  Settlement settle(std::optional<int> position, bool towed);

  // Per bucket in order: {"count", "total", "multiplier", "cashed"}.
  nlohmann::ordered_json pool() const;
  // The market as the top level of the state document.
  nlohmann::ordered_json summary() const;

 private:
  CashOutRules cash_out_;
};

}  // namespace kerbcall
