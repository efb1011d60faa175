#pragma once
// The game itself: both markets with their stored book, the live race record and its alert
// memory, points sessions and rewards. A state machine that handles one input at a time to
// completion: it checks, changes the markets, writes the ledger in one batch and emits its
// outputs into an outbox, which hands them on once the batch has committed. It never waits:
// it owns no executor, socket or timer. Each concern has its own engine_*.cpp file.

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/betting/incident_round.hpp"
#include "app/betting/round.hpp"
#include "app/game/input.hpp"
#include "app/game/outbox.hpp"
#include "app/game/service_settings.hpp"
#include "app/ledger/ledger.hpp"
#include "app/server/state_text.hpp"
#include "app/support/clock.hpp"
#include "app/twitch_chat/chat_message.hpp"

namespace kerbcall {

// A market state that still holds live wagers.
inline bool live_state(const std::string& state) {
  return state == "open" || state == "locked";
}

class Engine {
 public:
  // Restores both markets with their bets from the ledger; starts the first points session
  // when the ledger has none.
  Engine(ServiceSettings settings, Ledger& ledger, WallClock clock);

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Handles one input to its end. Returns a control command's reply (null for other
  // inputs). A control command that fails throws after everything it changed is undone;
  // every other failure is logged and undone.
  Json apply(const Input& input, Outbox& out);

  // The state document, built afresh.
  Json state();
  // The state document encoded, as /api/state answers and pushes carry it. The same object
  // is handed out until something in the document changes: every input makes it stale, and
  // a timed points session's countdown renews it when its second changes.
  std::shared_ptr<const StateText> state_text();

  // The ledger's disk upkeep, which no input waits for: after an input that settled or
  // voided a market the ledger file is brought up to date (a checkpoint), and whenever the
  // ledger's log has grown long its pages are copied into the file. The caller runs it once
  // that input's replies, lines and events are on their way, so the disk work never holds
  // them back.
  bool checkpoint_due() const { return checkpoint_due_ || ledger_.log_upkeep_due(); }
  void checkpoint();

 private:
  using Args = std::vector<std::string>;
  using Handler = void (Engine::*)(const ChatMessage&, const Args&);

  Json apply_held(const Input& input);
  void handle_frame(const ChatFrame& frame, Outbox& out);

  // --- Viewer chat commands (engine_chat.cpp) ---
  static const std::map<std::string, Handler, std::less<>>& commands();
  void handle_message(const ChatMessage& msg);
  void cmd_bet(const ChatMessage& msg, const Args& args);
  void cmd_ibet(const ChatMessage& msg, const Args& args);
  void cmd_iodds(const ChatMessage& msg, const Args& args);
  void cmd_imybet(const ChatMessage& msg, const Args& args);
  void cmd_value(const ChatMessage& msg, const Args& args);
  void cmd_cashout(const ChatMessage& msg, const Args& args);
  void cmd_points(const ChatMessage& msg, const Args& args);
  void cmd_odds(const ChatMessage& msg, const Args& args);
  void cmd_mybet(const ChatMessage& msg, const Args& args);
  void cmd_top(const ChatMessage& msg, const Args& args);
  void cmd_session(const ChatMessage& msg, const Args& args);
  void cmd_help(const ChatMessage& msg, const Args& args);
  void place(const ChatMessage& msg, const Args& args, bool incidents);
  bool has_live_wager(const std::string& user) const;
  void refill_if_broke(const std::string& user, const std::string& display);
  std::string label(std::string_view bucket) const;

  // --- Market control and settlement (engine_markets.cpp) ---
  // Each returns the refusal text when the game refused, else nothing.
  std::optional<std::string> open(const std::string& kind);
  std::optional<std::string> close();
  std::optional<std::string> void_(const std::string& reason);
  std::optional<std::string> settle_word(const std::string& word);
  void cmd_open(const ChatMessage& msg, const Args& args);
  void cmd_open_qual(const ChatMessage& msg, const Args& args);
  void cmd_close(const ChatMessage& msg, const Args& args);
  void cmd_void(const ChatMessage& msg, const Args& args);
  void cmd_settle(const ChatMessage& msg, const Args& args);
  void cmd_give(const ChatMessage& msg, const Args& args);
  void announce_open();
  void log_lock();
  // A moderator may also settle a market whose settlement found no result.
  bool settle(std::optional<int> position, bool towed, bool by_moderator = false);
  // `balance_now` gets each paid viewer's balance after the payout.
  std::optional<PointsByUser> settle_incidents(std::unordered_map<std::string, std::int64_t>& balance_now);
  // Refills everyone who bet and is now at zero; `balance_now` holds the balances the payouts
  // left, the others are read.
  void refill_bettors(std::unordered_map<std::string, std::int64_t> balance_now);
  std::string build_race_recap(std::optional<int> position, bool towed, long long payout_total) const;
  struct VoidOutcome {
    std::string reason;
    std::size_t refunds = 0;
    std::string track;
  };
  std::optional<VoidOutcome> void_markets(const std::string& reason);
  void announce_void(const VoidOutcome& outcome);
  // Before a moderator's open: void what the markets still hold, so no stake is lost.
  std::optional<VoidOutcome> void_before_open(const std::string& reason);
  void open_markets(const std::string& kind);

