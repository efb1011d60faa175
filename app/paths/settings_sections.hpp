#pragma once
// The typed reading of the config.json sections the game acts on (auto, race_alerts,
// board_overlay, points_session): each read and checked once, with its defaults, by the
// service at start and by the window's settings form alike.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace kerbcall::paths {

using Json = nlohmann::ordered_json;

// What the game does by itself ("auto").
struct AutoSettings {
  bool open_on_session = true;
  bool lock_at_half = true;
  bool settle_on_tow = true;
  bool settle_on_finish = true;
};

// Which race events become chat lines ("race_alerts").
struct RaceAlerts {
  bool green_flag = true;
  bool white_flag = true;
  bool position_changes = false;
  bool incident_changes = true;
  bool post_race_recap = true;
};

// How the board overlay shows the markets ("board_overlay").
struct BoardOverlaySettings {
  bool show_pre_green = true;
  double popup_1_at = 0.25;
  double popup_2_at = 0.45;
  long long popup_laps = 1;  // at least 1
};

// The timed points session ("points_session"): its length and its name as shown. A custom
// length beyond MAX_SESSION_SECONDS is refused.
struct PointsSessionSettings {
  double seconds = 604800;  // 0: no end
  std::string label = "1 Week";
  bool auto_restart = true;
};

// The longest session a custom length may give: a thousand years (a bound, not a plan: it keeps
// every end time and countdown within range).
inline constexpr double MAX_SESSION_SECONDS = 1000 * 365 * 86400.0;

// The length in seconds a custom duration gives (a unit other than hours, days, weeks and
// months counts as days); none for a preset, whose length is its own.
std::optional<double> custom_session_seconds(std::string_view preset, double value, std::string_view unit);

// Each reads its section (an absent one, or one that is not an object, gives the defaults); a
// switch that is no switch value reads as its default. Throw ConfigError naming the key for a
// value of the wrong kind.
AutoSettings read_auto(const Json& section);
RaceAlerts read_race_alerts(const Json& section);
BoardOverlaySettings read_board_overlay(const Json& section);
PointsSessionSettings read_points_session(const Json& section);

}  // namespace kerbcall::paths
