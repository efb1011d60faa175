// The composition root: wiring, the input queue and its one consumer, and the outputs'
// hand-over to their drainers.

#include "app/game/game.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdlib>
#include <functional>

#include "app/iracing_watch/iracing_watcher.hpp"
#include "app/notify/http_post.hpp"
#include "app/server/overlay_server.hpp"
#include "app/support/log.hpp"
#include "app/support/status_report.hpp"

namespace kerbcall {

// Where a control command's reply waits for the HTTP request that asked for it.
struct ReplySlot {
  explicit ReplySlot(asio::any_io_executor ex) : done(std::move(ex)) {}
  // Serves as a wake-up signal, not a clock: the waiter sets it to a time that never comes and
  // fill() cancels it.
  asio::steady_timer done;
  // Before fill() is called, either this or failure has been set; control() checks failure first
  // and then takes the reply.
  std::optional<Json> reply;
  std::exception_ptr failure;
  bool filled = false;
  void fill() {
    // Set before the cancel because cancelling wakes only a wait already begun. If the reply comes
    // earlier, the waiter sees the flag and does not wait at all.
    filled = true;
    done.cancel();
  }
};

// Hands the engine's outputs to the drainers: chat lines to the sender, events to the
// notifier's queues, state changes to one publish at the end of the loop turn. In a quiet
// rehearsal the lines and events go to the log instead, marked as not sent.
class Game::LiveOutbox : public Outbox {
 public:
  explicit LiveOutbox(Game& game) : game_(game) {}
  void say(std::string text) override {
    if (game_.quiet_) return not_sent("chat", text);
    if (game_.sender_) game_.sender_->say(std::move(text));
  }
  void say_stored(std::string text, std::int64_t stored_id) override {
    if (game_.quiet_) return not_sent("chat", text);
    if (game_.sender_)
      game_.sender_->say(std::move(text), [game = &game_, stored_id] { game->announcement_said(stored_id); });
  }
  void confirm(std::string text, std::string short_form) override {
    if (game_.quiet_) return not_sent("chat", text);
    if (game_.sender_) game_.sender_->confirm(std::move(text), std::move(short_form));
  }
  void reply(std::string text) override {
    if (game_.quiet_) return not_sent("chat", text);
    if (game_.sender_) game_.sender_->reply(std::move(text));
  }
  void event(std::string name, Json payload) override {
    if (game_.quiet_) return not_sent("event", name + " " + payload.dump());
    game_.notifier_->post(std::move(name), std::move(payload));
  }
  void streamerbot(std::string name, Json payload) override {
    if (game_.quiet_) return not_sent("Streamer.bot event", name + " " + payload.dump());
    game_.notifier_->post_streamerbot(std::move(name), std::move(payload));
  }
  void state_changed() override {
    if (game_.publish_pending_ || !game_.server_) return;
    game_.publish_pending_ = true;
    asio::post(game_.executor_, [game = &game_] { game->publish(); });
  }
  void simulate(Json telemetry_event) override {
    game_.inputs_.push(Queued{TelemetryEvent{std::move(telemetry_event)}, nullptr});
  }

 private:
  static void not_sent(const char* what, const std::string& text) {
    log::kerbcall().info("[rehearsal, not sent] {}: {}", what, text);
  }

  Game& game_;
};

// Keeps what the engine released on the game's thread, to be handed to the live outbox on the
// loop, in the same order.
class Game::DeferredOutbox : public Outbox {
 public:
  void say(std::string text) override {
    items_.push_back([text = std::move(text)](Outbox& to) mutable { to.say(std::move(text)); });
  }
  void say_stored(std::string text, std::int64_t stored_id) override {
    items_.push_back([text = std::move(text), stored_id](Outbox& to) mutable {
      to.say_stored(std::move(text), stored_id);
    });
  }
  void confirm(std::string text, std::string short_form) override {
    items_.push_back([text = std::move(text), short_form = std::move(short_form)](Outbox& to) mutable {
      to.confirm(std::move(text), std::move(short_form));
    });
  }
  void reply(std::string text) override {
    items_.push_back([text = std::move(text)](Outbox& to) mutable { to.reply(std::move(text)); });
  }
  void event(std::string name, Json payload) override {
    items_.push_back([name = std::move(name), payload = std::move(payload)](Outbox& to) mutable {
      to.event(std::move(name), std::move(payload));
    });
  }
  void streamerbot(std::string name, Json payload) override {
    items_.push_back([name = std::move(name), payload = std::move(payload)](Outbox& to) mutable {
      to.streamerbot(std::move(name), std::move(payload));
    });
  }
  void state_changed() override {
    items_.push_back([](Outbox& to) { to.state_changed(); });
  }
  void simulate(Json telemetry_event) override {
    items_.push_back(
        [event = std::move(telemetry_event)](Outbox& to) mutable { to.simulate(std::move(event)); });
  }

