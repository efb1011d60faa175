/*
 * Checks how race progress and the streamer's results are derived from telemetry, using tables of
 * cases run against a ScriptedReader whose sample holds the readable values. Progress is a
 * fraction from 0 to 1 or unknown, and _progress() may also settle an undecided RaceDistance,
 * which it changes in place. Results come from the row in the session's table whose car index is
 * the streamer's, with a live position as the fallback for races. Tables that cannot be read must
 * end in a warning and a usable result, not an exception.
 */
#include "app/iracing_watch/race_progress.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "iracing_watch/test_support.hpp"

namespace kerbcall {
namespace {

using nlohmann::json;
using testing::LogCapture;
using testing::ScriptedReader;

// One call of _progress() with its expected outcome. Besides the returned values it holds the
// distance expected afterwards, since the call can fill in a total and a mode.
struct ProgressCase {
  const char* name;
  RaceDistance distance;
  json live;  // live variables of the reading
  int lap;
  int state;
  // Empty means progress cannot be told, which is different from 0.0, the value before the green
  // flag.
  std::optional<double> progress;
  std::optional<double> time_left;
  RaceDistance after;
};

TEST(Progress, ByModeAndLiveValues) {
  const RaceDistance laps20{20, std::nullopt, "laps"};
  const RaceDistance time1800{std::nullopt, 1800.0, "time"};
  const RaceDistance none{std::nullopt, std::nullopt, "auto"};
  // Laps give (20 - 5) / 20 = 0.75 from the laps remaining, or (16 - 1) / 20 = 0.75 from the lap
  // number when the remaining count is unlimited. Time gives 1 - 450 / 1800 = 0.75. Progress stops
  // at 1.0, yet a negative time left is passed on as it is. In auto mode a positive lap total
  // decides first, then a positive time total; 0, -1 and the unlimited values decide nothing, and
  // before green the mode is not even looked at.
  std::vector<ProgressCase> cases = {
      {"laps before green", laps20, {{"SessionLapsRemainEx", 5}}, 16, S_PARADE, 0.0, std::nullopt, laps20},
      {"time before green",
       time1800,
       {{"SessionTimeRemain", 450.0}},
       3,
       S_GET_IN_CAR,
       0.0,
       std::nullopt,
       time1800},
      {"laps remaining", laps20, {{"SessionLapsRemainEx", 5}}, 16, S_RACING, 0.75, std::nullopt, laps20},
      {"laps remaining unknown",
       laps20,
       {{"SessionLapsRemainEx", UNLIMITED_LAPS}},
       16,
       S_RACING,
       0.75,
       std::nullopt,
       laps20},
      {"laps remaining missing, lap 0", laps20, json::object(), 0, S_RACING, 0.0, std::nullopt, laps20},
      {"laps past the end",
       laps20,
       {{"SessionLapsRemainEx", -1}},
       21,
       S_CHECKERED,
       1.0,
       std::nullopt,
       laps20},
      {"laps with a time limit too",
       {20, 1800.0, "laps"},
       {{"SessionLapsRemainEx", 10}, {"SessionTimeRemain", 60.0}},
       11,
       S_RACING,
       0.5,
       std::nullopt,
       {20, 1800.0, "laps"}},
      {"time left", time1800, {{"SessionTimeRemain", 450.0}}, 3, S_RACING, 0.75, 450.0, time1800},
      {"time over", time1800, {{"SessionTimeRemain", 0.0}}, 3, S_RACING, 1.0, 0.0, time1800},
      {"time negative", time1800, {{"SessionTimeRemain", -5.0}}, 3, S_CHECKERED, 1.0, -5.0, time1800},
      {"time left missing", time1800, json::object(), 3, S_RACING, std::nullopt, std::nullopt, time1800},
      {"time left unlimited",
       time1800,
       {{"SessionTimeRemain", UNLIMITED_TIME}},
       3,
       S_RACING,
       std::nullopt,
       std::nullopt,
       time1800},
      {"auto finds laps",
       none,
       {{"SessionLapsTotal", 30}, {"SessionLapsRemainEx", 27}},
       4,
       S_RACING,
       0.1,
       std::nullopt,
       {30, std::nullopt, "laps"}},
      {"auto finds time",
       none,
       {{"SessionLapsTotal", UNLIMITED_LAPS}, {"SessionTimeTotal", 1200.0}, {"SessionTimeRemain", 300.0}},
       4,
       S_RACING,
       0.75,
       300.0,
       {std::nullopt, 1200.0, "time"}},
      {"auto, a time total not known yet",
       none,
       {{"SessionLapsTotal", 0}, {"SessionTimeTotal", -1.0}, {"SessionTimeRemain", 300.0}},
       4,
       S_RACING,
       std::nullopt,
       std::nullopt,
       none},
      {"auto, all unlimited",
       none,
       {{"SessionLapsTotal", UNLIMITED_LAPS},
        {"SessionTimeTotal", UNLIMITED_TIME},
        {"SessionTimeRemain", UNLIMITED_TIME}},
       9,
       S_RACING,
       std::nullopt,
       std::nullopt,
       none},
      {"auto before green reads nothing",
       none,
       {{"SessionLapsTotal", 30}},
       0,
       S_PARADE,
       0.0,
       std::nullopt,
       none},
  };
  for (const ProgressCase& c : cases) {
    ScriptedReader r;
    r.sample = c.live;
    // A copy, because _progress() writes to the distance and the shared constants must stay as
    // they are for the next case.
    RaceDistance d = c.distance;
    ProgressReading p = _progress(r, d, c.lap, c.state);
    if (c.progress) {
      // Stops the test when the value is missing, as the next line would dereference an empty
      // optional.
      ASSERT_TRUE(p.progress) << c.name;
      EXPECT_DOUBLE_EQ(*p.progress, *c.progress) << c.name;
    } else {
      EXPECT_FALSE(p.progress) << c.name;
    }
    EXPECT_EQ(p.time_left, c.time_left) << c.name;
    EXPECT_EQ(d.laps_total, c.after.laps_total) << c.name;
    EXPECT_EQ(d.time_total, c.after.time_total) << c.name;
    EXPECT_EQ(d.progress_mode, c.after.progress_mode) << c.name;
  }
}

TEST(Progress, ModeOnceDecidedHolds) {
  ScriptedReader r;
  RaceDistance d;
  r.sample = {
      {"SessionLapsTotal", UNLIMITED_LAPS}, {"SessionTimeTotal", 1200.0}, {"SessionTimeRemain", 600.0}};
  // The lap total is unlimited, so the time total of 1200 settles the mode, and the call is made
  // for that effect alone.
  _progress(r, d, 2, S_RACING);
  ASSERT_EQ(d.progress_mode, "time");
  r.sample["SessionLapsTotal"] = 30;
  // A lap total now appears, but the result must still be 1 - 600 / 1200 = 0.5. Deciding again
  // would switch to laps and make the progress jump in the middle of a race.
  EXPECT_DOUBLE_EQ(*_progress(r, d, 3, S_RACING).progress, 0.5);
  EXPECT_EQ(d.progress_mode, "time");
  EXPECT_FALSE(d.laps_total);
}

// The streamer is car 5; session 0 is a race, session 1 a qualifying session.
json results_sample(json race_rows, json qual_rows) {
  return {{"DriverInfo", {{"DriverCarIdx", 5}}},
          {"SessionNum", 0},
          {"SessionInfo",
           {{"Sessions",
             {{{"SessionType", "Race"}, {"ResultsPositions", race_rows}},
              {{"SessionType", "Lone Qualify"}, {"ResultsPositions", qual_rows}}}}}}};
}

TEST(RaceResult, FromTheStreamersRow) {
  // The fallback passed in is 9, so an expected position of 9 means the row gave none and 3 means
  // it was read from the table.
  struct Case {
    const char* name;
    json rows;
    std::optional<int> position;
    bool towed;
  };
  const json other = {{"CarIdx", 6}, {"Position", 1}, {"ReasonOutId", 0}};
  // A null reason leaves ReasonOutStr out altogether, which is a different case from an empty
  // text.
  auto row = [](json position, json reason_id, json reason) {
    json r = {{"CarIdx", 5}, {"Position", position}, {"ReasonOutId", reason_id}};
    if (!reason.is_null()) r["ReasonOutStr"] = reason;
    return r;
  };
  // Being towed takes both a non-zero reason id and a reason that is neither empty nor "Running".
  // A position of 0 counts as none and leads to the fallback.
  std::vector<Case> cases = {
      {"running", {other, row(3, 0, "Running")}, 3, false},
      {"out, disconnected", {row(3, 1, "Disconnected")}, 3, true},
      {"out, but running", {row(3, 1, "Running")}, 3, false},
      {"out, empty reason", {row(3, 1, "")}, 3, false},
      {"out, no reason", {row(3, 1, nullptr)}, 3, false},
      {"no position", {row(0, 0, "Running")}, 9, false},
      {"no row", {other}, 9, false},
      {"no rows at all", nullptr, 9, false},
  };
  for (const Case& c : cases) {
    ScriptedReader r;
    r.sample = results_sample(c.rows, json::array());
    RaceResult got = _race_result(r, 9);
    EXPECT_EQ(got.position, c.position) << c.name;
    EXPECT_EQ(got.towed, c.towed) << c.name;
  }
}

TEST(RaceResult, UnreadableTableGivesTheFallbackWithAWarning) {
  LogCapture logs;
  // The table fails at three depths: it is not a list, a matching row has text for a position, or
  // an entry is not an object. Each must log its own warning, hence the count of 3.
  for (json rows : {json("a text"), json({{{"CarIdx", 5}, {"Position", "third"}}}), json({42})}) {
    ScriptedReader r;
    r.sample = results_sample(rows, json::array());
    RaceResult got = _race_result(r, std::nullopt);
    EXPECT_EQ(got.position, std::nullopt) << rows;
    EXPECT_FALSE(got.towed);
  }
  EXPECT_EQ(logs.count("results table unreadable; using live position"), 3u);
}

TEST(RaceResult, RowsAreMatchedOnlyWithAKnownCarIndex) {
  ScriptedReader r;
  r.sample = results_sample({{{"Position", 1}}}, json::array());
  // Now both the streamer's index and the row's CarIdx are missing. Two absent values must not
  // count as equal, or a stranger's row would be taken as the streamer's.
  r.sample["DriverInfo"].erase("DriverCarIdx");
  EXPECT_FALSE(_my_result_row(r)) << "a row without CarIdx is nobody's";
  EXPECT_EQ(_race_result(r, 4).position, 4);
}

TEST(QualResult, FromTheStreamersFastestLap) {
  // position and no_lap are separate: a valid lap without a position gives neither, so an empty
  // position alone does not mean that no lap was set.
  struct Case {
    const char* name;
    json rows;
    long long session;
    std::optional<int> position;
    bool no_lap;
  };
  auto row = [](json position, json fastest) {
    json r = {{"CarIdx", 5}, {"Position", position}};
    if (!fastest.is_null()) r["FastestTime"] = fastest;
    return r;
  };
  // A lap counts only when its time is above zero; otherwise the position of 4 in the row is
  // ignored. The list has sessions 0 and 1, so 2 and -1 test both ends of the index check.
  std::vector<Case> cases = {
      {"lap set", {row(4, 61.25)}, 1, 4, false},
      {"negative time", {row(4, -1.0)}, 1, std::nullopt, true},
      {"zero time", {row(4, 0.0)}, 1, std::nullopt, true},
      {"no time", {row(4, nullptr)}, 1, std::nullopt, true},
      {"time without position", {row(0, 61.25)}, 1, std::nullopt, false},
      {"no row", json::array(), 1, std::nullopt, true},
      {"session beyond the list", {row(4, 61.25)}, 2, std::nullopt, true},
      {"negative session", {row(4, 61.25)}, -1, std::nullopt, true},
  };
  for (const Case& c : cases) {
    ScriptedReader r;
    r.sample = results_sample(json::array(), c.rows);
    QualResult got = _qual_result_for_session(r, c.session);
    EXPECT_EQ(got.position, c.position) << c.name;
    EXPECT_EQ(got.no_lap, c.no_lap) << c.name;
  }
  LogCapture logs;
  ScriptedReader r;
  r.sample = results_sample(json::array(), {row("pole", 61.0)});
  // _qual_result() takes the session from SessionNum, so it has to point at the qualifying
  // session, which is also the number in the warning. The lap time is valid, but the unreadable
  // position makes the whole result count as no lap.
  r.sample["SessionNum"] = 1;
  QualResult got = _qual_result(r);
  EXPECT_TRUE(got.no_lap);
  EXPECT_TRUE(logs.has("qualifying results unreadable for session 1"));
}

}  // namespace
}  // namespace kerbcall
