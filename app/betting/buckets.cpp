/*
 * Maps viewers' words and finished results to bucket names, keeping no state. A typed word is
 * cleaned, looked up in an alias table and then checked against the buckets the market offers, so
 * an alias can't produce a bucket the market lacks. The resolve functions go straight from a
 * position or an incident count to a bucket.
 */
#include "app/betting/buckets.hpp"

#include <algorithm>
#include <cmath>

namespace kerbcall {

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Trimmed and ASCII-lower-cased.
std::string clean_word(std::string_view word) {
  while (!word.empty() && is_space(word.front())) word.remove_prefix(1);
  while (!word.empty() && is_space(word.back())) word.remove_suffix(1);
  std::string out(word);
  for (char& c : out) {
    // Only ASCII letters change; the bytes of other characters pass through as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Returns the target as listed, which may be WIDE_FINISH or a bucket this market lacks; the caller
// has to check it.
template <std::size_t N>
std::optional<std::string_view> look_up(const std::array<Alias, N>& table, std::string_view word) {
  for (const Alias& alias : table) {
    if (alias.word == word) return alias.target;
  }
  return std::nullopt;
}

bool has(BucketList valid, std::string_view bucket) {
  return std::find(valid.begin(), valid.end(), bucket) != valid.end();
}

std::optional<std::string> if_valid(BucketList valid, std::string_view bucket) {
  if (has(valid, bucket)) return std::string(bucket);
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> label_for(LabelMap labels, std::string_view bucket) {
  for (const BucketLabel& entry : labels) {
    if (entry.bucket == bucket) return entry.label;
  }
  return std::nullopt;
}

std::optional<std::string> normalize_bucket(std::string_view word, BucketList valid) {
  const std::string key = clean_word(word);
  // Real bucket names are accepted before the aliases, which is how "top5" and "dnf" get through.
  if (has(valid, key)) return key;
  const auto mapped = look_up(ALIASES, key);
  if (!mapped) return std::nullopt;
  // Both words mean first place, so each falls back to the other: "p1" maps to "win" and becomes
  // "pole" in qualifying.
  if (*mapped == "win" && !has(valid, "win") && has(valid, "pole")) return "pole";
  if (*mapped == "pole" && !has(valid, "pole") && has(valid, "win")) return "win";
  // "finish" is tried first, so "rest" typed in a race gives "finish", while "top10" in qualifying
  // ends as "rest".
  if (*mapped == WIDE_FINISH || *mapped == "finish" || *mapped == "rest") {
    if (has(valid, "finish")) return "finish";
    return if_valid(valid, "rest");
  }
  return if_valid(valid, *mapped);
}

std::optional<std::string> normalize_incident_bucket(std::string_view word) {
  std::string key = clean_word(word);
  // Trimming handled only the ends; this removes inner spaces, so "1x - 4x" matches "1x-4x".
  std::erase(key, ' ');
  const auto mapped = look_up(INCIDENT_ALIASES, key);
  if (!mapped) return std::nullopt;
  return if_valid(INCIDENT_BUCKETS, *mapped);
}

std::optional<std::string> resolve_race_bucket(std::optional<int> position, bool towed) {
  // Checked before the position, so a towed car in first place still resolves to "dnf".
  if (towed) return "dnf";
  if (!position || *position < 1) return std::nullopt;
  if (*position == 1) return "win";
  if (*position <= 5) return "top5";
  return "finish";
}

std::optional<std::string> resolve_qual_bucket(std::optional<int> position) {
  if (!position || *position < 1) return std::nullopt;
  if (*position == 1) return "pole";
  if (*position <= 5) return "top5";
  return "rest";
}

std::optional<std::string> resolve_incident_bucket(std::optional<double> count) {
  if (!count || !std::isfinite(*count)) return std::nullopt;
  // Truncating first leaves no gaps between the ranges: 4.7 becomes 4 and is "low", not "medium".
  const double n = std::trunc(*count);  // compared as a double: no overflow for huge counts
  if (n <= 0) return "clean";
  if (n <= 4) return "low";
  if (n <= 8) return "medium";
  return "high";
}

double lerp(double a, double b, double t) {
  t = std::clamp(t, 0.0, 1.0);
  return a + (b - a) * t;
}

}  // namespace kerbcall
