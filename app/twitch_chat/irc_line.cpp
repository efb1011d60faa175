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

std::string unescape_tag_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\') {
      out.push_back(value[i]);
      continue;
    }
    if (++i == value.size()) break;  // a lone backslash at the end
    switch (value[i]) {
      case 's':
        out.push_back(' ');
        break;
      case ':':
        out.push_back(';');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 'n':
        out.push_back('\n');
        break;
      default:
        out.push_back(value[i]);  // "\\" and any other character stand for themselves
    }
  }
  return out;
}

std::map<std::string, std::string, std::less<>> parse_tags(std::string_view block) {
  while (!block.empty() && block.front() == '@') block.remove_prefix(1);
  std::map<std::string, std::string, std::less<>> tags;
  while (true) {
    auto end = block.find(';');
    std::string_view piece = block.substr(0, end);
    auto eq = piece.find('=');
    if (eq != std::string_view::npos)
      tags[std::string(piece.substr(0, eq))] = unescape_tag_value(piece.substr(eq + 1));
    if (end == std::string_view::npos) break;
    block.remove_prefix(end + 1);
  }
  return tags;
}

namespace {

using Tags = std::map<std::string, std::string, std::less<>>;

ParsedLine kind_only(LineKind kind) {
  ParsedLine parsed;
  parsed.kind = kind;
  return parsed;
}

// The command word of a line without its tag block ("PRIVMSG", "NOTICE", "001" ...) and
// what follows it.
struct Command {
  std::string_view prefix;  // without the leading ":"
  std::string_view name;
  std::string_view params;
};

Command split_command(std::string_view rest) {
  Command c;
  if (rest.starts_with(':')) {
    auto space = rest.find(' ');
    c.prefix = rest.substr(1, space == std::string_view::npos ? std::string_view::npos : space - 1);
    rest = space == std::string_view::npos ? std::string_view{} : rest.substr(space + 1);
  }
  while (rest.starts_with(' ')) rest.remove_prefix(1);
  auto space = rest.find(' ');
  c.name = rest.substr(0, space);
  c.params = space == std::string_view::npos ? std::string_view{} : rest.substr(space + 1);
  return c;
}

// The trailing parameter: everything after the first " :" (or a leading ":").
std::string_view trailing(std::string_view params) {
  if (params.starts_with(':')) return params.substr(1);
  auto colon = params.find(" :");
  return colon == std::string_view::npos ? std::string_view{} : params.substr(colon + 2);
}

ParsedLine other_line(std::string_view line, const Tags& tags, std::string_view rest) {
  if (contains(line, "Login authentication failed") || contains(line, "Improperly formatted auth"))
    return kind_only(LineKind::auth_failed);
  Command c = split_command(rest);
  ParsedLine parsed;
  if (c.name == "001") {
    parsed.kind = LineKind::welcome;
  } else if (c.name == "RECONNECT") {
    parsed.kind = LineKind::reconnect;
  } else if (c.name == "JOIN") {
    parsed.kind = LineKind::joined;
    parsed.login = lower(c.prefix.substr(0, c.prefix.find('!')));
    std::string_view channel = c.params.substr(0, c.params.find(' '));
    if (channel.starts_with(':')) channel.remove_prefix(1);
    while (channel.starts_with('#')) channel.remove_prefix(1);
    parsed.channel = lower(channel);
  } else if (c.name == "NOTICE" && tag(tags, "msg-id").starts_with("msg_")) {
    // msg_banned, msg_timedout, msg_slowmode, msg_duplicate, msg_ratelimit, msg_followersonly ...
    parsed.kind = LineKind::refused;
    parsed.notice_id = std::string(tag(tags, "msg-id"));
    parsed.text = std::string(trim(trailing(c.params)));
  }
  return parsed;
}

// A reply starts with the name of the one replied to, which is no part of a command.
std::string_view without_reply_mention(std::string_view text, const Tags& tags) {
  if (!tags.contains("reply-parent-msg-id") && !tags.contains("reply-parent-user-login")) return text;
  text = trim(text);
  if (!text.starts_with('@')) return text;
  auto space = text.find_first_of(" \t");
  return space == std::string_view::npos ? std::string_view{} : text.substr(space + 1);
}

}  // namespace

ParsedLine parse_line(std::string_view line) {
  if (line.starts_with("PING")) return kind_only(LineKind::ping);

  std::string_view rest = line;
  Tags tags;
  if (line.starts_with('@')) {
    auto space = line.find(' ');
    if (space == std::string_view::npos) return {};  // a tag block and nothing else
    tags = parse_tags(line.substr(0, space));
    rest = line.substr(space + 1);
  }
  if (!contains(line, "PRIVMSG")) return other_line(line, tags, rest);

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
  if (login.empty()) return {};

  // Shared chat: a partner channel's messages are shown here too, but they are not ours.
  auto source_room = tags.find("source-room-id");
  if (source_room != tags.end() && source_room->second != tag(tags, "room-id")) return {};

  std::string_view badges = tag(tags, "badges");
  ChatMessage message;
  message.user = lower(login);
  std::string_view display = tag(tags, "display-name");
  message.display = display.empty() ? std::string(login) : std::string(display);
  message.text = std::string(trim(without_reply_mention(text, tags)));
  message.is_mod = tag(tags, "mod") == "1" || contains(badges, "moderator/");
  message.is_broadcaster = contains(badges, "broadcaster/");
  ParsedLine parsed = kind_only(LineKind::message);
  parsed.message = std::move(message);
  return parsed;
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

std::string message_text(std::string_view text) {
  std::string out(utf8_prefix(text, 480));
  for (char& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  return out;
}

std::string privmsg_line(std::string_view channel, std::string_view text) {
  std::string line = "PRIVMSG #" + std::string(channel) + " :" + message_text(text);
  for (char& c : line)
    if (c == '\r' || c == '\n') c = ' ';
  return line;
}

std::string distinct_from_previous(std::string_view text, std::string_view previous,
                                   std::chrono::steady_clock::duration since_previous) {
  std::string out(text);
  if (text == previous && since_previous < DUPLICATE_WINDOW) out += INVISIBLE_SUFFIX;
  return out;
}

}  // namespace kerbcall::irc
