// Prediction streaks and achievements, one viewer at a time or many in one operation.

#include "app/ledger/ledger_impl.hpp"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <limits>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

namespace kerbcall {

using ledger_detail::lower;
using ledger_detail::ScratchRows;

std::int64_t Ledger::record_prediction_result(std::string_view user, bool hit) {
  const std::string u = lower(user);
  return impl_->write([&] {
    Streak old = prediction_streak(u);
    const std::int64_t current = hit ? old.current_hits + 1 : 0;
    const std::int64_t best = std::max(old.best_hits, current);
    impl_
        ->sql(R"sql(INSERT INTO viewer_streaks ("user", current_hits, best_hits) VALUES (?, ?, ?)
                    ON CONFLICT ("user") DO UPDATE SET current_hits = excluded.current_hits,
                    best_hits = excluded.best_hits)sql")
        .text(1, u)
        .integer(2, current)
        .integer(3, best)
        .run();
    return current;
  });
}

std::vector<std::int64_t> Ledger::record_prediction_results(const PredictionResults& results) {
  std::vector<std::int64_t> runs;
  if (results.empty()) return runs;
  ScratchRows rows;
  rows.reserve(results.size());
  for (const auto& [user, hit] : results) rows.push_back({lower(user), hit ? 1 : 0});
  runs.reserve(results.size());
  impl_->write([&] {
    const auto in_use = impl_->use_scratch(rows);
    std::vector<std::int64_t> before(rows.size(), 0);  // 0 for a viewer never scored
    {
      auto q = impl_->sql(R"sql(SELECT p.seq, s.current_hits FROM scratch_rows AS p
                                JOIN viewer_streaks AS s ON s."user" = p."user")sql");
      while (q.step()) before[static_cast<std::size_t>(q.i64(0))] = q.i64(1);
    }
    std::unordered_map<std::string_view, std::int64_t> latest;  // per viewer, after its latest result
    for (std::size_t i = 0; i < rows.size(); ++i) {
      std::int64_t& run = latest.try_emplace(rows[i].user, before[i]).first->second;
      run = rows[i].value != 0 ? run + 1 : 0;
      runs.push_back(run);
    }
    // Inside DO UPDATE the table's own columns are the row before this result.
    impl_
        ->sql(R"sql(INSERT INTO viewer_streaks ("user", current_hits, best_hits)
                    SELECT "user", value, value FROM scratch_rows WHERE true ORDER BY seq
                    ON CONFLICT ("user") DO UPDATE SET
                      current_hits = CASE WHEN excluded.current_hits > 0 THEN viewer_streaks.current_hits + 1
                                     ELSE 0 END,
                      best_hits = MAX(viewer_streaks.best_hits,
                                      CASE WHEN excluded.current_hits > 0 THEN viewer_streaks.current_hits + 1
                                      ELSE 0 END))sql")
        .run();
  });
  return runs;
}

Streak Ledger::prediction_streak(std::string_view user) {
  impl_->check_usable();
  auto q = impl_->sql(R"sql(SELECT current_hits, best_hits FROM viewer_streaks WHERE "user" = ?)sql");
  q.text(1, lower(user));
  if (!q.step()) return {};
  return {q.i64(0), q.i64(1)};
}

bool Ledger::award_achievement(std::string_view user, std::string_view code, std::string_view detail) {
  const std::string u = lower(user);
  return impl_->write([&] {
    return impl_
               ->sql(R"sql(INSERT INTO achievements ("user", code, earned_at, detail) VALUES (?, ?, ?, ?)
                           ON CONFLICT ("user", code) DO NOTHING)sql")
               .text(1, u)
               .text(2, code)
               .real(3, impl_->now())
               .text(4, detail)
               .run() == 1;
  });
}

std::vector<bool> Ledger::award_achievements(const std::vector<Award>& awards) {
  std::vector<bool> newly(awards.size(), true);
  if (awards.empty()) return newly;
  ScratchRows rows;
  rows.reserve(awards.size());
  // A code asked twice for one viewer counts once. The views point into `rows` (which never
  // grows past its reserve) and into `awards`.
  using Pair = std::pair<std::string_view, std::string_view>;
  struct PairHash {
    std::size_t operator()(const Pair& p) const noexcept {
      const std::size_t h = std::hash<std::string_view>{}(p.first);
      return h ^ (std::hash<std::string_view>{}(p.second) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
    }
  };
  std::unordered_set<Pair, PairHash> first;
  first.reserve(awards.size());
  for (std::size_t i = 0; i < awards.size(); ++i) {
    const Award& a = awards[i];
    rows.push_back({lower(a.user), 0, &a.code, &a.detail});
    if (!first.emplace(rows.back().user, a.code).second) newly[i] = false;
  }
  impl_->write([&] {
    const auto in_use = impl_->use_scratch(rows);
    // A new row gets a rowid above every earlier one (short of the largest rowid, where SQLite
    // would pick free ones at random): the awards above the old highest are the new ones.
    std::int64_t highest = 0;
    {
      auto q = impl_->sql("SELECT COALESCE(MAX(rowid), 0) FROM achievements");
      if (q.step()) highest = q.i64(0);
    }
    const int added = impl_
                          ->sql(R"sql(INSERT INTO achievements ("user", code, earned_at, detail)
                                      SELECT "user", code, ?1, detail FROM scratch_rows WHERE true ORDER BY seq
                                      ON CONFLICT ("user", code) DO NOTHING)sql")
                          .real(1, impl_->now())
                          .run();
    const auto asked = static_cast<int>(first.size());  // distinct (viewer, code) pairs
    if (added == asked) return;                         // all new: `newly` is right already
    if (highest == std::numeric_limits<std::int64_t>::max())
      throw std::overflow_error("the achievements table has used up its row numbers");
    std::vector<bool> added_here(rows.size(), false);
    if (added > 0) {
      auto q = impl_->sql(R"sql(SELECT p.seq FROM scratch_rows AS p
                                JOIN achievements AS a ON a."user" = p."user" AND a.code = p.code
                                WHERE a.rowid > ?1)sql");
      q.integer(1, highest);
      while (q.step()) added_here[static_cast<std::size_t>(q.i64(0))] = true;
    }
    // The row added for a pair carries the seq of its first occurrence.
    for (std::size_t i = 0; i < rows.size(); ++i) newly[i] = newly[i] && added_here[i];
  });
  return newly;
}

std::vector<Achievement> Ledger::achievements(std::string_view user) {
  impl_->check_usable();
  auto q = impl_->sql(
      R"sql(SELECT code, earned_at, detail FROM achievements WHERE "user" = ? ORDER BY earned_at, rowid)sql");
  q.text(1, lower(user));
  std::vector<Achievement> rows;
  while (q.step()) rows.push_back({q.str(0), q.dbl(1), q.opt_str(2).value_or("")});
  return rows;
}

}  // namespace kerbcall
