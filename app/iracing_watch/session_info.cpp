// The session-info text: repairs that make the simulator's YAML parseable, and its
// conversion to JSON.

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/iracing_watch/memory_layout_reader.hpp"

namespace kerbcall {

using nlohmann::json;

namespace {

// Windows-1252 in 0x80-0x9F (0: no character there).
constexpr std::array<char32_t, 32> kWindows1252High = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Latin-1 to UTF-8; control characters other than the line feed dropped, tabs as spaces.
std::string to_clean_utf8(std::string_view raw) {
  std::string out;
  out.reserve(raw.size() + raw.size() / 16);
  for (char ch : raw) {
    auto b = static_cast<unsigned char>(ch);
    if (b == '\n') {
      out += '\n';
    } else if (b == '\t') {
      out += ' ';
    } else if (b < 0x20 || b == 0x7F) {
      continue;
    } else if (b < 0x80) {
      out += static_cast<char>(b);
    } else if (b < 0xA0) {
      if (char32_t c = kWindows1252High[b - 0x80]) append_utf8(out, c);
    } else {
      append_utf8(out, b);
    }
  }
  return out;
}

// Keys of DriverInfo whose values the simulator writes unquoted though they hold free text
// (names players and teams chose, and the file name of the car's setup).
bool is_name_key(std::string_view key) {
  return key == "UserName" || key == "TeamName" || key == "AbbrevName" || key == "Initials" ||
         key == "DriverSetupName";
}

bool already_quoted(std::string_view v) {
  return v.size() >= 2 && (v.front() == '\'' || v.front() == '"') && v.back() == v.front();
}

// One line of DriverInfo with its name value single-quoted, or unchanged.
void repair_line(std::string_view line, std::string& out) {
  std::size_t i = 0;
  while (i < line.size() && line[i] == ' ') ++i;
  if (i < line.size() && line[i] == '-') {
    ++i;
    while (i < line.size() && line[i] == ' ') ++i;
  }
  std::size_t key_start = i;
  while (i < line.size() && (std::isalnum(static_cast<unsigned char>(line[i])) || line[i] == '_')) ++i;
  std::string_view key = line.substr(key_start, i - key_start);
  bool key_then_colon = i < line.size() && line[i] == ':' && (i + 1 == line.size() || line[i + 1] == ' ');
  if (!key_then_colon || !is_name_key(key)) {
    out.append(line);
    return;
  }
  std::string_view value = line.substr(i + 1);
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
  if (already_quoted(value)) {
    out.append(line);
    return;
  }
  out.append(line.substr(0, i + 1));
  out += " '";
  for (char c : value) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
}

bool is_integer_text(std::string_view s) {
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool is_decimal_text(std::string_view s) {
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) s.remove_prefix(1);
  std::size_t i = 0, digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    std::size_t exp_start = i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    if (i == exp_start) return false;
  }
  return i == s.size();
}

json plain_scalar(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  std::string_view v = s;
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (is_integer_text(s)) {
    long long n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec == std::errc() && end == v.data() + v.size()) return n;
  }
  if (is_decimal_text(s)) {
    double d = 0.0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
    if (ec == std::errc() && end == v.data() + v.size()) return d;
  }
  return s;
}

json to_json(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Scalar:
      return node.Tag() == "!" ? json(node.Scalar()) : plain_scalar(node.Scalar());
    case YAML::NodeType::Sequence: {
      json out = json::array();
      for (const auto& item : node) out.push_back(to_json(item));
      return out;
    }
    case YAML::NodeType::Map: {
      json out = json::object();
      for (const auto& item : node) {
        std::string key = item.first.IsScalar() ? item.first.Scalar() : YAML::Dump(item.first);
        out[key] = to_json(item.second);
      }
      return out;
    }
    default:
      return nullptr;
  }
}

// Only the parts `keep` names: an object names the members to keep, a one-element array
// stands for every element of a list, anything else keeps the whole value. A value of
// another kind than `keep` expects is kept whole, so its shape is still checked downstream.
json to_json_kept(const YAML::Node& node, const json& keep) {
  if (keep.is_object() && node.IsMap()) {
    json out = json::object();
    for (const auto& item : node) {
      if (!item.first.IsScalar()) continue;
      auto wanted = keep.find(item.first.Scalar());
      if (wanted != keep.end()) out[item.first.Scalar()] = to_json_kept(item.second, *wanted);
    }
    return out;
  }
  if (keep.is_array() && keep.size() == 1 && node.IsSequence()) {
    json out = json::array();
    for (const auto& item : node) out.push_back(to_json_kept(item, keep.front()));
    return out;
  }
  return to_json(node);
}

}  // namespace

std::string repair_session_info(std::string_view raw) {
  std::string text = to_clean_utf8(raw);
  std::string out;
  out.reserve(text.size() + 1024);
  bool in_driver_info = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    // A line at the left margin starts a top-level section.
    if (!line.empty() && line.front() != ' ' && line.front() != '-' && line.front() != '#' &&
        line.front() != '.') {
      in_driver_info = line.substr(0, line.find(':')) == "DriverInfo";
    }
    if (in_driver_info) {
      repair_line(line, out);
    } else {
      out.append(line);
    }
    if (end < text.size()) out += '\n';
    pos = end + 1;
  }
  return out;
}

json parse_session_info(std::string_view raw, const json& keep) {
  std::string text = repair_session_info(raw);
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    // The line the parser stopped at, or the last line with text before it (an unclosed
    // bracket is noticed only where the document ends).
    std::vector<std::string_view> lines;
    for (std::size_t start = 0; start <= text.size();) {
      std::size_t end = std::min(text.find('\n', start), text.size());
      lines.emplace_back(text.data() + start, end - start);
      start = end + 1;
    }
    int number = std::min(e.mark.line, static_cast<int>(lines.size()) - 1);
    while (number > 0 &&
           lines[static_cast<std::size_t>(number)].find_first_not_of(' ') == std::string_view::npos)
      --number;
    if (number < 0) throw SessionInfoSyntaxError(e.what(), 0, "");
    throw SessionInfoSyntaxError(e.what(), number + 1, std::string(lines[static_cast<std::size_t>(number)]));
  }
  json doc = keep.is_null() ? to_json(root) : to_json_kept(root, keep);
  if (doc.is_null()) return json::object();
  if (!doc.is_object()) throw TelemetryLayoutError("the session info is not a mapping");
  return doc;
}

}  // namespace kerbcall
