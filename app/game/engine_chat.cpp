// Viewer chat commands: the dispatch of "!" words, bets in both markets, quotes and
// cash-outs, balance, odds, own bet, leaderboard, points session, help, and the refill of
// viewers left at zero.

#include <charconv>
#include <climits>

#include "app/game/engine.hpp"
#include "app/game/text.hpp"
#include "app/support/log.hpp"
#include "app/support/numbers.hpp"

namespace kerbcall {
namespace {

std::optional<int> live_position(const Json& live_) {
  const Json& p = live_["position"];
  if (p.is_number_integer()) return p.get<int>();
  return std::nullopt;
}

bool live_towed(const Json& live_) {
  const Json& t = live_["towed"];
  return t.is_boolean() && t.get<bool>();
}

// The stake a viewer typed: "all", "allin" and "max" mean as much as allowed; otherwise a
// whole decimal number with an optional sign (commas removed). Nothing when it is neither.
std::optional<long long> amount_word(std::string word, long long balance, long long max_bet) {
  // Lowercasing and dropping commas come first, so "ALL" matches and "1,500" parses as 1500. The
  // words give the smaller of balance and max_bet: with a balance of 300 and a limit of 1000 that
  // is 300, with a balance of 5000 it is 1000. A typed number is returned as it is, over the limit
  // or not; place and the market deal with that.
  word = lower_ascii(word);
  std::erase(word, ',');
  if (word == "all" || word == "allin" || word == "max") return std::min(balance, max_bet);
  return parse_whole(word);
}

std::string state_head(const std::string& state, double bonus_now) {
  // States other than "open" and "locked" are shown under their own name.
  std::string head = state == "open" ? "OPEN" : state == "locked" ? "CLOSED" : state;
  // The bonus is a factor, where 1 means no bonus, so it is mentioned only above 1 and only while
  // bets can still earn it.
  if (state == "open" && bonus_now > 1) head += " (+" + format_percent(bonus_now) + "% early bird)";
  return head;
}

// Shared by both markets: the type needs pool(), bonus_now(), buckets() and multipliers. The order
// of the entries is that of buckets(), and the odds shown already include the current bonus, so a
// multiplier of 2 with a bonus of 1.1 is listed as 2.2.
template <class Market>
std::string odds_entries(const Market& market) {
  // Keep the pool in a local variable: entry below is a reference into it. Pool and bonus are read
  // once, so the entries of one line share the same snapshot.
  const Json pool = market.pool();
  const double bonus = market.bonus_now();
  std::string out;
  for (auto bucket : market.buckets()) {
    const Json& entry = pool[std::string(bucket)];
    auto m = market.multipliers.find(bucket);
    // One bucket without a multiplier stops the whole line, rather than letting it go out with a
    // bet choice missing.
    if (m == market.multipliers.end()) throw MissingMultiplier(std::string(bucket));
    if (!out.empty()) out += " | ";
    out += std::string(bucket) + " " + format_two_place(m->second * bonus) + "x (" +
           format_plain(entry["count"].get<long long>()) + ")";
  }
  return out;
}

std::string join_buckets(BucketList buckets, std::string_view sep) {
  std::string out;
  for (auto b : buckets) {
    if (!out.empty()) out += sep;
    out += b;
  }
  return out;
}

}  // namespace

// The table is built on the first call and then reused. Keys must be lower case, because
// handle_message lowercases the typed word before the lookup. An alias is simply a second key with
// the same handler, as with "cash" and "cashout".
const std::map<std::string, Engine::Handler, std::less<>>& Engine::commands() {
  static const std::map<std::string, Handler, std::less<>> table{
      {"bet", &Engine::cmd_bet},          {"ibet", &Engine::cmd_ibet},
      {"incidentbet", &Engine::cmd_ibet}, {"iodds", &Engine::cmd_iodds},
      {"incidents", &Engine::cmd_iodds},  {"imybet", &Engine::cmd_imybet},
      {"cashout", &Engine::cmd_cashout},  {"cash", &Engine::cmd_cashout},
      {"value", &Engine::cmd_value},      {"quote", &Engine::cmd_value},
      {"points", &Engine::cmd_points},    {"balance", &Engine::cmd_points},
      {"odds", &Engine::cmd_odds},        {"pool", &Engine::cmd_odds},
      {"bets", &Engine::cmd_odds},        {"mybet", &Engine::cmd_mybet},
      {"top", &Engine::cmd_top},          {"leaderboard", &Engine::cmd_top},
      {"session", &Engine::cmd_session},  {"season", &Engine::cmd_session},
      {"help", &Engine::cmd_help},        {"commands", &Engine::cmd_help},
      {"betopen", &Engine::cmd_open},     {"betqual", &Engine::cmd_open_qual},
      {"betclose", &Engine::cmd_close},   {"betvoid", &Engine::cmd_void},
      {"settle", &Engine::cmd_settle},    {"give", &Engine::cmd_give},
      {"kc1", &Engine::cmd_kc1},          {"kc2", &Engine::cmd_kc2},
      {"kc3", &Engine::cmd_kc3},
  };
  return table;
}

// Text without a leading "!" and unknown words are dropped without a reply, so other bots can
// share the chat. Only the command word is lowercased; the arguments keep the case in which they
// were typed.
void Engine::handle_message(const ChatMessage& msg) {
  if (msg.text.empty() || msg.text.front() != '!') return;
  std::vector<std::string> words = split_words(std::string_view(msg.text).substr(1));
  if (words.empty()) return;
  const std::string word = lower_ascii(words.front());
  auto it = commands().find(word);
  if (it == commands().end()) return;
  const Args args(words.begin() + 1, words.end());
  // The viewer is entered in the ledger only once the word is known to be a command, so ordinary
  // chat and foreign commands create no records. It has to come before the handler, which may read
  // or change that viewer's balance.
  ledger_.ensure(msg.user, msg.display);
  (this->*(it->second))(msg, args);
}

// Places a bet in either market; incidents selects the round, the limit, the wording and the name
// the bet is saved under. The refusals come first and change nothing. Then the bet enters the
// market in memory, the stake and the stored bet are written as one batch, and only after that are
// the confirmation and the events sent.
void Engine::place(const ChatMessage& msg, const Args& args, bool incidents) {
  const std::string& d = msg.display;
  // Bets on finishing positions are taken in other session kinds too, so this test applies to the
  // incident market alone.
  if (incidents && round_.kind != "race") {
    {
      std::string line = "@" + d + " incident bets are available during race sessions only.";
      say(std::move(line));
    }
    return;
  }
  // Words after the first two are ignored. The position buckets in the usage text come from the
  // round, since they differ between race and qualifying.
  if (args.size() < 2) {
    {
      std::string line =
          incidents ? "@" + d + " usage: !ibet <clean|low|medium|high> <amount>"
                    : "@" + d + " usage: !bet <" + join_buckets(round_.buckets(), "|") + "> <amount>";
      say(std::move(line));
    }
    return;
  }
  std::optional<std::string> bucket =
      incidents ? normalize_incident_bucket(args[0]) : normalize_bucket(args[0], round_.buckets());
  if (!bucket) {
    {
      std::string line = incidents
                             ? "@" + d + " pick: clean (0x), low (1x-4x), medium (5x-8x), or high (9x+)."
                             : "@" + d + " pick one of: " + join_buckets(round_.buckets(), ", ");
      say(std::move(line));
    }
    return;
  }
  // Read before the stake is taken, for "all" and for the check below; the balance in the
  // confirmation is read again afterwards.
  const long long balance = ledger_.balance(msg.user);
  std::optional<long long> amount =
      amount_word(args[1], balance, incidents ? incident_round_.max_bet : round_.max_bet);
  if (!amount) {
    {
      std::string line = "@" + d + " that amount isn't a number.";
      say(std::move(line));
    }
    return;
  }
  // Tested before the market is asked, so a stake the viewer can't cover never enters the book.
  // This is only an upper bound; other limits on the amount are left to the round's place.
  if (*amount > balance) {
    {
      std::string line = "@" + d + " you only have " + format_grouped(balance) + " " + currency_ + ".";
      say(std::move(line));
    }
    return;
  }
  // On success the bet is already in the market's book, although nothing has been paid or stored
  // yet. From here until the commit, every way out has to erase it again.
  Result<Bet> placed = incidents ? incident_round_.place(msg.user, d, *bucket, *amount)
                                 : round_.place(msg.user, d, *bucket, *amount);
  if (!placed) {
    {
      std::string line = "@" + d + " " + placed.reason() + ".";
      say(std::move(line));
    }
    return;
  }
  // A copy, so the messages and events below don't depend on the entry in the book.
  const Bet bet = placed.value();
  BetBook& book = incidents ? incident_round_.bets : round_.bets;
  // The stake and the stored bet go together; without its stake the bet is withdrawn.
  std::string refusal;
  // The commit is reached only when the stake was taken and save_bet returned. A refused stake
  // leaves the block without a commit and without an exception, its text kept in refusal so that
  // the cleanup and the reply happen after the batch has ended.
  try {
    auto batch = ledger_.batch();
    // The prefix keeps incident stakes apart from position stakes in the ledger: "low" is recorded
    // as "incident:low", while a position bet passes its plain bucket, such as "top5".
    StakeResult taken = ledger_.take_stake(msg.user, *amount, incidents ? "incident:" + *bucket : *bucket);
    if (taken) {
      save_bet(incidents ? INCIDENT_MARKET : POSITION_MARKET, bet);
      batch.commit();
    } else {
      refusal = taken.error;
    }
  } catch (...) {
    // The batch covers the ledger and the stored bet but not the book in memory, so the bet is
    // removed by hand before the exception goes on. Otherwise the viewer would hold a bet that was
    // never paid for.
    book.erase(msg.user);
    throw;
  }
  if (!refusal.empty()) {
    book.erase(msg.user);
    {
      std::string line = "@" + d + " " + refusal + ".";
      say(std::move(line));
    }
    return;
  }
  const long long after = ledger_.balance(msg.user);
  const std::string bonus =
      bet.bonus > 1 ? " (incl. " + format_percent(bet.bonus) + "% early bird)" : std::string();
  // An incident bucket without a label is shown by its own name.
  const std::string bucket_label =
      incidents ? std::string(label_for(incident_round_.labels(), bet.bucket).value_or(bet.bucket))
                : label(bet.bucket);
  {
    std::string line = "@" + d + " " + format_grouped(bet.amount) + " on " + (incidents ? "INCIDENTS " : "") +
                       bucket_label + " at " + format_multiplier(bet.effective()) + "x" + bonus +
                       " -> pays " + format_grouped(bet.to_win()) + ". Balance " + format_grouped(after) +
                       ".";
    std::string short_form = "@" + d + " " + format_grouped(bet.amount) + " on " +
                             (incidents ? "INCIDENTS " : "") + bucket_label + " at " +
                             format_multiplier(bet.effective()) + "x -> " + format_grouped(bet.to_win());
    // Two wordings of the same confirmation are handed over. The short one leaves out the bonus
    // and the balance but keeps stake, bucket, odds and payout.
    out_->confirm(std::move(line), std::move(short_form));
  }
  // Outside a race, position bets are reported as "qualify". The same name goes into both the
  // bet_placed event and the activity events.
  const std::string market = incidents ? "incidents" : round_.kind == "race" ? "race" : "qualify";
  {
    Json payload = Json{{"user", d},
                        {"amount", bet.amount},
                        {"bucket", bet.bucket},
                        {"odds", bet.effective()},
                        {"to_win", bet.to_win()},
                        {"market", market}};
    external_event("bet_placed", std::move(payload));
  }
  // Runs after the bet is in the book and its stake is taken, because the milestones are computed
  // from the books and must include this bet.
  betting_activity_event(bet, market);
  state_changed();
}

void Engine::cmd_bet(const ChatMessage& msg, const Args& args) {
  place(msg, args, false);
}

void Engine::cmd_ibet(const ChatMessage& msg, const Args& args) {
  place(msg, args, true);
}

void Engine::cmd_odds(const ChatMessage&, const Args&) {
  // Two session names are possible here: any kind other than "race" is shown as qualify.
  const std::string kind = round_.kind == "race" ? "race" : "qualify";
  {
    std::string line =
        "[" + kind + " " + state_head(round_.state, round_.bonus_now()) + "] " + odds_entries(round_);
    say(std::move(line));
  }
}

void Engine::cmd_iodds(const ChatMessage&, const Args&) {
  {
    std::string line = "[incidents " + state_head(incident_round_.state, incident_round_.bonus_now()) +
                       " | current " + format_plain(incident_round_.incidents) + "x] " +
                       odds_entries(incident_round_);
    say(std::move(line));
  }
}

// Tells three cases apart: no bet, a bet already cashed out, and one still riding. Reading
// *cashed_out in the second case relies on live() being false only when that field holds a value.
void Engine::cmd_mybet(const ChatMessage& msg, const Args&) {
  const Bet* bet = round_.bets.find(msg.user);
  if (!bet) {
    {
      std::string line = "@" + msg.display + " you haven't bet on this one.";
      say(std::move(line));
    }
  } else if (!bet->live()) {
    {
      std::string line = "@" + msg.display + " you cashed out for " + format_grouped(*bet->cashed_out) + ".";
      say(std::move(line));
    }
  } else {
    {
      std::string line = "@" + msg.display + " " + format_grouped(bet->amount) + " on " + label(bet->bucket) +
                         " at " + format_multiplier(bet->effective()) + "x -> " +
                         format_grouped(bet->to_win()) + ".";
      say(std::move(line));
    }
  }
}

// Unlike cmd_mybet there is no cashed-out case here: the bet is shown with its stake and payout as
// placed, next to the current incident count.
void Engine::cmd_imybet(const ChatMessage& msg, const Args&) {
  const Bet* bet = incident_round_.bets.find(msg.user);
  if (!bet) {
    {
      std::string line = "@" + msg.display + " you don't have an incident bet on this race.";
      say(std::move(line));
    }
    return;
  }
  const std::string bucket_label(label_for(incident_round_.labels(), bet->bucket).value_or(bet->bucket));
  {
    std::string line = "@" + msg.display + " INCIDENTS: " + format_grouped(bet->amount) + " on " +
                       bucket_label + " at " + format_multiplier(bet->effective()) + "x -> " +
                       format_grouped(bet->to_win()) +
                       ". Current incident count: " + format_plain(incident_round_.incidents) + "x.";
    say(std::move(line));
  }
}

// Prices the viewer's position bet from the live position and tow state without taking it.
// cmd_cashout reads the live data afresh, so the price can differ by the time the viewer types
// !cashout.
void Engine::cmd_value(const ChatMessage& msg, const Args&) {
  Result<CashOutQuote> q = round_.quote(msg.user, live_position(live_), live_towed(live_));
  if (!q) {
    {
      std::string line = "@" + msg.display + " " + q.reason() + ".";
      say(std::move(line));
    }
    return;
  }
  const CashOutQuote& quote = q.value();
  {
    std::string line = "@" + msg.display + " " + label(quote.bet.bucket) + " is " +
                       (quote.hitting ? "in the money" : "losing right now") + ". Cash out now for " +
                       format_grouped(quote.value) + " (staked " + format_grouped(quote.bet.amount) +
                       ", riding for " + format_grouped(quote.bet.to_win()) + "). !cashout to take it.";
    say(std::move(line));
  }
}

// Takes the cash-out in the round first, then credits the ledger and stores the changed bet in one
// batch, and confirms last. A refusal by the round ends the command before the ledger is touched.
void Engine::cmd_cashout(const ChatMessage& msg, const Args&) {
  // Kept in a variable so that the "P" number in the confirmation is the one the price was based
  // on; without a known position it reads "P-".
  const std::optional<int> position = live_position(live_);
  Result<CashOutQuote> taken = round_.take_cash_out(msg.user, position, live_towed(live_));
  if (!taken) {
    {
      std::string line = "@" + msg.display + " " + taken.reason() + ".";
      say(std::move(line));
    }
    return;
  }
  const CashOutQuote quote = taken.value();
  // Declared outside the try block because the confirmation needs it after the batch has ended.
  long long balance = 0;
  // The credit and the stored bet go together; without its credit the bet stays live_.
  try {
    auto batch = ledger_.batch();
    balance = ledger_.cash_out(msg.user, quote.value, quote.bet.amount, quote.bet.bucket);
    save_bet(POSITION_MARKET, quote.bet);
    batch.commit();
  } catch (...) {
    // The bet was marked as cashed out in memory before the batch began, and the batch can't undo
    // that. Clearing the field lets the viewer try again; without it the bet would be closed with
    // no points paid. The lookup is repeated because quote holds only a copy.
    if (Bet* bet = round_.bets.find(msg.user)) bet->cashed_out.reset();
    throw;
  }
  // Profit or loss against the stake: a bet of 100 cashed out at 130 gives 30 and is shown with a
  // plus, at 80 it gives -20. Breaking even is shown as +0.
  const long long change = quote.value - quote.bet.amount;
  {
    std::string line = "@" + msg.display + " cashed out at P" + (position ? format_plain(*position) : "-") +
                       " for " + format_grouped(quote.value) + " " + currency_ + " (" +
                       (change >= 0 ? "+" : "") + format_grouped(change) + "). Balance " +
                       format_grouped(balance) + ".";
    std::string short_form = "@" + msg.display + " cashed out for " + format_grouped(quote.value) + " (" +
                             (change >= 0 ? "+" : "") + format_grouped(change) + ")";
    out_->confirm(std::move(line), std::move(short_form));
  }
  state_changed();
}

void Engine::cmd_points(const ChatMessage& msg, const Args&) {
  // Has to come before the stats are read, so that a viewer who has just been refilled sees the
  // new balance and not zero.
  refill_if_broke(msg.user, msg.display);
  std::optional<ViewerRecord> s = ledger_.stats(msg.user);
  // A viewer without stats gets the values of a default record instead of an error.
  const ViewerRecord r = s.value_or(ViewerRecord{});
  {
    std::string line = "@" + msg.display + " " + format_grouped(r.points) + " " + currency_ + " | " +
                       format_plain(r.hits) + "/" + format_plain(r.bets) + " bets hit | " +
                       format_plain(r.cashouts) + " cashed out.";
    say(std::move(line));
  }
}

void Engine::cmd_top(const ChatMessage&, const Args&) {
  // At most five entries are asked for; with fewer players the list is simply shorter. Ranks
  // follow the order the ledger returns, and two players with equal points still get different
  // numbers.
  const auto top = ledger_.leaderboard(5);
  if (top.empty()) {
    say("No players yet.");
    return;
  }
  std::string entries;
  for (std::size_t i = 0; i < top.size(); ++i) {
    if (i) entries += " | ";
    entries += std::to_string(i + 1) + ". " + top[i].display + " " + format_grouped(top[i].points);
  }
  {
    std::string line = "Top " + currency_ + ": " + entries;
    say(std::move(line));
  }
}

void Engine::cmd_session(const ChatMessage&, const Args&) {
  const Json s = session_state();
  std::string leader = " No leader yet.";
  // The leader is used only when it is a JSON object; otherwise the default sentence set above
  // stays.
  if (s["leader"].is_object())
    leader = " Leader: " + s["leader"]["name"].get<std::string>() + " with " +
             format_grouped(s["leader"]["points"].get<long long>()) + " " + currency_ + ".";
  std::string time;
  // A value that isn't a number means the session has no scheduled end, which differs from zero or
  // less, meaning that the end has passed.
  if (!s["seconds_remaining"].is_number()) {
    time = "No scheduled end.";
  } else {
    const long long secs = s["seconds_remaining"].get<long long>();
    if (secs <= 0) {
      time = "Session has ended.";
    } else {
      // Only the two largest units are shown. 90061 seconds give 1 day, 1 hour and 1 minute,
      // printed as "1d 1h remaining."; 3660 seconds print "1h 1m remaining.", and anything under a
      // minute prints "0m remaining."
      const long long days = secs / 86400, hours = (secs % 86400) / 3600, minutes = (secs % 3600) / 60;
      if (days > 0)
        time = std::to_string(days) + "d " + std::to_string(hours) + "h remaining.";
      else if (hours > 0)
        time = std::to_string(hours) + "h " + std::to_string(minutes) + "m remaining.";
      else
        time = std::to_string(minutes) + "m remaining.";
    }
  }
  {
    std::string line = "Kerbcall points session: " + s["label"].get<std::string>() + ". " + time + leader;
    say(std::move(line));
  }
}

void Engine::cmd_help(const ChatMessage&, const Args&) {
  // Qualifying has its own buckets and the text for it leaves out cash-outs and incident bets. Any
  // other kind gets the race text below.
  if (round_.kind == "qualify") {
    {
      std::string line =
          "!bet <pole|top5|rest> <amount> - pole is P1, top5 is P2-P5, rest is P6 or lower. No qualifying "
          "lap set = "
          "every bet refunded. Also: !points !odds !mybet !top";
      say(std::move(line));
    }
    return;
  }
  {
    // The closing point is taken from the round rather than written into the text. lock_at is a
    // fraction of the distance, so 0.25 is announced as 25%.
    std::string line =
        "!bet <win|top5|finish|dnf> <amount> - win is P1, top5 is P2-P5, finish is P6 or lower but still "
        "running, dnf "
        "is towing to the pits. Betting closes at " +
        format_plain(truncate_whole(round_.lock_at * 100)) +
        "% distance and pays more the earlier you bet. After that: !value for your cash-out price, !cashout "
        "to take "
        "it. Incident market: !ibet <clean|low|medium|high> <amount> where clean=0x, low=1x-4x, "
        "medium=5x-8x, "
        "high=9x+. Also: !iodds !imybet !points !odds !mybet !top";
    say(std::move(line));
  }
}

// A stake still held by a market: one that runs, or one settled without a result (a
// moderator may yet settle it by hand or void it, which pays or refunds the stake).
bool Engine::has_live_wager(const std::string& user) const {
  // A settled round with no winning bucket still counts, as its stakes have been neither won nor
  // lost. Once a winning bucket is known, the bets in it no longer hold up a refill.
  const bool unresolved = round_.state == "settled" && !round_.winning_bucket;
  if (live_state(round_.state) || unresolved) {
    const Bet* bet = round_.bets.find(user);
    // A cashed-out bet doesn't count, since its value has already been credited. The incident
    // check below has no such test: being in the book of a running round is enough.
    if (bet && bet->live()) return true;
  }
  if (live_state(incident_round_.state)) {
    if (incident_round_.bets.contains(user)) return true;
  }
  return false;
}

// Tops up a viewer only when refills are switched on, no stake is still riding and the balance is
// exactly zero. The wager test matters after an "all" bet: the balance is then zero, but the stake
// may still pay out, so a refill would be extra points.
void Engine::refill_if_broke(const std::string& user, const std::string& display) {
  if (zero_balance_refill_ <= 0 || has_live_wager(user)) return;
  // A viewer without stats is left alone, so a refill can't go to someone the ledger has no record
  // of.
  if (!ledger_.stats(user) || ledger_.balance(user) != 0) return;
  const long long balance = ledger_.refill_if_zero(user, zero_balance_refill_);
  // The announcement depends on what the ledger reports back, not on the test above; a result of
  // zero or less is passed over in silence.
  if (balance > 0) {
    std::string line = "@" + display + " went broke! Kerbcall bailout: +" +
                       format_grouped(zero_balance_refill_) + " " + currency_ +
                       ". New balance: " + format_grouped(balance) + ".";
    say(std::move(line));
  }
}

}  // namespace kerbcall
