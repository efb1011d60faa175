/*
 * Translates market states and kinds to names and back. Both directions search the same constant
 * table, so a name written out reads back as the same value, and a new enum value needs its row
 * here.
 */
#include "app/betting/market_state.hpp"

#include <array>
#include <utility>

namespace kerbcall {
namespace {

// Keep the size equal to the number of rows: a spare row would be value-initialised, and empty
// text would then read as closed.
constexpr std::array<std::pair<MarketState, std::string_view>, 5> STATE_NAMES{{
    {MarketState::closed, "closed"},
    {MarketState::open, "open"},
    {MarketState::locked, "locked"},
    {MarketState::settled, "settled"},
    {MarketState::void_, "void"},
}};

constexpr std::array<std::pair<MarketKind, std::string_view>, 3> KIND_NAMES{{
    {MarketKind::race, "race"},
    {MarketKind::qualify, "qualify"},
    {MarketKind::incidents, "incidents"},
}};

template <class Enum, std::size_t N>
std::string_view name_of(const std::array<std::pair<Enum, std::string_view>, N>& names, Enum value) {
  for (const auto& [v, name] : names)
    if (v == value) return name;
  // Reached for a value that has no row.
  return "?";
}

template <class Enum, std::size_t N>
std::optional<Enum> value_of(const std::array<std::pair<Enum, std::string_view>, N>& names,
                             std::string_view text) {
  // The match is exact and case-sensitive: "Open" gives nothing.
  for (const auto& [v, name] : names)
    if (name == text) return v;
  return std::nullopt;
}

}  // namespace

std::string_view to_string(MarketState state) {
  return name_of(STATE_NAMES, state);
}

std::string_view to_string(MarketKind kind) {
  return name_of(KIND_NAMES, kind);
}

std::optional<MarketState> market_state_from(std::string_view name) {
  return value_of(STATE_NAMES, name);
}

std::optional<MarketKind> market_kind_from(std::string_view name) {
  return value_of(KIND_NAMES, name);
}

}  // namespace kerbcall
