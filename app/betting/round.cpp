/*
 * Runs the position market for a race or a qualifying session, choosing buckets, labels and result
 * rules by the stored kind. Bets enter through the base's take, can be priced and cashed out while
 * a race is locked, and are paid by settle from the finishing position. Cash-outs are written
 * through the bet book, which keeps the live and cashed tallies in step with the bets. The pool
 * builder here also serves the incident market.
 */
#include "app/betting/round.hpp"

#include <cstddef>
#include <utility>
#include <vector>

#include "app/support/numbers.hpp"
#include "app/support/optional_json.hpp"

namespace kerbcall {

using nlohmann::ordered_json;

namespace {

ordered_json list_json(BucketList list) {
  ordered_json out = ordered_json::array();
  for (std::string_view b : list) out.push_back(std::string(b));
  return out;
}

ordered_json labels_json(LabelMap labels) {
  // ordered_json keeps insertion order, so the keys come out in bucket order.
  ordered_json out = ordered_json::object();
  for (const BucketLabel& entry : labels) out[std::string(entry.bucket)] = std::string(entry.label);
  return out;
}

RoundFields fresh_fields(MarketKind kind, Multipliers multipliers, double lock_at) {
  RoundFields f;
  f.kind = kind;
  f.multipliers = std::move(multipliers);
  f.lock_at = lock_at;
  return f;
}

}  // namespace

ordered_json pool_json(const BetBook& bets, const Multipliers& multipliers, BucketList buckets,
                       bool with_cashed) {
  ordered_json out = ordered_json::object();
  for (std::string_view bucket : buckets) {
    // Count and total cover live bets, so a cash-out moves a bet from "count" to "cashed": three
    // bets with one cashed out show 2 and 1.
    const BetTally t = bets.tally(bucket);
    const auto priced = multipliers.find(bucket);
    ordered_json entry = ordered_json::object();
    entry["count"] = t.live;
    entry["total"] = t.live_total;
    entry["multiplier"] = priced == multipliers.end() ? 1.0 : priced->second;
    if (with_cashed) entry["cashed"] = t.cashed;
    out[std::string(bucket)] = std::move(entry);
  }
  return out;
}

Round::Round(MarketKind kind, Multipliers multipliers, EarlyBonus early, CashOutRules cash_out,
             double lock_at, long long min_bet, long long max_bet, WallClock clock)
    : Market(fresh_fields(kind, std::move(multipliers), lock_at), early, min_bet, max_bet, std::move(clock)),
      cash_out_(cash_out) {}

BucketList Round::buckets() const {
  if (f_.kind == MarketKind::qualify) return QUAL_BUCKETS;
  return RACE_BUCKETS;
}

LabelMap Round::labels() const {
  if (f_.kind == MarketKind::qualify) return QUAL_LABELS;
  return RACE_LABELS;
}

std::optional<std::string> Round::resolve(std::optional<int> position, bool towed) const {
  // A tow has no bearing on a qualifying result, so the flag is dropped here.
  if (f_.kind == MarketKind::qualify) return resolve_qual_bucket(position);
  return resolve_race_bucket(position, towed);
}

void Round::set_session(std::string track, std::string session, int field_size) {
  f_.track = std::move(track);
  f_.session = std::move(session);
  f_.field_size = field_size;
}

void Round::open(MarketKind kind, std::string_view track, std::string_view session) {
  // Anything but qualify is stored as race, because cash_out_open compares with race exactly while
  // buckets and labels treat race as the fallback.
  f_.kind = kind == MarketKind::qualify ? MarketKind::qualify : MarketKind::race;
  reset_for_open();
  // The base reset keeps the names, so empty text here leaves those given earlier by set_session.
  if (!track.empty()) f_.track = std::string(track);
  if (!session.empty()) f_.session = std::string(session);
  // The base reset does not know these two fields; without this the last result would show in the
  // new market's summary.
  f_.result_position.reset();
  f_.result_towed = false;
}

Result<Bet> Round::place(std::string_view user, std::string_view display, std::string_view bucket,
                         long long amount) {
  static constexpr PlaceRefusals refusals{"betting is closed for this one", "unknown bet type",
                                          "you already have a bet on this one"};
  return take(user, display, bucket, amount, buckets(), refusals);
}

// Reaching the mark is not enough: the market must also have been locked. The bound is inclusive,
// so progress 0.5 with opens_at 0.5 qualifies.
bool Round::cash_out_open() const {
  return cash_out_.enabled && f_.kind == MarketKind::race && f_.state == MarketState::locked &&
         f_.progress >= cash_out_.opens_at;
}

Result<CashOutQuote> Round::quote(std::string_view user, std::optional<int> position, bool towed) const {
  const Bet* bet = bets_.find(user);
  if (bet == nullptr) return Refusal{"you don't have a bet on this race"};
  if (!bet->live()) return Refusal{"you already cashed out"};
  // Tested before cash_out_open, which is also false for qualifying, so the viewer hears the real
  // reason instead of a percentage.
  if (f_.kind != MarketKind::race) return Refusal{"cash-out is for race bets only"};
  if (!cash_out_open()) {
    // 0.5 reads as "50% mark"; 0.625 is cut to 62.
    return Refusal{"cash-out opens at the " + format_plain(truncate_whole(cash_out_.opens_at * 100)) +
                   "% mark"};
  }
  // Position 3 resolves to "top5", so a "win" bet is missing. With no position and no tow there is
  // no bucket, which compares unequal to any bet's bucket.
  const bool hitting = resolve(position, towed) == bet->bucket;
  return CashOutQuote{*bet, cash_out_.quote(*bet, f_.progress, hitting), hitting};
}

Result<CashOutQuote> Round::take_cash_out(std::string_view user, std::optional<int> position, bool towed) {
  Result<CashOutQuote> priced = quote(user, position, towed);
  // A refusal returns before the book is touched.
  if (!priced) return priced;
  bets_.set_cashed_out(user, priced->value);
  // The quote was built while the bet was still live, so its bet is refreshed to carry the
  // cash-out. The lookup cannot fail: quote found this user and nothing has removed the bet since.
  priced.value().bet = *bets_.find(user);
  return priced;
}

void Round::undo_cash_out(std::string_view user) {
  // The bet becomes live again and can win at settlement. A user without a bet is ignored.
  bets_.set_cashed_out(user, std::nullopt);
}

Settlement Round::settle(std::optional<int> position, bool towed) {
  f_.result_position = position;
  f_.result_towed = towed;
  // When the result resolves to no bucket, the market still becomes settled, with no payouts and
  // zero totals. Cashed-out bets on the winning bucket are skipped.
  Settlement out = pay(resolve(position, towed));
  // Taken after pay so that it shows the settled state and totals.
  out.summary = summary();
  return out;
}

ordered_json Round::pool() const {
  return pool_json(bets_, f_.multipliers, buckets(), true);
}

ordered_json Round::summary() const {
  const BetTally& all = bets_.tally();
  ordered_json out = ordered_json::object();
  out["kind"] = to_string(f_.kind);
  out["state"] = to_string(f_.state);
  out["track"] = f_.track;
  out["session"] = f_.session;
  out["field_size"] = f_.field_size;
  out["green"] = f_.green;
  out["progress"] = round_to(f_.progress, 4);
  out["lock_at"] = f_.lock_at;
  out["cash_out_at"] = cash_out_.opens_at;
  out["cash_out_open"] = cash_out_open();
  out["bonus_now"] = bonus_now();
  out["bonus_max"] = early_.max;
  // Cashed-out stakes are left out: three bets of 100 with one cashed out give 200 staked, 2
  // bettors and 1 cashed out.
  out["total_staked"] = all.live_total;
  out["bettors"] = all.live;
  out["cashed_out"] = all.cashed;
  out["buckets"] = list_json(buckets());
  out["pool"] = pool();
  out["labels"] = labels_json(labels());
  out["void_reason"] = f_.void_reason;
  out["paid_out"] = f_.paid_out;
  out["winners"] = f_.winners;
  ordered_json result = ordered_json::object();
  result["position"] = optional_json(f_.result_position);
  result["towed"] = f_.result_towed;
  result["bucket"] = optional_json(f_.winning_bucket);
  out["result"] = std::move(result);
  return out;
}

}  // namespace kerbcall
