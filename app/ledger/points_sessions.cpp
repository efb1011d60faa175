// The points session: starting one, marking it complete, archiving it with its winner, and
// resetting every balance for the next.

#include "app/ledger/ledger_impl.hpp"

#include <string>
#include <utility>
#include <vector>

namespace kerbcall {

using ledger_detail::Connection;

namespace {

std::optional<PointsSession> current_session(Connection& c) {
  auto q = c.sql(
      "SELECT id, started_at, ends_at, duration_seconds, label, completed FROM session_meta WHERE id = 1");
  if (!q.step()) return std::nullopt;
  PointsSession s;
  s.id = q.i64(0);
  s.started_at = q.dbl(1);
  if (!q.null(2)) s.ends_at = q.dbl(2);
  s.duration_seconds = q.dbl(3);
  s.label = q.str(4);
  s.completed = q.i64(5) != 0;
  return s;
}

// The time given, or now when none or 0.
double given_or_now(Connection& c, const std::optional<double>& time) {
  return time && *time != 0 ? *time : c.now();
}

}  // namespace

nlohmann::ordered_json to_json(const PointsSession& s) {
  nlohmann::ordered_json j;
  j["id"] = s.id;
  j["started_at"] = s.started_at;
  j["ends_at"] = s.ends_at ? nlohmann::ordered_json(*s.ends_at) : nlohmann::ordered_json(nullptr);
  j["duration_seconds"] = s.duration_seconds;
  j["label"] = s.label;
  j["completed"] = s.completed ? 1 : 0;
  return j;
}

nlohmann::ordered_json to_json(const ArchiveResult& a) {
  nlohmann::ordered_json j;
  j["winner_user"] = a.winner_user ? nlohmann::ordered_json(*a.winner_user) : nlohmann::ordered_json(nullptr);
  j["winner_display"] =
      a.winner_display ? nlohmann::ordered_json(*a.winner_display) : nlohmann::ordered_json(nullptr);
  j["winner_points"] = a.winner_points;
  j["label"] = a.label;
  return j;
}

std::optional<PointsSession> Ledger::get_points_session() {
  impl_->check_usable();
  return current_session(*impl_);
}

PointsSession Ledger::start_points_session(double duration_seconds, std::string_view label,
                                           std::optional<double> start) {
  return impl_->write([&] {
    const double started = given_or_now(*impl_, start);
    const double duration = duration_seconds < 0 ? 0 : duration_seconds;
    std::optional<double> ends;
    if (duration > 0) ends = started + duration;
    impl_
        ->sql(R"sql(INSERT OR REPLACE INTO session_meta (id, started_at, ends_at, duration_seconds, label,
                    completed) VALUES (1, ?, ?, ?, ?, 0))sql")
        .real(1, started)
        .real(2, ends)
        .real(3, duration)
        .text(4, label)
        .run();
    return *current_session(*impl_);
  });
}

void Ledger::mark_points_session_complete() {
  impl_->write([&] { impl_->sql("UPDATE session_meta SET completed = 1 WHERE id = 1").run(); });
}

std::optional<ArchiveResult> Ledger::archive_current_session(std::optional<double> end) {
  return impl_->write([&]() -> std::optional<ArchiveResult> {
    auto session = current_session(*impl_);
    if (!session) return std::nullopt;
    auto winner = impl_->leader();
    ArchiveResult result;
    if (winner) {
      result.winner_user = winner->user;
      result.winner_display = winner->display;
      result.winner_points = winner->points;
    }
    result.label = session->label;
    const double ended = given_or_now(*impl_, end);
    impl_
        ->sql(R"sql(INSERT INTO session_results (started_at, ended_at, label, winner_user, winner_display,
                    winner_points) VALUES (?, ?, ?, ?, ?, ?))sql")
        .real(1, session->started_at)
        .real(2, ended)
        .text(3, result.label)
        .opt_text(4, result.winner_user)
        .opt_text(5, result.winner_display)
        .integer(6, result.winner_points)
        .run();
    return result;
  });
}

std::int64_t Ledger::reset_everyone(std::optional<std::int64_t> starting_points) {
  const std::int64_t start = starting_points.value_or(starting_points_);
  return impl_->write([&] {
    std::vector<std::pair<std::string, std::int64_t>> everyone;
    {
      auto q = impl_->sql(R"sql(SELECT "user", points FROM viewers)sql");
      while (q.step()) everyone.emplace_back(q.str(0), q.i64(1));
    }
    const double now = impl_->now();
    const std::string note = "reset to " + std::to_string(start);
    for (const auto& [user, points] : everyone) {
      if (points != start) impl_->write_history(user, "session_reset", start - points, note, now);
    }
    impl_->sql("UPDATE viewers SET points = ?, wagered = 0, won = 0, bets = 0, hits = 0, cashouts = 0")
        .integer(1, start)
        .run();
    return static_cast<std::int64_t>(everyone.size());
  });
}

}  // namespace kerbcall
