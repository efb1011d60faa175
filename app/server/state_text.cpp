#include "app/server/state_text.hpp"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string_view>

namespace kerbcall {

std::shared_ptr<const StateText> StateText::encode(const nlohmann::ordered_json& doc) {
  auto out = std::make_shared<StateText>();
  out->text = doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  // Equal bytes give equal tags, across restarts too; a client holding the tag of another
  // document gets the whole new one.
  const auto hash = static_cast<std::uint64_t>(std::hash<std::string_view>{}(out->text));
  char tag[24];
  std::snprintf(tag, sizeof tag, "\"%016llx\"", static_cast<unsigned long long>(hash));
  out->etag = tag;
  return out;
}

}  // namespace kerbcall
