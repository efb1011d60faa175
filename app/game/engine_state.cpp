// The state document that overlays, the Race Control page and the control center read.

#include <cmath>

#include "app/game/engine.hpp"
#include "app/paths/config_file.hpp"

namespace kerbcall {
namespace {

// Builds the JSON state document from both rounds, the ledger and the live telemetry record, and
// keeps its encoded text for reuse. state() builds afresh on each call, while state_text()
// rebuilds only when state_stale_ is set or no text exists yet. Otherwise it patches the countdown
// inside the kept document and encodes again only if the number of seconds has moved. Code that
// changes anything shown here must therefore mark the state stale, or readers keep getting the old
// text.
double number_or(const Json& section, const char* key, double fallback) {
  auto it = section.find(key);
  if (it == section.end() || !it->is_number()) return fallback;
  return it->get<double>();
}

// Clamping before the cast keeps a huge number within long long. Missing, non-numeric or too small
// values end as 1: 2.9 gives 2, while 0.5 and -3 give 1.
long long popup_laps(const Json& section) {
  auto it = section.find("popup_laps");
  long long laps = 1;
  if (it != section.end() && it->is_number() && std::isfinite(it->get<double>()))
    laps = static_cast<long long>(std::trunc(std::clamp(it->get<double>(), -1e9, 1e9)));
  if (laps == 0) laps = 1;
  return std::max<long long>(laps, 1);
}

}  // namespace

Json Engine::state() {
  return build_state(clock_());
}

Json Engine::build_state(double now) {
  Json doc = round_.summary();
  doc["live"] = live_;
  doc["incidents"] = incident_round_.summary();
  doc["currency"] = currency_;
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
  doc["points_session"] =
      session_state(session, top.empty() ? std::nullopt : std::optional<LeaderboardEntry>(top.front()), now);
  doc["last_recap"] = last_recap_;
  doc["board_overlay"] = Json{
      {"show_pre_green", paths::switch_on(board_overlay_cfg_, "show_pre_green", true)},
      {"popup_1_at", number_or(board_overlay_cfg_, "popup_1_at", 0.25)},
      {"popup_2_at", number_or(board_overlay_cfg_, "popup_2_at", 0.45)},
      {"popup_laps", popup_laps(board_overlay_cfg_)},
      {"force", board_force_},
  };
  return doc;
}

std::shared_ptr<const StateText> Engine::state_text() {
  const double now = clock_();
  if (state_stale_ || !state_text_) {
    state_doc_ = build_state(now);
    state_stale_ = false;
    const Json& ends = state_doc_["points_session"]["ends_at"];
    // Cleared first, so a session that has ended leaves no old countdown behind; a null or zero
    // end time means there is nothing to count down.
    countdown_end_.reset();
    if (ends.is_number() && ends.get<double>() != 0) countdown_end_ = ends.get<double>();
  } else {
    // Nothing changed since the last build but the clock: only the countdown can have moved.
    if (!countdown_end_) return state_text_;
    // A reference into the kept document: the new value must land there, because the whole
    // document is encoded again below.
    Json& remaining = state_doc_["points_session"]["seconds_remaining"];
    const long long left = seconds_left(*countdown_end_, now);
    if (remaining == left) return state_text_;
    remaining = left;
  }
  state_text_ = StateText::encode(state_doc_);
  return state_text_;
}

}  // namespace kerbcall
