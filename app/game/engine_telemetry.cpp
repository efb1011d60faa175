// Telemetry events from the watcher (and simulated ones from control commands), applied to
// the game one at a time in arrival order.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "app/game/engine.hpp"
#include "app/paths/config_file.hpp"
#include "app/support/log.hpp"
#include "app/support/numbers.hpp"

namespace kerbcall {
namespace {

// A member that may be missing or null.
Json member(const Json& event, const char* key) {
  // A missing key and an explicit null both come back as null, so callers need only one type test.
  auto it = event.find(key);
  return it == event.end() ? Json(nullptr) : *it;
}

// A whole number cut toward zero and held within int (simulated events may carry any number).
std::optional<int> optional_int(const Json& v) {
  constexpr int lowest = std::numeric_limits<int>::min(), highest = std::numeric_limits<int>::max();
  // Tested before the signed case because is_number_integer() also holds for unsigned values, and
  // reading one above the int64 range as signed could turn it negative.
  if (v.is_number_unsigned())
    return static_cast<int>(std::min<std::uint64_t>(v.get<std::uint64_t>(), highest));
  if (v.is_number_integer())
    return static_cast<int>(std::clamp<std::int64_t>(v.get<std::int64_t>(), lowest, highest));
  // NaN and infinity give nullopt, as they have no int value. Clamping comes before the cast,
  // which would be undefined out of range: -2.7 becomes -2 and 3e10 becomes 2147483647.
  if (v.is_number_float() && std::isfinite(v.get<double>()))
    return static_cast<int>(std::clamp(std::trunc(v.get<double>()), double(lowest), double(highest)));
  return std::nullopt;
}

// Only a JSON true counts. A missing key, 1 or the string "true" all read as false.
bool flag(const Json& event, const char* key) {
  const Json v = member(event, key);
  return v.is_boolean() ? v.get<bool>() : false;
}

}  // namespace

// Picks one branch by the event's "type"; an unknown or non-string type matches none and changes
// nothing. Branches update live_ and the rounds before they build payloads, so what goes out shows
// the values after the event.
void Engine::handle_event(const Json& event) {
  if (!event.is_object()) return;
  const Json type_value = member(event, "type");
  const std::string type = type_value.is_string() ? type_value.get<std::string>() : "";
  const bool race = round_.kind == "race";

  if (type == "sim") {
    live_["sim"] = flag(event, "connected");

  } else if (type == "session") {
    const Json track = member(event, "track"), session = member(event, "session");
    round_.track = track.is_string() ? track.get<std::string>() : "";
    round_.session = session.is_string() ? session.get<std::string>() : "";
    round_.field_size = optional_int(member(event, "field_size")).value_or(0);
    // With no old position, the first position event of the new session sets a baseline and is not
    // reported as a change.
    live_["position"] = nullptr;
    live_["lap"] = 0;
    live_["towed"] = false;
    live_["incidents"] = 0;
    // From here on, the marks that make alerts fire once are cleared, so that thresholds and
    // milestones reached in the last session can be announced again. A new once-only mark needs
    // its reset here too.
    race_start_position_.reset();
    white_sent_ = false;
    last_incident_announced_ = 0;
    incident_thresholds_sent_.clear();
    position_milestones_sent_.clear();
    fuel_thresholds_sent_.clear();
    largest_wager_ = 0;
    bettor_milestones_sent_.clear();
    pool_milestones_sent_.clear();
    under_caution_ = false;
    on_pit_road_ = false;
    board_force_ = "auto";
    last_recap_.clear();
    finish_announced_ = false;
    save_book();
    external_event("session", event);
    const Json kind_value = member(event, "kind");
    const std::string kind = kind_value.is_string() ? kind_value.get<std::string>() : "";
    // An open or locked market is left alone with its bets, even when a new session arrives; only
    // a finished one makes way for the automatic open.
    const bool reopenable = round_.state == "closed" || round_.state == "settled" || round_.state == "void";
    if ((kind == "race" || kind == "qualify") && paths::switch_on(auto_cfg_, "open_on_session", true) &&
        reopenable) {
      // Has to run before open_markets, which puts new markets in place of the ones voided here.
      // The outcome is kept so that chat hears of the void first and of the new market after it.
      std::optional<VoidOutcome> voided = void_before_open("a new session started");
      open_markets(kind);
      if (voided) announce_void(*voided);
      announce_open();
    }

  } else if (type == "green") {
    round_.green = true;
    // The incident round follows the flag only while it is open and the position market is a race;
    // round_ itself takes it for any kind.
    if (race && incident_round_.state == "open") incident_round_.green = true;
    save_markets();
    if (round_.state == "open" && race_alert("green_flag")) {
      // lock_at is a fraction of the race, so 0.5 is announced as 50%.
      std::string line = "GREEN FLAG. Betting stays open until the " +
                         format_plain(truncate_whole(round_.lock_at * 100)) +
                         "% mark, but the bonus is shrinking from here.";
      say(std::move(line));
    }
    {
      Json payload = Json{{"track", round_.track}};
      external_event("green_flag", std::move(payload));
    }

  } else if (type == "progress") {
    // Both values are taken before progress changes, so that the code below can tell a market that
    // has just changed from one that was already in that state.
    const bool was_open = round_.state == "open";
    const bool cash_out_was_open = round_.cash_out_open();
    const Json progress = member(event, "progress");
    // Thrown before any field is written, so a malformed event leaves the round and live_ as they
    // were.
    if (!progress.is_number()) throw std::invalid_argument("progress event without a number in \"progress\"");
    round_.progress = progress.get<double>();
    if (race && live_state(incident_round_.state)) incident_round_.progress = round_.progress;
    const Json lap = member(event, "lap");
    live_["lap"] = lap.is_number() ? lap : Json(0);
    live_["time_left"] = member(event, "time_left");
    live_["laps_total"] = member(event, "laps_total");

    const std::optional<int> laps_total = optional_int(member(event, "laps_total"));
    const int lap_now = optional_int(lap).value_or(0);
    // True once per session, from the last lap but one: with 20 laps, from lap 19. A one-lap race
    // would give 0, so max() raises it to 1 and the call waits for lap 1. An unknown or zero
    // total, as in a timed race, gives no white flag.
    const bool white = race && race_alert("white_flag") && !white_sent_ && laps_total && *laps_total != 0 &&
                       lap_now >= std::max(1, *laps_total - 1);
    // Needs the market to have been open before this event, so progress events after the lock do
    // not lock or announce again.
    const bool lock =
        was_open && round_.progress >= round_.lock_at && paths::switch_on(auto_cfg_, "lock_at_half", true);
    // Both markets lock and are saved before any announcement. The lock message waits until after
    // the white flag, so if one event brings both, the white flag is spoken first.
    if (lock) {
      round_.lock();
      incident_round_.lock();
      save_markets();
      log_lock();
    }
    if (white) {
      white_sent_ = true;
      say("WHITE FLAG! One lap to go.");
      {
        Json payload = Json{{"lap", lap_now}, {"laps_total", *laps_total}};
        external_event("white_flag", std::move(payload));
      }
    }
    if (lock) {
      // Read after the lock, so these are the final bets of the closed books.
      const Json race_bets = round_.summary()["bettors"];
      const Json incident_bets = incident_round_.summary()["bettors"];
      {
        std::string line =
            "Halfway. Books are CLOSED with " + race_bets.dump() + " race bets and " + incident_bets.dump() +
            " incident bets riding. Race cash-out is open: !value for your price, !cashout to take it.";
        say(std::move(line));
      }
      {
        Json payload = Json{{"track", round_.track},
                            {"progress", round_.progress},
                            {"race_bets", race_bets},
                            {"incident_bets", incident_bets}};
        external_event("market_close", std::move(payload));
      }
    }
    // Compared with the value from before the event, so this signals the opening itself and not
    // each later progress event.
    if (!cash_out_was_open && round_.cash_out_open()) state_changed();

  } else if (type == "position") {
    // Must be read before live_ is overwritten two lines down, or no change would ever be seen.
    const std::optional<int> old_pos = optional_int(live_["position"]);
    const std::optional<int> new_pos = optional_int(member(event, "position"));
    live_["position"] = new_pos ? Json(*new_pos) : Json(nullptr);
    const Json lap = member(event, "lap");
    live_["lap"] = lap.is_number() ? lap : Json(0);
    // The start position is the first non-zero one seen after green in a race. It then stays fixed
    // until a session event resets it, and the milestones below measure from it.
    if (race && round_.green && !race_start_position_ && new_pos && *new_pos != 0)
      race_start_position_ = new_pos;
    // Null and zero both mean no known position, so moving to or from them is not a gain or a
    // loss.
    if (old_pos && new_pos && *old_pos != 0 && *new_pos != 0 && *old_pos != *new_pos) {
      const int o = *old_pos, n = *new_pos;
      const std::string direction = n < o ? "gained" : "lost";
      if (race_alert("position_changes")) {
        std::string line = "POSITION UPDATE: " + direction + " a spot - now P" + std::to_string(n) + ".";
        say(std::move(line));
      }
      {
        Json payload = Json{{"from", o}, {"to", n}, {"lap", live_["lap"]}, {"direction", direction}};
        external_event("position_change", std::move(payload));
      }
      // One move can earn several milestones: from P12 to P4, after a start at P12, gives
      // entered_top5, entered_top10 and gained_3_from_start.
      std::vector<std::string> milestones;
      if (n == 1 && o != 1) milestones.emplace_back("took_lead");
      if (o == 1 && n != 1) milestones.emplace_back("lost_lead");
      if (n <= 5 && 5 < o) milestones.emplace_back("entered_top5");
      if (o <= 5 && 5 < n) milestones.emplace_back("left_top5");
      if (n <= 10 && 10 < o) milestones.emplace_back("entered_top10");
      if (o <= 10 && 10 < n) milestones.emplace_back("left_top10");
      if (race_start_position_) {
        // Positive means places gained, since a lower position is better: a start at P10 and now
        // P7 gives 3.
        const int delta = *race_start_position_ - n;
        if (delta >= 3) milestones.emplace_back("gained_3_from_start");
        if (delta <= -3) milestones.emplace_back("lost_3_from_start");
      }
      for (const std::string& m : milestones) {
        // insert() reports false for a milestone already in the set, so falling out of the top
        // five and coming back does not send entered_top5 twice in a session.
        if (!position_milestones_sent_.insert(m).second) continue;
        {
          Json payload =
              Json{{"milestone", m},
                   {"position", n},
                   {"from", o},
                   {"start_position", race_start_position_ ? Json(*race_start_position_) : Json(nullptr)},
                   {"lap", live_["lap"]}};
          external_event("position_milestone", std::move(payload));
        }
      }
    }

  } else if (type == "incidents") {
    // A missing, non-numeric or negative count is taken as 0.
    const int count = std::max(0, optional_int(member(event, "count")).value_or(0));
    live_["incidents"] = count;
    incident_round_.incidents = count;
    save_markets();
    // Compared with the highest count announced so far, so a repeated or lower count stays quiet.
    if (race_alert("incident_changes") && count > last_incident_announced_) {
      last_incident_announced_ = count;
      {
        std::string line = "INCIDENT UPDATE: " + std::to_string(count) + "x";
        say(std::move(line));
      }
      {
        Json payload = Json{{"incidents", count}, {"lap", live_["lap"]}};
        external_event("incident_change", std::move(payload));
      }
    }
    for (int threshold : {4, 8, 12, 16}) {
      // The count is tested first so that only thresholds really reached are marked as sent. A
      // jump from 3 to 9 sends both 4 and 8 in one event.
      if (count < threshold || !incident_thresholds_sent_.insert(threshold).second) continue;
      {
        Json payload = Json{{"incidents", count}, {"threshold", threshold}, {"lap", live_["lap"]}};
        external_event("incident_threshold", std::move(payload));
      }
    }

  } else if (type == "caution") {
    under_caution_ = flag(event, "active");
    {
      Json payload =
          Json{{"lap", member(event, "lap")}, {"track", round_.track}, {"position", live_["position"]}};
      // A caution event that is not active is the end of one, and goes out as a restart.
      const std::string name = under_caution_ ? "caution" : "restart";
      external_event(name, std::move(payload));
    }

  } else if (type == "pit" || type == "pit_service" || type == "penalty") {
    // The three types share one payload and differ only in the name, chosen by the event's flag.
    // Only "pit" also changes kept state.
    std::string name;
    if (type == "pit") {
      on_pit_road_ = flag(event, "on_pit_road");
      name = on_pit_road_ ? "pit_entry" : "pit_exit";
    } else if (type == "pit_service") {
      name = flag(event, "active") ? "pit_service_start" : "pit_service_complete";
    } else {
      name = flag(event, "active") ? "penalty" : "penalty_cleared";
    }
    {
      Json payload =
          Json{{"lap", member(event, "lap")}, {"position", live_["position"]}, {"track", round_.track}};
      external_event(name, std::move(payload));
    }

  } else if (type == "fuel") {
    const Json estimate = member(event, "estimated_laps");
    live_["fuel_level"] = member(event, "level");
    live_["fuel_pct"] = member(event, "pct");
    live_["fuel_laps"] = estimate;
    // Without a numeric estimate the live fuel values are still updated, but no alert is raised.
    if (estimate.is_number()) {
      const double laps = estimate.get<double>();
      for (int threshold : {10, 5, 2}) {
        // Written as a negated <= so that a NaN estimate is skipped as well. A first estimate of
        // 4.3 laps sends the alerts for 10 and 5; refuelling does not make them ready again, only
        // a session event does.
        if (!(laps <= threshold) || !fuel_thresholds_sent_.insert(threshold).second) continue;
        {
          Json payload = Json{{"estimated_laps", round_to(laps, 1)},
                              {"threshold", threshold},
                              {"fuel_level", live_["fuel_level"]},
                              {"fuel_pct", live_["fuel_pct"]},
                              {"lap", member(event, "lap")}};
          external_event("fuel_alert", std::move(payload));
        }
      }
    }

  } else if (type == "tow") {
    // The tow event itself is not read for lap or position: the last values in live_ serve for the
    // payload and for the settlement below.
    live_["towed"] = true;
    {
      Json payload = Json{{"lap", live_["lap"]}, {"position", live_["position"]}, {"track", round_.track}};
      external_event("tow", std::move(payload));
    }
    // Only a running market: one settled without a result is left to the moderators.
    if (paths::switch_on(auto_cfg_, "settle_on_tow", true) && live_state(round_.state))
      settle(optional_int(live_["position"]), true);

  } else if (type == "result") {
    // live_state holds only for open and locked, so a result that follows a settlement already
    // made on a tow does not settle again.
    if (paths::switch_on(auto_cfg_, "settle_on_finish", true) && live_state(round_.state))
      settle(optional_int(member(event, "position")), flag(event, "towed"));

  } else if (type == "qual_result") {
    if (round_.kind == "qualify" && live_state(round_.state)) {
      // A session without a lap voids the market whatever settle_on_finish says; that switch
      // governs only settling on a position.
      if (flag(event, "no_lap"))
        void_("no qualifying lap set");
      else if (paths::switch_on(auto_cfg_, "settle_on_finish", true))
        settle(optional_int(member(event, "position")), false);
    }
  }
}

}  // namespace kerbcall
