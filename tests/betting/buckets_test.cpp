#include "app/betting/buckets.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <string>

namespace kerbcall {
namespace {

using Maybe = std::optional<std::string>;

struct WordCase {
  const char* word;
  Maybe race;
  Maybe qualify;
};

TEST(NormalizeBucket, MapsWordsPerMarketKind) {
  const std::nullopt_t none = std::nullopt;
  const WordCase cases[] = {
      {" WIN ", "win", "pole"},
      {"P1", "win", "pole"},
      {"1", "win", "pole"},
      {"victory", "win", "pole"},
      {"pole", "win", "pole"},
      {"p", "win", "pole"},
      {"top5", "top5", "top5"},
      {"T5", "top5", "top5"},
      {"top-5", "top5", "top5"},
      {"top 5", none, none},  // inner spaces stay
      {"top10", "finish", "rest"},
      {"twenty", "finish", "rest"},
      {"finish", "finish", "rest"},
      {"running", "finish", "rest"},
      {"rest", "finish", "rest"},
      {"back", "finish", "rest"},
      {"6", "finish", "rest"},
      {"dnf", "dnf", none},
      {"\tTowed\n", "dnf", none},
      {"crash", "dnf", none},
      {"", none, none},
      {"banana", none, none},
  };
  for (const WordCase& c : cases) {
    EXPECT_EQ(normalize_bucket(c.word, RACE_BUCKETS), c.race) << "race: '" << c.word << "'";
    EXPECT_EQ(normalize_bucket(c.word, QUAL_BUCKETS), c.qualify) << "qualify: '" << c.word << "'";
  }
}

TEST(NormalizeBucket, AliasTablesAreFullAndHaveNoDuplicateWords) {
  std::set<std::string_view> words;
  for (const Alias& a : ALIASES) {
    EXPECT_FALSE(a.word.empty());  // a short initializer list leaves empty entries
    EXPECT_TRUE(words.insert(a.word).second) << a.word;
  }
  words.clear();
  for (const Alias& a : INCIDENT_ALIASES) {
    EXPECT_FALSE(a.word.empty());
    EXPECT_TRUE(words.insert(a.word).second) << a.word;
    EXPECT_EQ(normalize_incident_bucket(a.word), std::string(a.target)) << a.word;
  }
}

TEST(NormalizeIncidentBucket, IgnoresCaseAndSpaces) {
  const std::pair<const char*, Maybe> cases[] = {
      {"9x+", "high"},    {"9plus", "high"},      {"9", std::nullopt}, {" 1x - 4x ", "low"},
      {"MED", "medium"},  {"5 to 8", "medium"},   {"0X", "clean"},     {"zero", "clean"},
      {"", std::nullopt}, {"top5", std::nullopt},
  };
  for (const auto& [word, expected] : cases) EXPECT_EQ(normalize_incident_bucket(word), expected) << word;
}

TEST(Resolve, PositionsAndTows) {
  struct Case {
    std::optional<int> position;
    bool towed;
    Maybe race;
    Maybe qualify;
  };
  const Case cases[] = {
      {3, true, "dnf", "top5"},  // qualifying ignores the tow
      {std::nullopt, true, "dnf", std::nullopt},
      {std::nullopt, false, std::nullopt, std::nullopt},
      {0, false, std::nullopt, std::nullopt},
      {-1, false, std::nullopt, std::nullopt},
      {1, false, "win", "pole"},
      {2, false, "top5", "top5"},
      {5, false, "top5", "top5"},
      {6, false, "finish", "rest"},
      {40, false, "finish", "rest"},
  };
  for (const Case& c : cases) {
    const int p = c.position.value_or(-99);
    EXPECT_EQ(resolve_race_bucket(c.position, c.towed), c.race) << p << " towed " << c.towed;
    EXPECT_EQ(resolve_qual_bucket(c.position), c.qualify) << p;
  }
}

TEST(Resolve, IncidentCounts) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<std::optional<double>, Maybe> cases[] = {
      {-2, "clean"},
      {-0.5, "clean"},
      {0, "clean"},
      {0.9, "clean"},
      {4, "low"},
      {4.9, "low"},
      {5, "medium"},
      {8, "medium"},
      {8.9, "medium"},
      {9, "high"},
      {1e300, "high"},
      {std::nullopt, std::nullopt},
      {std::nan(""), std::nullopt},
      {inf, std::nullopt},
  };
  for (const auto& [count, expected] : cases) {
    EXPECT_EQ(resolve_incident_bucket(count), expected) << count.value_or(-999);
  }
}

TEST(Lerp, ClampsT) {
  EXPECT_DOUBLE_EQ(lerp(1.3, 1.0, 0.5), 1.15);
  EXPECT_EQ(lerp(1.3, 1.0, -1.0), 1.3);
  EXPECT_EQ(lerp(1.3, 1.0, 2.0), 1.0);
}

TEST(Labels, LookUpByBucket) {
  EXPECT_EQ(label_for(RACE_LABELS, "top5"), "Top 5 (P2-P5)");
  EXPECT_EQ(label_for(QUAL_LABELS, "rest"), "P6+");
  EXPECT_EQ(label_for(INCIDENT_LABELS, "high"), "High (9x+)");
  EXPECT_EQ(label_for(QUAL_LABELS, "dnf"), std::nullopt);
}

}  // namespace
}  // namespace kerbcall
