// Control commands from the Race Control page, the control center, Streamer.bot or a Stream
// Deck, and the test feed of simulated telemetry.

#include <cmath>
#include <cstdlib>

#include "app/game/kerbcall.hpp"
#include "app/game/text.hpp"

namespace kerbcall {
namespace {

constexpr std::string_view TELEMETRY_TYPES[] = {
    "pit",     "sim",     "tow",      "fuel",     "green",     "result",      "caution",
    "penalty", "session", "position", "progress", "incidents", "pit_service", "qual_result"};

// The words after a moderator command: the "args" list; numbers count as their digits.
Kerbcall::Args words_of(const Json& args) {
  Kerbcall::Args out;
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

std::string text_of(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number()) return it->dump();
  return "";
}

// Numbers truncated toward zero, numeric text parsed, anything else 0.
long long whole_of(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end()) return 0;
  double d = 0;
  if (it->is_number()) {
    d = it->get<double>();
    if (it->is_number_integer()) return it->get<long long>();
  } else if (it->is_string()) {
    const std::string s = it->get<std::string>();
    if (std::optional<long long> n = parse_whole(s)) return *n;
    char* end = nullptr;
    d = std::strtod(s.c_str(), &end);
    if (s.empty() || !end || *end != '\0') return 0;
  } else {
    return 0;
  }
  if (!std::isfinite(d) || std::fabs(d) > 9e18) return 0;
  return static_cast<long long>(std::trunc(d));
}

}  // namespace

asio::awaitable<Json> Kerbcall::handle_control(std::string command, Json args) {
  if (!args.is_object()) args = Json::object();
  const ChatMessage local{"__local__", "Streamer", "", true, true};
  if (command == "open" || command == "qual" || command == "close" || command == "void" ||
      command == "settle") {
    Args words = words_of(args);
    if (command == "open") co_await cmd_open(local, words);
    if (command == "qual") co_await cmd_open_qual(local, words);
    if (command == "close") co_await cmd_close(local, words);
    if (command == "void") co_await cmd_void(local, words);
    if (command == "settle") co_await cmd_settle(local, words);
    co_return Json("ok");
  }
  if (command == "give") {
    std::string user = text_of(args, "user");
    user.erase(0, user.find_first_not_of('@'));
    const long long amount = whole_of(args, "amount");
    if (user.empty() || amount == 0) co_return Json("give requires user and amount");
    const std::string login = lower_ascii(user);
    ledger->ensure(login, user);
    const long long balance = ledger->adjust(login, amount, "grant", "external control");
    co_await push();
    co_return Json{{"user", user}, {"balance", balance}};
  }
  if (command == "show_board" || command == "hide_board" || command == "auto_board") {
    board_force = command.substr(0, command.find('_'));
    co_await push();
    co_return Json(board_force);
  }
  if (command == "trigger_streamerbot") {
    std::string name = text_of(args, "event");
    if (name.empty()) name = "manual_action";
    auto data = args.find("data");
    Json payload = data != args.end() && data->is_object() ? *data : Json::object();
    co_await _streamerbot_event(name, std::move(payload));
    co_return Json("triggered");
  }
  if (command == "simulate_event") {
    auto event = args.find("event");
    if (event == args.end() || !event->is_object()) co_return Json("invalid simulation event");
    auto type = event->find("type");
    if (type == event->end() || !type->is_string()) co_return Json("invalid simulation event");
    bool allowed = false;
    for (auto t : TELEMETRY_TYPES) allowed = allowed || type->get<std::string>() == t;
    if (!allowed) co_return Json("simulation event not allowed");
    events.push(*event);
    co_return Json("queued");
  }
  co_return Json("unknown command");
}

}  // namespace kerbcall
