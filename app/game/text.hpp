#pragma once
// Small text helpers for chat words.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kerbcall {

std::string lower_ascii(std::string_view s);

// The words of `s`, split at runs of white space.
std::vector<std::string> split_words(std::string_view s);

// A whole decimal number with an optional sign ("+5", "-12", "300"); nothing for anything
// else ("12.5", "1e3", "", "-"). Values beyond the range of long long are clamped to it.
std::optional<long long> parse_whole(std::string_view s);
// Decimal digits with an optional sign, at most 18 of them: never wraps, clamps or rounds.
std::optional<long long> whole_number(std::string_view s);

}  // namespace kerbcall
