// A restart of the service resumes the race where it was: the same prices, bonus, alerts
// and settlement as a run that never stopped; a market settled without a result keeps its
// stakes; the book is written only when something stored changed.

#include "game/fixture.hpp"

namespace kerbcall::testing {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

struct Step {
  std::string who;  // a viewer's display name, "Mod", or empty for a telemetry event
  std::string text;
  Json event = nullptr;
};

Step chat_step(const std::string& who, const std::string& text) {
  return {who, text};
}
Step telemetry(Json e) {
  return {"", "", std::move(e)};
}

// A whole race with bets in both markets, incidents, progress, milestones, a caution, a pit
// stop, fuel alerts, the lock, a cash-out quote, the white flag and the result.
const std::vector<Step>& race() {
  static const std::vector<Step> steps = {
      telemetry({{"type", "sim"}, {"connected", true}}),
      telemetry(
          {{"type", "session"}, {"kind", "race"}, {"track", "Spa"}, {"session", "RACE"}, {"field_size", 20}}),
      chat_step("Ann", "!bet win 300"),
      chat_step("Bob", "!bet top5 all"),
      chat_step("Mod", "!give Gus 20000"),
      chat_step("Gus", "!bet dnf 10000"),  // the pool passes 10,000
      telemetry({{"type", "green"}}),
      telemetry({{"type", "position"}, {"position", 8}, {"lap", 1}}),
      chat_step("Cid", "!ibet medium 200"),
      telemetry(
          {{"type", "progress"}, {"progress", 0.2}, {"lap", 2}, {"laps_total", 10}, {"time_left", nullptr}}),
      telemetry({{"type", "incidents"}, {"count", 2}}),
      telemetry({{"type", "position"}, {"position", 5}, {"lap", 3}}),
      telemetry({{"type", "caution"}, {"active", true}, {"lap", 3}}),
      telemetry({{"type", "pit"}, {"on_pit_road", true}, {"lap", 3}}),
      telemetry({{"type", "fuel"}, {"level", 10.5}, {"pct", 0.3}, {"estimated_laps", 4.2}, {"lap", 3}}),
      chat_step("Dan", "!bet finish 10"),
      chat_step("Eve", "!ibet clean 600"),
      telemetry(
          {{"type", "progress"}, {"progress", 0.4}, {"lap", 4}, {"laps_total", 10}, {"time_left", nullptr}}),
      chat_step("Fay", "!ibet high 100"),
      chat_step("Fay", "!odds"),
      telemetry({{"type", "incidents"}, {"count", 6}}),
      telemetry(
          {{"type", "progress"}, {"progress", 0.6}, {"lap", 6}, {"laps_total", 10}, {"time_left", nullptr}}),
      chat_step("Ann", "!value"),
      telemetry({{"type", "position"}, {"position", 4}, {"lap", 7}}),
      chat_step("Bob", "!value"),
      telemetry(
          {{"type", "progress"}, {"progress", 0.9}, {"lap", 9}, {"laps_total", 10}, {"time_left", nullptr}}),
      telemetry({{"type", "result"}, {"position", 4}, {"towed", false}}),
      chat_step("Bob", "!points"),
  };
  return steps;
}

struct Transcript {
  std::vector<std::string> chat;
  std::vector<std::string> events;
  std::map<std::string, long long> balances;
  Json state;
};

class Restart : public Game {
 protected:
  void SetUp() override {
    Game::SetUp();
    Json cfg = example_config();
    cfg["race_alerts"]["position_changes"] = true;
    config = cfg;
    start(cfg);
  }
  Json config;

  void run(const Step& s) {
    if (s.who.empty())
      event(s.event);
    else
      say(s.who, s.text, s.who == "Mod");
  }