  void release(Outbox& to) {
    for (auto& item : items_) item(to);
    items_.clear();
  }

 private:
  std::vector<std::function<void(Outbox&)>> items_;
};

// What the game's thread did with one batch of inputs.
struct Game::Handled {
  std::vector<Engine::Applied> applied;
  DeferredOutbox outputs;
  std::optional<StateSnapshot> state;  // when the document changed
  bool checkpoint_due = false;
};

namespace {

asio::awaitable<std::pair<int, std::string>> identity_fetch(std::string url, std::string authorization) {
  HttpResponse r =
      co_await get_authorized(std::move(url), std::move(authorization), std::chrono::seconds(10));
  co_return std::pair{r.status, std::move(r.body)};
}

}  // namespace

Game::Game(asio::any_io_executor executor, Json cfg, const paths::Locations& locations, GameOptions options)
    : executor_(executor),
      rehearsal_(options.rehearsal),
      quiet_(options.quiet),
      settings_(settings_from_config(cfg, locations.data_dir)),
      locations_(locations),
      ledger_(std::make_unique<Ledger>(options.database_path.value_or(settings_.database_path),
                                       settings_.starting_points, options.clock)),
      engine_(std::make_unique<Engine>(settings_, *ledger_, options.clock, options.steady_clock)),
      inputs_(executor),
      telemetry_(executor),
      stop_drain_(options.stop_drain),
      clock_(options.clock),
      resume_unsaid_within_(options.resume_unsaid_within) {
  for (const std::string& warning : settings_.warnings) log::kerbcall().warn("{}", warning);
  // Answered requests are the server channel's debug lines.
  log::server().set_level(settings_.log_requests ? spdlog::level::debug : spdlog::level::info);
  if (settings_.bot_username.empty() || settings_.oauth_token.empty() || settings_.channel.empty()) {
    log::kerbcall().warn(
        "Twitch bot username, token or channel is empty: running without chat (overlays, Race Control and "
        "telemetry still work)");
  } else {
    twitch_ = std::make_unique<TwitchChat>(
        settings_.bot_username, settings_.oauth_token, settings_.channel,
        [this](std::vector<ChatMessage> frame) {
          if (!stopping_) inputs_.push(Queued{ChatFrame{std::move(frame)}, nullptr});
        },
        options.chat_options);
    sender_ = std::make_unique<ChatSender>(executor_, *twitch_, options.sender_options);
    // A chat address replaced for a test has no Twitch behind it to check the token with,
    // unless the identity service is replaced as well.
    const bool stand_in_chat = std::getenv("KERBCALL_TWITCH_URL") != nullptr;
    if (settings_.identity_url.empty() && stand_in_chat)
      log::twitch().info("token check off: chat goes to {}, not to Twitch", twitch_->url());
    else
      token_check_ = std::make_unique<TokenCheck>(
          settings_.oauth_token,
          settings_.identity_url.empty() ? TWITCH_IDENTITY_URL : settings_.identity_url, identity_fetch,
          options.token_check_sleep);
  }
  NotifierOptions notifier_options = options.notifier_options;
  notifier_options.max_age = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(settings_.event_max_age_seconds));
  connect_ = std::make_unique<TwitchConnect>(
      settings_.identity_url.empty() ? TWITCH_IDENTITY_URL : settings_.identity_url, identity_fetch);
  notifier_ = std::make_unique<Notifier>(settings_.webhook_cfg, settings_.streamerbot_cfg,
                                         locations_.config_path, notifier_options);
  watcher_ = std::make_unique<IRacingWatcher>(
      telemetry_, settings_.poll_hz,
      options.telemetry_reader ? options.telemetry_reader : TelemetryReaderFactory(make_telemetry_reader));
  server_ = std::make_unique<OverlayServer>(
      executor_, locations_.overlays_dir, settings_.server_host, settings_.server_port,
      [this] { return state_.text(clock_()); },
      [this](std::string command, Json args) -> asio::awaitable<Json> {
        // Connect Twitch is the service's own business, not the game's.
        if (command == "twitch_expect") co_return connect_->expect(args);
        if (command == "twitch_connected") co_return co_await connect_->accept(std::move(args));
        co_return co_await control(std::move(command), std::move(args));
      },
      settings_.remote_pin);
  outbox_ = std::make_unique<LiveOutbox>(*this);
  engine_->state_text();
  state_ = engine_->state_snapshot();
  // A quiet rehearsal says nothing, so it keeps nothing to say later either.
  engine_->keep_announcements(sender_ != nullptr && !quiet_);
  if (!quiet_) resume_unsaid();
}