  // --- The stored book (engine_book.cpp) ---
  // The markets and the race record become what the ledger holds (also what undoes a
  // failed input).
  void restore_book();
  void restore_race(const std::optional<StoredRace>& stored);
  void restore_memory(const Json& memory);
  // Each writes only what differs from the stored book.
  void save_markets();
  void save_race();
  void save_book();
  void save_bet(std::string_view market, const Bet& bet);
  StoredRace race_record() const;

  // --- Telemetry (engine_telemetry.cpp) ---
  void handle_event(const Json& event);

  // --- Points sessions (engine_sessions.cpp) ---
  std::pair<double, std::string> configured_session_duration() const;
  Json session_state();
  static Json session_state(const std::optional<PointsSession>& session,
                            const std::optional<LeaderboardEntry>& leader, double now);
  // The whole seconds left until `end`, 0 once it has passed.
  static long long seconds_left(double end, double now);
  void session_check();

  // --- Outbound events (engine_events.cpp) ---
  void say(std::string text) { out_->say(std::move(text)); }
  void external_event(std::string name, Json payload) { out_->event(std::move(name), std::move(payload)); }
  void streamerbot_event(std::string name, Json payload) {
    out_->streamerbot(std::move(name), std::move(payload));
  }
  void state_changed() { out_->state_changed(); }
  void betting_activity_event(const Bet& bet, const std::string& market);
  void largest_wager_event(const Bet& bet, const std::string& market);
  void cmd_manual_streamerbot(const ChatMessage& msg, const std::string& key);
  void cmd_kc1(const ChatMessage& msg, const Args& args);
  void cmd_kc2(const ChatMessage& msg, const Args& args);
  void cmd_kc3(const ChatMessage& msg, const Args& args);
  bool race_alert(const char* key) const;

  // --- Streaks, achievements and payout events (engine_rewards.cpp) ---
  // `paid`: the ledger's points and hits after each payout, in the order of `payouts`.
  void award_payout_achievements(const PointsByUser& payouts, const std::vector<Ledger::PaidOut>& paid,
                                 const BetBook& bets);
  void record_prediction_streaks(const BetBook& bets, const PointsByUser& payouts);
  void payout_special_events(const PointsByUser& payouts, const BetBook& bets,
                             const std::string& market_name);

  // --- Control commands (engine_control.cpp) ---
  Json handle_control(const std::string& command, Json args);
  std::optional<std::string> grant(const std::string& target, long long amount, const std::string& note,
                                   long long* balance);

  Round make_round() const;
  IncidentRound make_incident_round() const;

  // --- The state document (engine_state.cpp) ---
  Json build_state(double now);

  // --- Fields ---
  ServiceSettings settings_;
  Ledger& ledger_;
  WallClock clock_;
  Outbox* out_ = nullptr;  // set while an input is handled
  std::string currency_;
  long long zero_balance_refill_ = 1000;
  Json points_session_cfg_;
  Json race_alerts_;
  Json board_overlay_cfg_;
  Json auto_cfg_;
  Multipliers race_multipliers_;
  Multipliers qual_multipliers_;
  Multipliers incident_multipliers_;
  std::string last_recap_;
  std::optional<int> race_start_position_;
  bool white_sent_ = false;
  int last_incident_announced_ = 0;
  std::set<int> incident_thresholds_sent_;
  std::set<std::string> position_milestones_sent_;
  std::set<int> fuel_thresholds_sent_;
  long long largest_wager_ = 0;
  std::set<int> bettor_milestones_sent_;
  std::set<long long> pool_milestones_sent_;
  // Viewers with a bet in both markets, kept as bets are placed; none when not known (counted
  // afresh at the next bet).
  std::optional<long long> shared_bettors_;
  bool under_caution_ = false;
  bool on_pit_road_ = false;
  // The finish events and the recap of the current race went out (a moderator's settle of a
  // market that found no result sends them no second time).
  bool finish_announced_ = false;
  std::string board_force_ = "auto";
  Round round_;
  IncidentRound incident_round_;
  Json live_;
  // What the ledger holds of the book, to write only what changed.
  std::optional<StoredMarket> stored_position_;
  std::optional<StoredMarket> stored_incident_;
  std::optional<StoredRace> stored_race_;
  // A settlement or void committed in this input: the ledger file is brought up to date.
  bool checkpoint_due_ = false;
  // The state document as last built, its encoding, and whether an input came since.
  Json state_doc_;
  std::shared_ptr<const StateText> state_text_;
  bool state_stale_ = true;
  std::optional<double> countdown_end_;  // the shown session's end, while it counts down
};

}  // namespace kerbcall
