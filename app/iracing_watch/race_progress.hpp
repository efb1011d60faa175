#pragma once
// How far through its distance a race is, and the streamer's result from the simulator's
// results tables. Pure functions over a reader; the race distance they may settle is
// passed in explicitly.

#include <nlohmann/json.hpp>

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "app/iracing_watch/telemetry_reader.hpp"

namespace kerbcall {

// iRacing's `SessionState` values.
inline constexpr int S_INVALID = 0;
inline constexpr int S_GET_IN_CAR = 1;
inline constexpr int S_WARMUP = 2;
inline constexpr int S_PARADE = 3;
inline constexpr int S_RACING = 4;
inline constexpr int S_CHECKERED = 5;
inline constexpr int S_COOLDOWN = 6;

inline constexpr int UNLIMITED_LAPS = 32767;
inline constexpr double UNLIMITED_TIME = 604800.0;
// Reason-out texts meaning the car was still running; a missing text counts too.
inline constexpr std::array<std::string_view, 2> RUNNING_REASONS = {"", "Running"};

// Bits of `SessionFlags`.
inline constexpr long long FLAG_YELLOW = 0x8;
inline constexpr long long FLAG_YELLOW_WAVING = 0x100;
inline constexpr long long FLAG_CAUTION = 0x4000;
inline constexpr long long FLAG_CAUTION_WAVING = 0x8000;
inline constexpr long long FLAG_BLACK = 0x10000;
inline constexpr long long CAUTION_MASK = 0xC108;

// The race distance of one session, as far as it is known: the lap count, the length in
// seconds and the progress mode ("laps", "time" or "auto").
struct RaceDistance {
  std::optional<int> laps_total;
  std::optional<double> time_total;
  std::string progress_mode = "auto";
};

struct ProgressReading {
  std::optional<double> progress;   // 0.0 to 1.0
  std::optional<double> time_left;  // seconds, timed races only
};

struct RaceResult {
  std::optional<int> position;
  bool towed = false;
};

struct QualResult {
  std::optional<int> position;
  bool no_lap = true;
};

// Progress of the race at this reading; may settle the lap count, the length and the mode
// in `distance` from live variables.
ProgressReading _progress(TelemetryReader& ir, RaceDistance& distance, int lap, int state);

// The streamer's row in the results of session `number`, or nothing.
std::optional<nlohmann::json> _my_result_row_for_session(TelemetryReader& ir, long long number);
std::optional<nlohmann::json> _my_result_row(TelemetryReader& ir);

// Finishing position (the fallback when the table has none) and whether the car ended out
// of the race. An unreadable table logs a warning and gives the fallback, not towed.
RaceResult _race_result(TelemetryReader& ir, std::optional<int> fallback_position);

// Qualifying position and whether no timed lap was set. Unreadable: warning, no lap.
QualResult _qual_result_for_session(TelemetryReader& ir, long long number);
QualResult _qual_result(TelemetryReader& ir);

}  // namespace kerbcall
