// The service checks config.json like the control center's Save does and refuses to start on
// a value the form would refuse, naming the key.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "e2e/process.hpp"
#include "e2e/service_peers.hpp"

namespace kerbcall::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

TEST(ServiceConfigCheck, RefusesWhatTheFormRefuses) {
  struct Case {
    const char* key;
    Json value;
    std::string message;
  };
  const Case cases[] = {
      {"popup_2_at", 0.2,
       "config.json: board_overlay.popup_2_at: Board popup percentages must be between 0 and 100, with popup "
       "#1 "
       "before popup #2."},
      {"popup_laps", 11,
       "config.json: board_overlay.popup_laps: Board popup duration must be between 1 and 10 laps."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    UserRoot root;
    Json cfg = example_config();
    cfg["server"]["port"] = 0;
    cfg["board_overlay"][c.key] = c.value;
    std::ofstream(root.path / "config.json") << cfg.dump(2);
    Process p(KERBCALL_EXECUTABLE, {"--run-service"}, {{"KERBCALL_USER_ROOT", root.path.string()}});
    EXPECT_EQ(p.wait(), 1);
    EXPECT_NE(p.output().find(c.message), std::string::npos) << p.output();
    EXPECT_EQ(p.output().find("overlays live at"), std::string::npos) << p.output();
  }
}

}  // namespace
}  // namespace kerbcall::testing
