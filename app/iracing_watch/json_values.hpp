#pragma once
// Reading loosely typed telemetry values (private to iracing_watch).

#include <nlohmann/json.hpp>

#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace kerbcall::telemetry_values {

using nlohmann::json;
using Value = std::optional<json>;

// Present and not null.
inline bool has(const Value& v) {
  return v && !v->is_null();
}

// A number (booleans count as 0 and 1); nothing when absent or of another kind.
inline std::optional<double> number(const json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  return std::nullopt;
}
inline std::optional<double> number(const Value& v) {
  return has(v) ? number(*v) : std::nullopt;
}

// A whole number cut toward zero; nothing when absent, of another kind or not finite.
inline std::optional<long long> whole(const json& v) {
  if (v.is_number_integer()) return v.get<long long>();
  auto n = number(v);
  if (!n || !std::isfinite(*n) || std::fabs(*n) > 9.0e18) return std::nullopt;
  return static_cast<long long>(*n);
}
inline std::optional<long long> whole(const Value& v) {
  return has(v) ? whole(*v) : std::nullopt;
}

// A whole number, `fallback` when absent; a value of another kind is a failure.
inline long long whole_or(const Value& v, long long fallback, std::string_view name) {
  if (!has(v)) return fallback;
  if (auto n = whole(*v)) return *n;
  throw std::runtime_error(std::string(name) + " is not a number: " + v->dump());
}

// A number, `fallback` when absent; a value of another kind is a failure.
inline double number_or(const Value& v, double fallback, std::string_view name) {
  if (!has(v)) return fallback;
  if (auto n = number(*v)) return *n;
  throw std::runtime_error(std::string(name) + " is not a number: " + v->dump());
}

// Truth of a flag: false when absent, null, zero, false or empty.
inline bool truthy(const json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return false;
}
inline bool truthy(const Value& v) {
  return has(v) && truthy(*v);
}

// A mapping, empty when absent or null; another kind is a failure.
inline json mapping(Value v, std::string_view name) {
  if (!has(v)) return json::object();
  if (!v->is_object()) throw std::runtime_error(std::string(name) + " is not a mapping");
  return std::move(*v);
}

// The member `key` of a mapping (nothing when absent).
inline Value member(const json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  return *it;
}

// A list, empty when absent or null; another kind is a failure.
inline json list(Value v, std::string_view name) {
  if (!has(v)) return json::array();
  if (!v->is_array()) throw std::runtime_error(std::string(name) + " is not a list");
  return std::move(*v);
}

// The member `key` moved out of a mapping the caller owns (nothing when absent).
inline Value take(json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  return std::move(*it);
}

// A text; a number or boolean written out; empty when absent or null.
inline std::string text(const Value& v) {
  if (!has(v)) return {};
  if (v->is_string()) return v->get<std::string>();
  return v->dump();
}

}  // namespace kerbcall::telemetry_values
