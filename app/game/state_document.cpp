#include "app/game/state_document.hpp"

#include <utility>
#include <vector>

#include "app/game/points_sessions.hpp"

namespace kerbcall {

StateDocument::StateDocument(const ServiceSettings& settings, Ledger& ledger, const Markets& markets,
                             const RaceRecord& race, WallClock clock)
    : settings_(settings), ledger_(ledger), markets_(markets), race_(race), clock_(std::move(clock)) {}

Json StateDocument::build() {
  return build_at(clock_());
}

Json StateDocument::build_at(double now) {
  Json doc = markets_.position().summary();
  doc["live"] = race_.live_json();
  doc["incidents"] = markets_.incidents().summary();
  doc["currency"] = settings_.currency;
  // One read of the ledger: the top ten, whose first is the session's leader, and the session.
  std::vector<LeaderboardEntry> top;
  std::optional<PointsSession> session;
  {
    auto read = ledger_.batch();
    top = ledger_.leaderboard(10);
    session = ledger_.get_points_session();
    read.commit();
  }
  Json board = Json::array();
  for (const auto& entry : top) board.push_back(Json{{"name", entry.display}, {"points", entry.points}});
  doc["leaderboard"] = std::move(board);
  doc["points_session"] = PointsSessions::state_of(
      session, top.empty() ? std::nullopt : std::optional<LeaderboardEntry>(top.front()), now);
  doc["last_recap"] = race_.last_recap();
  const paths::BoardOverlaySettings& b = settings_.board_overlay;
  doc["board_overlay"] = Json{
      {"show_pre_green", b.show_pre_green},
      {"popup_1_at", b.popup_1_at},
      {"popup_2_at", b.popup_2_at},
      {"popup_laps", b.popup_laps},
      {"force", std::string(to_string(race_.board_mode()))},
  };
  if (outage_ || file_gone_)
    doc["ledger"] = Json{{"writes_failing", true},
                         {"cause", file_gone_ ? "the points database " + *file_gone_ : outage_->cause},
                         {"failed", outage_ ? outage_->failed : 0},
                         {"file_gone", file_gone_.has_value()}};
  return doc;
}

std::shared_ptr<const StateText> StateDocument::text() {
  const double now = clock_();
  if (stale_ || current_.empty()) {
    current_ = StateSnapshot(build_at(now));
    stale_ = false;
  }
  return current_.text(now);
}

StateSnapshot::StateSnapshot(Json doc) : doc_(std::move(doc)) {
  const Json& ends = doc_["points_session"]["ends_at"];
  if (ends.is_number() && ends.get<double>() != 0) countdown_end_ = ends.get<double>();
}

std::shared_ptr<const StateText> StateSnapshot::text(double now) {
  if (text_) {
    // Nothing changed since the build but the clock: only the countdown can have moved.
    if (!countdown_end_) return text_;
    Json& remaining = doc_["points_session"]["seconds_remaining"];
    const long long left = PointsSessions::seconds_left(*countdown_end_, now);
    if (remaining == left) return text_;
    remaining = left;
  }
  text_ = StateText::encode(doc_);
  return text_;
}

}  // namespace kerbcall
