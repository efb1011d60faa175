// The state document that overlays, the Race Control page and the control center read.

#include <cmath>

#include "app/game/engine.hpp"
#include "app/paths/config_file.hpp"

namespace kerbcall {
namespace {

double number_or(const Json& section, const char* key, double fallback) {
  auto it = section.find(key);
  if (it == section.end() || !it->is_number()) return fallback;
  return it->get<double>();
}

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
  Json doc = round_.summary();
  doc["live"] = live_;
  doc["incidents"] = incident_round_.summary();
  doc["currency"] = currency_;
  Json board = Json::array();
  for (const auto& entry : ledger_.leaderboard(10))
    board.push_back(Json{{"name", entry.display}, {"points", entry.points}});
  doc["leaderboard"] = std::move(board);
  doc["points_session"] = session_state();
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

}  // namespace kerbcall
