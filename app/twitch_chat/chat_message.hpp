#pragma once
// One received chat line, as the chat client hands it to the controller. The controller
// also builds these itself for control commands.

#include <string>

namespace kerbcall {

struct ChatMessage {
  std::string user;     // the sender's login, lower case
  std::string display;  // the "display-name" tag, or the login when that tag is absent or empty
  std::string text;     // the message body without leading and trailing white space
  bool is_mod = false;
  bool is_broadcaster = false;

  // Moderators and the channel's owner may run the moderator-only commands.
  bool is_privileged() const { return is_mod || is_broadcaster; }

  bool operator==(const ChatMessage&) const = default;
};

}  // namespace kerbcall
