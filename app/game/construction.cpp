// Construction of the controller, the run of its activities, and the open book: both markets
// and their bets kept in the ledger so a restart loses no live bet.

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "app/game/kerbcall.hpp"
#include "app/iracing_watch/iracing_watcher.hpp"
#include "app/server/overlay_server.hpp"
#include "app/support/log.hpp"

namespace kerbcall {
namespace {

using paths::ConfigError;

// Used for the config and for stored markets alike. A value that is not a number makes
// get<double>() throw, so no partly filled map is returned.
Multipliers multipliers_from(const Json& map) {
  Multipliers out;
  for (auto it = map.begin(); it != map.end(); ++it) out[it.key()] = it.value().get<double>();
  return out;
}

// A missing key and an explicit null both mean the fallback. A value of the wrong type, such as
// "0.5" in quotes, throws with the key and section named, instead of quietly becoming the default.
double number_or(const Json& section, const char* name, const char* key, double fallback) {
  auto it = section.find(key);
  if (it == section.end() || it->is_null()) return fallback;
  if (!it->is_number())
    throw ConfigError("config.json: \"" + std::string(key) + "\" in section \"" + name +
                      "\" must be a number");
  return it->get<double>();
}

// The fallbacks are the defaults of EarlyBonus itself, so a partial section changes only the keys
// it names.
EarlyBonus early_bonus_from(const Json& section) {
  EarlyBonus e;
  e.max = number_or(section, "early_bonus", "max", e.max);
  e.min = number_or(section, "early_bonus", "min", e.min);
  return e;
}

CashOutRules cash_out_from(const Json& section) {
  CashOutRules c;
  if (auto it = section.find("enabled"); it != section.end() && !it->is_null()) {
    // Only true and false are accepted; 1 or "yes" throws.
    if (!it->is_boolean())
      throw ConfigError("config.json: \"enabled\" in section \"cash_out\" must be true or false");
    c.enabled = it->get<bool>();
  }
  c.opens_at = number_or(section, "cash_out", "opens_at", c.opens_at);
  c.hit_min = number_or(section, "cash_out", "hit_min", c.hit_min);
  c.hit_max = number_or(section, "cash_out", "hit_max", c.hit_max);
  c.miss_max = number_or(section, "cash_out", "miss_max", c.miss_max);
  c.miss_min = number_or(section, "cash_out", "miss_min", c.miss_min);
  return c;
}

// Takes the buckets of `order` first and then any other key of the map, so a multiplier outside
// the current bucket list is still stored. A bucket without a multiplier is left out rather than
// written as zero.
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

// The counterpart of bet_from. A field added to Bet has to be copied in both, or it is lost at the
// next restart. The cashed_out value matters most: without it a bet that was already paid out
// would come back as live.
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

// Keeps an unexpected stored string out of the state machine; _restore_book then leaves the state
// as constructed.
bool known_state(const std::string& s) {
  return s == "closed" || s == "open" || s == "locked" || s == "settled" || s == "void";
}

}  // namespace

// Members are initialised in the order the class declares them, not the order written here, so
// cfg, settings and clock must be declared before the members that read them. `config` is moved
// into cfg, so the settings are read from cfg. Both markets start from the configured values,
// which _restore_book may replace at the end of the body.
Kerbcall::Kerbcall(asio::any_io_executor executor, Json config, const paths::Locations& locs,
                   KerbcallOptions options)
    : cfg(std::move(config)),
      settings(settings_from_config(cfg, locs.data_dir)),
      locations(locs),
      clock(options.clock),
      ledger(std::make_unique<Ledger>(options.database_path.value_or(settings.database_path),
                                      settings.starting_points, clock)),
      currency(settings.currency),
      zero_balance_refill(settings.zero_balance_refill),
      points_session_cfg(settings.points_session_cfg),
      race_alerts(settings.race_alerts),
      webhook_cfg(settings.webhook_cfg),
      streamerbot_cfg(settings.streamerbot_cfg),
      remote_cfg(settings.remote_cfg),
      board_overlay_cfg(settings.board_overlay_cfg),
      auto_cfg(settings.auto_cfg),
      race_multipliers(multipliers_from(settings.race_multipliers)),
      qual_multipliers(multipliers_from(settings.qual_multipliers)),
      incident_multipliers(multipliers_from(settings.incident_multipliers)),
      round("race", race_multipliers, early_bonus_from(settings.early_bonus),
            cash_out_from(settings.cash_out), settings.lock_at, settings.min_bet, settings.max_bet, clock),
      incident_round(incident_multipliers, early_bonus_from(settings.early_bonus), settings.lock_at,
                     settings.min_bet, settings.max_bet, clock),
      live(Json{{"position", nullptr},
                {"lap", 0},
                {"towed", false},
                {"incidents", 0},
                {"sim", false},
                {"time_left", nullptr},
                {"laps_total", nullptr}}),
      events(executor),
      executor_(executor),
      broadcast_(std::move(options.broadcast)) {
  // A chat passed in through the options is used but not owned. Otherwise twitch_ owns the client
  // and chat_ only points to it, so say() works the same either way.
  if (options.chat) {
    chat_ = options.chat;
  } else {
    twitch_ = std::make_unique<TwitchChat>(
        settings.bot_username, settings.oauth_token, settings.channel,
        [this](ChatMessage msg) { return handle_message(std::move(msg)); }, options.chat_options);
    chat_ = twitch_.get();
  }
  // The watcher is handed the same `events` object that the controller keeps as a member.
  watcher_ = std::make_unique<IRacingWatcher>(
      events, settings.poll_hz,
      options.telemetry_reader ? options.telemetry_reader : TelemetryReaderFactory(make_telemetry_reader));
  // A broadcast function passed in replaces the overlay server. The test is on broadcast_ because
  // options.broadcast has been moved from. The server's callbacks hold `this`, so the controller
  // must stay at its address while the server exists.
  if (!broadcast_) {
    server_ = std::make_unique<OverlayServer>(
        executor_, locations.overlays_dir, settings.server_host, settings.server_port,
        [this] { return state(); },
        [this](std::string command, Json args) {
          return handle_control(std::move(command), std::move(args));
        },
        settings.remote_pin);
  }
  if (options.events) {
    events_out_ = options.events;
  } else {
    notifier_ = std::make_unique<Notifier>(webhook_cfg, streamerbot_cfg, locations.config_path);
    events_out_ = notifier_.get();
  }

  // Checked at every start, so a broken points_session section is reported at once.
  const auto [seconds, session_label] = _configured_session_duration();
  // Only a ledger without a points session gets a new one, so a restart does not begin the running
  // session again.
  if (!ledger->get_points_session()) {
    ledger->start_points_session(seconds, session_label);
  }
  // Comes after both markets are constructed and before run(), so no command or telemetry event is
  // handled against a book that is still empty.
  _restore_book();
}

// Defined here, where the watcher and server headers are included, because destroying a unique_ptr
// needs the complete type.
Kerbcall::~Kerbcall() = default;

asio::awaitable<void> Kerbcall::run() {
  using namespace asio::experimental::awaitable_operators;
  if (server_) server_->start();
  // The && operator waits for all four activities; if one throws, the others are cancelled and the
  // exception leaves run().
  co_await (chat_run() && watcher_->run() && event_loop() && session_timer());
}

asio::awaitable<void> Kerbcall::chat_run() {
  // With a chat passed in this finishes at once, which && takes as success while the others go on.
  if (twitch_) co_await twitch_->run();
}

// Looks only among the labels of the current session kind and falls back to the bucket's own name.
std::string Kerbcall::label(std::string_view bucket) const {
  if (auto l = label_for(round.labels(), bucket)) return std::string(*l);
  return std::string(bucket);
}

asio::awaitable<void> Kerbcall::say(std::string text) {
  co_await chat_->say(std::move(text));
}

bool Kerbcall::race_alert(const char* key) const {
  auto it = race_alerts.find(key);
  // An absent or null key means on, except for "position_changes", which must be switched on
  // explicitly. A value that is present but not a boolean counts as on.
  if (it == race_alerts.end() || it->is_null()) return std::string_view(key) != "position_changes";
  return it->is_boolean() ? it->get<bool>() : true;
}

// --- The open book ---

void Kerbcall::_save_markets() {
  // Writes a full snapshot of both markets; the bets go separately through _save_bet. The bet
  // limits, early bonus and cash-out rules are not stored, so after a restart they follow the
  // config.
  StoredMarket p;
  p.market = std::string(POSITION_MARKET);
  p.kind = round.kind;
  p.state = round.state;
  p.track = round.track;
  p.session = round.session;
  p.field_size = round.field_size;
  p.green = round.green;
  p.progress = round.progress;
  p.lock_at = round.lock_at;
  // A result without a position is stored as null, which _restore_book turns back into an empty
  // optional.
  p.results = Json{{"position", round.result_position ? Json(*round.result_position) : Json(nullptr)},
                   {"towed", round.result_towed}};
  p.winning_bucket = round.winning_bucket;
  p.void_reason = round.void_reason;
  p.paid_out = round.paid_out;
  p.winners = round.winners;
  p.multipliers = multipliers_json(round.multipliers, round.buckets());
  ledger->save_market(p);

  // The track and session of the incident row are those of the position market, and they are not
  // read back for the incident market.
  StoredMarket i;
  i.market = std::string(INCIDENT_MARKET);
  i.kind = "incidents";
  i.state = incident_round.state;
  i.track = round.track;
  i.session = round.session;
  i.green = incident_round.green;
  i.progress = incident_round.progress;
  i.lock_at = incident_round.lock_at;
  i.winning_bucket = incident_round.winning_bucket;
  i.void_reason = incident_round.void_reason;
  i.paid_out = incident_round.paid_out;
  i.winners = incident_round.winners;
  i.multipliers = multipliers_json(incident_round.multipliers, incident_round.buckets());
  i.incidents = incident_round.incidents;
  ledger->save_market(i);
}

void Kerbcall::_save_bet(std::string_view market, const Bet& bet) {
  ledger->save_bet(stored_bet(market, bet));
}

// Sets the fields directly instead of calling open(), which would drop the bets. A market that is
// not in the book keeps its constructed values.
void Kerbcall::_restore_book() {
  StoredBook book = ledger->load_book();
  if (book.position) {
    const StoredMarket& m = *book.position;
    // An unknown kind is ignored, because the kind decides which buckets and labels apply.
    if (m.kind == "race" || m.kind == "qualify") round.kind = m.kind;
    if (known_state(m.state)) round.state = m.state;
    round.track = m.track;
    round.session = m.session;
    round.field_size = static_cast<int>(m.field_size);
    round.green = m.green;
    round.progress = m.progress;
    round.lock_at = m.lock_at;
    if (m.results.is_object()) {
      const Json& pos = m.results.value("position", Json(nullptr));
      round.result_position = pos.is_number_integer() ? std::optional<int>(pos.get<int>()) : std::nullopt;
      round.result_towed = m.results.value("towed", false);
    }
    round.winning_bucket = m.winning_bucket;
    round.void_reason = m.void_reason;
    round.paid_out = m.paid_out;
    round.winners = m.winners;
    // An empty stored map keeps the configured multipliers; taking it over would leave each bucket
    // without a price.
    if (m.multipliers.is_object() && !m.multipliers.empty())
      round.multipliers = multipliers_from(m.multipliers);
  }
  // insert() puts the bets back as they were, without the checks of place(), which would refuse
  // them in a locked market. No stake is taken here, since that happened when the bet was placed.
  for (const StoredBet& b : book.position_bets) round.bets.insert(bet_from(b));
  if (book.incident) {
    const StoredMarket& m = *book.incident;
    if (known_state(m.state)) incident_round.state = m.state;
    incident_round.green = m.green;
    incident_round.progress = m.progress;
    incident_round.lock_at = m.lock_at;
    incident_round.winning_bucket = m.winning_bucket;
    incident_round.void_reason = m.void_reason;
    incident_round.paid_out = m.paid_out;
    incident_round.winners = m.winners;
    incident_round.incidents = m.incidents;
    if (m.multipliers.is_object() && !m.multipliers.empty())
      incident_round.multipliers = multipliers_from(m.multipliers);
  }
  for (const StoredBet& b : book.incident_bets) incident_round.bets.insert(bet_from(b));
  // Counts the bets of both books, cashed out or not, and serves only the log line, which appears
  // when at least one market is still live.
  const std::size_t live_bets = round.bets.size() + incident_round.bets.size();
  if (live_bets > 0 && (live_state(round.state) || live_state(incident_round.state)))
    log::kerbcall().info("restored the open book: {} {} market, {} bets", round.state, round.kind, live_bets);
}

}  // namespace kerbcall
