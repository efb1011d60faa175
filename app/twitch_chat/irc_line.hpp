#pragma once
// Twitch's IRC lines, parsed without any I/O: what the chat client does with one line it
// received, and the normalisation of the login settings.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/twitch_chat/chat_message.hpp"

namespace kerbcall::irc {

// What one received line asks of the client.
enum class LineKind {
  ping,         // answer with PONG_LINE
  message,      // a chat message: `message` holds it
  auth_failed,  // Twitch refused the token
  ignored,      // anything else
};

struct ParsedLine {
  LineKind kind = LineKind::ignored;
  std::optional<ChatMessage> message;
};

inline constexpr std::string_view PONG_LINE = "PONG :tmi.twitch.tv";
inline constexpr std::string_view CAP_LINE = "CAP REQ :twitch.tv/tags twitch.tv/commands";
inline constexpr std::string_view CHAT_LOGIN_PREFIX = "oauth:";

// Classifies one line (without its "\r\n") and, for a chat message, builds the ChatMessage.
ParsedLine parse_line(std::string_view line);

// The tag block of a line, with or without its leading "@": key=value pieces split at ";".
// Pieces without "=" are skipped; a later duplicate replaces an earlier one; values are kept
// as received (tag escapes are not undone).
std::map<std::string, std::string, std::less<>> parse_tags(std::string_view block);

// The non-empty lines of one text frame, split at every "\r\n", in order.
std::vector<std::string_view> split_frame(std::string_view text);

// Login settings as the client uses them.
std::string normalise_nick(std::string_view bot_username);  // lower case
std::string normalise_token(std::string_view oauth_token);  // "oauth:" put in front unless present
std::string normalise_channel(std::string_view channel);    // lower case, leading "#" removed

// The outgoing chat line for `text`: cut to its first 480 characters (UTF-8 code points),
// line breaks turned into spaces so that a reply stays one IRC line.
std::string privmsg_line(std::string_view channel, std::string_view text);

// The first `count` UTF-8 code points of `text` (whole bytes of any malformed sequence).
std::string_view utf8_prefix(std::string_view text, std::size_t count);

}  // namespace kerbcall::irc
