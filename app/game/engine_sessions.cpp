// Points sessions: the configured length, the state document's session object, and the timer
// that ends a session, crowns its champion and starts the next one.

#include <cmath>
#include <cstdlib>

#include "app/game/engine.hpp"
#include "app/game/text.hpp"
#include "app/paths/config_file.hpp"
#include "app/support/log.hpp"
#include "app/support/numbers.hpp"

namespace kerbcall {
namespace {

using paths::ConfigError;

// A named session length. The name must match the configured preset letter for letter, and 0
// seconds stands for a session that never ends.
struct Preset {
  const char* name;
  double seconds;
};
// Calendar lengths are not used: a month is always 30 days, 30 * 86400 = 2592000, and a weekend is
// three days.
constexpr Preset PRESETS[] = {
    {"1 Night", 43200}, {"Weekend", 259200}, {"1 Week", 604800}, {"1 Month", 2592000}, {"Unlimited", 0},
};

// A missing key means 7, but null, false and an empty text mean 0, which
// configured_session_duration turns into an unlimited session. Numbers written as text are
// accepted. Anything else, including true, stops with a ConfigError and is not guessed at.
double duration_value(const Json& cfg) {
  auto it = cfg.find("duration_value");
  if (it == cfg.end()) return 7;
  const Json& v = *it;
  if (v.is_null() || (v.is_boolean() && !v.get<bool>())) return 0;
  if (v.is_number() && std::isfinite(v.get<double>())) return v.get<double>();
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    if (s.empty()) return 0;
    char* end = nullptr;
    const double d = std::strtod(s.c_str(), &end);
    // The whole text has to be a number: "12" gives 12, while "12h" leaves a rest after the digits
    // and falls through to the error, as "inf" does.
    if (end && *end == '\0' && std::isfinite(d)) return d;
  }
  throw ConfigError("config.json: \"duration_value\" in section \"points_session\" must be a number");
}

std::string text_or(const Json& cfg, const char* key, const char* fallback) {
  auto it = cfg.find(key);
  if (it == cfg.end() || it->is_null()) return fallback;
  // A value that is not text is used in its JSON form, so a bare 7 becomes "7" and does not cause
  // an error.
  return it->is_string() ? it->get<std::string>() : it->dump();
}

bool auto_restart(const Json& cfg) {
  return paths::switch_on(cfg, "auto_restart", true);
}

}  // namespace

// A known preset wins over the value and unit, and a missing preset counts as "1 Week", so a
// custom length needs a preset name that is not in the table. The value is read before that
// choice, so an unreadable one throws even when a preset would be used.
std::pair<double, std::string> Engine::configured_session_duration() const {
  const std::string preset = text_or(points_session_cfg_, "preset", "1 Week");
  const double value = duration_value(points_session_cfg_);
  const std::string unit = lower_ascii(text_or(points_session_cfg_, "duration_unit", "days"));
  for (const Preset& p : PRESETS)
    if (preset == p.name) return {p.seconds, p.name};
  // An unknown unit is counted as days. A value of 2 with "weeks" gives 2 * 604800 = 1209600
  // seconds.
  const double factor = unit == "hours"    ? 3600
                        : unit == "days"   ? 86400
                        : unit == "weeks"  ? 604800
                        : unit == "months" ? 2592000
                                           : 86400;
  double seconds = value * factor;
  // Zero and negative lengths both become an unlimited session.
  if (!(seconds > 0)) seconds = 0;
  if (seconds == 0) return {0, "Unlimited"};
  return {seconds, format_label_number(value) + " " + unit};
}

long long Engine::seconds_left(double end, double now) {
  // Part seconds are dropped, so 59.9 seconds left shows as 59, and an end already past shows as
  // 0, never below.
  const double left = std::trunc(end - now);
  return left > 0 ? static_cast<long long>(left) : 0;
}

