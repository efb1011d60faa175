#pragma once
// An optional value as JSON: its value, or null when there is none.

#include <nlohmann/json.hpp>

#include <optional>

namespace kerbcall {

template <class T>
nlohmann::ordered_json optional_json(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace kerbcall
