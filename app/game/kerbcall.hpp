#pragma once
// The game controller: owns both markets, the ledger, the live race record, the telemetry
// queue and the collaborators (chat client, watcher, overlay server, notifier). Every chat
// command, telemetry event, control command and timer check runs here, on the service's one
// event-loop thread. Each concern has its own .cpp file beside this header.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/betting/incident_round.hpp"
#include "app/betting/round.hpp"
#include "app/game/service_settings.hpp"
#include "app/iracing_watch/telemetry_reader.hpp"
#include "app/ledger/ledger.hpp"
#include "app/notify/notifier.hpp"
#include "app/paths/locations.hpp"
#include "app/support/clock.hpp"
#include "app/support/loop.hpp"
#include "app/twitch_chat/chat_message.hpp"
#include "app/twitch_chat/twitch_chat.hpp"

namespace kerbcall {

class OverlayServer;
class IRacingWatcher;

// What tests put in place of the real collaborators. Anything left empty is built for real.
struct KerbcallOptions {
  WallClock clock = system_unix_now;
  ChatSink* chat = nullptr;          // instead of the Twitch chat client
  ExternalEvents* events = nullptr;  // instead of the webhook and Streamer.bot notifier
  // Instead of the overlay server's broadcast; with it set, no server is built.
  std::function<asio::awaitable<void>(Json)> broadcast;
  TwitchChatOptions chat_options;
  // Instead of this machine's telemetry reader (a replayed file).
  TelemetryReaderFactory telemetry_reader;
  // Instead of the configured ledger file.
  std::optional<std::filesystem::path> database_path;
};

// A market state that still holds live wagers.
inline bool live_state(const std::string& state) {
  return state == "open" || state == "locked";
}

class Kerbcall {
 public:
  using Args = std::vector<std::string>;
  using Handler = asio::awaitable<void> (Kerbcall::*)(ChatMessage, Args);

  // Builds every part from the configuration (checked by settings_from_config) and restores
  // both markets with their bets from the ledger. Nothing runs or listens until `run`.
  Kerbcall(asio::any_io_executor executor, Json cfg, const paths::Locations& locations,
           KerbcallOptions options = {});
  ~Kerbcall();

  Kerbcall(const Kerbcall&) = delete;
  Kerbcall& operator=(const Kerbcall&) = delete;

  // Starts the overlay server (listening when this first step ends, failing when it cannot
  // bind), then runs the activities until one of them fails.
  asio::awaitable<void> run();

  // The position market's label for a bucket in its current kind, or the word itself.
  std::string label(std::string_view bucket) const;

  // --- State document ---
  Json state();
  asio::awaitable<void> push();

  // --- Viewer chat commands ---
  asio::awaitable<void> handle_message(ChatMessage msg);
  asio::awaitable<void> cmd_bet(ChatMessage msg, Args args);
  asio::awaitable<void> cmd_ibet(ChatMessage msg, Args args);
  asio::awaitable<void> cmd_iodds(ChatMessage msg, Args args);
  asio::awaitable<void> cmd_imybet(ChatMessage msg, Args args);
  asio::awaitable<void> cmd_value(ChatMessage msg, Args args);
  asio::awaitable<void> cmd_cashout(ChatMessage msg, Args args);
  asio::awaitable<void> cmd_points(ChatMessage msg, Args args);
  asio::awaitable<void> cmd_odds(ChatMessage msg, Args args);
  asio::awaitable<void> cmd_mybet(ChatMessage msg, Args args);
  asio::awaitable<void> cmd_top(ChatMessage msg, Args args);
  asio::awaitable<void> cmd_session(ChatMessage msg, Args args);
  asio::awaitable<void> cmd_help(ChatMessage msg, Args args);
  bool _has_live_wager(const std::string& user) const;
  asio::awaitable<void> _refill_if_broke(std::string user, std::string display);

  // --- Market control and settlement ---
  asio::awaitable<void> cmd_open(ChatMessage msg, Args args);
  asio::awaitable<void> cmd_open_qual(ChatMessage msg, Args args);
  asio::awaitable<void> cmd_close(ChatMessage msg, Args args);
  asio::awaitable<void> cmd_void(ChatMessage msg, Args args);
  asio::awaitable<void> cmd_settle(ChatMessage msg, Args args);
  asio::awaitable<void> cmd_give(ChatMessage msg, Args args);
  asio::awaitable<void> announce_open();
  asio::awaitable<void> void_(std::string reason);
  asio::awaitable<void> settle(std::optional<int> position, bool towed);
  // As `settle`; a moderator may also settle a market whose settlement found no result.
  asio::awaitable<void> _settle(std::optional<int> position, bool towed, bool by_moderator);
  asio::awaitable<std::optional<PointsByUser>> settle_incidents();
  std::string _build_race_recap(std::optional<int> position, bool towed, long long payout_total) const;

