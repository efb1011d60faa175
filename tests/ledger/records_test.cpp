// Streaks, achievements, points sessions and the reset of every balance.

#include "ledger_fixture.hpp"

namespace kerbcall::testing {
namespace {

using Records = LedgerTest;

TEST_F(Records, StreakFollowsHitsAndMisses) {
  EXPECT_EQ(ledger->prediction_streak("alice"), (Streak{0, 0}));
  EXPECT_EQ(count("viewer_streaks"), 0);

  EXPECT_EQ(ledger->record_prediction_result("Alice", false), 0);
  EXPECT_EQ(count("viewer_streaks"), 1);
  std::vector<std::int64_t> runs;
  for (bool hit : {true, true, true, false, true, true})
    runs.push_back(ledger->record_prediction_result("alice", hit));
  EXPECT_EQ(runs, (std::vector<std::int64_t>{1, 2, 3, 0, 1, 2}));
  EXPECT_EQ(ledger->prediction_streak("ALICE"), (Streak{2, 3}));
  EXPECT_EQ(ledger->prediction_streak("bob"), (Streak{0, 0}));
}

TEST_F(Records, AnAchievementIsAwardedOncePerViewer) {
  EXPECT_TRUE(ledger->award_achievement("Alice", "first_win", "win at Spa"));
  const double first = now;
  now += 100;
  EXPECT_FALSE(ledger->award_achievement("alice", "first_win", "again"));
  EXPECT_TRUE(ledger->award_achievement("bob", "first_win"));
  now += 100;
  EXPECT_TRUE(ledger->award_achievement("alice", "streak_3"));

  EXPECT_EQ(ledger->achievements("alice"),
            (std::vector<Achievement>{{"first_win", first, "win at Spa"}, {"streak_3", now, ""}}));
  EXPECT_TRUE(ledger->achievements("carol").empty());
}

TEST_F(Records, StartingASessionSetsItsEnd) {
  struct Case {
    double duration;
    std::optional<double> ends_at;
    double stored_duration;
  };
  for (Case c : {Case{0, std::nullopt, 0.0}, Case{-30, std::nullopt, 0.0},
                 Case{604800, 1000.0 + 604800, 604800}, Case{1.5 * 3600, 1000.0 + 5400, 5400}}) {
    SCOPED_TRACE(c.duration);
    PointsSession s = ledger->start_points_session(c.duration, "label", 1000.0);
    EXPECT_EQ(s, (PointsSession{1, 1000.0, c.ends_at, c.stored_duration, "label", false}));
    EXPECT_EQ(ledger->get_points_session(), s);
  }
  EXPECT_EQ(ledger->start_points_session(60, "now").started_at, now);
  EXPECT_EQ(ledger->start_points_session(60, "zero means now", 0.0).started_at, now);
  EXPECT_EQ(count("session_meta"), 1);
}

TEST_F(Records, ANewSessionReplacesACompletedOne) {
  ledger->mark_points_session_complete();  // no session: nothing happens
  EXPECT_FALSE(ledger->get_points_session());

  ledger->start_points_session(43200, "1 Night", 50.0);
  ledger->mark_points_session_complete();
  EXPECT_TRUE(ledger->get_points_session()->completed);
  PointsSession next = ledger->start_points_session(0, "Unlimited", 90.0);
  EXPECT_EQ(next, (PointsSession{1, 90.0, std::nullopt, 0.0, "Unlimited", false}));

  auto j = to_json(next);
  EXPECT_EQ(
      j.dump(),
      R"({"id":1,"started_at":90.0,"ends_at":null,"duration_seconds":0.0,"label":"Unlimited","completed":0})");
}

TEST_F(Records, ArchivingRecordsTheLeaderAndLeavesTheSessionAsItIs) {
  EXPECT_FALSE(ledger->archive_current_session());
  EXPECT_EQ(count("session_results"), 0);

  ledger->start_points_session(604800, "1 Week", 10.0);
  auto empty = ledger->archive_current_session(20.0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, (ArchiveResult{std::nullopt, std::nullopt, 0, "1 Week"}));
  EXPECT_EQ(to_json(*empty).dump(),
            R"({"winner_user":null,"winner_display":null,"winner_points":0,"label":"1 Week"})");

  for (const char* name : {"bob", "Zed"}) {
    ledger->ensure(name, name);
    ledger->adjust(name, 300, "grant");
  }
  auto crowned = ledger->archive_current_session();
  EXPECT_EQ(*crowned, (ArchiveResult{"zed", "Zed", 800, "1 Week"}));
  EXPECT_FALSE(ledger->get_points_session()->completed);

  auto db = peek();
  SQLite::Statement q(db,
                      "SELECT started_at, ended_at, label, winner_user, winner_display, winner_points "
                      "FROM session_results ORDER BY id");
  ASSERT_TRUE(q.executeStep());
  EXPECT_EQ(q.getColumn(1).getDouble(), 20.0);
  EXPECT_TRUE(q.getColumn(3).isNull());
  EXPECT_TRUE(q.getColumn(4).isNull());
  ASSERT_TRUE(q.executeStep());
  EXPECT_EQ(q.getColumn(0).getDouble(), 10.0);
  EXPECT_EQ(q.getColumn(1).getDouble(), now);
  EXPECT_EQ(q.getColumn(3).getString(), "zed");
  EXPECT_EQ(q.getColumn(5).getInt64(), 800);
}

TEST_F(Records, ResetBringsEveryoneToTheStartAndKeepsStreaksAndAchievements) {
  for (auto [name, points] :
       std::vector<std::pair<std::string, std::int64_t>>{{"rich", 900}, {"debt", -50}, {"even", 500}}) {
    ledger->ensure(name, name);
    ASSERT_TRUE(ledger->take_stake(name, 10));
    ledger->pay_out(name, 20);
    ledger->adjust(name, points - 510, "grant");
  }
  ledger->record_prediction_result("rich", true);
  ledger->award_achievement("rich", "first_win");
  const auto rows = history().size();

  EXPECT_EQ(ledger->reset_everyone(500), 3);
  auto h = history();
  ASSERT_EQ(h.size(), rows + 2);
  EXPECT_EQ(h[rows], (HistoryRow{"rich", "session_reset", -400, "reset to 500"}));
  EXPECT_EQ(h[rows + 1], (HistoryRow{"debt", "session_reset", 550, "reset to 500"}));
  for (const char* name : {"rich", "debt", "even"}) {
    auto s = ledger->stats(name);
    EXPECT_EQ(*s, (ViewerRecord{name, name, 500, 0, 0, 0, 0, 0, s->last_seen}));
  }
  EXPECT_EQ(ledger->prediction_streak("rich"), (Streak{1, 1}));
  EXPECT_EQ(ledger->achievements("rich").size(), 1u);

  EXPECT_EQ(ledger->reset_everyone(), 3);  // the ledger's own start, 500: nobody changes
  EXPECT_EQ(history().size(), rows + 2);
  EXPECT_EQ(ledger->reset_everyone(1234), 3);
  EXPECT_EQ(history().back(), (HistoryRow{"even", "session_reset", 734, "reset to 1234"}));
}

TEST_F(Records, ResettingAnEmptyLedgerCountsNobody) {
  EXPECT_EQ(ledger->reset_everyone(500), 0);
  EXPECT_EQ(count("history"), 0);
}

}  // namespace
}  // namespace kerbcall::testing
