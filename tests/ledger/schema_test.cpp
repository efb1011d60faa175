// The file layout outside tools and older versions rely on.

#include "ledger_fixture.hpp"

namespace kerbcall::testing {
namespace {

using Schema = LedgerTest;

// Each column as "name type notnull default pk".
std::vector<std::string> columns(SQLite::Database& db, const std::string& table) {
  SQLite::Statement q(db, "PRAGMA table_info(" + table + ")");
  std::vector<std::string> out;
  while (q.executeStep()) {
    out.push_back(q.getColumn(1).getString() + " " + q.getColumn(2).getString() + " " +
                  q.getColumn(3).getString() + " " +
                  (q.getColumn(4).isNull() ? std::string("-") : q.getColumn(4).getString()) + " " +
                  q.getColumn(5).getString());
  }
  return out;
}

TEST_F(Schema, TablesAndIndexesAreLaidOutAsTheFileFormatRequires) {
  auto db = peek();
  using V = std::vector<std::string>;
  EXPECT_EQ(columns(db, "viewers"),
            (V{"user TEXT 0 - 1", "display TEXT 1 - 0", "points INTEGER 1 0 0", "wagered INTEGER 1 0 0",
               "won INTEGER 1 0 0", "bets INTEGER 1 0 0", "hits INTEGER 1 0 0", "cashouts INTEGER 1 0 0",
               "last_seen REAL 1 0 0"}));
  EXPECT_EQ(columns(db, "history"), (V{"id INTEGER 0 - 1", "ts REAL 1 - 0", "user TEXT 1 - 0",
                                       "kind TEXT 1 - 0", "delta INTEGER 1 - 0", "note TEXT 0 - 0"}));
  EXPECT_EQ(columns(db, "session_meta"),
            (V{"id INTEGER 0 - 1", "started_at REAL 1 - 0", "ends_at REAL 0 - 0",
               "duration_seconds REAL 1 0 0", "label TEXT 1 'Unlimited' 0", "completed INTEGER 1 0 0"}));
  EXPECT_EQ(columns(db, "session_results"),
            (V{"id INTEGER 0 - 1", "started_at REAL 1 - 0", "ended_at REAL 1 - 0", "label TEXT 1 - 0",
               "winner_user TEXT 0 - 0", "winner_display TEXT 0 - 0", "winner_points INTEGER 1 0 0"}));
  EXPECT_EQ(columns(db, "viewer_streaks"),
            (V{"user TEXT 0 - 1", "current_hits INTEGER 1 0 0", "best_hits INTEGER 1 0 0"}));
  EXPECT_EQ(columns(db, "achievements"),
            (V{"user TEXT 1 - 1", "code TEXT 1 - 2", "earned_at REAL 1 - 0", "detail TEXT 0 - 0"}));

  auto sql_of = [&](const std::string& name) {
    return db.execAndGet("SELECT sql FROM sqlite_master WHERE name = '" + name + "'").getString();
  };
  EXPECT_THAT(sql_of("history"), ::testing::HasSubstr("AUTOINCREMENT"));
  EXPECT_THAT(sql_of("session_results"), ::testing::HasSubstr("AUTOINCREMENT"));
  EXPECT_THAT(sql_of("session_meta"), ::testing::HasSubstr("CHECK (id = 1)"));
  EXPECT_THAT(sql_of("idx_history_user"), ::testing::HasSubstr("ON history (\"user\")"));
  EXPECT_THROW(db.exec("INSERT INTO session_meta (id, started_at) VALUES (2, 0)"), SQLite::Exception);
}

TEST_F(Schema, TheLeaderboardIsReadThroughAnIndex) {
  auto db = peek();
  SQLite::Statement q(db,
                      "EXPLAIN QUERY PLAN SELECT display, points FROM viewers "
                      "ORDER BY points DESC, display ASC LIMIT 10");
  std::string plan;
  while (q.executeStep()) plan += q.getColumn(3).getString() + "\n";
  EXPECT_THAT(plan, ::testing::HasSubstr("INDEX idx_viewers_rank"));
  EXPECT_THAT(plan, ::testing::Not(::testing::HasSubstr("TEMP B-TREE")));
}

}  // namespace
}  // namespace kerbcall::testing
