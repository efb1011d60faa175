// Market control and settlement: the moderators' commands, the opening announcement, the
// void with refunds, and the settlement of both markets with payouts, announcements, finish
// events and the post-race recap.
//
// Every market change and the ledger writes that go with it are made with no wait between
// them, in one ledger batch; when the batch fails the markets are put back as they were, so
// memory and the stored book never disagree.

#include <climits>

#include "app/game/kerbcall.hpp"
#include "app/game/text.hpp"
#include "app/support/numbers.hpp"

namespace kerbcall {
namespace {

// Lists the rates in the order of the bucket list, not of the map. A bucket without a multiplier
// throws, so no announcement goes out with a rate left out.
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
  // With 11 winners this writes eight names and the text ends in "+3 more"; with eight or fewer
  // there is no count.
  for (std::size_t i = 0; i < payouts.size() && i < 8; ++i) {
    if (i) names += ", ";
    const Bet* bet = bets.find(payouts[i].first);
    names += bet ? bet->display : payouts[i].first;
  }
  std::string more =
      payouts.size() > 8 ? " +" + format_plain(static_cast<long long>(payouts.size() - 8)) + " more" : "";
  return format_grouped(total_of(payouts)) + " " + currency + " to " + names + more;
}

// Gives nothing for a word that is not a whole number. A number outside the range of int is
// clamped instead of wrapped, so 99999999999 becomes INT_MAX and cannot turn into a small,
// plausible position.
std::optional<int> position_word(std::string_view word) {
  std::optional<long long> n = parse_whole(word);
  if (!n) return std::nullopt;
  return static_cast<int>(std::clamp<long long>(*n, INT_MIN, INT_MAX));
}

}  // namespace

// --- Opening ---

std::optional<Kerbcall::VoidOutcome> Kerbcall::_void_before_open(const std::string& reason) {
  bool unrefunded = false;  // a settlement without a result leaves its stakes in the market
  // Only bets that are still live() count: if none is left in an unresolved settlement, there is
  // nothing to refund and the market can be opened directly.
  if (round.state == "settled" && !round.winning_bucket)
    for (const Bet& bet : round.bets) unrefunded = unrefunded || bet.live();
  if (live_state(round.state) || live_state(incident_round.state) || unrefunded) return _void_markets(reason);
  return std::nullopt;
}

// Changes memory first and the ledger second, with copies taken beforehand. A throw anywhere
// before the commit returns lands in the catch, which puts both rounds back and passes the error
// on, so the caller announces nothing.
void Kerbcall::_open_markets(const std::string& kind) {
  Round round_before = round;
  IncidentRound incident_before = incident_round;
  try {
    round.multipliers = kind == "race" ? race_multipliers : qual_multipliers;
    round.lock_at = settings.lock_at;
    round.open(kind);
    if (kind == "race") {
      incident_round.multipliers = incident_multipliers;
      incident_round.lock_at = settings.lock_at;
      incident_round.open();
    } else {
      // Only a race has an incident market. For any other kind it is closed, and its stored bets
      // are left alone below.
      incident_round.state = "closed";
    }
    // Clearing the old bets and saving the new markets belong to one batch, so the ledger cannot
    // end up with the new market beside the previous round's bets.
    auto batch = ledger->batch();
    ledger->clear_bets(POSITION_MARKET);
    if (kind == "race") ledger->clear_bets(INCIDENT_MARKET);
    _save_markets();
    batch.commit();
  } catch (...) {
    round = std::move(round_before);
    incident_round = std::move(incident_before);
    throw;
  }
}

asio::awaitable<void> Kerbcall::cmd_open(ChatMessage msg, Args) {
  if (!msg.is_privileged()) co_return;
  // The order matters. Voiding needs the bets of the old round, so it comes before opening, and no
  // co_await stands between the two, so no other input can run in the gap. The messages follow
  // when both changes are committed.
  std::optional<VoidOutcome> voided = _void_before_open("reopened by a mod");
  _open_markets("race");
  if (voided) co_await _announce_void(*voided);
  co_await announce_open();
}

