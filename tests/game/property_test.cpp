// Random interleavings of chat lines (in frames of any size), control commands, telemetry
// events and timer checks from several sources. Handled whole and in arrival order, they
// give what the same inputs give one at a time; money is never made or lost on the way.

#include <sqlite3.h>

#include <map>
#include <random>

#include "game/fixture.hpp"

namespace kerbcall::testing {
namespace {

using Key = std::pair<std::string, std::string>;  // viewer, market ("position" or "incident")

struct Row {
  long long id;
  std::string user;
  std::string kind;
  long long delta;
  std::string note;
};

// Reads through a connection of its own, so it sees just what the game has committed. Passing the
// last id seen gives the new rows, 0 the whole history. check_stakes relies on the ascending id,
// because a stake has to be met before the row that releases it. A null note becomes empty text,
// as a std::string can't be built from a null pointer.
std::vector<Row> history_after(const fs::path& db_path, long long after) {
  std::vector<Row> rows;
  sqlite3* db = nullptr;
  sqlite3_open(db_path.string().c_str(), &db);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(
      db, "SELECT id, \"user\", kind, delta, COALESCE(note, '') FROM history WHERE id > ? ORDER BY id", -1,
      &st, nullptr);
  sqlite3_bind_int64(st, 1, after);
  // The text pointers hold only until the next step or finalize, so Row copies them into strings
  // at once.
  while (sqlite3_step(st) == SQLITE_ROW)
    rows.push_back(Row{sqlite3_column_int64(st, 0), reinterpret_cast<const char*>(sqlite3_column_text(st, 1)),
                       reinterpret_cast<const char*>(sqlite3_column_text(st, 2)), sqlite3_column_int64(st, 3),
                       reinterpret_cast<const char*>(sqlite3_column_text(st, 4))});
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rows;
}

// The inputs of one run: every source's own sequence, merged in a random order.
std::vector<Input> random_inputs(std::mt19937& rng) {
  auto pick = [&](auto const& options) { return options[rng() % std::size(options)]; };
  const char* viewers[] = {"Ann", "Bob", "Cid", "Dee", "Eve"};
  const char* buckets[] = {"win", "top5", "finish", "dnf", "pole", "rest"};
  const char* incident_buckets[] = {"clean", "low", "medium", "high"};
  const char* amounts[] = {"10", "50", "100", "all", "300"};
  // The index is the source: 0 viewers, 1 moderators, 2 Race Control, 3 telemetry and timer
  // checks.
  std::vector<std::vector<Input>> sources(4);
  // Viewers in chat.
  for (int i = 0; i < 60; ++i) {
    const std::string v = pick(viewers);
    std::string text;
    switch (rng() % 7) {
      case 0:
      case 1:
        text = std::string("!bet ") + pick(buckets) + " " + pick(amounts);
        break;
      case 2:
        text = std::string("!ibet ") + pick(incident_buckets) + " " + pick(amounts);
        break;
      case 3:
        text = "!cashout";
        break;
      case 4:
        text = "!points";
        break;
      case 5:
        text = "!value";
        break;
      default:
        text = "!mybet";
        break;
    }
    // One line per frame for now: the framing step at the end takes messages.front() and would
    // lose further lines.
    sources[0].push_back(ChatFrame{{chat_line(v, text)}});
  }
  // Moderators in chat.
  const char* mod_lines[] = {"!betopen",  "!betqual", "!settle 3", "!settle 1",    "!settle dnf",
                             "!settle 0", "!betvoid", "!betclose", "!give ann 100"};
  for (int i = 0; i < 14; ++i)
    sources[1].push_back(ChatFrame{{chat_line(i % 2 ? "Mod" : "Mia", pick(mod_lines), true)}});
  // Race Control.
  for (int i = 0; i < 10; ++i) {
    switch (rng() % 5) {
      case 0:
        sources[2].push_back(ControlRequest{"open"});
        break;
      case 1:
        sources[2].push_back(
            ControlRequest{"settle", Json{{"args", {pick(std::array{"2", "P5", "dnf", "void"})}}}});
        break;
      case 2:
        sources[2].push_back(ControlRequest{"void"});
        break;
      case 3:
        sources[2].push_back(ControlRequest{"give", Json{{"user", pick(viewers)}, {"amount", 200}}});
        break;
      default:
        sources[2].push_back(ControlRequest{"close"});
        break;
    }
  }
  // Telemetry, with the timer's checks among it.
  double progress = 0;
  for (int i = 0; i < 30; ++i) {
    switch (rng() % 6) {
      case 0:
        // Rises by 0.1 a time and stops at 1.0, so progress doesn't fall until a result, tow or
        // session event sets it back to 0.
        progress = std::min(1.0, progress + 0.1);
        sources[3].push_back(TelemetryEvent{Json{{"type", "progress"}, {"progress", progress}, {"lap", 3}}});
        break;
      case 1:
        sources[3].push_back(TelemetryEvent{Json{{"type", "position"}, {"position", int(rng() % 12)}}});
        break;
      case 2:
        sources[3].push_back(TelemetryEvent{Json{{"type", "incidents"}, {"count", int(rng() % 10)}}});
        break;
      case 3:
        sources[3].push_back(TelemetryEvent{Json{{"type", "green"}}});
        break;
      case 4:
        sources[3].push_back(TelemetryEvent{Json{{"type", pick(std::array{"result", "tow", "session"})},
                                                 {"position", int(rng() % 6)},
                                                 {"kind", "race"},
                                                 {"track", "Spa"}}});
        progress = 0;
        break;
      default:
        sources[3].push_back(SessionTick{});
        break;
    }
  }
  // next[s] is the index of the first input of source s not yet merged. Taking inputs only from
  // there keeps each source's own order, while the order between sources is free.
  std::vector<std::size_t> next(sources.size(), 0);
  std::vector<Input> merged;
  for (;;) {
    std::vector<std::size_t> open;
    for (std::size_t s = 0; s < sources.size(); ++s)
      if (next[s] < sources[s].size()) open.push_back(s);
    if (open.empty()) break;
    const std::size_t s = open[rng() % open.size()];
    merged.push_back(sources[s][next[s]++]);
  }
  // Chat lines that came one after the other may share a frame.
  std::vector<Input> framed;
  for (Input& in : merged) {
    auto* frame = std::get_if<ChatFrame>(&in);
    // Joins a line to the frame before it two times in three. Any other input in between ends the
    // frame, so the order of arrival stays as merged: lines A and B, a telemetry event and line C
    // can give {A, B}, event, {C}, but not {A, B, C}.
    if (frame && !framed.empty() && std::holds_alternative<ChatFrame>(framed.back()) && rng() % 3 != 0) {
      std::get<ChatFrame>(framed.back()).messages.push_back(frame->messages.front());
      continue;
    }
    framed.push_back(std::move(in));
  }
  return framed;
}

class Interleavings : public Game {
 protected:
  // Every row that moves a stake out of play names a stake still in play; every stake in play
  // is in the stored book, unless a settlement of its market took it.
  void check_stakes(std::map<Key, long long>& in_play, long long& last_row,
                    const std::vector<std::string>& said) {
    // The caller keeps in_play and last_row from one input to the next, so each row is counted
    // once and a stake is followed from the input that placed it to the one that ended it.
    for (const Row& r : history_after(settings.database_path, last_row)) {
      last_row = r.id;
      // The note's prefix alone tells the market; a row without it counts as position.
      const bool incident = r.note.starts_with("incident:");
      const Key key{r.user, incident ? "incident" : "position"};
      if (r.kind == "stake") {
        EXPECT_FALSE(in_play.contains(key)) << r.user << " staked twice in one market";
        // A stake is stored as a negative delta: a row of -100 puts 100 in play, the amount the
        // stored bet must show below.
        in_play[key] = -r.delta;
      } else if (r.kind == "refund") {
        // A failed ASSERT leaves only this method, so the test looks at HasFatalFailure to stop. A
        // refund must be the whole stake; a payout or cash-out can be another sum, so its amount
        // isn't compared.
        ASSERT_TRUE(in_play.contains(key)) << "refund without a stake in play for " << r.user;
        EXPECT_EQ(in_play[key], r.delta);
        in_play.erase(key);
      } else if (r.kind == "payout" || r.kind == "cashout") {
        ASSERT_TRUE(in_play.contains(key)) << r.kind << " without a stake in play for " << r.user;
        in_play.erase(key);
      }
    }
    const StoredBook book = ledger->load_book();
    std::map<Key, long long> stored;
    // A market settled without a winning bucket still holds its stakes, so it counts as live; a
    // market that isn't stored doesn't.
    auto live = [](const std::optional<StoredMarket>& m) {
      return m &&
             (m->state == "open" || m->state == "locked" || (m->state == "settled" && !m->winning_bucket));
    };
    // A cashed-out bet can still be in the stored bets though its cashout row has already taken
    // the stake from in_play, so counting it would report a bet without a stake.
    if (live(book.position))
      for (const StoredBet& b : book.position_bets)
        if (!b.cashed_out) stored[{b.user, "position"}] = b.amount;
    if (live(book.incident))
      for (const StoredBet& b : book.incident_bets) stored[{b.user, "incident"}] = b.amount;
    // said holds the lines of this input alone, so a settlement excuses a vanished stake only in
    // the input that announced it.
    bool position_settled = false, incidents_settled = false;
    for (const std::string& l : said) {
      position_settled = position_settled || l.starts_with("finished P") || l.starts_with("qualified P") ||
                         l.starts_with("towed to the pits");
      incidents_settled = incidents_settled || l.starts_with("INCIDENTS: ");
    }
    for (auto it = in_play.begin(); it != in_play.end();) {
      if (stored.contains(it->first)) {
        EXPECT_EQ(stored[it->first], it->second);
        ++it;
        continue;
      }
      const bool settled = it->first.second == "position" ? position_settled : incidents_settled;
      EXPECT_TRUE(settled) << it->first.first << "'s " << it->first.second << " stake vanished";
      it = in_play.erase(it);  // a losing bet of a settled market
    }
    // The loop above finds stakes missing from the book; this one finds bets in the book that no
    // stake row paid for.
    for (const auto& [key, amount] : stored)
      EXPECT_TRUE(in_play.contains(key)) << key.first << " bet without a stake";
  }
};

TEST_F(Interleavings, AreHandledAsOneByOneAndLoseNothing) {
  for (unsigned seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    const std::vector<Input> inputs = random_inputs(rng);

    // The interleaved run, checked input by input.
    TearDown();
    // The framework has already called SetUp once before the body, so each run tears down what
    // stands and builds anew; the framework's own TearDown ends the last one.
    SetUp();
    start();
    std::map<Key, long long> in_play;
    long long last_row = 0;
    for (const Input& in : inputs) {
      const std::size_t before = chat.lines.size();
      apply(in);
      const std::vector<std::string> said(chat.lines.begin() + before, chat.lines.end());
      check_stakes(in_play, last_row, said);
      if (HasFatalFailure()) return;
    }
    const auto transcript = lines();
    const auto sent = events.names();
    events.sent.clear();
    Json state = st();
    state.erase("points_session");
    std::map<std::string, long long> balances;
    for (const auto& e : ledger->leaderboard(-1)) balances[e.display] = e.points;
    // The sum starts from 0, so the starting points must be in the history too: rows of 1000 and
    // -100 need a balance of 900. History holds the login, the leaderboard the display name.
    for (const auto& [display, points] : balances) {
      long long sum = 0;
      for (const Row& r : history_after(settings.database_path, 0))
        if (r.user == login_of(display)) sum += r.delta;
      EXPECT_EQ(points, sum) << display;
    }

    // The same inputs one at a time: every chat line on its own.
    TearDown();
    SetUp();
    start();
    for (const Input& in : inputs) {
      if (const auto* frame = std::get_if<ChatFrame>(&in)) {
        // A frame of three lines becomes three calls of apply in the same order. Stakes aren't
        // checked again here, just the end results.
        for (const ChatMessage& m : frame->messages) apply(ChatFrame{{m}});
      } else {
        apply(in);
      }
    }
    EXPECT_EQ(lines(), transcript);
    EXPECT_EQ(events.names(), sent);
    events.sent.clear();
    Json one_by_one = st();
    one_by_one.erase("points_session");
    EXPECT_EQ(one_by_one.dump(), state.dump());
    std::map<std::string, long long> again;
    for (const auto& e : ledger->leaderboard(-1)) again[e.display] = e.points;
    EXPECT_EQ(again, balances);
  }
}

}  // namespace
}  // namespace kerbcall::testing
