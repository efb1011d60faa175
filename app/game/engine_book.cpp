// Construction of the controller and the open book: both markets, their bets and the race
// they are priced and settled with (the race record and what was announced of it), kept in
// the ledger so a restart resumes the race as it was.

#include <type_traits>

#include "app/game/engine.hpp"
#include "app/paths/config_file.hpp"
#include "app/support/log.hpp"

namespace kerbcall {
namespace {

using paths::ConfigError;

// Moves the game's state between three forms: configuration sections, the live rounds and race
// fields, and the records the ledger stores. Saving builds a full record from the live state and
// writes it only when it differs from the copy kept of the last load or write. Restoring makes
// fresh rounds from the settings, lays the stored values over them and puts the bets back.
// Start-up and the undoing of a failed input share that path, so a field that is saved but not
// restored would be lost in both cases.
Multipliers multipliers_from(const Json& map) {
  Multipliers out;
  for (auto it = map.begin(); it != map.end(); ++it) out[it.key()] = it.value().get<double>();
  return out;
}

// A missing or null key gives the fallback, but a value of another type throws, so a number typed
// in quotes is reported instead of being ignored. The section name serves only the message.
double number_or(const Json& section, const char* name, const char* key, double fallback) {
  auto it = section.find(key);
  if (it == section.end() || it->is_null()) return fallback;
  if (!it->is_number())
    throw ConfigError("config.json: \"" + std::string(key) + "\" in section \"" + name +
                      "\" must be a number");
  return it->get<double>();
}

// The fallbacks are the struct's own defaults, so a section that sets only "max" keeps the default
// "min".
EarlyBonus early_bonus_from(const Json& section) {
  EarlyBonus e;
  e.max = number_or(section, "early_bonus", "max", e.max);
  e.min = number_or(section, "early_bonus", "min", e.min);
  return e;
}

CashOutRules cash_out_from(const Json& section) {
  CashOutRules c;
  if (auto it = section.find("enabled"); it != section.end()) {
    // Checked before it is read, so an unusable value stops with a message that names the key.
    if (!paths::is_switch_value(*it))
      throw ConfigError("config.json: \"enabled\" in section \"cash_out\" must be true or false");
    c.enabled = paths::switch_value(*it, c.enabled);
  }
  c.opens_at = number_or(section, "cash_out", "opens_at", c.opens_at);
  c.hit_min = number_or(section, "cash_out", "hit_min", c.hit_min);
  c.hit_max = number_or(section, "cash_out", "hit_max", c.hit_max);
  c.miss_max = number_or(section, "cash_out", "miss_max", c.miss_max);
  c.miss_min = number_or(section, "cash_out", "miss_min", c.miss_min);
  return c;
}

// Buckets from the given order go in first, then whatever else the map holds, so no multiplier
// drops out of the record. With the order a, b and a map of b and c, the result holds b and c; a
// is skipped because it has no value.
Json multipliers_json(const Multipliers& m, BucketList order) {
  Json out = Json::object();
  for (auto bucket : order) {
    auto it = m.find(bucket);
    if (it != m.end()) out[std::string(bucket)] = it->second;
  }
  for (const auto& [bucket, value] : m)
    if (!out.contains(bucket)) out[bucket] = value;
  return out;
}

// The multiplier and bonus are stored with the bet, so a restored bet keeps its own numbers even
// if the configuration has changed since.
StoredBet stored_bet(std::string_view market, const Bet& b) {
  StoredBet s;
  s.market = std::string(market);
  s.user = b.user;
  s.display = b.display;
  s.bucket = b.bucket;
  s.amount = b.amount;
  s.multiplier = b.multiplier;
  s.bonus = b.bonus;
  s.placed_at_progress = b.placed_at_progress;
  s.placed_at = b.placed_at;
  s.cashed_out = b.cashed_out;
  return s;
}

// The inverse of stored_bet: a field added to one must be added to the other, or a restart or an
// undone input loses it. The market name is not carried over, because the caller chooses the round
// that receives the bet.
Bet bet_from(const StoredBet& s) {
  Bet b;
  b.user = s.user;
  b.display = s.display;
  b.bucket = s.bucket;
  b.amount = s.amount;
  b.multiplier = s.multiplier;
  b.bonus = s.bonus;
  b.placed_at_progress = s.placed_at_progress;
  b.placed_at = s.placed_at;
  b.cashed_out = s.cashed_out;
  return b;
}

// The sets passed in iterate in sorted order, so equal sets give equal arrays and save_race sees
// no false difference.
Json list_of(const auto& values) {
  Json out = Json::array();
  for (const auto& v : values) out.push_back(v);
  return out;
}

// Reads back what list_of wrote. A missing key or a value that is not an array gives an empty set,
// and elements of the wrong type are skipped: for int, ["50", 10, 10] gives just 10.
template <class T>
std::set<T> set_of(const Json& memory, const char* key) {
  std::set<T> out;
  auto it = memory.find(key);
  if (it == memory.end() || !it->is_array()) return out;
  for (const Json& v : *it) {
    if constexpr (std::is_same_v<T, std::string>) {
      if (v.is_string()) out.insert(v.get<std::string>());
    } else {
      if (v.is_number_integer()) out.insert(v.get<T>());
    }
  }
  return out;
}

// Only JSON integers count; 3.0 is a floating-point value and gives nothing, as null does.
std::optional<std::int64_t> stored_int(const Json& v) {
  return v.is_number_integer() ? std::optional<std::int64_t>(v.get<std::int64_t>()) : std::nullopt;
}

Json json_int(const std::optional<std::int64_t>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// Guards the restore: a stored state outside this list is ignored and the fresh round keeps its
// own.
bool known_state(const std::string& s) {
  return s == "closed" || s == "open" || s == "locked" || s == "settled" || s == "void";
}

}  // namespace

// Members are initialized in the order the class declares them, not the order written here. The
// settings, the clock and the multipliers must stay declared before the two rounds, because
// make_round and make_incident_round read them.
Engine::Engine(ServiceSettings settings, Ledger& ledger, WallClock clock)
    : settings_(std::move(settings)),
      ledger_(ledger),
      clock_(std::move(clock)),
      currency_(settings_.currency),
      zero_balance_refill_(settings_.zero_balance_refill),
      points_session_cfg_(settings_.points_session_cfg),
      race_alerts_(settings_.race_alerts),
      board_overlay_cfg_(settings_.board_overlay_cfg),
      auto_cfg_(settings_.auto_cfg),
      race_multipliers_(multipliers_from(settings_.race_multipliers)),
      qual_multipliers_(multipliers_from(settings_.qual_multipliers)),
      incident_multipliers_(multipliers_from(settings_.incident_multipliers)),
      round_(make_round()),
      incident_round_(make_incident_round()),
      live_(Json{{"position", nullptr},
                 {"lap", 0},
                 {"towed", false},
                 {"incidents", 0},
                 {"sim", false},
                 {"time_left", nullptr},
                 {"laps_total", nullptr}}) {
  ledger_.defer_log_upkeep();  // run by the caller, after each input's outputs (checkpoint())
  // Checked at every start, so a broken points_session section is reported at once.
  const auto [seconds, session_label] = configured_session_duration();
  if (!ledger_.get_points_session()) ledger_.start_points_session(seconds, session_label);
  // Replaces the rounds built in the initializer list, which only give the members a valid value
  // until the ledger has been read.
  restore_book();
  const std::size_t live_bets = round_.bets.size() + incident_round_.bets.size();
  if (live_bets > 0 && (live_state(round_.state) || live_state(incident_round_.state)))
    log::kerbcall().info("restored the open book: {} {} market, {} bets", round_.state, round_.kind,
                         live_bets);
}

Round Engine::make_round() const {
  return Round("race", race_multipliers_, early_bonus_from(settings_.early_bonus),
               cash_out_from(settings_.cash_out), settings_.lock_at, settings_.min_bet, settings_.max_bet,
               clock_);
}

IncidentRound Engine::make_incident_round() const {
  return IncidentRound(incident_multipliers_, early_bonus_from(settings_.early_bonus), settings_.lock_at,
                       settings_.min_bet, settings_.max_bet, clock_);
}

// A bucket for which the position round has no label comes back under its own name, so callers get
// some text to show.
std::string Engine::label(std::string_view bucket) const {
  if (auto l = label_for(round_.labels(), bucket)) return std::string(*l);
  return std::string(bucket);
}

// The fallback handed to switch_on is true for every key except position_changes.
bool Engine::race_alert(const char* key) const {
  return paths::switch_on(race_alerts_, key, std::string_view(key) != "position_changes");
}

// --- The open book ---

// Each part of the book is written only when it differs from what is stored, so inputs that
// change nothing stored (most telemetry) commit nothing.
void Engine::save_markets() {
  StoredMarket p;
  p.market = std::string(POSITION_MARKET);
  p.kind = round_.kind;
  p.state = round_.state;
  p.track = round_.track;
  p.session = round_.session;
  p.field_size = round_.field_size;
  p.green = round_.green;
  p.progress = round_.progress;
  p.lock_at = round_.lock_at;
  // A null position keeps "no finishing place known" apart from any number, and the tow is kept
  // beside it as a separate fact.
  p.results = Json{{"position", round_.result_position ? Json(*round_.result_position) : Json(nullptr)},
                   {"towed", round_.result_towed}};
  p.winning_bucket = round_.winning_bucket;
  p.void_reason = round_.void_reason;
  p.paid_out = round_.paid_out;
  p.winners = round_.winners;
  p.multipliers = multipliers_json(round_.multipliers, round_.buckets());
  // With nothing stored yet the comparison is unequal, so the first save writes. The copy is
  // replaced only after the ledger call returns; if that call throws, the copy still describes the
  // earlier record.
  if (p != stored_position_) {
    ledger_.save_market(p);
    stored_position_ = std::move(p);
  }

  StoredMarket i;
  i.market = std::string(INCIDENT_MARKET);
  i.kind = "incidents";
  i.state = incident_round_.state;
  // Track and session come from the position round, and restore_book reads them back only from the
  // position record.
  i.track = round_.track;
  i.session = round_.session;
  i.green = incident_round_.green;
  i.progress = incident_round_.progress;
  i.lock_at = incident_round_.lock_at;
  i.winning_bucket = incident_round_.winning_bucket;
  i.void_reason = incident_round_.void_reason;
  i.paid_out = incident_round_.paid_out;
  i.winners = incident_round_.winners;
  i.multipliers = multipliers_json(incident_round_.multipliers, incident_round_.buckets());
  i.incidents = incident_round_.incidents;
  if (i != stored_incident_) {
    ledger_.save_market(i);
    stored_incident_ = std::move(i);
  }
}

// Takes a snapshot of the live race. Values in live_ that are not whole numbers are stored as
// absent, or as 0 for the lap and the incidents.
StoredRace Engine::race_record() const {
  StoredRace r;
  r.position = stored_int(live_["position"]);
  r.lap = stored_int(live_["lap"]).value_or(0);
  r.laps_total = stored_int(live_["laps_total"]);
  r.incidents = stored_int(live_["incidents"]).value_or(0);
  // The type is checked first because get<bool>() throws on null or a number.
  r.towed = live_["towed"].is_boolean() && live_["towed"].get<bool>();
  r.caution = under_caution_;
  r.pit = on_pit_road_;
  if (race_start_position_) r.start_position = *race_start_position_;
  // Mostly marks of what has already been announced. Stored with the race, they keep a restart
  // from announcing the same milestone again, and undoing an input takes its marks back too.
  r.memory = Json{{"white_sent", white_sent_},
                  {"last_incident_announced", last_incident_announced_},
                  {"incident_thresholds_sent", list_of(incident_thresholds_sent_)},
                  {"position_milestones_sent", list_of(position_milestones_sent_)},
                  {"fuel_thresholds_sent", list_of(fuel_thresholds_sent_)},
                  {"largest_wager", largest_wager_},
                  {"bettor_milestones_sent", list_of(bettor_milestones_sent_)},
                  {"pool_milestones_sent", list_of(pool_milestones_sent_)},
                  {"finish_announced", finish_announced_},
                  {"board_force", board_force_},
                  {"last_recap", last_recap_},
                  {"time_left", live_["time_left"]}};
  // The fuel keys appear with the first fuel report of the service's life and then stay.
  if (live_.contains("fuel_level"))
    r.memory["fuel"] =
        Json{{"level", live_["fuel_level"]}, {"pct", live_["fuel_pct"]}, {"laps", live_["fuel_laps"]}};
  return r;
}

void Engine::save_race() {
  StoredRace r = race_record();
  if (r == stored_race_) return;
  ledger_.save_race(r);
  stored_race_ = std::move(r);
}

// Engine::apply calls this inside its batch, so the book is committed together with the input's
// other ledger changes.
void Engine::save_book() {
  save_markets();
  save_race();
}

void Engine::restore_race(const std::optional<StoredRace>& stored) {
  const StoredRace r = stored.value_or(StoredRace{});
  live_["position"] = json_int(r.position);
  live_["lap"] = r.lap;
  live_["towed"] = r.towed;
  live_["incidents"] = r.incidents;
  // With a stored record, an absent lap total is written over live_ as null. With no record and no
  // total, live_ keeps the value it has.
  if (r.laps_total || stored) live_["laps_total"] = json_int(r.laps_total);
  under_caution_ = r.caution;
  on_pit_road_ = r.pit;
  race_start_position_ =
      r.start_position ? std::optional<int>(static_cast<int>(*r.start_position)) : std::nullopt;
  const Json& m = r.memory;
  // value() throws when a key holds an incompatible type, such as text under "white_sent". The new
  // exception says which record is at fault, and the restore stops there.
  try {
    restore_memory(m);
  } catch (const nlohmann::json::exception& e) {
    throw std::runtime_error(std::string("stored race record has unreadable memory: ") + e.what());
  }
  // Keeps the record as loaded, not as rebuilt from the fields. If restoring changed a value, such
  // as an unknown board_force turned into "auto", the next save_race sees the difference and
  // writes it.
  stored_race_ = stored;
}

// A key missing from the record resets its field to the default, so a record without that key
// still loads. The time left and the fuel values differ: when they are missing, live_ is left
// alone.
void Engine::restore_memory(const Json& m) {
  white_sent_ = m.value("white_sent", false);
  last_incident_announced_ = m.value("last_incident_announced", 0);
  incident_thresholds_sent_ = set_of<int>(m, "incident_thresholds_sent");
  position_milestones_sent_ = set_of<std::string>(m, "position_milestones_sent");
  fuel_thresholds_sent_ = set_of<int>(m, "fuel_thresholds_sent");
  largest_wager_ = m.value("largest_wager", 0LL);
  bettor_milestones_sent_ = set_of<int>(m, "bettor_milestones_sent");
  pool_milestones_sent_ = set_of<long long>(m, "pool_milestones_sent");
  finish_announced_ = m.value("finish_announced", false);
  const std::string force = m.value("board_force", std::string("auto"));
  // Text other than "show" or "hide" falls back to "auto".
  board_force_ = force == "show" || force == "hide" ? force : "auto";
  last_recap_ = m.value("last_recap", std::string());
  if (auto it = m.find("time_left"); it != m.end() && (it->is_number() || it->is_null()))
    live_["time_left"] = *it;
  if (auto it = m.find("fuel"); it != m.end() && it->is_object()) {
    live_["fuel_level"] = it->value("level", Json(nullptr));
    live_["fuel_pct"] = it->value("pct", Json(nullptr));
    live_["fuel_laps"] = it->value("laps", Json(nullptr));
  }
}

// Writes without comparing, unlike the market and race saves, so it is for the caller to call it
// when a bet has changed.
void Engine::save_bet(std::string_view market, const Bet& bet) {
  ledger_.save_bet(stored_bet(market, bet));
}

// Also what undoes a failed input: the markets become what the ledger holds.
void Engine::restore_book() {
  // Loaded before any field is touched, so a failed read leaves the live state as it was. When
  // Engine::apply undoes an input, its batch has already gone out of scope here.
  StoredBook book = ledger_.load_book();
  stored_position_ = book.position;
  stored_incident_ = book.incident;
  restore_race(book.race);
  // Starting from new rounds drops the bets and results held in memory, including those of a
  // failed input; what the record does not set keeps its value from the settings.
  round_ = make_round();
  incident_round_ = make_incident_round();
  // This count was kept in step with the bets just dropped, so it no longer holds.
  shared_bettors_.reset();
  if (book.position) {
    const StoredMarket& m = *book.position;
    // Any other stored kind is ignored and the round stays "race", as make_round created it.
    if (m.kind == "race" || m.kind == "qualify") round_.kind = m.kind;
    if (known_state(m.state)) round_.state = m.state;
    round_.track = m.track;
    round_.session = m.session;
    round_.field_size = static_cast<int>(m.field_size);
    round_.green = m.green;
    round_.progress = m.progress;
    round_.lock_at = m.lock_at;
    if (m.results.is_object()) {
      // value() returns a temporary, and binding it to a const reference keeps it alive to the end
      // of this block.
      const Json& pos = m.results.value("position", Json(nullptr));
      round_.result_position = pos.is_number_integer() ? std::optional<int>(pos.get<int>()) : std::nullopt;
      round_.result_towed = m.results.value("towed", false);
    }
    round_.winning_bucket = m.winning_bucket;
    round_.void_reason = m.void_reason;
    round_.paid_out = m.paid_out;
    round_.winners = m.winners;
    // Stored multipliers win over the configured ones, so a market keeps its odds when the
    // configuration changes between two starts. An empty record leaves the configured ones in
    // place.
    if (m.multipliers.is_object() && !m.multipliers.empty())
      round_.multipliers = multipliers_from(m.multipliers);
  }
  // Outside the check for a market record, so stored bets are put back even when that record is
  // absent.
  for (const StoredBet& b : book.position_bets) round_.bets.insert(bet_from(b));
  if (book.incident) {
    const StoredMarket& m = *book.incident;
    if (known_state(m.state)) incident_round_.state = m.state;
    incident_round_.green = m.green;
    incident_round_.progress = m.progress;
    incident_round_.lock_at = m.lock_at;
    incident_round_.winning_bucket = m.winning_bucket;
    incident_round_.void_reason = m.void_reason;
    incident_round_.paid_out = m.paid_out;
    incident_round_.winners = m.winners;
    incident_round_.incidents = m.incidents;
    if (m.multipliers.is_object() && !m.multipliers.empty())
      incident_round_.multipliers = multipliers_from(m.multipliers);
  }
  // Bets go into the round with their stored stake, multiplier and cash-out mark; nothing is
  // priced anew and nothing is written to the ledger.
  for (const StoredBet& b : book.incident_bets) incident_round_.bets.insert(bet_from(b));
}

}  // namespace kerbcall