// Follows the same order as cmd_open; an open race book and its incident market are voided and
// refunded here too.
asio::awaitable<void> Kerbcall::cmd_open_qual(ChatMessage msg, Args) {
  if (!msg.is_privileged()) co_return;
  std::optional<VoidOutcome> voided = _void_before_open("reopened by a mod");
  _open_markets("qualify");
  if (voided) co_await _announce_void(*voided);
  co_await announce_open();
}

// Reads the round as it is now, so the market has to be open, with its multipliers set, before
// this is called.
asio::awaitable<void> Kerbcall::announce_open() {
  const std::string where = round.track.empty() ? "" : " at " + round.track;
  const std::string position_rates = rates(round.multipliers, round.buckets());
  // A factor of 1 or less adds nothing to a bet, so the bonus is then not mentioned.
  const std::string boost =
      round.early.max > 1 ? " Bet now for the full +" + format_percent(round.early.max) + "% early-bird bonus"
                          : "";
  if (round.kind == "qualify") {
    {
      std::string line = "QUALIFYING book is open" + where + "! " + position_rates +
                         ". No lap set and everyone gets refunded." + boost;
      co_await say(std::move(line));
    }
    co_await say(
        "HOW TO BET: !bet pole 100 | !bet top5 100 | !bet rest 100 | Check odds: !odds | Check your bet: "
        "!mybet");
  } else {
    {
      // lock_at is a fraction of the race distance: 0.5 is written as "50% distance".
      std::string line = "RACE book is open" + where + "! " + position_rates + ". Closes at " +
                         format_plain(truncate_whole(round.lock_at * 100)) + "% distance." + boost +
                         " INCIDENTS also open with !ibet: " + rates(incident_multipliers, INCIDENT_BUCKETS) +
                         ".";
      co_await say(std::move(line));
    }
    co_await say("HOW TO BET: !bet win 100 | !bet top5 100 | !bet finish 100 | !bet dnf 100");
    co_await say(
        "INCIDENT BETS: !ibet clean 100 | !ibet low 100 | !ibet medium 100 | !ibet high 100 | Odds: !odds / "
        "!iodds");
  }
  {
    Json payload = Json{
        {"market", round.kind}, {"track", round.track}, {"lock_at", round.lock_at}, {"currency", currency}};
    co_await _external_event("market_open", std::move(payload));
  }
  co_await push();
}

// --- Closing ---

asio::awaitable<void> Kerbcall::cmd_close(ChatMessage msg, Args) {
  if (!msg.is_privileged()) co_return;
  round.lock();
  incident_round.lock();
  _save_markets();
  // Both figures are taken before the first co_await, so the event reports the books as they were
  // when they closed.
  const Json race_bets = round.summary()["bettors"];
  const Json incident_bets = incident_round.summary()["bettors"];
  co_await say("Books are closed. Good luck out there.");
  {
    Json payload = Json{{"track", round.track},
                        {"progress", round.progress},
                        {"race_bets", race_bets},
                        {"incident_bets", incident_bets},
                        {"manual", true}};
    co_await _external_event("market_close", std::move(payload));
  }
  co_await push();
}

// --- Voiding ---

asio::awaitable<void> Kerbcall::cmd_void(ChatMessage msg, Args) {
  if (!msg.is_privileged()) co_return;
  co_await void_("cancelled by a mod");
}

