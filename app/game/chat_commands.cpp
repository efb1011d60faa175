// Viewer chat commands: the dispatch of "!" words, bets in both markets, quotes and
// cash-outs, balance, odds, own bet, leaderboard, points session, help, and the refill of
// viewers left at zero.

#include <charconv>
#include <climits>
#include <exception>

#include "app/game/kerbcall.hpp"
#include "app/game/text.hpp"
#include "app/support/log.hpp"
#include "app/support/numbers.hpp"

namespace kerbcall {
namespace {

std::optional<int> live_position(const Json& live) {
  const Json& p = live["position"];
  if (p.is_number_integer()) return p.get<int>();
  return std::nullopt;
}

bool live_towed(const Json& live) {
  const Json& t = live["towed"];
  return t.is_boolean() && t.get<bool>();
}

// The stake a viewer typed: "all", "allin" and "max" mean as much as allowed; otherwise a
// whole decimal number with an optional sign (commas removed). Nothing when it is neither.
std::optional<long long> amount_word(std::string word, long long balance, long long max_bet) {
  word = lower_ascii(word);
  std::erase(word, ',');
  if (word == "all" || word == "allin" || word == "max") return std::min(balance, max_bet);
  return parse_whole(word);
}

std::string state_head(const std::string& state, double bonus_now) {
  std::string head = state == "open" ? "OPEN" : state == "locked" ? "CLOSED" : state;
  if (state == "open" && bonus_now > 1) head += " (+" + format_percent(bonus_now) + "% early bird)";
  return head;
}

template <class Market>
std::string odds_entries(const Market& market) {
  const Json pool = market.pool();
  const double bonus = market.bonus_now();
  std::string out;
  for (auto bucket : market.buckets()) {
    const Json& entry = pool[std::string(bucket)];
    auto m = market.multipliers.find(bucket);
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

const std::map<std::string, Kerbcall::Handler, std::less<>>& Kerbcall::commands() {
  static const std::map<std::string, Handler, std::less<>> table{
      {"bet", &Kerbcall::cmd_bet},          {"ibet", &Kerbcall::cmd_ibet},
      {"incidentbet", &Kerbcall::cmd_ibet}, {"iodds", &Kerbcall::cmd_iodds},
      {"incidents", &Kerbcall::cmd_iodds},  {"imybet", &Kerbcall::cmd_imybet},
      {"cashout", &Kerbcall::cmd_cashout},  {"cash", &Kerbcall::cmd_cashout},
      {"value", &Kerbcall::cmd_value},      {"quote", &Kerbcall::cmd_value},
      {"points", &Kerbcall::cmd_points},    {"balance", &Kerbcall::cmd_points},
      {"odds", &Kerbcall::cmd_odds},        {"pool", &Kerbcall::cmd_odds},
      {"bets", &Kerbcall::cmd_odds},        {"mybet", &Kerbcall::cmd_mybet},
      {"top", &Kerbcall::cmd_top},          {"leaderboard", &Kerbcall::cmd_top},
      {"session", &Kerbcall::cmd_session},  {"season", &Kerbcall::cmd_session},
      {"help", &Kerbcall::cmd_help},        {"commands", &Kerbcall::cmd_help},
      {"betopen", &Kerbcall::cmd_open},     {"betqual", &Kerbcall::cmd_open_qual},
      {"betclose", &Kerbcall::cmd_close},   {"betvoid", &Kerbcall::cmd_void},
      {"settle", &Kerbcall::cmd_settle},    {"give", &Kerbcall::cmd_give},
      {"kc1", &Kerbcall::cmd_kc1},          {"kc2", &Kerbcall::cmd_kc2},
      {"kc3", &Kerbcall::cmd_kc3},
  };
  return table;
}

asio::awaitable<void> Kerbcall::handle_message(ChatMessage msg) {
  if (msg.text.empty() || msg.text.front() != '!') co_return;
  std::vector<std::string> words = split_words(std::string_view(msg.text).substr(1));
  if (words.empty()) co_return;
  const std::string word = lower_ascii(words.front());
  auto it = commands().find(word);
  if (it == commands().end()) co_return;
  Args args(words.begin() + 1, words.end());
  ledger->ensure(msg.user, msg.display);
  try {
    co_await (this->*(it->second))(std::move(msg), std::move(args));
  } catch (...) {
    log::failure(log::kerbcall(), "command !" + word + " failed", std::current_exception());
  }
}

asio::awaitable<void> Kerbcall::_place(ChatMessage msg, Args args, bool incidents) {
  const std::string& d = msg.display;
  if (incidents && round.kind != "race") {
    {
      std::string line = "@" + d + " incident bets are available during race sessions only.";
      co_await say(std::move(line));
    }
    co_return;
  }
  if (args.size() < 2) {
    {
      std::string line = incidents
                             ? "@" + d + " usage: !ibet <clean|low|medium|high> <amount>"
                             : "@" + d + " usage: !bet <" + join_buckets(round.buckets(), "|") + "> <amount>";
      co_await say(std::move(line));
    }
    co_return;
  }
  std::optional<std::string> bucket =
      incidents ? normalize_incident_bucket(args[0]) : normalize_bucket(args[0], round.buckets());
  if (!bucket) {
    {
      std::string line = incidents
                             ? "@" + d + " pick: clean (0x), low (1x-4x), medium (5x-8x), or high (9x+)."
                             : "@" + d + " pick one of: " + join_buckets(round.buckets(), ", ");
      co_await say(std::move(line));
    }
    co_return;
  }
  const long long balance = ledger->balance(msg.user);
  std::optional<long long> amount =
      amount_word(args[1], balance, incidents ? incident_round.max_bet : round.max_bet);
  if (!amount) {
    {
      std::string line = "@" + d + " that amount isn't a number.";
      co_await say(std::move(line));
    }
    co_return;
  }
  if (*amount > balance) {
    {
      std::string line = "@" + d + " you only have " + format_grouped(balance) + " " + currency + ".";
      co_await say(std::move(line));
    }
    co_return;
  }
  Result<Bet> placed = incidents ? incident_round.place(msg.user, d, *bucket, *amount)
                                 : round.place(msg.user, d, *bucket, *amount);
  if (!placed) {
    {
      std::string line = "@" + d + " " + placed.reason() + ".";
      co_await say(std::move(line));
    }
    co_return;
  }
  const Bet bet = placed.value();
  BetBook& book = incidents ? incident_round.bets : round.bets;
  // The stake and the stored bet go together; without its stake the bet is withdrawn.
  std::string refusal;
  try {
    auto batch = ledger->batch();
    StakeResult taken = ledger->take_stake(msg.user, *amount, incidents ? "incident:" + *bucket : *bucket);
    if (taken) {
      _save_bet(incidents ? INCIDENT_MARKET : POSITION_MARKET, bet);
      batch.commit();
    } else {
      refusal = taken.error;
    }
  } catch (...) {
    book.erase(msg.user);
    throw;
  }
  if (!refusal.empty()) {
    book.erase(msg.user);
    {
      std::string line = "@" + d + " " + refusal + ".";
      co_await say(std::move(line));
    }
    co_return;
  }
  const long long after = ledger->balance(msg.user);
  const std::string bonus =
      bet.bonus > 1 ? " (incl. " + format_percent(bet.bonus) + "% early bird)" : std::string();
  const std::string bucket_label =
      incidents ? std::string(label_for(incident_round.labels(), bet.bucket).value_or(bet.bucket))
                : label(bet.bucket);
  {
    std::string line = "@" + d + " " + format_grouped(bet.amount) + " on " + (incidents ? "INCIDENTS " : "") +
                       bucket_label + " at " + format_multiplier(bet.effective()) + "x" + bonus +
                       " -> pays " + format_grouped(bet.to_win()) + ". Balance " + format_grouped(after) +
                       ".";
    co_await say(std::move(line));
  }
  const std::string market = incidents ? "incidents" : round.kind == "race" ? "race" : "qualify";
  {
    Json payload = Json{{"user", d},
                        {"amount", bet.amount},
                        {"bucket", bet.bucket},
                        {"odds", bet.effective()},
                        {"to_win", bet.to_win()},
                        {"market", market}};
    co_await _external_event("bet_placed", std::move(payload));
  }
  co_await _betting_activity_event(bet, market);
  co_await push();
}

asio::awaitable<void> Kerbcall::cmd_bet(ChatMessage msg, Args args) {
  co_await _place(std::move(msg), std::move(args), false);
}

asio::awaitable<void> Kerbcall::cmd_ibet(ChatMessage msg, Args args) {
  co_await _place(std::move(msg), std::move(args), true);
}

asio::awaitable<void> Kerbcall::cmd_odds(ChatMessage, Args) {
  const std::string kind = round.kind == "race" ? "race" : "qualify";
  {
    std::string line =
        "[" + kind + " " + state_head(round.state, round.bonus_now()) + "] " + odds_entries(round);
    co_await say(std::move(line));
  }
}

asio::awaitable<void> Kerbcall::cmd_iodds(ChatMessage, Args) {
  {
    std::string line = "[incidents " + state_head(incident_round.state, incident_round.bonus_now()) +
                       " | current " + format_plain(incident_round.incidents) + "x] " +
                       odds_entries(incident_round);
    co_await say(std::move(line));
  }
}

asio::awaitable<void> Kerbcall::cmd_mybet(ChatMessage msg, Args) {
  const Bet* bet = round.bets.find(msg.user);
  if (!bet) {
    {
      std::string line = "@" + msg.display + " you haven't bet on this one.";
      co_await say(std::move(line));
    }
  } else if (!bet->live()) {
    {
      std::string line = "@" + msg.display + " you cashed out for " + format_grouped(*bet->cashed_out) + ".";
      co_await say(std::move(line));
    }
  } else {
    {
      std::string line = "@" + msg.display + " " + format_grouped(bet->amount) + " on " + label(bet->bucket) +
                         " at " + format_multiplier(bet->effective()) + "x -> " +
                         format_grouped(bet->to_win()) + ".";
      co_await say(std::move(line));
    }
  }
}

asio::awaitable<void> Kerbcall::cmd_imybet(ChatMessage msg, Args) {
  const Bet* bet = incident_round.bets.find(msg.user);
  if (!bet) {
    {
      std::string line = "@" + msg.display + " you don't have an incident bet on this race.";
      co_await say(std::move(line));
    }
    co_return;
  }
  const std::string bucket_label(label_for(incident_round.labels(), bet->bucket).value_or(bet->bucket));
  {
    std::string line = "@" + msg.display + " INCIDENTS: " + format_grouped(bet->amount) + " on " +
                       bucket_label + " at " + format_multiplier(bet->effective()) + "x -> " +
                       format_grouped(bet->to_win()) +
                       ". Current incident count: " + format_plain(incident_round.incidents) + "x.";
    co_await say(std::move(line));
  }
}

asio::awaitable<void> Kerbcall::cmd_value(ChatMessage msg, Args) {
  Result<CashOutQuote> q = round.quote(msg.user, live_position(live), live_towed(live));
  if (!q) {
    {
      std::string line = "@" + msg.display + " " + q.reason() + ".";
      co_await say(std::move(line));
    }
    co_return;
  }
  const CashOutQuote& quote = q.value();
  {
    std::string line = "@" + msg.display + " " + label(quote.bet.bucket) + " is " +
                       (quote.hitting ? "in the money" : "losing right now") + ". Cash out now for " +
                       format_grouped(quote.value) + " (staked " + format_grouped(quote.bet.amount) +
                       ", riding for " + format_grouped(quote.bet.to_win()) + "). !cashout to take it.";
    co_await say(std::move(line));
  }
}

asio::awaitable<void> Kerbcall::cmd_cashout(ChatMessage msg, Args) {
  const std::optional<int> position = live_position(live);
  Result<CashOutQuote> taken = round.take_cash_out(msg.user, position, live_towed(live));
  if (!taken) {
    {
      std::string line = "@" + msg.display + " " + taken.reason() + ".";
      co_await say(std::move(line));
    }
    co_return;
  }
  const CashOutQuote quote = taken.value();
  long long balance = 0;
  // The credit and the stored bet go together; without its credit the bet stays live.
  try {
    auto batch = ledger->batch();
    balance = ledger->cash_out(msg.user, quote.value, quote.bet.amount, quote.bet.bucket);
    _save_bet(POSITION_MARKET, quote.bet);
    batch.commit();
  } catch (...) {
    if (Bet* bet = round.bets.find(msg.user)) bet->cashed_out.reset();
    throw;
  }
  const long long change = quote.value - quote.bet.amount;
  {
    std::string line = "@" + msg.display + " cashed out at P" + (position ? format_plain(*position) : "-") +
                       " for " + format_grouped(quote.value) + " " + currency + " (" +
                       (change >= 0 ? "+" : "") + format_grouped(change) + "). Balance " +
                       format_grouped(balance) + ".";
    co_await say(std::move(line));
  }
  co_await push();
}

asio::awaitable<void> Kerbcall::cmd_points(ChatMessage msg, Args) {
  co_await _refill_if_broke(msg.user, msg.display);
  std::optional<ViewerRecord> s = ledger->stats(msg.user);
  const ViewerRecord r = s.value_or(ViewerRecord{});
  {
    std::string line = "@" + msg.display + " " + format_grouped(r.points) + " " + currency + " | " +
                       format_plain(r.hits) + "/" + format_plain(r.bets) + " bets hit | " +
                       format_plain(r.cashouts) + " cashed out.";
    co_await say(std::move(line));
  }
}

asio::awaitable<void> Kerbcall::cmd_top(ChatMessage, Args) {
  const auto top = ledger->leaderboard(5);
  if (top.empty()) {
    co_await say("No players yet.");
    co_return;
  }
  std::string entries;
  for (std::size_t i = 0; i < top.size(); ++i) {
    if (i) entries += " | ";
    entries += std::to_string(i + 1) + ". " + top[i].display + " " + format_grouped(top[i].points);
  }
  {
    std::string line = "Top " + currency + ": " + entries;
    co_await say(std::move(line));
  }
}

asio::awaitable<void> Kerbcall::cmd_session(ChatMessage, Args) {
  const Json s = _session_state();
  std::string leader = " No leader yet.";
  if (s["leader"].is_object())
    leader = " Leader: " + s["leader"]["name"].get<std::string>() + " with " +
             format_grouped(s["leader"]["points"].get<long long>()) + " " + currency + ".";
  std::string time;
  if (!s["seconds_remaining"].is_number()) {
    time = "No scheduled end.";
  } else {
    const long long secs = s["seconds_remaining"].get<long long>();
    if (secs <= 0) {
      time = "Session has ended.";
    } else {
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
    co_await say(std::move(line));
  }
}

asio::awaitable<void> Kerbcall::cmd_help(ChatMessage, Args) {
  if (round.kind == "qualify") {
    {
      std::string line =
          "!bet <pole|top5|rest> <amount> - pole is P1, top5 is P2-P5, rest is P6 or lower. No qualifying "
          "lap set = "
          "every bet refunded. Also: !points !odds !mybet !top";
      co_await say(std::move(line));
    }
    co_return;
  }
  {
    std::string line =
        "!bet <win|top5|finish|dnf> <amount> - win is P1, top5 is P2-P5, finish is P6 or lower but still "
        "running, dnf "
        "is towing to the pits. Betting closes at " +
        format_plain(truncate_whole(round.lock_at * 100)) +
        "% distance and pays more the earlier you bet. After that: !value for your cash-out price, !cashout "
        "to take "
        "it. Incident market: !ibet <clean|low|medium|high> <amount> where clean=0x, low=1x-4x, "
        "medium=5x-8x, "
        "high=9x+. Also: !iodds !imybet !points !odds !mybet !top";
    co_await say(std::move(line));
  }
}

bool Kerbcall::_has_live_wager(const std::string& user) const {
  if (live_state(round.state)) {
    const Bet* bet = round.bets.find(user);
    if (bet && bet->live()) return true;
  }
  if (live_state(incident_round.state)) {
    if (incident_round.bets.contains(user)) return true;
  }
  return false;
}

asio::awaitable<void> Kerbcall::_refill_if_broke(std::string user, std::string display) {
  if (zero_balance_refill <= 0 || _has_live_wager(user)) co_return;
  if (!ledger->stats(user) || ledger->balance(user) != 0) co_return;
  const long long balance = ledger->refill_if_zero(user, zero_balance_refill);
  if (balance > 0) {
    std::string line = "@" + display + " went broke! Kerbcall bailout: +" +
                       format_grouped(zero_balance_refill) + " " + currency +
                       ". New balance: " + format_grouped(balance) + ".";
    co_await say(std::move(line));
  }
}

}  // namespace kerbcall
