#include "app/twitch_chat/irc_line.hpp"

namespace kerbcall::irc {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

std::string_view tag(const std::map<std::string, std::string, std::less<>>& tags, std::string_view key) {
  auto it = tags.find(key);
  return it == tags.end() ? std::string_view{} : std::string_view(it->second);
}

}  // namespace

std::map<std::string, std::string, std::less<>> parse_tags(std::string_view block) {
  while (!block.empty() && block.front() == '@') block.remove_prefix(1);
  std::map<std::string, std::string, std::less<>> tags;
  while (true) {
    auto end = block.find(';');
    std::string_view piece = block.substr(0, end);
    auto eq = piece.find('=');
    if (eq != std::string_view::npos)
      tags[std::string(piece.substr(0, eq))] = std::string(piece.substr(eq + 1));
    if (end == std::string_view::npos) break;
    block.remove_prefix(end + 1);
  }
  return tags;
}

ParsedLine parse_line(std::string_view line) {
  if (line.starts_with("PING")) return {LineKind::ping, std::nullopt};
  if (!contains(line, "PRIVMSG")) {
    if (contains(line, "Login authentication failed")) return {LineKind::auth_failed, std::nullopt};
    return {};
  }

  std::string_view rest = line;
  std::map<std::string, std::string, std::less<>> tags;
  if (line.starts_with('@')) {
    auto space = line.find(' ');
    if (space == std::string_view::npos) return {};  // a tag block and nothing else
    tags = parse_tags(line.substr(0, space));
    rest = line.substr(space + 1);
  }

  constexpr std::string_view kCommand = " PRIVMSG ";
  auto at = rest.find(kCommand);
  if (at == std::string_view::npos) return {};  // "PRIVMSG" only inside the tags or a word
  std::string_view prefix = rest.substr(0, at);
  std::string_view params = rest.substr(at + kCommand.size());

  auto colon = params.find(" :");
  if (colon == std::string_view::npos) return {};
  std::string_view text = params.substr(colon + 2);

  while (!prefix.empty() && prefix.front() == ':') prefix.remove_prefix(1);
  std::string_view login = prefix.substr(0, prefix.find('!'));

  std::string_view badges = tag(tags, "badges");
  ChatMessage message;
  message.user = lower(login);
  std::string_view display = tag(tags, "display-name");
  message.display = display.empty() ? std::string(login) : std::string(display);
  message.text = std::string(trim(text));
  message.is_mod = tag(tags, "mod") == "1" || contains(badges, "moderator/");
  message.is_broadcaster = contains(badges, "broadcaster/");
  return {LineKind::message, std::move(message)};
}

std::vector<std::string_view> split_frame(std::string_view text) {
  std::vector<std::string_view> lines;
  while (true) {
    auto end = text.find("\r\n");
    std::string_view piece = text.substr(0, end);
    if (!piece.empty()) lines.push_back(piece);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 2);
  }
  return lines;
}

std::string normalise_nick(std::string_view bot_username) {
  return lower(bot_username);
}

std::string normalise_token(std::string_view oauth_token) {
  if (oauth_token.starts_with(CHAT_LOGIN_PREFIX)) return std::string(oauth_token);
  return std::string(CHAT_LOGIN_PREFIX) + std::string(oauth_token);
}

std::string normalise_channel(std::string_view channel) {
  while (!channel.empty() && channel.front() == '#') channel.remove_prefix(1);
  return lower(channel);
}

std::string_view utf8_prefix(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t seen = 0; i < text.size(); ++i) {
    bool continuation = (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
    if (!continuation && seen++ == count) break;
  }
  return text.substr(0, i);
}

std::string privmsg_line(std::string_view channel, std::string_view text) {
  std::string line = "PRIVMSG #" + std::string(channel) + " :" + std::string(utf8_prefix(text, 480));
  for (char& c : line)
    if (c == '\r' || c == '\n') c = ' ';
  return line;
}

}  // namespace kerbcall::irc