// Fetches the session, the leader and the time, and leaves the shaping to the overload below,
// which works only on what it is given.
Json Engine::session_state() {
  std::optional<LeaderboardEntry> leader;
  if (const std::optional<LeaderRow> row = ledger_.leader_row())
    leader = LeaderboardEntry{row->display, row->points};
  return session_state(ledger_.get_points_session(), leader, clock_());
}

Json Engine::session_state(const std::optional<PointsSession>& s,
                           const std::optional<LeaderboardEntry>& leader, double now) {
  Json out = Json::object();
  out["label"] = s ? s->label : "Unlimited";
  out["started_at"] = s ? Json(s->started_at) : Json(nullptr);
  out["ends_at"] = s && s->ends_at ? Json(*s->ends_at) : Json(nullptr);
  // An end time of 0 counts as no end, as it does in session_check, so no countdown is shown for
  // it.
  if (s && s->ends_at && *s->ends_at != 0)
    out["seconds_remaining"] = seconds_left(*s->ends_at, now);
  else
    out["seconds_remaining"] = nullptr;
  out["completed"] = s ? s->completed : false;
  out["leader"] = leader ? Json{{"name", leader->display}, {"points", leader->points}} : Json(nullptr);
  return out;
}

void Engine::session_check() {
  const std::optional<PointsSession> s = ledger_.get_points_session();
  // The completed flag is what stops an ended session from being ended again at every check when
  // no new one is started. The end is reached as soon as the clock equals ends_at.
  if (!s || !s->ends_at || *s->ends_at == 0 || s->completed || clock_() < *s->ends_at) return;
  const bool restart = auto_restart(points_session_cfg_);
  // Every change to the ledger in one batch: a failure leaves the session to be ended by
  // the next check, never archived twice or reset halfway.
  std::optional<ArchiveResult> archived;
  long long reset = 0;
  {
    auto batch = ledger_.batch();
    // The order is fixed: the standings are archived before the reset replaces the points they
    // rest on, and the old session is marked complete before the new one starts, so that the mark
    // cannot fall on the new one.
    archived = ledger_.archive_current_session();
    ledger_.mark_points_session_complete();
    if (restart) {
      reset = ledger_.reset_everyone(settings_.starting_points);
      // May throw on a bad configured length. That happens before the commit, so the archive and
      // the reset are not kept either.
      auto [seconds, next_label] = configured_session_duration();
      ledger_.start_points_session(seconds, next_label);
    }
    batch.commit();
  }
  // Log, chat and event follow the commit, so no champion is announced for a session that the
  // ledger still holds as running.
  if (archived && archived->winner_user)
    log::kerbcall().info("points session \"{}\" ended: {} wins with {} {}{}", archived->label,
                         archived->winner_display.value_or(*archived->winner_user),
                         format_grouped(archived->winner_points), currency_,
                         restart ? ", " + format_plain(reset) + " players reset" : "");
  else
    log::kerbcall().info("points session \"{}\" ended with no players{}",
                         archived ? archived->label : s->label, restart ? ", next one started" : "");
  if (archived && archived->winner_user) {
    const std::string winner = archived->winner_display.value_or(*archived->winner_user);
    {
      std::string line = "POINTS SESSION COMPLETE! " + winner + " wins with " +
                         format_grouped(archived->winner_points) + " " + currency_ + "!";
      say(std::move(line));
    }
    {
      Json payload = Json{{"user", winner},
                          {"points", archived->winner_points},
                          {"currency", currency_},
                          {"session", archived->label}};
      external_event("session_champion", std::move(payload));
    }
  } else {
    say("POINTS SESSION COMPLETE! No players were recorded this session.");
  }
  // Said after the champion line, so chat sees the old session end before the new one begins.
  if (restart) {
    std::string line = "New Kerbcall points session started. " + format_plain(reset) + " players reset to " +
                       format_grouped(settings_.starting_points) + " " + currency_ + ".";
    say(std::move(line));
  }
  state_changed();
}

}  // namespace kerbcall
