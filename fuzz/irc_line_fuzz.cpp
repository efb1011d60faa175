// libFuzzer target for the IRC line parser: every input is a frame as Twitch might send it.
// Built and run by scripts/fuzz-irc (clang), not part of the normal build.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/twitch_chat/irc_line.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  using namespace kerbcall::irc;

  for (std::string_view line : split_frame(input)) {
    check(!line.empty() && line.find("\r\n") == std::string_view::npos);
    ParsedLine parsed = parse_line(line);
    check(parsed.message.has_value() == (parsed.kind == LineKind::message));
    if (parsed.message) {
      const auto& m = *parsed.message;
      for (char c : m.user) check(!(c >= 'A' && c <= 'Z'));
      check(m.is_privileged() == (m.is_mod || m.is_broadcaster));
      check(line.find(" PRIVMSG ") != std::string_view::npos);
      if (!m.text.empty()) check(m.text.front() != ' ' && m.text.back() != ' ');
    }
    if (line.front() == '@') parse_tags(line.substr(0, line.find(' ')));
  }

  std::string out = privmsg_line(normalise_channel(input), input);
  check(out.find('\r') == std::string::npos && out.find('\n') == std::string::npos);
  std::string_view head = utf8_prefix(input, 480);
  check(input.substr(0, head.size()) == head);
  std::size_t points = 0;
  for (char c : head) points += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  check(points <= 480);
  check(normalise_token(input).starts_with("oauth:"));
  return 0;
}