  // The steps, with a restart of the service before each index in `restarts`.
  Transcript play(const std::vector<Step>& steps, const std::set<std::size_t>& restarts) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
      if (restarts.contains(i)) start(config);
      run(steps[i]);
    }
    Transcript r;
    r.chat = lines();
    for (const auto& e : events.sent) r.events.push_back(e.name + " " + e.payload.dump());
    events.sent.clear();
    for (const std::string u : {"ann", "bob", "cid", "dan", "eve", "fay", "gus"}) r.balances[u] = balance(u);
    r.state = st();
    r.state["live"].erase("sim");  // the simulator's connection is learnt afresh by each run
    return r;
  }

  // Every viewer's points are the sum of their history rows.
  void expect_points_match_history() {
    for (const std::string u : {"ann", "bob", "cid", "dan", "eve", "fay", "gus"}) {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(settings.database_path.string().c_str(), &db), SQLITE_OK);
      sqlite3_stmt* q = nullptr;
      const std::string sql =
          "SELECT (SELECT points FROM viewers WHERE \"user\" = ?1), "
          "(SELECT COALESCE(SUM(delta), 0) FROM history WHERE \"user\" = ?1)";
      ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &q, nullptr), SQLITE_OK);
      sqlite3_bind_text(q, 1, u.c_str(), -1, SQLITE_TRANSIENT);
      ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
      EXPECT_EQ(sqlite3_column_int64(q, 0), sqlite3_column_int64(q, 1)) << u;
      sqlite3_finalize(q);
      sqlite3_close(db);
    }
  }

  // A second connection's view of whether the game committed anything since the last call.
  bool committed_since_last_look() {
    if (!watcher) {
      EXPECT_EQ(sqlite3_open(settings.database_path.string().c_str(), &watcher), SQLITE_OK);
      last_version = data_version();
    }
    const long long now_version = data_version();
    const bool changed = now_version != last_version;
    last_version = now_version;
    return changed;
  }
  long long data_version() {
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(watcher, "PRAGMA data_version", -1, &q, nullptr);
    sqlite3_step(q);
    const long long v = sqlite3_column_int64(q, 0);
    sqlite3_finalize(q);
    return v;
  }
  void TearDown() override {
    if (watcher) sqlite3_close(watcher);
    Game::TearDown();
  }
  sqlite3* watcher = nullptr;
  long long last_version = 0;
};

TEST_F(Restart, ARestartBeforeAnyStepOfTheRaceChangesNothingThatFollows) {
  const Transcript straight = play(race(), {});
  // What the uninterrupted race must show, so the comparison below compares something.
  EXPECT_THAT(straight.chat, Contains(::testing::StartsWith("INCIDENTS: 6x - Medium")));
  EXPECT_THAT(straight.chat, Contains(HasSubstr("@Fay 100 on INCIDENTS")));
  EXPECT_THAT(straight.chat, Contains("WHITE FLAG! One lap to go."));
  EXPECT_EQ(std::count_if(straight.events.begin(), straight.events.end(),
                          [](const std::string& e) { return e.starts_with("largest_wager "); }),
            3);  // Ann's 300, Bob's 1,000, Gus's 10,000; every later bet is smaller
  EXPECT_EQ(std::count_if(straight.events.begin(), straight.events.end(),
                          [](const std::string& e) { return e.starts_with("bankroll_milestone "); }),
            1);
  const std::size_t steps = race().size();
  for (std::size_t k = 1; k < steps; ++k) {
    SCOPED_TRACE("restart before step " + std::to_string(k) + ": " + race()[k].text + race()[k].event.dump());
    TearDown();
    SetUp();
    const Transcript interrupted = play(race(), {k});
    EXPECT_EQ(interrupted.chat, straight.chat);
    EXPECT_EQ(interrupted.events, straight.events);
    EXPECT_EQ(interrupted.balances, straight.balances);
    EXPECT_EQ(interrupted.state.dump(), straight.state.dump());
    expect_points_match_history();
  }
}

TEST_F(Restart, RestartsBeforeEveryStepStillGiveTheSameRace) {
  const Transcript straight = play(race(), {});
  TearDown();
  SetUp();
  std::set<std::size_t> every;
  for (std::size_t i = 1; i < race().size(); ++i) every.insert(i);
  const Transcript interrupted = play(race(), every);
  EXPECT_EQ(interrupted.chat, straight.chat);
  EXPECT_EQ(interrupted.events, straight.events);
  EXPECT_EQ(interrupted.balances, straight.balances);
  EXPECT_EQ(interrupted.state.dump(), straight.state.dump());
}

