#include "app/game/service_settings.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

namespace kerbcall {
namespace {

namespace fs = std::filesystem;

Json example() {
  std::ifstream in(fs::path(KERBCALL_SOURCE_DIR) / "config.example.json");
  return Json::parse(in);
}

const fs::path kData = "/users/me/data";

TEST(ServiceSettings, ShippedExampleIsAValidServiceConfig) {
  ServiceSettings s = settings_from_config(example(), kData);
  EXPECT_EQ(s.database_path, kData / "kerbcall.db");
  EXPECT_EQ(s.server_host, "127.0.0.1");
  EXPECT_EQ(s.server_port, 8777);
  EXPECT_EQ(s.starting_points, 1000);
  EXPECT_EQ(s.oauth_token, "oauth:xxxxxxxx");
}

#ifdef _WIN32
constexpr const char* ABSOLUTE_DB = "C:/srv/ledger/k.db";  // a path without a drive is not absolute there
#else
constexpr const char* ABSOLUTE_DB = "/srv/ledger/k.db";
#endif

struct Case {
  const char* name;
  std::function<void(Json&)> edit;
  std::function<void(const ServiceSettings&)> check;
};

TEST(ServiceSettings, ConstructionRules) {
  const Case cases[] = {
      {"database absent", [](Json& c) { c.erase("database"); },
       [](const ServiceSettings& s) { EXPECT_EQ(s.database_path, kData / "kerbcall.db"); }},
      {"database relative with folders", [](Json& c) { c["database"] = "some/where/else.db"; },
       [](const ServiceSettings& s) { EXPECT_EQ(s.database_path, kData / "else.db"); }},
      {"database absolute", [](Json& c) { c["database"] = ABSOLUTE_DB; },
       [](const ServiceSettings& s) { EXPECT_EQ(s.database_path, fs::path(ABSOLUTE_DB)); }},
      {"refill absent", [](Json& c) { c["points"].erase("zero_balance_refill"); },
       [](const ServiceSettings& s) { EXPECT_EQ(s.zero_balance_refill, 1000); }},
      {"refill null", [](Json& c) { c["points"]["zero_balance_refill"] = nullptr; },
       [](const ServiceSettings& s) { EXPECT_EQ(s.zero_balance_refill, 0); }},
      {"refill zero", [](Json& c) { c["points"]["zero_balance_refill"] = 0; },
       [](const ServiceSettings& s) { EXPECT_EQ(s.zero_balance_refill, 0); }},
      {"refill empty text", [](Json& c) { c["points"]["zero_balance_refill"] = ""; },
       [](const ServiceSettings& s) { EXPECT_EQ(s.zero_balance_refill, 0); }},
      {"refill false", [](Json& c) { c["points"]["zero_balance_refill"] = false; },
       [](const ServiceSettings& s) { EXPECT_EQ(s.zero_balance_refill, 0); }},
      {"refill fraction", [](Json& c) { c["points"]["zero_balance_refill"] = 250.9; },
       [](const ServiceSettings& s) { EXPECT_EQ(s.zero_balance_refill, 250); }},
      {"incident multipliers absent", [](Json& c) { c["multipliers"].erase("incidents"); },
       [](const ServiceSettings& s) {
         EXPECT_EQ(s.markets.incidents,
                   (Multipliers{{"clean", 3.0}, {"low", 2.0}, {"medium", 2.5}, {"high", 4.0}}));
       }},
      {"lock_at absent", [](Json& c) { c["auto"] = Json::object(); },
       [](const ServiceSettings& s) { EXPECT_EQ(s.markets.lock_at, 0.5); }},
      {"lock_at set", [](Json& c) { c["auto"]["lock_at"] = 0.75; },
       [](const ServiceSettings& s) { EXPECT_EQ(s.markets.lock_at, 0.75); }},
      {"remote control on, host not read",
       [](Json& c) {
         c["remote_control"] = {{"enabled", true}, {"pin", "4821"}};
         c["server"].erase("host");
       },
       [](const ServiceSettings& s) {
         EXPECT_EQ(s.server_host, "0.0.0.0");
         EXPECT_EQ(s.remote_pin, "4821");
       }},
      {"poll_hz absent", [](Json& c) { c.erase("poll_hz"); },
       [](const ServiceSettings& s) { EXPECT_EQ(s.poll_hz, 4); }},
      {"pin as a number", [](Json& c) { c["remote_control"]["pin"] = 1234; },
       [](const ServiceSettings& s) { EXPECT_EQ(s.remote_pin, "1234"); }},
      {"pin null", [](Json& c) { c["remote_control"]["pin"] = nullptr; },
       [](const ServiceSettings& s) { EXPECT_EQ(s.remote_pin, ""); }},
      {"optional sections absent",
       [](Json& c) {
         for (auto k :
              {"points_session", "race_alerts", "webhook", "streamerbot", "remote_control", "board_overlay"})
           c.erase(k);
       },
       [](const ServiceSettings& s) {
         EXPECT_EQ(s.webhook_cfg, Json::object());
         EXPECT_EQ(s.board_overlay.popup_laps, 1);  // the board's defaults
         EXPECT_EQ(s.race_alerts.position_changes, false);
         EXPECT_EQ(s.points_session.label, "1 Week");
         EXPECT_EQ(s.server_host, "127.0.0.1");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json cfg = example();
    c.edit(cfg);
    c.check(settings_from_config(cfg, kData));
  }
}

struct Refusal {
  std::function<void(Json&)> edit;
  const char* names;  // what the error text must name
};

TEST(ServiceSettings, UnusableConfigNamesTheCause) {
  const Refusal cases[] = {
      {[](Json& c) { c.erase("auto"); }, "\"auto\""},
      {[](Json& c) { c.erase("points"); }, "\"points\""},
      {[](Json& c) { c["points"].erase("starting"); }, "\"starting\" in section \"points\""},
      {[](Json& c) { c["points"].erase("min_bet"); }, "\"min_bet\""},
      {[](Json& c) { c["multipliers"].erase("qualify"); }, "\"qualify\""},
      {[](Json& c) { c["twitch"].erase("oauth_token"); }, "\"oauth_token\""},
      {[](Json& c) { c["server"].erase("host"); }, "\"host\" in section \"server\""},
      {[](Json& c) { c["server"].erase("port"); }, "\"port\""},
      {[](Json& c) { c.erase("early_bonus"); }, "\"early_bonus\""},
      {[](Json& c) { c["early_bonus"]["maximum"] = 2; },
       "unknown key \"maximum\" in section \"early_bonus\""},
      {[](Json& c) { c["cash_out"]["open_at"] = 0.5; }, "unknown key \"open_at\" in section \"cash_out\""},
      {[](Json& c) { c["race_alerts"] = true; }, "section \"race_alerts\" is not an object"},
      {[](Json& c) { c["auto"] = "yes"; }, "section \"auto\" is not an object"},
      {[](Json& c) { c["points"]["starting"] = "lots"; },
       "\"starting\" in section \"points\" must be a whole number"},
      {[](Json& c) { c["poll_hz"] = 0; }, "\"poll_hz\""},
      {[](Json& c) { c["database"] = ""; }, "\"database\""},
      {[](Json& c) { c["server"]["port"] = 70000; }, "\"port\""},
      {[](Json& c) { c["points"]["min_bet"] = 0; }, "\"min_bet\" in section \"points\" must be at least 1"},
      {[](Json& c) { c["points"]["max_bet"] = 5; }, "\"max_bet\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.names);
    Json cfg = example();
    c.edit(cfg);
    try {
      settings_from_config(cfg, kData);
      ADD_FAILURE() << "expected a refusal";
    } catch (const paths::ConfigError& e) {
      EXPECT_NE(std::string(e.what()).find(c.names), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace kerbcall