std::optional<Kerbcall::VoidOutcome> Kerbcall::_void_markets(const std::string& reason) {
  // A market already voided, or settled with a winner, has nothing left to give back.
  const bool position = !(round.state == "void" || (round.state == "settled" && round.winning_bucket));
  // The incident market is voided only while it is live, whereas the position market also
  // qualifies after a settlement without a result.
  const bool incidents = live_state(incident_round.state);
  // No outcome means that nothing changed, and callers use that to stay silent.
  if (!position && !incidents) return std::nullopt;
  Round round_before = round;
  IncidentRound incident_before = incident_round;
  // Keeps the reason and track of the voided round, because the announcement may come after a new
  // market has opened. The refund count is filled in after the commit.
  VoidOutcome outcome{reason, 0, round.track};
  try {
    // void_ changes the round and returns the refunds still to be booked; a failure in the writes
    // below therefore has to undo the round as well.
    PointsByUser position_refunds = position ? round.void_(reason) : PointsByUser{};
    PointsByUser incident_refunds = incidents ? incident_round.void_(reason) : PointsByUser{};
    auto batch = ledger->batch();
    for (const auto& [user, amount] : position_refunds) ledger->refund(user, amount, reason);
    // The prefix marks the entry as belonging to the incident market; incident payouts use the
    // same one.
    for (const auto& [user, amount] : incident_refunds) ledger->refund(user, amount, "incident:" + reason);
    _save_markets();
    batch.commit();
    // Counts refunds, not viewers: 3 position and 2 incident refunds give 5, even if one viewer is
    // in both lists.
    outcome.refunds = position_refunds.size() + incident_refunds.size();
  } catch (...) {
    round = std::move(round_before);
    incident_round = std::move(incident_before);
    throw;
  }
  return outcome;
}

// Takes its text from the outcome and not from round, which cmd_open has already reopened by the
// time it calls this.
asio::awaitable<void> Kerbcall::_announce_void(VoidOutcome outcome) {
  {
    std::string line = "Bets voided (" + outcome.reason + "). " +
                       format_plain(static_cast<long long>(outcome.refunds)) +
                       " wagers refunded in full - nobody loses a thing.";
    co_await say(std::move(line));
  }
  {
    Json payload = Json{{"reason", outcome.reason}, {"refunds", outcome.refunds}, {"track", outcome.track}};
    co_await _external_event("market_void", std::move(payload));
  }
  co_await push();
}

asio::awaitable<void> Kerbcall::void_(std::string reason) {
  std::optional<VoidOutcome> outcome = _void_markets(reason);
  if (outcome) co_await _announce_void(std::move(*outcome));
}

// --- Manual settlement and grants ---

asio::awaitable<void> Kerbcall::cmd_settle(ChatMessage msg, Args args) {
  if (!msg.is_privileged() || args.empty()) co_return;
  const std::string word = lower_ascii(args[0]);
  if (word == "dnf" || word == "out" || word == "crash" || word == "tow") {
    // A retirement has no finishing position, so the market is settled by the towed flag alone.
    co_await _settle(std::nullopt, true, true);
  } else if (word == "void" || word == "cancel" || word == "nolap") {
    co_await void_("no result");
  } else if (std::optional<int> position = position_word(word)) {
    // The last argument marks a moderator's decision, which lets _settle take up a round that an
    // earlier settlement left without a result.
    co_await _settle(position, false, true);
  } else {
    co_await say("usage: !settle <position> | !settle dnf | !settle void");
  }
}

asio::awaitable<void> Kerbcall::cmd_give(ChatMessage msg, Args args) {
  if (!msg.is_privileged() || args.size() < 2) co_return;
  std::string target = args[0];
  // Strips all leading "@" signs: "@@Viewer" becomes "Viewer". A word made of nothing else becomes
  // empty, because erasing up to npos clears the string, and is turned away below.
  target.erase(0, target.find_first_not_of('@'));
  std::optional<long long> amount = parse_whole(args[1]);
  if (!amount || target.empty()) co_return;
  // The ledger is keyed by the lower-case login, while the typed form is kept for display.
  const std::string login = lower_ascii(target);
  // Comes before the adjustment so that a viewer the ledger does not know yet has a record to book
  // the grant on.
  ledger->ensure(login, target);
  const long long balance = ledger->adjust(login, *amount, "grant", "by " + msg.user);
  {
    std::string line = target + " now has " + format_grouped(balance) + " " + currency + ".";
    co_await say(std::move(line));
  }
  co_await push();
}

// --- Settlement ---

asio::awaitable<void> Kerbcall::settle(std::optional<int> position, bool towed) {
  // The path without a moderator: it settles a live market, but leaves alone one that has already
  // ended without a result.
  co_await _settle(position, towed, false);
}

