#pragma once
// The market states and kinds, and their documented names: the names appear only where a market
// leaves the process (the state document, the stored book, the log, events).

#include <optional>
#include <string_view>

namespace kerbcall {

enum class MarketState { closed, open, locked, settled, void_ };

// The race and qualifying kinds are the position market's; the incident market is its own kind.
enum class MarketKind { race, qualify, incidents };

std::string_view to_string(MarketState state);
std::string_view to_string(MarketKind kind);
// The state or kind a documented name stands for; none for any other text.
std::optional<MarketState> market_state_from(std::string_view name);
std::optional<MarketKind> market_kind_from(std::string_view name);

// A market that still holds live wagers.
inline bool holds_stakes(MarketState state) {
  return state == MarketState::open || state == MarketState::locked;
}

}  // namespace kerbcall
