#pragma once
// What the game handles: every input from every source, one at a time, in arrival order.

#include <nlohmann/json.hpp>

#include <string>
#include <variant>
#include <vector>

#include "app/twitch_chat/chat_message.hpp"

namespace kerbcall {

using Json = nlohmann::ordered_json;

// The chat lines of one incoming frame, in order; handled in one ledger batch.
struct ChatFrame {
  std::vector<ChatMessage> messages;
};

// A command from Race Control, the control center, Streamer.bot or a Stream Deck.
struct ControlRequest {
  std::string command;
  Json args = Json::object();
};

// One event from the telemetry watcher (or a simulated one), as the watcher writes it.
struct TelemetryEvent {
  Json event;
};

// The points-session timer's regular look at the clock.
struct SessionTick {};

using Input = std::variant<ChatFrame, ControlRequest, TelemetryEvent, SessionTick>;

}  // namespace kerbcall
