// One reading of a configuration switch, in every section, by the service and the control
// center alike.

#include "app/paths/config_file.hpp"
#include "app/paths/settings_form.hpp"
#include "game/fixture.hpp"

namespace kerbcall::testing {
namespace {

TEST(Switches, OneReadingOfEveryValue) {
  struct Case {
    Json value;
    bool if_default_off, if_default_on;
  };
  const Case cases[] = {
      {true, true, true},
      {false, false, false},
      {1, true, true},
      {0, false, false},
      {0.0, false, false},
      {2, true, true},
      {-1, true, true},
      {nullptr, false, true},
      {"yes", false, true},
      {"false", false, true},
      {"", false, true},
      {Json::array(), false, true},
      {Json::object(), false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(paths::switch_value(c.value, false), c.if_default_off) << c.value.dump();
    EXPECT_EQ(paths::switch_value(c.value, true), c.if_default_on) << c.value.dump();
    EXPECT_EQ(paths::is_switch_value(c.value),
              c.value.is_null() || c.value.is_boolean() || c.value.is_number())
        << c.value.dump();
  }
  EXPECT_TRUE(paths::switch_on(Json::object(), "green_flag", true));
  EXPECT_FALSE(paths::switch_on(Json{{"green_flag", 0}}, "green_flag", true));
  EXPECT_TRUE(paths::switch_on(Json{{"green_flag", 1}}, "green_flag", false));
  EXPECT_TRUE(paths::switch_on(Json(nullptr), "green_flag", true));
}

class SwitchesInTheGame : public Game {};

// 0 and 1 in race_alerts, auto, board_overlay, cash_out and remote_control: off and on for
// the service, and the same in the control center's form.
TEST_F(SwitchesInTheGame, ZeroIsOffAndOneIsOnInEverySection) {
  for (int on : {0, 1}) {
    SCOPED_TRACE(on);
    TearDown();
    SetUp();
    Json cfg = example_config();
    cfg["race_alerts"]["green_flag"] = on;
    cfg["race_alerts"]["position_changes"] = on;
    cfg["auto"]["open_on_session"] = on;
    cfg["board_overlay"]["show_pre_green"] = on;
    cfg["cash_out"]["enabled"] = on;
    cfg["remote_control"]["enabled"] = on;
    start(cfg);
    EXPECT_EQ(settings.server_host, on ? "0.0.0.0" : cfg["server"]["host"].get<std::string>());
    EXPECT_TRUE(settings.warnings.empty());
    event(Json{{"type", "session"}, {"kind", "race"}, {"track", "Spa"}, {"session", "RACE"}});
    EXPECT_EQ(st()["state"], on ? "open" : "closed");
    mod("!betopen");
    lines();
    event(Json{{"type", "green"}});
    event(Json{{"type", "position"}, {"position", 5}});
    event(Json{{"type", "position"}, {"position", 4}});
    const auto said = lines();
    EXPECT_EQ(std::count_if(said.begin(), said.end(), [](auto& l) { return l.starts_with("GREEN FLAG."); }),
              on);
    EXPECT_EQ(
        std::count_if(said.begin(), said.end(), [](auto& l) { return l.starts_with("POSITION UPDATE"); }),
        on);
    EXPECT_EQ(st()["board_overlay"]["show_pre_green"], on == 1);
    event(Json{{"type", "progress"}, {"progress", 0.6}, {"lap", 3}});
    EXPECT_EQ(st()["cash_out_open"], on == 1);

    const paths::SettingsForm form = paths::form_from_config(cfg);
    EXPECT_EQ(form.alert_green_flag, on == 1);
    EXPECT_EQ(form.alert_position_changes, on == 1);
    EXPECT_EQ(form.open_on_session, on == 1);
    EXPECT_EQ(form.show_pre_green, on == 1);
    EXPECT_EQ(form.cash_out_enabled, on == 1);
    EXPECT_EQ(form.remote_enabled, on == 1);
  }
}

// A switch written as text is no switch: its default, the same in the window, and a warning.
TEST_F(SwitchesInTheGame, TextIsReadAsTheDefaultWithAWarning) {
  Json cfg = example_config();
  cfg["race_alerts"]["green_flag"] = "no";
  cfg["race_alerts"]["position_changes"] = "yes";
  start(cfg);
  EXPECT_EQ(
      settings.warnings,
      (std::vector<std::string>{
          R"(config.json: "green_flag" in section "race_alerts" is "no", not true or false (or 1 or 0): read as on, its default)",
          R"(config.json: "position_changes" in section "race_alerts" is "yes", not true or false (or 1 or 0): read as off, its default)"}));
  const paths::SettingsForm form = paths::form_from_config(cfg);
  EXPECT_TRUE(form.alert_green_flag);
  EXPECT_FALSE(form.alert_position_changes);
  cfg["cash_out"]["enabled"] = "yes";
  EXPECT_THROW(start(cfg), paths::ConfigError);
}

}  // namespace
}  // namespace kerbcall::testing
