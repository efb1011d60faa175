#include "app/game/text.hpp"

#include "app/support/numbers.hpp"

#include <climits>

namespace kerbcall {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::vector<std::string> split_words(std::string_view s) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    std::size_t start = i;
    while (i < s.size() && !is_space(s[i])) ++i;
    if (i > start) words.emplace_back(s.substr(start, i - start));
  }
  return words;
}

std::optional<long long> parse_whole(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  long long value = 0;
  bool clamped = false;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    if (!clamped && value > (LLONG_MAX - digit) / 10) clamped = true;
    if (!clamped) value = value * 10 + digit;
  }
  if (clamped) return negative ? LLONG_MIN : LLONG_MAX;
  return negative ? -value : value;
}

std::optional<long long> whole_number(std::string_view s) {
  return parse_whole(s, 999'999'999'999'999'999);
}

}  // namespace kerbcall