// Works in two stages. First the round and ledger change together without a wait; after the commit
// come rewards, chat lines, events, the incident market and refills, whose failure can no longer
// undo the payouts.
asio::awaitable<void> Kerbcall::_settle(std::optional<int> position, bool towed, bool by_moderator) {
  // A settlement that found no result may still be settled by hand.
  const bool unresolved = round.state == "settled" && !round.winning_bucket;
  // This also stops a second settlement from paying twice, since a round settled with a winning
  // bucket fails both tests.
  if (!live_state(round.state) && !(unresolved && by_moderator)) co_return;
  Round before = round;
  Settlement s;
  try {
    round.lock();
    s = round.settle(position, towed);
    auto batch = ledger->batch();
    for (const auto& [user, amount] : s.payouts) ledger->pay_out(user, amount, s.winning_bucket.value_or(""));
    _save_markets();
    batch.commit();
  } catch (...) {
    round = std::move(before);
    throw;
  }
  // The rewards and result lines below use these copies, so they keep describing the settled bets
  // even if round changes during a wait.
  const std::string kind = round.kind;
  const BetBook bets = round.bets;
  // Without a winning bucket the streaks are not touched, so a missing result does not count as a
  // miss for anybody.
  if (s.winning_bucket) {
    co_await _award_payout_achievements(s.payouts, bets);
    co_await _record_prediction_streaks(bets, s.payouts);
    co_await _payout_special_events(s.payouts, bets, kind);
  }

  const std::string pos_text = position ? format_plain(*position) : "";
  // Qualifying is tested first, so the towed wording is kept for races: a race ended in fourth
  // without a tow reads "finished P4".
  const std::string where = kind == "qualify" ? "qualified P" + pos_text
                            : towed           ? "towed to the pits"
                                              : "finished P" + pos_text;
  if (!s.winning_bucket) {
    co_await say("No result came through. Mods: !settle <position> or !betvoid.");
  } else if (!s.payouts.empty()) {
    {
      std::string line =
          where + " - " + label(*s.winning_bucket) + " pays! " + winners_text(s.payouts, bets, currency);
      co_await say(std::move(line));
    }
  } else {
    {
      std::string line =
          where + " - " + label(*s.winning_bucket) + ". Nobody called it, the house keeps the lot.";
      co_await say(std::move(line));
    }
  }

  if (kind == "race") {
    // Runs even when the position market found no result, because the incident count does not
    // depend on the position. No value means that the incident market was not live, and it then
    // adds 0 to the total.
    std::optional<PointsByUser> incident_payouts = co_await settle_incidents();
    const long long payout_total = total_of(s.payouts) + (incident_payouts ? total_of(*incident_payouts) : 0);
    // A position below 1 is no finish at all (the market found no bucket for it either).
    const bool no_position = !position || *position < 1;
    // The first match wins, so a tow gives "dnf" whatever the position. Otherwise 4 gives "top5",
    // 10 gives "top10" and 11 gives "finish".
    std::string tier = towed || no_position ? "dnf"
                       : *position == 1     ? "win"
                       : *position <= 5     ? "top5"
                       : *position <= 10    ? "top10"
                                            : "finish";
    const Json incidents = live["incidents"].is_number() ? live["incidents"] : Json(0);
    const Json finish{{"tier", tier},           {"position", position ? Json(*position) : Json(nullptr)},
                      {"towed", towed},         {"track", round.track},
                      {"incidents", incidents}, {"payout_total", payout_total}};
    co_await _external_event("finish_result", finish);
    // The same data goes out under a second name that carries the tier, such as "finish_top5", so
    // a receiver can react to one tier without reading the payload.
    co_await _external_event("finish_" + tier, finish);
    // Stored, and sent as an event below, whether or not the chat alert is on; the alert setting
    // governs the chat line only.
    last_recap = _build_race_recap(position, towed, payout_total);
    const std::string recap = last_recap;
    if (race_alert("post_race_recap")) co_await say(recap);
    {
      Json payload =
          Json{{"track", round.track},
               {"start_position", race_start_position ? Json(*race_start_position) : Json(nullptr)},
               {"finish_position", position ? Json(*position) : Json(nullptr)},
               {"towed", towed},
               {"incidents", incidents},
               {"payout_total", payout_total},
               {"recap", recap}};
      co_await _external_event("post_race_recap", std::move(payload));
    }
  }

  // Refill everyone who bet and is now at zero.
  std::vector<std::pair<std::string, std::string>> bettors;
  for (const Bet& bet : round.bets) bettors.emplace_back(bet.user, bet.display);
  // Somebody who bet in both markets is already in the list, and skipping them here avoids a
  // second refill check.
  for (const Bet& bet : incident_round.bets)
    if (!round.bets.contains(bet.user)) bettors.emplace_back(bet.user, bet.display);
  for (auto& [user, display] : bettors) co_await _refill_if_broke(user, display);
  co_await push();
}