  // --- Telemetry event handling ---
  asio::awaitable<void> event_loop();
  asio::awaitable<void> handle_event(Json event);

  // --- Points sessions ---
  std::pair<double, std::string> _configured_session_duration() const;
  Json _session_state();
  asio::awaitable<void> session_timer();
  asio::awaitable<void> _session_check();

  // --- Outbound notifications ---
  asio::awaitable<void> _external_event(std::string name, Json payload);
  asio::awaitable<void> _streamerbot_event(std::string name, Json payload);
  asio::awaitable<void> _betting_activity_event(Bet bet, std::string market);
  asio::awaitable<void> _cmd_manual_streamerbot(ChatMessage msg, std::string key);
  asio::awaitable<void> cmd_kc1(ChatMessage msg, Args args);
  asio::awaitable<void> cmd_kc2(ChatMessage msg, Args args);
  asio::awaitable<void> cmd_kc3(ChatMessage msg, Args args);

  // --- Streaks, achievements and payout events ---
  // Each takes a copy of the settled market's bets: the market may be reopened while these
  // wait for chat.
  asio::awaitable<void> _award_payout_achievements(PointsByUser payouts, BetBook bets);
  asio::awaitable<void> _record_prediction_streaks(BetBook bets, PointsByUser payouts);
  asio::awaitable<void> _payout_special_events(PointsByUser payouts, BetBook bets, std::string market_name);

  // --- Control commands ---
  asio::awaitable<Json> handle_control(std::string command, Json args);

  // --- Fields, in the order construction sets them ---
  Json cfg;
  ServiceSettings settings;
  paths::Locations locations;
  WallClock clock;
  std::unique_ptr<Ledger> ledger;
  std::string currency;
  long long zero_balance_refill = 1000;
  Json points_session_cfg;
  Json race_alerts;
  Json webhook_cfg;
  Json streamerbot_cfg;
  Json remote_cfg;
  Json board_overlay_cfg;
  Json auto_cfg;
  std::string last_recap;
  std::optional<int> race_start_position;
  bool _white_sent = false;
  int _last_incident_announced = 0;
  std::set<int> _incident_thresholds_sent;
  std::set<std::string> _position_milestones_sent;
  std::set<int> _fuel_thresholds_sent;
  long long _largest_wager = 0;
  std::set<int> _bettor_milestones_sent;
  std::set<long long> _pool_milestones_sent;
  bool _under_caution = false;
  bool _on_pit_road = false;
  std::string board_force = "auto";
  Multipliers race_multipliers;
  Multipliers qual_multipliers;
  Multipliers incident_multipliers;
  Round round;
  IncidentRound incident_round;
  Json live;
  Queue<Json> events;

 private:
  // Chat dispatch: command word to handler.
  static const std::map<std::string, Handler, std::less<>>& commands();

  asio::awaitable<void> say(std::string text);
  asio::awaitable<void> chat_run();
  bool race_alert(const char* key) const;

  // The open book: both markets and their bets as the ledger stores them.
  void _restore_book();
  void _save_markets();
  void _save_bet(std::string_view market, const Bet& bet);
  // A void's money part, with no wait: refunds and the stored markets in one batch. Nothing
  // when there was nothing left to void.
  struct VoidOutcome {
    std::string reason;
    std::size_t refunds = 0;
    std::string track;
  };
  std::optional<VoidOutcome> _void_markets(const std::string& reason);
  asio::awaitable<void> _announce_void(VoidOutcome outcome);
  // Before a moderator's open: void what the markets still hold, so no stake is lost.
  std::optional<VoidOutcome> _void_before_open(const std::string& reason);
  void _open_markets(const std::string& kind);
  asio::awaitable<void> _place(ChatMessage msg, Args args, bool incidents);

  asio::any_io_executor executor_;
  std::unique_ptr<TwitchChat> twitch_;
  ChatSink* chat_ = nullptr;
  std::unique_ptr<Notifier> notifier_;
  ExternalEvents* events_out_ = nullptr;
  std::unique_ptr<IRacingWatcher> watcher_;
  std::unique_ptr<OverlayServer> server_;
  std::function<asio::awaitable<void>(Json)> broadcast_;
};

}  // namespace kerbcall
