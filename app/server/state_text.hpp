#pragma once
// One encoded state document: the bytes that every /api/state answer and every WebSocket push
// of it carry, with its entity tag. The game builds one per change and hands out the same
// object until the next change, so a request or a push costs no encoding.

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace kerbcall {

struct StateText {
  std::string text;  // compact JSON; invalid UTF-8 in a text is replaced
  std::string etag;  // a strong entity tag: a quoted hash of `text`

  // `doc` encoded and tagged.
  static std::shared_ptr<const StateText> encode(const nlohmann::ordered_json& doc);
};

}  // namespace kerbcall
