#pragma once
// The game itself: a state machine that handles one input at a time to completion. It hands
// each input to the part that handles it (chat commands, control commands, telemetry events,
// the points-session check), runs it in one ledger batch, and releases what it emitted once the
// batch has committed; a failed input is undone by each part putting back what it owns from
// the stored book. It never waits: it owns no executor, socket or timer.
//
// The parts, each owning its state: Markets (both markets and their stored book), RaceRecord
// (the live race and its alert memory), BettingSignals, Rewards, PointsSessions, and the
// StateDocument; MarketControl composes them into the market operations that chat, control
// commands and telemetry share.

#include <nlohmann/json.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <span>
#include <vector>

#include "app/game/betting_signals.hpp"
#include "app/game/book_codec.hpp"
#include "app/game/chat_commands.hpp"
#include "app/game/control_commands.hpp"
#include "app/game/input.hpp"
#include "app/game/market_control.hpp"
#include "app/game/markets.hpp"
#include "app/game/outbox.hpp"
#include "app/game/points_sessions.hpp"
#include "app/game/race_record.hpp"
#include "app/game/rewards.hpp"
#include "app/game/service_settings.hpp"
#include "app/game/state_document.hpp"
#include "app/game/telemetry_events.hpp"
#include "app/ledger/ledger.hpp"
#include "app/server/state_text.hpp"
#include "app/support/clock.hpp"

namespace kerbcall {

class Engine {
 public:
  // Restores both markets with their bets from the ledger; starts the first points session
  // when the ledger has none. `steady`: a clock that never jumps, against which steps of
  // `clock` are seen (none: they go unnoticed).
  Engine(ServiceSettings settings, Ledger& ledger, WallClock clock, MonotonicClock steady = {});

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Handles one input to its end. Returns a control command's reply (null for other
  // inputs). A control command that fails throws after everything it changed is undone;
  // every other failure is logged and undone.
  Json apply(const Input& input, Outbox& out);

  // What `apply_all` did with one input: a control command's reply, or what it threw.
  struct Applied {
    Json reply;
    std::exception_ptr failure;
  };
  // Handles inputs that were waiting together, each whole and in order, in one ledger batch:
  // one commit for all of them, their outputs released after it, and the same replies, lines,
  // events, balances and state as one `apply` each. When one of them fails, the batch is
  // undone and each is handled again on its own, so that the failing one alone is undone.
  // Stops after the input that takes the batch past `budget`; returns, in order, what it did
  // with each input it handled (at least the first).
  std::vector<Applied> apply_all(std::span<const Input* const> inputs, Outbox& out,
                                 std::chrono::steady_clock::duration budget);

  // The state document, built afresh.
  Json state() { return state_.build(); }
  // The state document encoded, as /api/state answers and pushes carry it. The same object
  // is handed out until something in the document changes.
  std::shared_ptr<const StateText> state_text() { return state_.text(); }
  // The document and its encoding as the last `state_text` left them, to be copied for
  // another thread.
  const StateSnapshot& state_snapshot() const { return state_.snapshot(); }

  // The ledger's disk upkeep, which no input waits for: after an input that settled or
  // voided a market the ledger file is brought up to date (a checkpoint), and whenever the
  // ledger's log has grown long its pages are copied into the file. The caller asks for it
  // once that input's replies, lines and events are on their way; the copying itself runs on
  // the ledger's own thread, so the disk work holds back neither them nor the next input.
  bool checkpoint_due() const { return checkpoint_due_ || ledger_.log_upkeep_due(); }
  void checkpoint();

  // What the markets still wait for, and what a moderator can do about it, in one log line's
  // words (said when a rehearsal's recording ends).
  std::string markets_waiting() const;

  // With `on`, every announcement is stored in the ledger with the batch of the input that
  // made it, and handed on with say_stored (off by default).
  void keep_announcements(bool on) { keep_announcements_ = on; }

 private:
  Json apply_held(const Input& input, Outbox& out);
  void handle_frame(const ChatFrame& frame, Outbox& out);
  // Every part becomes what the stored book holds.
  void restore_book();
  // An input failed and was undone: its viewer is told (a chat command), and the log has one
  // warning for each stretch of failures, with the cause.
  // At each timer check: whether the ledger's file is still there; the first time it is not,
  // chat is told that bets are paused and the state document says why.
  void watch_file(Outbox& out);
  void failed(const Input& input, const std::exception_ptr& failure, Outbox& out);
  void save_book();

  ServiceSettings settings_;
  Ledger& ledger_;
  Markets markets_;
  RaceRecord race_;
  BettingSignals signals_;
  RaceBook race_book_;
  Rewards rewards_;
  PointsSessions sessions_;
  MarketControl control_;
  ChatCommands chat_;
  TelemetryEvents telemetry_;
  ControlCommands controls_;
  StateDocument state_;
  // A settlement or void committed: the ledger file is brought up to date.
  bool checkpoint_due_ = false;
  bool keep_announcements_ = false;
  // Inputs keep failing (the ledger cannot store them); ends with the next one stored.
  std::optional<LedgerOutage> outage_;
  // The ledger's file was deleted or replaced under the service (said once, lasts until a
  // restart).
  bool file_gone_ = false;
};

}  // namespace kerbcall