// An all-in bettor whose market found no result still holds the stake: no bailout now, and
// the payout or the refund later is all the viewer gets.
TEST_F(Restart, AStakeHeldByAMarketWithoutAResultIsNoBrokenBalance) {
  struct Case {
    std::string later;  // the moderator's command after the no-result settlement
    long long ann;      // Ann's balance in the end
  };
  for (const Case& c : {Case{"!settle 1", 7800}, Case{"!settle void", 1000}, Case{"", 0}}) {
    SCOPED_TRACE(c.later);
    TearDown();
    SetUp();
    track("Spa");
    mod("!betopen");
    say("Ann", "!bet win all");
    mod("!settle 0");
    say("Ann", "!points");
    start(config);  // and a restart in between
    say("Ann", "!balance");
    if (!c.later.empty()) mod(c.later);
    const auto said = lines();
    EXPECT_THAT(said, Not(Contains(HasSubstr("went broke"))));
    EXPECT_EQ(balance("ann"), c.ann);
    EXPECT_EQ(ledger->stats("ann")->points, c.ann);
    expect_points_match_history();
  }
}

TEST_F(Restart, ASecondSettleOfAMarketWithoutAResultSendsTheFinishAndRecapOnce) {
  track("Spa");
  mod("!betopen");
  say("Ann", "!bet win 100");
  event(Json{{"type", "green"}});
  event(Json{{"type", "position"}, {"position", 3}});
  mod("!settle 0");
  start(config);
  mod("!settle 1");
  mod("!settle 2");  // settled with a result now: nothing more
  int finish = 0, finish_dnf = 0, finish_win = 0, recap_events = 0;
  for (const auto& e : events.sent) {
    finish += e.name == "finish_result";
    finish_dnf += e.name == "finish_dnf";
    finish_win += e.name == "finish_win";
    recap_events += e.name == "post_race_recap";
  }
  EXPECT_EQ(finish, 1);
  EXPECT_EQ(finish_dnf, 1);
  EXPECT_EQ(finish_win, 0);
  EXPECT_EQ(recap_events, 1);
  const auto said = lines();
  EXPECT_EQ(std::count_if(said.begin(), said.end(), [](auto& l) { return l.starts_with("POST-RACE:"); }), 1);
  EXPECT_THAT(said, Contains("finished P1 - Win pays! 780 Kerbcoins to Ann"));
  EXPECT_EQ(balance("ann"), 900 + 780);

  // The next race announces its own finish again.
  mod("!betopen");
  mod("!settle 4");
  EXPECT_THAT(lines(), Contains(::testing::StartsWith("POST-RACE:")));
}

// Telemetry that changes nothing the book holds commits nothing; what it does change is
// stored by the input that changed it.
TEST_F(Restart, TheBookIsWrittenOnlyWhenSomethingStoredChanges) {
  track("Spa");
  mod("!betopen");
  say("Ann", "!bet win 100");
  committed_since_last_look();
  struct Case {
    Json event;
    bool writes;
  };
  const Case cases[] = {
      {{{"type", "progress"}, {"progress", 0.1}, {"lap", 1}, {"laps_total", 10}, {"time_left", nullptr}},
       true},
      {{{"type", "progress"}, {"progress", 0.1}, {"lap", 1}, {"laps_total", 10}, {"time_left", nullptr}},
       false},
      {{{"type", "sim"}, {"connected", true}}, false},
      {{{"type", "pit_service"}, {"active", true}, {"lap", 1}}, false},
      {{{"type", "penalty"}, {"active", true}, {"lap", 1}}, false},
      {{{"type", "position"}, {"position", 7}, {"lap", 1}}, true},
      {{{"type", "position"}, {"position", 7}, {"lap", 1}}, false},
      {{{"type", "incidents"}, {"count", 2}}, true},
      {{{"type", "incidents"}, {"count", 2}}, false},
      {{{"type", "caution"}, {"active", true}, {"lap", 1}}, true},
      {{{"type", "caution"}, {"active", true}, {"lap", 1}}, false},
      {{{"type", "unknown"}}, false},
  };
  for (const Case& c : cases) {
    event(c.event);
    EXPECT_EQ(committed_since_last_look(), c.writes) << c.event.dump();
  }
  say("Ann", "!odds");
  EXPECT_FALSE(committed_since_last_look());
  // What was written is what a restart reads back.
  start(config);
  EXPECT_EQ(st()["progress"], 0.1);
  EXPECT_EQ(st()["live"]["position"], 7);
  EXPECT_EQ(st()["live"]["incidents"], 2);
  EXPECT_EQ(st()["incidents"]["incidents"], 2);
}

}  // namespace
}  // namespace kerbcall::testing