void Game::resume_unsaid() {
  if (!sender_) return;
  constexpr std::size_t NAMED_AT_MOST = 20;  // too old to say: more than these are only counted
  std::vector<StoredAnnouncement> unsaid;
  const double now = clock_();
  try {
    ledger_->forget_said_announcements(now - 24 * 3600.0);
    unsaid = ledger_->unsaid_announcements();
  } catch (const std::exception& e) {
    log::failure(log::twitch(), "reading what the last run did not say failed", e);
    return;
  }
  std::size_t too_old = 0;
  for (StoredAnnouncement& a : unsaid) {
    const double age = std::max(0.0, now - a.queued_at);
    if (age <= resume_unsaid_within_) {
      log::twitch().info("saying what the last run could not ({} s ago): {}", static_cast<long long>(age),
                         a.text);
      sender_->say(std::move(a.text), [this, id = a.id] { announcement_said(id); });
      continue;
    }
    if (++too_old <= NAMED_AT_MOST)
      log::twitch().warn("not said before the last stop, {} min ago, too old to say now: {}",
                         static_cast<long long>(age / 60), a.text);
    announcement_said(a.id);
  }
  if (too_old > NAMED_AT_MOST)
    log::twitch().warn("... and {} more announcement(s) too old to say now", too_old - NAMED_AT_MOST);
}

void Game::announcement_said(std::int64_t stored_id) {
  asio::post(game_thread_, [ledger = ledger_.get(), stored_id] {
    try {
      ledger->mark_announcement_said(stored_id);
    } catch (const std::exception& e) {
      log::failure(log::twitch(), "marking an announcement said failed (a restart may say it again)", e);
    }
  });
}

Game::~Game() {
  // What the game's thread still has (a batch, announcements to mark said) ends before the
  // engine and the ledger go.
  game_thread_.join();
}

Json Game::state() {
  state_.text(clock_());  // the countdown as of now
  return state_.doc();
}

void Game::publish() {
  publish_pending_ = false;
  if (server_->client_count() == 0) return;  // a client that connects gets the state then
  try {
    server_->publish(state_.text(clock_()));
  } catch (const std::exception& e) {
    log::failure(log::kerbcall(), "state push failed", e);
  }
}

asio::awaitable<void> Game::run() {
  using namespace asio::experimental::awaitable_operators;
  server_->start();
  co_await (chat_run() && sender_run() && notifier_->run() && watch_run() && forward_telemetry() &&
            session_timer() && consume());
}

// A rehearsal with chat plays its first record once chat has joined (at speed 0 a whole race
// would be over before), or after 30 s without it.
asio::awaitable<void> Game::watch_run() {
  if (rehearsal_ && twitch_ && !twitch_->connected()) {
    log::iracing().info("replay: waiting for chat to join before the first record");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!twitch_->connected() && std::chrono::steady_clock::now() < until)
      co_await sleep_for(std::chrono::milliseconds(50));
    if (!twitch_->connected())
      log::iracing().warn("replay: chat has not joined within 30 s: playing without it");
  }
  co_await watcher_->run();
}

asio::awaitable<void> Game::chat_run() {
  using namespace asio::experimental::awaitable_operators;
  // A token Twitch calls invalid ends the check, and with it the chat that uses the token.
  if (twitch_ && token_check_)
    co_await (twitch_->run() || token_check_->run());
  else if (twitch_)
    co_await twitch_->run();
}

asio::awaitable<void> Game::sender_run() {
  if (sender_) co_await sender_->run();
}

asio::awaitable<void> Game::stop() {
  stopping_ = true;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(stop_drain_).count();
  log::kerbcall().info("stopping: sending what chat and the events still wait for (at most {} s)", seconds);
  auto drained = [this] {
    return inputs_.size() == 0 && !handling_ && (!sender_ || sender_->waiting() == 0) &&
           notifier_->waiting_webhook() == 0 && notifier_->waiting_streamerbot() == 0;
  };
  const auto end = std::chrono::steady_clock::now() + stop_drain_;
  while (!drained() && std::chrono::steady_clock::now() < end)
    co_await sleep_for(std::chrono::milliseconds(20));
  if (sender_) {
    const std::vector<std::string> unsent = sender_->unsent();
    if (!unsent.empty())
      log::twitch().warn("{} chat line(s) not said within {} s of the stop:", unsent.size(), seconds);
    for (const std::string& line : unsent) log::twitch().warn("  not said: {}", line);
  }
  notifier_->log_unsent();
}

asio::awaitable<Json> Game::control(std::string command, Json args) {
  if (stopping_) throw std::runtime_error("the service is stopping");
  auto slot = std::make_shared<ReplySlot>(executor_);
  inputs_.push(Queued{ControlRequest{std::move(command), std::move(args)}, slot});
  while (!slot->filled) {
    slot->done.expires_at(asio::steady_timer::time_point::max());
    auto [ec] = co_await slot->done.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;  // woken when the reply is there
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
      throw boost::system::system_error(asio::error::operation_aborted);
  }
  if (slot->failure) std::rethrow_exception(slot->failure);
  co_return std::move(*slot->reply);
}