// No value means that there was no live market to settle; an empty list means that it was settled
// and nobody won.
asio::awaitable<std::optional<PointsByUser>> Kerbcall::settle_incidents() {
  if (!live_state(incident_round.state)) co_return std::nullopt;
  IncidentRound before = incident_round;
  Settlement s;
  try {
    incident_round.lock();
    const Json& count = live["incidents"];
    // A count that is not a number is settled as 0 incidents.
    s = incident_round.settle(count.is_number() ? count.get<double>() : 0.0);
    // A batch of its own: the position market is already committed, so a failure here restores the
    // incident round alone.
    auto batch = ledger->batch();
    for (const auto& [user, amount] : s.payouts)
      ledger->pay_out(user, amount, "incident:" + s.winning_bucket.value_or(""));
    _save_markets();
    batch.commit();
  } catch (...) {
    incident_round = std::move(before);
    throw;
  }
  const BetBook bets = incident_round.bets;
  co_await _award_payout_achievements(s.payouts, bets);
  co_await _record_prediction_streaks(bets, s.payouts);
  co_await _payout_special_events(s.payouts, bets, "incidents");
  const std::string count = format_plain(incident_round.incidents);
  // Uses the bucket's own name when it has no label.
  const std::string bucket_label(label_for(incident_round.labels(), s.winning_bucket.value_or(""))
                                     .value_or(s.winning_bucket.value_or("")));
  if (!s.payouts.empty()) {
    std::string line =
        "INCIDENTS: " + count + "x - " + bucket_label + " pays! " + winners_text(s.payouts, bets, currency);
    co_await say(std::move(line));
  } else {
    std::string line = "INCIDENTS: " + count + "x - " + bucket_label + ". Nobody called it.";
    co_await say(std::move(line));
  }
  co_return s.payouts;
}

// Only builds the text and changes nothing; the caller stores and sends it.
std::string Kerbcall::_build_race_recap(std::optional<int> position, bool towed,
                                        long long payout_total) const {
  const std::string track = round.track.empty() ? "Unknown track" : round.track;
  const std::string start = race_start_position ? format_plain(*race_start_position) : "?";
  const bool has_position = position && *position >= 1;
  // A tow takes precedence over a known position. A position below 1 counts as no result, matching
  // the finish tier.
  const std::string finish = towed ? "TOW/DNF" : has_position ? "P" + format_plain(*position) : "No result";
  std::string move;
  if (race_start_position && has_position) {
    // Places gained are positive: from 12 to 5 gives "+7 positions", and no change gives "+0". For
    // a loss, as from 3 to 8, the number brings its own minus sign, so no plus is added.
    const long long delta = static_cast<long long>(*race_start_position) - *position;
    move = " | " + std::string(delta >= 0 ? "+" : "") + format_plain(delta) + " positions";
  }
  const long long incidents = live["incidents"].is_number() ? live["incidents"].get<long long>() : 0;
  return "POST-RACE: " + track + " | Start P" + start + " -> " + finish + move + " | " +
         format_plain(incidents) + "x | " + format_grouped(payout_total) + " " + currency + " paid";
}

}  // namespace kerbcall
