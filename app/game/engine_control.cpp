// Control commands from the Race Control page, the control center, Streamer.bot or a Stream
// Deck, and the test feed of simulated telemetry.

#include "app/game/engine.hpp"
#include "app/game/text.hpp"

namespace kerbcall {
namespace {

// The event types that "simulate_event" lets through. A new telemetry type has to be added here
// before it can be simulated.
constexpr std::string_view TELEMETRY_TYPES[] = {
    "pit",     "sim",     "tow",      "fuel",     "green",     "result",      "caution",
    "penalty", "session", "position", "progress", "incidents", "pit_service", "qual_result"};

// The words after a moderator command: the "args" list; numbers count as their digits.
std::vector<std::string> words_of(const Json& args) {
  // Entries that are neither text nor numbers are skipped, so later words move up: ["a", null, 4]
  // gives "a" and "4". A missing list or one of the wrong type gives no words.
  std::vector<std::string> out;
  auto it = args.find("args");
  if (it == args.end() || !it->is_array()) return out;
  for (const Json& w : *it) {
    if (w.is_string())
      out.push_back(w.get<std::string>());
    else if (w.is_number())
      out.push_back(w.dump());
  }
  return out;
}

// A number is returned as its JSON text, so 42 becomes "42". A missing key and any other type both
// give empty text, which callers treat as not given.
std::string text_of(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number()) return it->dump();
  return "";
}

// A whole number given as a JSON integer or as decimal digits; anything else is none.
std::optional<long long> whole_of(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end()) return std::nullopt;
  // Unsigned values also count as integers in this JSON library, so they are excluded here and
  // reach the range check below. Converted directly, one above the signed range would come out as
  // a different number.
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<long long>();
  if (it->is_number_unsigned()) {
    const auto v = it->get<unsigned long long>();
    // This bound lies just below the largest long long, about 9.22e18, so the cast that follows
    // can't overflow.
    if (v > 9'000'000'000'000'000'000ULL) return std::nullopt;
    return static_cast<long long>(v);
  }
  if (it->is_string()) return whole_number(it->get<std::string>());
  return std::nullopt;
}

}  // namespace

// The answer is "ok" or another short text, the refusal in words, or for a successful "give" an
// object with user and balance. Refusals are returned as ordinary text, not thrown.
Json Engine::handle_control(const std::string& command, Json args) {
  // Anything but an object is replaced by an empty one, so the lookups by key below find nothing
  // instead of failing on the wrong type.
  if (!args.is_object()) args = Json::object();
  const auto reply = [](std::optional<std::string> refused) { return refused ? Json(*refused) : Json("ok"); };
  if (command == "open") return reply(open("race"));
  if (command == "qual") return reply(open("qualify"));
  if (command == "close") return reply(close());
  if (command == "void") return reply(void_("cancelled by a mod"));
  if (command == "settle") {
    Args words = words_of(args);
    // Only the first word decides how to settle; further words are ignored.
    if (words.empty()) return Json("settle requires a position, dnf or void");
    return reply(settle_word(words[0]));
  }
  if (command == "give") {
    std::string user = text_of(args, "user");
    // Strips leading @ signs, so "@@sam" becomes "sam". A name made up only of @ signs is erased
    // entirely and then refused by the check below.
    user.erase(0, user.find_first_not_of('@'));
    const std::optional<long long> amount = whole_of(args, "amount");
    // A negative amount passes this check; only a missing, unreadable or zero amount is refused
    // here.
    if (user.empty() || !amount || *amount == 0) return Json("give requires user and amount");
    long long balance = 0;
    if (std::optional<std::string> refused = grant(user, *amount, "external control", &balance))
      return Json("grant " + *refused);
    state_changed();
    return Json{{"user", user}, {"balance", balance}};
  }
  if (command == "show_board" || command == "hide_board" || command == "auto_board") {
    // Keeps the part before the underscore, so "show_board" stores and returns "show".
    board_force_ = command.substr(0, command.find('_'));
    state_changed();
    return Json(board_force_);
  }
  if (command == "trigger_streamerbot") {
    std::string name = text_of(args, "event");
    if (name.empty()) name = "manual_action";
    auto data = args.find("data");
    // Data that isn't an object is dropped and the event still goes out, with an empty payload.
    Json payload = data != args.end() && data->is_object() ? *data : Json::object();
    streamerbot_event(name, std::move(payload));
    return Json("triggered");
  }
  if (command == "simulate_event") {
    auto event = args.find("event");
    if (event == args.end() || !event->is_object()) return Json("invalid simulation event");
    auto type = event->find("type");
    if (type == event->end() || !type->is_string()) return Json("invalid simulation event");
    bool allowed = false;
    for (auto t : TELEMETRY_TYPES) allowed = allowed || type->get<std::string>() == t;
    // Only the type is checked; the other fields are passed on as they came.
    if (!allowed) return Json("simulation event not allowed");
    out_->simulate(*event);
    return Json("queued");
  }
  return Json("unknown command");
}

}  // namespace kerbcall