// Inputs that were waiting together are handled in one ledger batch (one durable commit for a
// burst of one-line chat frames, as for one frame of many lines), up to a bound in count and in
// time so that the first of them is answered soon. Sources that already hold their next input
// (a chat frame read with others) get a turn to hand it over before the batch is taken. The
// batch is handled on the game's thread; meanwhile the loop answers requests and pushes with
// the state the last batch left, and its outputs leave from the loop once it has committed.
asio::awaitable<void> Game::consume() {
  constexpr std::size_t kBatchInputs = 256;
  constexpr auto kGathering = std::chrono::milliseconds(2);
  constexpr auto kHandling = std::chrono::milliseconds(5);
  std::vector<Queued> waiting;
  for (;;) {
    if (waiting.empty()) waiting.push_back(co_await inputs_.pop());
    handling_ = true;
    const auto gathering_since = std::chrono::steady_clock::now();
    while (waiting.size() < kBatchInputs) {
      if (inputs_.empty()) {
        if (std::chrono::steady_clock::now() - gathering_since >= kGathering) break;
        co_await asio::post(executor_, asio::use_awaitable);
        if (inputs_.empty()) break;
      }
      waiting.push_back(std::move(*inputs_.try_pop()));
    }
    std::vector<const Input*> batch;
    for (const Queued& q : waiting) batch.push_back(&q.input);
    // Built before the co_await (GCC 12 frees temporaries inside one too early).
    auto handle = [engine = engine_.get(), batch = std::move(batch), kHandling] {
      Handled h;
      const std::shared_ptr<const StateText> before = engine->state_snapshot().encoded();
      h.applied = engine->apply_all(batch, h.outputs, kHandling);
      engine->state_text();
      if (engine->state_snapshot().encoded() != before) h.state = engine->state_snapshot();
      h.checkpoint_due = engine->checkpoint_due();
      return h;
    };
    Handled handled;
    try {
      handled = co_await run_on(game_thread_.get_executor(), std::move(handle));
    } catch (...) {
      // Nothing of the batch is known to be stored: each input is told it failed.
      log::failure(log::kerbcall(), "input failed", std::current_exception());
      handled = Handled{};
      handled.applied.assign(waiting.size(), Engine::Applied{nullptr, std::current_exception()});
    }
    if (handled.state) state_ = std::move(*handled.state);
    handled.outputs.release(*outbox_);
    std::vector<Engine::Applied>& applied = handled.applied;
    for (std::size_t i = 0; i < applied.size(); ++i) {
      if (!waiting[i].reply) continue;
      if (applied[i].failure)
        waiting[i].reply->failure = applied[i].failure;
      else
        waiting[i].reply->reply = std::move(applied[i].reply);
      waiting[i].reply->fill();
    }
    const auto done = waiting.begin() + static_cast<std::ptrdiff_t>(applied.size());
    const bool rehearsal_ended =
        std::any_of(waiting.begin(), done, [](const Queued& q) { return q.ends_rehearsal; });
    waiting.erase(waiting.begin(), done);
    handling_ = !waiting.empty();
    if (rehearsal_ended) {
      auto read = [engine = engine_.get()] { return engine->markets_waiting(); };
      try {
        const std::string markets = co_await run_on(game_thread_.get_executor(), std::move(read));
        log_rehearsal_end(markets);
      } catch (const std::exception& e) {
        log::failure(log::kerbcall(), "reading what the markets wait for failed", e);
      }
    }
    // The ledger file catches up on the game's thread, after the outputs are on their way.
    if (handled.checkpoint_due) asio::post(game_thread_, [engine = engine_.get()] { engine->checkpoint(); });
  }
}

asio::awaitable<void> Game::forward_telemetry() {
  for (;;) {
    Json event = co_await telemetry_.pop();
    if (stopping_) continue;
    const bool ends = rehearsal_ && event.is_object() && event.value("type", "") == "sim" &&
                      event.value("connected", true) == false;
    inputs_.push(Queued{TelemetryEvent{std::move(event)}, nullptr, ends});
  }
}

// What a rehearsal's end leaves to do, from the markets the recorded race left.
void Game::log_rehearsal_end(const std::string& markets) {
  log::kerbcall().info("replay ended: {}", markets);
  status_report::publish({{"replay", "ended"}, {"markets", markets}});
}

asio::awaitable<void> Game::session_timer() {
  for (;;) {
    // Also when the ledger's file is looked for: every few seconds.
    if (!stopping_) inputs_.push(Queued{SessionTick{}, nullptr});
    co_await sleep_for(std::chrono::seconds(5));
  }
}

}  // namespace kerbcall
