#include "app/notify/notifier.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/system/system_error.hpp>

#include <fstream>
#include <sstream>

#include "app/notify/http_post.hpp"
#include "app/support/log.hpp"

namespace kerbcall {

using json = nlohmann::ordered_json;

namespace {

std::string trim(std::string s) {
  const char* space = " \t\n\r\v\f";
  auto first = s.find_first_not_of(space);
  if (first == std::string::npos) return {};
  auto last = s.find_last_not_of(space);
  return s.substr(first, last - first + 1);
}

bool enabled(const json& section) {
  if (!section.is_object()) return false;
  auto it = section.find("enabled");
  return it != section.end() && it->is_boolean() && it->get<bool>();
}

// A configuration value as text: strings as they are, numbers and booleans written out,
// anything else (missing, null, objects) empty.
std::string as_text(const json& section, const char* key) {
  if (!section.is_object()) return {};
  auto it = section.find(key);
  if (it == section.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number() || it->is_boolean()) return it->dump();
  return {};
}


// The first `count` UTF-8 code points of `text`.
std::string utf8_head(const std::string& text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t seen = 0; i < text.size(); ++i) {
    bool continuation = (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
    if (!continuation && seen++ == count) break;
  }
  return text.substr(0, i);
}

}  // namespace

Notifier::Notifier(json webhook, json streamerbot, std::filesystem::path config_path, NotifierOptions options)
    : webhook_(std::move(webhook)),
      streamerbot_(streamerbot.is_object() ? std::move(streamerbot) : json::object()),
      config_path_(std::move(config_path)),
      options_(std::move(options)) {}

json Notifier::webhook_body(const std::string& name, const json& payload, double now) {
  json body = json::object();
  body["source"] = "Kerbcall";
  body["event"] = name;
  body["data"] = payload;
  body["ts"] = now;
  return body;
}

json Notifier::streamerbot_body(const std::string& action, const std::string& name, const json& payload,
                                double now) {
  json args = json::object();
  args["source"] = "Kerbcall";
  args["event"] = name;
  args["timestamp"] = now;
  if (payload.is_object()) {
    for (const auto& [key, value] : payload.items()) {
      if (value.is_structured())
        args[key] = value.dump();  // compact, no spaces
      else
        args[key] = value;
    }
  }
  json body = json::object();
  body["action"] = json::object({{"name", action}});
  body["args"] = std::move(args);
  return body;
}

asio::awaitable<void> Notifier::webhook_event(std::string name, json payload) {
  try {
    if (!enabled(webhook_)) co_return;
    std::string url = trim(as_text(webhook_, "url"));
    if (url.empty()) co_return;
    std::string body = webhook_body(name, payload, options_.clock()).dump();
    std::exception_ptr failure;
    HttpResponse response;
    try {
      response = co_await post_json(url, std::move(body), options_.timeout);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure)
      log::kerbcall().warn("webhook {} failed: {}", name, log::failure_text(failure));
    else if (response.status >= 400)
      log::kerbcall().warn("webhook {} returned HTTP {}", name, response.status);
  } catch (const std::exception& e) {
    log::failure(log::kerbcall(), "webhook " + name + " failed", e);
  }
}

void Notifier::reload_streamerbot() {
  try {
    std::ifstream in(config_path_, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + config_path_.string());
    std::stringstream text;
    text << in.rdbuf();
    json document = json::parse(text.str());
    if (document.is_object()) {
      auto it = document.find("streamerbot");
      if (it != document.end() && it->is_object()) streamerbot_ = *it;
    }
  } catch (const std::exception& e) {
    log::kerbcall().debug("Could not hot-reload Streamer.bot config: {}", e.what());
  }
}

asio::awaitable<void> Notifier::streamerbot_event(std::string name, json payload) {
  try {
    reload_streamerbot();
    if (!enabled(streamerbot_)) co_return;
    std::string action;
    if (auto actions = streamerbot_.find("actions"); actions != streamerbot_.end())
      action = trim(as_text(*actions, name.c_str()));
    if (action.empty()) co_return;
    std::string base = trim(as_text(streamerbot_, "base_url"));
    if (base.empty()) base = STREAMERBOT_DEFAULT_BASE_URL;
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (base.empty()) co_return;

    std::string body = streamerbot_body(action, name, payload, options_.clock()).dump();
    std::exception_ptr failure;
    HttpResponse response;
    try {
      response = co_await post_json(base + "/DoAction", std::move(body), options_.timeout);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure)
      log::kerbcall().warn("Streamer.bot action {} for {} failed: {}", action, name, log::failure_text(failure));
    else if (response.status != 200 && response.status != 204)
      log::kerbcall().warn("Streamer.bot action {} for {} returned HTTP {}: {}", action, name,
                           response.status, utf8_head(response.body, 250));
  } catch (const std::exception& e) {
    log::failure(log::kerbcall(), "Streamer.bot event " + name + " failed", e);
  }
}

asio::awaitable<void> Notifier::external_event(std::string name, json payload) {
  using namespace asio::experimental::awaitable_operators;
  try {
    co_await (webhook_event(name, payload) && streamerbot_event(name, payload));
  } catch (const std::exception& e) {
    log::failure(log::kerbcall(), "external event " + name + " failed", e);
  }
}

}  // namespace kerbcall
