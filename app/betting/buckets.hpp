#pragma once
// Outcome vocabularies of the three markets, their display labels, the words viewers
// may type for them, and the rules that turn a result into a bucket.

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace kerbcall {

// A market's buckets in their fixed order (pool map, state document, odds lines).
using BucketList = std::span<const std::string_view>;

inline constexpr std::array<std::string_view, 4> RACE_BUCKETS{"win", "top5", "finish", "dnf"};
inline constexpr std::array<std::string_view, 3> QUAL_BUCKETS{"pole", "top5", "rest"};
inline constexpr std::array<std::string_view, 4> INCIDENT_BUCKETS{"clean", "low", "medium", "high"};

// One bucket's display label. A label map is a list of these in bucket order.
struct BucketLabel {
  std::string_view bucket;
  std::string_view label;
};
using LabelMap = std::span<const BucketLabel>;

inline constexpr std::array<BucketLabel, 4> RACE_LABELS{{
    {"win", "Win"},
    {"top5", "Top 5 (P2-P5)"},
    {"finish", "Finishes (P6+)"},
    {"dnf", "Tows to the pits"},
}};
inline constexpr std::array<BucketLabel, 3> QUAL_LABELS{{
    {"pole", "Pole"},
    {"top5", "Top 5 (P2-P5)"},
    {"rest", "P6+"},
}};
inline constexpr std::array<BucketLabel, 4> INCIDENT_LABELS{{
    {"clean", "Clean (0x)"},
    {"low", "Low (1x-4x)"},
    {"medium", "Medium (5x-8x)"},
    {"high", "High (9x+)"},
}};

// The label of `bucket` in `labels`, or nothing when the map lacks it.
std::optional<std::string_view> label_for(LabelMap labels, std::string_view bucket);

// What a chat word stands for: a bucket, or WIDE_FINISH, which is never a bucket
// itself and means "finish" or "rest", whichever the market has.
struct Alias {
  std::string_view word;
  std::string_view target;
};
inline constexpr std::string_view WIDE_FINISH = "<wide finish>";

// Position-market words, looked up trimmed and lower-cased. "top5" and "dnf" are not
// listed: they are accepted as bucket names.
// clang-format off
inline constexpr std::array<Alias, 33> ALIASES{{
    {"win", "win"}, {"1", "win"}, {"p1", "win"}, {"w", "win"}, {"victory", "win"},
    {"pole", "pole"}, {"p", "pole"},
    {"5", "top5"}, {"t5", "top5"}, {"top-5", "top5"}, {"five", "top5"},
    {"finish", "finish"}, {"fin", "finish"}, {"classified", "finish"}, {"running", "finish"},
    {"finishes", "finish"},
    {"crash", "dnf"}, {"out", "dnf"}, {"wreck", "dnf"}, {"tow", "dnf"}, {"towed", "dnf"},
    {"rest", "rest"}, {"back", "rest"}, {"midfield", "rest"}, {"6", "rest"},
    {"top10", WIDE_FINISH}, {"t10", WIDE_FINISH}, {"10", WIDE_FINISH}, {"ten", WIDE_FINISH},
    {"top20", WIDE_FINISH}, {"t20", WIDE_FINISH}, {"20", WIDE_FINISH}, {"twenty", WIDE_FINISH},
}};

// Incident words, looked up trimmed, lower-cased and with every space removed.
inline constexpr std::array<Alias, 17> INCIDENT_ALIASES{{
    {"clean", "clean"}, {"zero", "clean"}, {"0", "clean"}, {"0x", "clean"},
    {"low", "low"}, {"1-4", "low"}, {"1x-4x", "low"}, {"1to4", "low"},
    {"medium", "medium"}, {"med", "medium"}, {"5-8", "medium"}, {"5x-8x", "medium"}, {"5to8", "medium"},
    {"high", "high"}, {"9+", "high"}, {"9x+", "high"}, {"9plus", "high"},
}};
// clang-format on

// The bucket of `valid` that a viewer's word stands for, or nothing. An absent word
// is passed as "". "p1" means "win" in a race and "pole" in qualifying; the wide-finish
// words, "finish" and "rest" fall to whichever of "finish" or "rest" the market has.
std::optional<std::string> normalize_bucket(std::string_view word, BucketList valid);

// The incident bucket a viewer's word stands for, or nothing ("1x - 4x" means "low").
std::optional<std::string> normalize_incident_bucket(std::string_view word);

// Race result: towed gives "dnf" whatever the position; otherwise 1 "win", 2-5 "top5",
// 6+ "finish"; no position, 0 or below gives nothing.
std::optional<std::string> resolve_race_bucket(std::optional<int> position, bool towed);

// Qualifying result: 1 "pole", 2-5 "top5", 6+ "rest"; no position, 0 or below gives nothing.
std::optional<std::string> resolve_qual_bucket(std::optional<int> position);

// Incident count, truncated toward zero, negative counting as 0: 0 "clean", 1-4 "low",
// 5-8 "medium", 9+ "high". No count, or one that is not a finite number, gives nothing.
std::optional<std::string> resolve_incident_bucket(std::optional<double> count);

// a + (b - a) * t with t clamped to [0, 1].
double lerp(double a, double b, double t);

}  // namespace kerbcall
