// Market control and settlement: the moderators' commands, the opening announcement, the
// void with refunds, and the settlement of both markets with payouts, announcements, finish
// events and the post-race recap.
//
// Every market change and the ledger writes that go with it are made with no wait between
// them, in one ledger batch; when the batch fails the markets are put back as they were, so
// memory and the stored book never disagree.

#include <climits>
#include <unordered_map>

#include "app/game/engine.hpp"
#include "app/game/text.hpp"
#include "app/support/fault_point.hpp"
#include "app/support/log.hpp"
#include "app/support/numbers.hpp"

namespace kerbcall {
namespace {

// Lists the buckets in the order given, joined as "a 2x | b 5x". A bucket with no multiplier
// throws MissingMultiplier instead of being left out, so the players are never shown a price list
// with a gap in it.
std::string rates(const Multipliers& multipliers, BucketList buckets) {
  std::string out;
  for (auto bucket : buckets) {
    auto it = multipliers.find(bucket);
    if (it == multipliers.end()) throw MissingMultiplier(std::string(bucket));
    if (!out.empty()) out += " | ";
    out += std::string(bucket) + " " + format_multiplier(it->second) + "x";
  }
  return out;
}

long long total_of(const PointsByUser& payouts) {
  long long total = 0;
  for (const auto& p : payouts) total += p.second;
  return total;
}

// "{total} {currency} to {names}{more}": the first eight winners by name, then a count.
std::string winners_text(const PointsByUser& payouts, const BetBook& bets, const std::string& currency) {
  std::string names;
  // Only the first eight are named, in payout order. With ten winners the line names eight and
  // ends in " +2 more"; the total in front still counts all ten.
  for (std::size_t i = 0; i < payouts.size() && i < 8; ++i) {
    if (i) names += ", ";
    // Payouts carry the user key, so the display name comes from the bet; a user the book does not
    // know is shown by the key itself.
    const Bet* bet = bets.find(payouts[i].first);
    names += bet ? bet->display : payouts[i].first;
  }
  // The unsigned subtraction runs only when there are more than eight payouts, so it cannot wrap
  // round.
  std::string more =
      payouts.size() > 8 ? " +" + format_plain(static_cast<long long>(payouts.size() - 8)) + " more" : "";
  return format_grouped(total_of(payouts)) + " " + currency + " to " + names + more;
}

// A finishing position as a moderator writes it: "3", "P3", "3rd".
std::optional<int> position_word(std::string word) {
  // Only a lower-case "p" is recognised, so callers lower-case the word first, as settle_word and
  // cmd_settle do.
  if (!word.empty() && word.front() == 'p') word.erase(0, 1);
  for (const char* suffix : {"st", "nd", "rd", "th"})
    if (word.size() > 2 && word.ends_with(suffix)) {
      // The suffix is cut without checking that it fits the number: "3rd" and "3th" both read as
      // 3. Only one suffix is removed, and a bare "th" is too short to be cut and fails the digit
      // check below.
      word.resize(word.size() - 2);
      break;
    }
  const bool negative = !word.empty() && word.front() == '-';  // no finish at all, as 0 is
  if (negative) word.erase(0, 1);
  // At most four digits are accepted, so the std::stoi calls below cannot overflow and the result
  // stays between -9999 and 9999.
  if (word.empty() || word.size() > 4) return std::nullopt;
  for (char c : word)
    if (c < '0' || c > '9') return std::nullopt;
  return negative ? -std::stoi(word) : std::stoi(word);
}

}  // namespace

// --- Opening ---

std::optional<Engine::VoidOutcome> Engine::void_before_open(const std::string& reason) {
  // Counts only stakes that are still live. A resultless market whose bets are all cashed out sets
  // nothing here, so opening a new one brings no announcement of zero refunds.
  bool unrefunded = false;  // a settlement without a result leaves its stakes in the market
  if (round_.state == "settled" && !round_.winning_bucket)
    for (const Bet& bet : round_.bets) unrefunded = unrefunded || bet.live();
  if (live_state(round_.state) || live_state(incident_round_.state) || unrefunded)
    return void_markets(reason);
  return std::nullopt;
}

// The markets and their stored book change together; a failure undoes both (the input's
// batch rolls back and the markets are read back from the ledger).
void Engine::open_markets(const std::string& kind) {
  // Anything but "race" gets the qualifying rates. The rates are copied into the round, so a
  // running market keeps its own set.
  round_.multipliers = kind == "race" ? race_multipliers_ : qual_multipliers_;
  round_.lock_at = settings_.lock_at;
  round_.open(kind);
  if (kind == "race") {
    incident_round_.multipliers = incident_multipliers_;
    incident_round_.lock_at = settings_.lock_at;
    incident_round_.open();
  } else {
    // Qualifying runs without an incident market. The state is overwritten here with no refund, so
    // whatever was staked on incidents must already have been given back; open() sees to that by
    // voiding first.
    incident_round_.state = "closed";
  }
  // Lets the next race settlement send its finish events and recap; settle() sets the flag again
  // once they are out.
  finish_announced_ = false;
  // The old bets are cleared before save_markets() stores the new round. The stored incident bets
  // are cleared only for a race, the one kind that opens that market anew.
  ledger_.clear_bets(POSITION_MARKET);
  if (kind == "race") ledger_.clear_bets(INCIDENT_MARKET);
  save_markets();
  shared_bettors_.reset();  // counted afresh at the first bet
  log::kerbcall().info("{} market opened{}", kind, round_.track.empty() ? "" : " at " + round_.track);
}

// The order matters: the old stakes are refunded while the old round still holds its bets, then
// the round is replaced, and only then is anything said. Chat therefore hears of the void first
// and of the new market second, with both already done. This call never refuses, so it returns no
// error text.
std::optional<std::string> Engine::open(const std::string& kind) {
  std::optional<VoidOutcome> voided = void_before_open("reopened by a mod");
  open_markets(kind);
  if (voided) announce_void(*voided);
  announce_open();
  return std::nullopt;
}

void Engine::cmd_open(const ChatMessage& msg, const Args&) {
  if (msg.is_privileged()) open("race");
}

void Engine::cmd_open_qual(const ChatMessage& msg, const Args&) {
  if (msg.is_privileged()) open("qualify");
}

void Engine::announce_open() {
  const std::string where = round_.track.empty() ? "" : " at " + round_.track;
  const std::string position_rates = rates(round_.multipliers, round_.buckets());
  // The bonus is mentioned only when the early multiplier is above 1; at 1 or below an early bet
  // gains nothing and the text stays empty.
  const std::string boost = round_.early.max > 1 ? " Bet now for the full +" +
                                                       format_percent(round_.early.max) + "% early-bird bonus"
                                                 : "";
  if (round_.kind == "qualify") {
    say("QUALIFYING book is open" + where + "! " + position_rates +
        ". No lap set and everyone gets refunded." + boost);
    say("HOW TO BET: !bet pole 100 | !bet top5 100 | !bet rest 100 | Check odds: !odds | Check your bet: "
        "!mybet");
  } else {
    // lock_at is a fraction of the race distance, so 0.5 is announced as 50%. The incident rates
    // are read from the configured set, which open_markets has just copied into the incident
    // round.
    say("RACE book is open" + where + "! " + position_rates + ". Closes at " +
        format_plain(truncate_whole(round_.lock_at * 100)) + "% distance." + boost +
        " INCIDENTS also open with !ibet: " + rates(incident_multipliers_, INCIDENT_BUCKETS) + ".");
    say("HOW TO BET: !bet win 100 | !bet top5 100 | !bet finish 100 | !bet dnf 100");
    say("INCIDENT BETS: !ibet clean 100 | !ibet low 100 | !ibet medium 100 | !ibet high 100 | Odds: !odds / "
        "!iodds");
  }
  external_event("market_open", Json{{"market", round_.kind},
                                     {"track", round_.track},
                                     {"lock_at", round_.lock_at},
                                     {"currency", currency_}});
  state_changed();
}

// --- Closing ---

void Engine::log_lock() {
  log::kerbcall().info("{} market locked: {} bets, {} {} staked; incidents: {} bets, {} {} staked",
                       round_.kind, round_.summary()["bettors"].dump(),
                       format_grouped(round_.summary()["total_staked"].get<long long>()), currency_,
                       incident_round_.summary()["bettors"].dump(),
                       format_grouped(incident_round_.summary()["total_staked"].get<long long>()), currency_);
}

std::optional<std::string> Engine::close() {
  // Must be read before the two locks below, which would hide whether anything was still open. It
  // decides on the log line and on the text handed back to the caller.
  const bool was_open = round_.state == "open" || incident_round_.state == "open";
  round_.lock();
  incident_round_.lock();
  save_markets();
  if (was_open) log_lock();
  const Json race_bets = round_.summary()["bettors"];
  const Json incident_bets = incident_round_.summary()["bettors"];
  say("Books are closed. Good luck out there.");
  external_event("market_close", Json{{"track", round_.track},
                                      {"progress", round_.progress},
                                      {"race_bets", race_bets},
                                      {"incident_bets", incident_bets},
                                      {"manual", true}});
  state_changed();
  if (!was_open) return "no open market to close";
  return std::nullopt;
}

void Engine::cmd_close(const ChatMessage& msg, const Args&) {
  if (msg.is_privileged()) close();
}

// --- Voiding ---

void Engine::cmd_void(const ChatMessage& msg, const Args&) {
  if (msg.is_privileged()) void_("cancelled by a mod");
}

// Changes the markets and the ledger but says nothing in chat. The caller passes the outcome to
// announce_void when it suits: void_ does so at once, open() only after the new market is in
// place.
std::optional<Engine::VoidOutcome> Engine::void_markets(const std::string& reason) {
  // Only a running market, or one settled without a result, has stakes to give back.
  const bool position = live_state(round_.state) || (round_.state == "settled" && !round_.winning_bucket);
  const bool incidents = live_state(incident_round_.state);
  // Returning nothing here, and not an outcome with zero refunds, is what lets void_ answer
  // "nothing to void".
  if (!position && !incidents) return std::nullopt;
  VoidOutcome outcome{reason, 0, round_.track};
  // Each round works out its own refunds and is voided only if it has stakes to return. A race
  // whose incident market has already been settled gets just its position stakes back, so nobody
  // is refunded for a bet that was paid.
  PointsByUser position_refunds = position ? round_.void_(reason) : PointsByUser{};
  PointsByUser incident_refunds = incidents ? incident_round_.void_(reason) : PointsByUser{};
  for (const auto& [user, amount] : position_refunds) ledger_.refund(user, amount, reason);
  // The "incident:" prefix tells the two markets apart in the ledger; settle_incidents uses the
  // same prefix for payouts.
  for (const auto& [user, amount] : incident_refunds) ledger_.refund(user, amount, "incident:" + reason);
  save_markets();
  checkpoint_due_ = true;
  // Counts wagers and not people: a viewer refunded in both markets adds two.
  outcome.refunds = position_refunds.size() + incident_refunds.size();
  log::kerbcall().info("markets voided ({}): {} refunds", reason, outcome.refunds);
  return outcome;
}

void Engine::announce_void(const VoidOutcome& outcome) {
  say("Bets voided (" + outcome.reason + "). " + format_plain(static_cast<long long>(outcome.refunds)) +
      " wagers refunded in full - nobody loses a thing.");
  external_event("market_void",
                 Json{{"reason", outcome.reason}, {"refunds", outcome.refunds}, {"track", outcome.track}});
  state_changed();
}

std::optional<std::string> Engine::void_(const std::string& reason) {
  std::optional<VoidOutcome> outcome = void_markets(reason);
  if (!outcome) return "nothing to void";
  announce_void(*outcome);
  return std::nullopt;
}

// --- Manual settlement and grants ---

std::optional<std::string> Engine::settle_word(const std::string& typed) {
  // Three groups of words lead to three different ends: a tow settles without a position, a cancel
  // word refunds everyone, and a position settles on that place. All settle calls pass
  // by_moderator as true, which is what allows a second try at a market that found no result.
  const std::string word = lower_ascii(typed);
  if (word == "dnf" || word == "out" || word == "crash" || word == "tow") {
    if (!settle(std::nullopt, true, true)) return "nothing to settle";
  } else if (word == "void" || word == "cancel" || word == "nolap") {
    // These words do not settle at all. The stakes go back through void_, whose own text is
    // returned when there is nothing to refund.
    return void_("no result");
  } else if (std::optional<int> position = position_word(word)) {
    // The branch asks whether a number was read, not whether it is above zero, so "0" and "-1" get
    // here too and settle() treats them as no finish.
    if (!settle(position, false, true)) return "nothing to settle";
  } else {
    return "cannot read settle word \"" + typed + "\": use a position like 3, P3, 3rd, or dnf, void";
  }
  return std::nullopt;
}

void Engine::cmd_settle(const ChatMessage& msg, const Args& args) {
  if (!msg.is_privileged() || args.empty()) return;
  const std::string word = lower_ascii(args[0]);
  // The same words as in settle_word, checked beforehand so that a typing error gets the usage
  // line in chat. A word added only there would be turned away here.
  const bool known = word == "dnf" || word == "out" || word == "crash" || word == "tow" || word == "void" ||
                     word == "cancel" || word == "nolap" || position_word(word);
  if (!known) {
    say("usage: !settle <position> | !settle dnf | !settle void");
    return;
  }
  // The returned text is dropped, so a valid word with nothing to settle gets no reply in chat.
  settle_word(word);
}

// The largest balance the game lets anyone hold, either way.
constexpr long long BALANCE_LIMIT = 1'000'000'000'000'000;

std::optional<std::string> Engine::grant(const std::string& target, long long amount, const std::string& note,
                                         long long* balance) {
  // This check comes before the sum further down. With the amount and the balance both within the
  // limit, their sum stays within 2,000,000,000,000,000 either way, far inside the range of long
  // long.
  if (amount < -BALANCE_LIMIT || amount > BALANCE_LIMIT) return "amount must be within 1,000,000,000,000,000";
  const std::string login = lower_ascii(target);
  ledger_.ensure(login, target);
  const long long now = ledger_.balance(login);
  // Landing exactly on the limit is allowed. A holder of 999,999,999,999,990 may be given 10 but
  // is refused 20. On a refusal *balance is left untouched, so callers must look at the returned
  // text first.
  if (now + amount > BALANCE_LIMIT || now + amount < -BALANCE_LIMIT)
    return "refused: " + target + " would hold more than 1,000,000,000,000,000 either way";
  *balance = ledger_.adjust(login, amount, "grant", note);
  return std::nullopt;
}

void Engine::cmd_give(const ChatMessage& msg, const Args& args) {
  if (!msg.is_privileged()) return;
  std::string target = args.empty() ? "" : args[0];
  // Drops every leading "@", so "@@name" becomes "name". For a word made of nothing else
  // find_first_not_of returns npos, the whole word is erased, and the empty target gets the usage
  // line.
  target.erase(0, target.find_first_not_of('@'));
  std::optional<long long> amount = args.size() < 2 ? std::nullopt : whole_number(args[1]);
  if (!amount || target.empty()) {
    say("usage: !give <user> <whole amount>");
    return;
  }
  long long balance = 0;
  if (std::optional<std::string> refused = grant(target, *amount, "by " + msg.user, &balance)) {
    say("@" + msg.display + " grant " + *refused + ".");
    return;
  }
  say(target + " now has " + format_grouped(balance) + " " + currency_ + ".");
  state_changed();
}

// --- Settlement ---

// The whole settlement (both markets, payouts, streaks, achievements, refills) is part of the
// input's one ledger batch, and its lines and events leave only after that commits: a stop
// anywhere in between leaves the race as it was before, to be settled again.
bool Engine::settle(std::optional<int> position, bool towed, bool by_moderator) {
  // A settlement that found no result may still be settled by hand.
  const bool unresolved = round_.state == "settled" && !round_.winning_bucket;
  // Returning false means nothing was changed. A market that found its winning bucket can't be
  // settled twice, so payouts are not repeated; one that found none is open to a moderator only,
  // and an automatic repeat stops here.
  if (!live_state(round_.state) && !(unresolved && by_moderator)) return false;
  checkpoint_due_ = true;
  Settlement s;
  std::vector<Ledger::PaidOut> paid;
  {
    round_.lock();
    s = round_.settle(position, towed);
    // The results come back in the order of s.payouts. The balance loop below and
    // award_payout_achievements both pair the two lists by index, so neither list may be sorted or
    // filtered in between.
    paid = ledger_.pay_out_all(s.payouts, s.winning_bucket.value_or(""));
    save_markets();
  }
  // Balances as the payouts left them, so the refills below read only the others'.
  std::unordered_map<std::string, std::int64_t> balance_now;
  for (std::size_t i = 0; i < paid.size(); ++i) balance_now[s.payouts[i].first] = paid[i].points;
  log::kerbcall().info("{} market settled: {}, {} winners, {} {} paid", round_.kind,
                       s.winning_bucket ? *s.winning_bucket : std::string("no result"), s.payouts.size(),
                       format_grouped(total_of(s.payouts)), currency_);
  const std::string kind = round_.kind;
  const BetBook& bets = round_.bets;
  // Without a winning bucket no bet was right or wrong, so no achievement is given and no streak
  // is extended or broken.
  if (s.winning_bucket) {
    award_payout_achievements(s.payouts, paid, bets);
    record_prediction_streaks(bets, s.payouts);
    payout_special_events(s.payouts, bets, kind);
  }

  const std::string pos_text = position ? format_plain(*position) : "";
  const std::string where = kind == "qualify" ? "qualified P" + pos_text
                            : towed           ? "towed to the pits"
                                              : "finished P" + pos_text;
  // In this case the stakes stay in the market. They wait for a moderator to settle by hand, to
  // void, or to open a new market, which refunds them first.
  if (!s.winning_bucket) {
    say("No result came through. Mods: !settle <position> or !betvoid.");
  } else if (!s.payouts.empty()) {
    {
      std::string line =
          where + " - " + label(*s.winning_bucket) + " pays! " + winners_text(s.payouts, bets, currency_);
      say(std::move(line));
    }
  } else {
    {
      std::string line =
          where + " - " + label(*s.winning_bucket) + ". Nobody called it, the house keeps the lot.";
      say(std::move(line));
    }
  }

  // Only a race carries the incident market and the finish events; a qualifying settlement goes
  // straight to the refills.
  if (kind == "race") {
    fault_point("between_markets");
    // Runs inside the same batch as the position payouts, so a failure here undoes those as well.
    // It also updates balance_now, so the refills judge the balances after both markets. It gives
    // nothing when the incident market is not live, and the total below then counts the position
    // payouts alone.
    std::optional<PointsByUser> incident_payouts = settle_incidents(balance_now);
    const long long payout_total = total_of(s.payouts) + (incident_payouts ? total_of(*incident_payouts) : 0);
    // A position below 1 is no finish at all (the market found no bucket for it either).
    const bool no_position = !position || *position < 1;
    // The first match wins, so a towed car is "dnf" whatever its position. Otherwise P1 is "win",
    // P4 is "top5", P8 is "top10" and P15 is "finish".
    std::string tier = towed || no_position ? "dnf"
                       : *position == 1     ? "win"
                       : *position <= 5     ? "top5"
                       : *position <= 10    ? "top10"
                                            : "finish";
    const Json incidents = live_["incidents"].is_number() ? live_["incidents"] : Json(0);
    if (finish_announced_) {
      // A moderator's settle after a settlement that found no result: the race's finish
      // events and recap went out with that one.
      refill_bettors(std::move(balance_now));
      state_changed();
      return true;
    }
    finish_announced_ = true;
    const Json finish{{"tier", tier},           {"position", position ? Json(*position) : Json(nullptr)},
                      {"towed", towed},         {"track", round_.track},
                      {"incidents", incidents}, {"payout_total", payout_total}};
    external_event("finish_result", finish);
    // The same data goes out under two names: the general "finish_result" and one per tier, such
    // as "finish_top5".
    external_event("finish_" + tier, finish);
    last_recap_ = build_race_recap(position, towed, payout_total);
    // The recap is kept and sent with the event below in any case; the alert switch decides only
    // about the chat line.
    const std::string recap = last_recap_;
    if (race_alert("post_race_recap")) say(recap);
    {
      Json payload =
          Json{{"track", round_.track},
               {"start_position", race_start_position_ ? Json(*race_start_position_) : Json(nullptr)},
               {"finish_position", position ? Json(*position) : Json(nullptr)},
               {"towed", towed},
               {"incidents", incidents},
               {"payout_total", payout_total},
               {"recap", recap}};
      external_event("post_race_recap", std::move(payload));
    }
  }

  // Refills come last, once both markets have paid. Done earlier, they could top up a viewer whose
  // incident win was still to come.
  refill_bettors(std::move(balance_now));
  state_changed();
  return true;
}

// Takes the map by value because it fills in the balances that the payouts did not report. The
// list built here points into the two bet books, so neither book may change until the last loop is
// done.
void Engine::refill_bettors(std::unordered_map<std::string, std::int64_t> balance_now) {
  std::vector<const Bet*> bettors;  // each viewer once, in book order
  bettors.reserve(round_.bets.size() + incident_round_.bets.size());
  for (const Bet& bet : round_.bets) bettors.push_back(&bet);
  // A viewer with bets in both markets is already listed from the position book, so the refill is
  // tried once for each.
  for (const Bet& bet : incident_round_.bets)
    if (!round_.bets.contains(bet.user)) bettors.push_back(&bet);
  std::vector<std::string> unknown;  // bettors no payout told the balance of
  for (const Bet* bet : bettors)
    if (!balance_now.contains(bet->user)) unknown.push_back(bet->user);
  // One read covers all the missing balances, and the answers are matched to the names by index.
  const std::vector<std::optional<std::int64_t>> read = ledger_.balances(unknown);
  for (std::size_t i = 0; i < unknown.size(); ++i)
    if (read[i]) balance_now[unknown[i]] = *read[i];
  for (const Bet* bet : bettors) {
    const auto it = balance_now.find(bet->user);
    // Only a balance of exactly 0 leads to a refill. A user whose balance could not be read is not
    // in the map and is passed over, not taken for broke.
    if (it != balance_now.end() && it->second == 0) refill_if_broke(bet->user, bet->display);
  }
}

// Returns nothing when the incident market was not live, and otherwise the payouts, which may be
// an empty list. The position market must be paid first, because the balances noted here replace
// the earlier ones.
std::optional<PointsByUser> Engine::settle_incidents(
    std::unordered_map<std::string, std::int64_t>& balance_now) {
  if (!live_state(incident_round_.state)) return std::nullopt;
  incident_round_.lock();
  const Json& count_now = live_["incidents"];
  // A count that is absent or not a number settles as 0 incidents.
  Settlement s = incident_round_.settle(count_now.is_number() ? count_now.get<double>() : 0.0);
  const std::vector<Ledger::PaidOut> paid =
      ledger_.pay_out_all(s.payouts, "incident:" + s.winning_bucket.value_or(""));
  // Overwrites what the position payout noted: a viewer at 500 after the first market and 700
  // after this one is kept as 700.
  for (std::size_t i = 0; i < paid.size(); ++i) balance_now[s.payouts[i].first] = paid[i].points;
  save_markets();
  log::kerbcall().info("incident market settled: {}x, {}, {} winners, {} {} paid", incident_round_.incidents,
                       s.winning_bucket.value_or("no result"), s.payouts.size(),
                       format_grouped(total_of(s.payouts)), currency_);
  const BetBook& bets = incident_round_.bets;
  award_payout_achievements(s.payouts, paid, bets);
  record_prediction_streaks(bets, s.payouts);
  payout_special_events(s.payouts, bets, "incidents");
  const std::string count = format_plain(incident_round_.incidents);
  // Falls back to the bucket's own name when the round has no label for it, and to an empty text
  // when no bucket won.
  const std::string bucket_label(label_for(incident_round_.labels(), s.winning_bucket.value_or(""))
                                     .value_or(s.winning_bucket.value_or("")));
  if (!s.payouts.empty()) {
    std::string line =
        "INCIDENTS: " + count + "x - " + bucket_label + " pays! " + winners_text(s.payouts, bets, currency_);
    say(std::move(line));
  } else {
    std::string line = "INCIDENTS: " + count + "x - " + bucket_label + ". Nobody called it.";
    say(std::move(line));
  }
  return s.payouts;
}

std::string Engine::build_race_recap(std::optional<int> position, bool towed, long long payout_total) const {
  const std::string track = round_.track.empty() ? "Unknown track" : round_.track;
  const std::string start = race_start_position_ ? format_plain(*race_start_position_) : "?";
  const bool has_position = position && *position >= 1;
  // A tow outranks any position, and a position below 1 reads as "No result", in line with the
  // tier in settle().
  const std::string finish = towed ? "TOW/DNF" : has_position ? "P" + format_plain(*position) : "No result";
  std::string move;
  if (race_start_position_ && has_position) {
    // Positive means places gained: from P12 to P5 is "+7 positions", from P3 to P6 is "-3
    // positions", and no change is "+0 positions". Without a known start or a real finish this
    // part is left out.
    const long long delta = static_cast<long long>(*race_start_position_) - *position;
    move = " | " + std::string(delta >= 0 ? "+" : "") + format_plain(delta) + " positions";
  }
  const long long incidents = live_["incidents"].is_number() ? live_["incidents"].get<long long>() : 0;
  return "POST-RACE: " + track + " | Start P" + start + " -> " + finish + move + " | " +
         format_plain(incidents) + "x | " + format_grouped(payout_total) + " " + currency_ + " paid";
}

}  // namespace kerbcall
