#pragma once
// External events: a name and a flat JSON payload, sent to the webhook and to Streamer.bot.

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <string>

#include "app/support/clock.hpp"

namespace kerbcall {

namespace asio = boost::asio;

// What the controller sends external events through. Notifier is the real one; controller
// tests use a recording fake.
class ExternalEvents {
 public:
  virtual ~ExternalEvents() = default;
  // Both destinations at once; returns when both are done. Never fails.
  virtual asio::awaitable<void> external_event(std::string name, nlohmann::ordered_json payload) = 0;
  // Streamer.bot alone (chat shortcuts, "trigger_streamerbot"). Never fails.
  virtual asio::awaitable<void> streamerbot_event(std::string name, nlohmann::ordered_json payload) = 0;
};

struct NotifierOptions {
  // Bound on each request's whole exchange.
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(4);
  // Wall-clock Unix seconds for "ts" and "timestamp".
  WallClock clock = system_unix_now;
};

inline constexpr const char* STREAMERBOT_DEFAULT_BASE_URL = "http://127.0.0.1:7474";

class Notifier : public ExternalEvents {
 public:
  // `webhook` and `streamerbot` are the configuration's sections as loaded at start (null
  // when absent); `config_path` is the config.json the `streamerbot` section is re-read from
  // before every Streamer.bot dispatch.
  Notifier(nlohmann::ordered_json webhook, nlohmann::ordered_json streamerbot,
           std::filesystem::path config_path, NotifierOptions options = {});

  asio::awaitable<void> external_event(std::string name, nlohmann::ordered_json payload) override;
  asio::awaitable<void> streamerbot_event(std::string name, nlohmann::ordered_json payload) override;
  // The webhook request alone. Never fails.
  asio::awaitable<void> webhook_event(std::string name, nlohmann::ordered_json payload);

  // The `streamerbot` section in use (after the last re-read).
  const nlohmann::ordered_json& streamerbot() const { return streamerbot_; }

  // The DoAction request body for an action and event (arguments flattened).
  static nlohmann::ordered_json streamerbot_body(const std::string& action, const std::string& name,
                                                 const nlohmann::ordered_json& payload, double now);
  // The webhook request body.
  static nlohmann::ordered_json webhook_body(const std::string& name, const nlohmann::ordered_json& payload,
                                             double now);

 private:
  void reload_streamerbot();

  nlohmann::ordered_json webhook_;
  nlohmann::ordered_json streamerbot_;
  std::filesystem::path config_path_;
  NotifierOptions options_;
};

}  // namespace kerbcall
