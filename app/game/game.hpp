#pragma once
// The composition root of the service: builds the ledger, the game engine and its
// collaborators (chat reader and sender, notifier, telemetry watcher, overlay server) and
// runs them with the one consumer of the input queue.
//
//   chat reader ------ ChatFrame ------+
//   telemetry watcher - TelemetryEvent -+-> input queue -> Engine::apply -> outbox
//   overlay server --- ControlRequest --+                     chat sender, notifier queues,
//   session timer ---- SessionTick -----+                     overlay publish (latest wins)

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "app/game/engine.hpp"
#include "app/iracing_watch/telemetry_reader.hpp"
#include "app/notify/notifier.hpp"
#include "app/paths/locations.hpp"
#include "app/support/loop.hpp"
#include "app/twitch_chat/chat_sender.hpp"
#include "app/twitch_chat/token_check.hpp"
#include "app/twitch_chat/twitch_chat.hpp"
#include "app/twitch_chat/twitch_connect.hpp"

namespace kerbcall {

class OverlayServer;
class IRacingWatcher;

struct GameOptions {
  WallClock clock = system_unix_now;
  // The clock that never jumps, against which steps of `clock` are seen (a test with a
  // `clock` of its own sets its own here, or none).
  MonotonicClock steady_clock = system_monotonic_now;
  TwitchChatOptions chat_options;
  ChatSenderOptions sender_options;
  NotifierOptions notifier_options;
  // Instead of this machine's telemetry reader (a replayed file).
  TelemetryReaderFactory telemetry_reader;
  // How the token check waits an hour between its checks (tests make the hour pass at once).
  TokenCheck::Sleep token_check_sleep = [](std::chrono::steady_clock::duration d) { return sleep_for(d); };
  // Instead of the configured ledger file.
  std::optional<std::filesystem::path> database_path;
  // How long a clean stop waits for chat and the event queues to empty.
  std::chrono::steady_clock::duration stop_drain = std::chrono::seconds(10);
  // Announcements the last run stored but did not say are said at the start when younger
  // than this (seconds, by `clock`); older ones are only logged.
  double resume_unsaid_within = 300;
  // A recorded race (--replay): when it ends, the log says what the markets still wait for.
  bool rehearsal = false;
  // Chat lines, webhook and Streamer.bot events go to the log instead of being sent (a quiet
  // rehearsal); chat is still read.
  bool quiet = false;
};

class Game {
 public:
  // Checks the configuration, opens the ledger and restores the open book. Nothing runs or
  // listens until `run`.
  Game(asio::any_io_executor executor, Json cfg, const paths::Locations& locations, GameOptions options = {});
  ~Game();

  Game(const Game&) = delete;
  Game& operator=(const Game&) = delete;

  // Starts the overlay server (listening when this first step ends, failing when it cannot
  // bind), then runs every activity until one of them fails.
  asio::awaitable<void> run();

  // The clean stop: no new input is taken (chat lines and control commands after it are not
  // handled), what is queued is handled, and chat and the event queues get up to `stop_drain`
  // to empty; what is still waiting then is logged. Returns when done; `run` goes on until
  // the caller ends the loop.
  asio::awaitable<void> stop();

  // The state document as the last inputs handled left it.
  Json state();
  // Inputs waiting for the game.
  std::size_t waiting_inputs() const { return inputs_.size(); }

 private:
  struct Queued {
    Input input;
    std::shared_ptr<struct ReplySlot> reply;
    bool ends_rehearsal = false;  // the recorded race's last event
  };
  class LiveOutbox;
  class DeferredOutbox;
  struct Handled;

  asio::awaitable<Json> control(std::string command, Json args);
  asio::awaitable<void> consume();
  asio::awaitable<void> forward_telemetry();
  asio::awaitable<void> session_timer();
  asio::awaitable<void> chat_run();
  asio::awaitable<void> sender_run();
  asio::awaitable<void> watch_run();
  void publish();
  // The announcements the last run left unsaid: the recent ones queued first, the rest logged.
  void resume_unsaid();
  void announcement_said(std::int64_t stored_id);
  void log_rehearsal_end(const std::string& markets);

  asio::any_io_executor executor_;
  bool rehearsal_ = false;
  bool quiet_ = false;
  ServiceSettings settings_;
  paths::Locations locations_;
  std::unique_ptr<Ledger> ledger_;
  std::unique_ptr<Engine> engine_;
  Queue<Queued> inputs_;
  Queue<Json> telemetry_;
  std::unique_ptr<TwitchChat> twitch_;
  std::unique_ptr<ChatSender> sender_;
  std::unique_ptr<TokenCheck> token_check_;
  std::unique_ptr<TwitchConnect> connect_;
  std::unique_ptr<Notifier> notifier_;
  std::unique_ptr<IRacingWatcher> watcher_;
  std::unique_ptr<OverlayServer> server_;
  std::unique_ptr<LiveOutbox> outbox_;
  // The state as the last handled inputs left it: what requests and pushes get, also while
  // the game's thread handles the next ones.
  StateSnapshot state_;
  bool publish_pending_ = false;
  bool handling_ = false;  // inputs taken from the queue are being handled
  bool stopping_ = false;
  std::chrono::steady_clock::duration stop_drain_;
  WallClock clock_;
  double resume_unsaid_within_;
  // The game's own thread: inputs are handled and the ledger written there, so that the loop
  // answers requests and pushes meanwhile. Everything that touches the engine or the ledger
  // after the start runs on it, one thing at a time.
  asio::thread_pool game_thread_{1};
};

}  // namespace kerbcall
