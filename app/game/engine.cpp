// One input at a time: the batch around it, the outputs held until it commits, and the
// undoing of an input that failed.

#include "app/game/engine.hpp"

#include <exception>

#include "app/support/log.hpp"

namespace kerbcall {

void HeldOutbox::release(Outbox& to) {
  for (auto& item : items_) {
    if (auto* line = std::get_if<Line>(&item)) {
      if (line->confirmation)
        to.confirm(std::move(line->text), std::move(line->short_form));
      else
        to.say(std::move(line->text));
    } else if (auto* event = std::get_if<Event>(&item)) {
      if (event->streamerbot_only)
        to.streamerbot(std::move(event->name), std::move(event->payload));
      else
        to.event(std::move(event->name), std::move(event->payload));
    } else {
      to.simulate(std::move(std::get<Simulated>(item).event));
    }
  }
  if (changed_) to.state_changed();
  discard();
}

namespace {

std::string describe(const Input& input) {
  if (const auto* c = std::get_if<ControlRequest>(&input)) return "control command " + c->command;
  if (const auto* t = std::get_if<TelemetryEvent>(&input)) {
    const Json& e = t->event;
    const std::string type = e.is_object() && e.contains("type") ? e["type"].dump() : "?";
    return "telemetry event " + type;
  }
  if (std::holds_alternative<SessionTick>(input)) return "points session timer";
  return "chat";
}

std::string command_word(const ChatMessage& msg) {
  std::string word = msg.text.substr(0, msg.text.find_first_of(" \t"));
  return word;
}

}  // namespace

Json Engine::apply_held(const Input& input) {
  if (const auto* frame = std::get_if<ChatFrame>(&input)) {
    for (const ChatMessage& msg : frame->messages) handle_message(msg);
    return nullptr;
  }
  if (const auto* control = std::get_if<ControlRequest>(&input))
    return handle_control(control->command, control->args);
  if (const auto* telemetry = std::get_if<TelemetryEvent>(&input)) {
    handle_event(telemetry->event);
    state_changed();
    return nullptr;
  }
  session_check();
  return nullptr;
}

Json Engine::apply(const Input& input, Outbox& out) {
  // Any input may change the document, a read-only chat command too (a new viewer enters the
  // leaderboard, a display name changes, a refill), and so may a failure that is undone.
  state_stale_ = true;
  HeldOutbox held;
  out_ = &held;
  try {
    auto batch = ledger_.batch();
    Json reply = apply_held(input);
    save_book();  // the race record and the markets as this input left them, if changed
    batch.commit();
    out_ = nullptr;
    held.release(out);
    return reply;
  } catch (...) {
    out_ = nullptr;
    checkpoint_due_ = false;
    held.discard();
    const std::exception_ptr failure = std::current_exception();
    restore_book();
    if (const auto* frame = std::get_if<ChatFrame>(&input); frame && frame->messages.size() > 1) {
      handle_frame(*frame, out);  // the lines that can be stored are stored, one by one
      return nullptr;
    }
    if (std::holds_alternative<ControlRequest>(input)) std::rethrow_exception(failure);
    if (const auto* frame = std::get_if<ChatFrame>(&input); frame && !frame->messages.empty())
      log::failure(log::kerbcall(), "command " + command_word(frame->messages.front()) + " failed", failure);
    else
      log::failure(log::kerbcall(), describe(input) + " failed", failure);
    return nullptr;
  }
}

// After a settlement the database file alone holds every row (a backup or a move of the
// file alone then loses nothing); otherwise a long log is copied into the file as far as no
// reader holds it. What is committed is safe in the log either way, so a checkpoint that
// cannot run now is only noted.
void Engine::checkpoint() {
  const bool settled = checkpoint_due_;
  checkpoint_due_ = false;
  try {
    if (!settled)
      ledger_.log_upkeep();
    else if (!ledger_.checkpoint())
      log::kerbcall().info("ledger checkpoint postponed: a reader holds the log");
  } catch (const std::exception& e) {
    log::failure(log::kerbcall(), "ledger checkpoint failed", e);
  }
}

void Engine::handle_frame(const ChatFrame& frame, Outbox& out) {
  for (const ChatMessage& msg : frame.messages) apply(ChatFrame{{msg}}, out);
}

}  // namespace kerbcall
