// The packaged Windows build: kerbcall.exe copied out of the project keeps its user folder
// under the local application-data folder, copies the earlier Tyrewall folder once, and
// reads its resources from beside itself. Windows only: elsewhere every run is a development
// run, which the unit tests of paths cover.

#ifdef _WIN32

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

#include "e2e/process.hpp"
#include "e2e/service_peers.hpp"

namespace kerbcall::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The unpacked zip, in a temporary folder outside the project.
struct Install {
  UserRoot dir;
  fs::path exe = dir.path / "kerbcall.exe";
  Install() {
    fs::copy_file(KERBCALL_EXECUTABLE, exe);
    fs::copy_file(fs::path(KERBCALL_SOURCE_DIR) / "config.example.json", dir.path / "config.example.json");
    fs::copy(fs::path(KERBCALL_SOURCE_DIR) / "overlays", dir.path / "overlays", fs::copy_options::recursive);
  }
};

int listening_port(const std::string& output) {
  const std::string mark = "overlays live at http://127.0.0.1:";
  const auto at = output.find(mark);
  return at == std::string::npos ? 0 : std::stoi(output.substr(at + mark.size()));
}

TEST(PackagedBuild, FirstStartCopiesTheLegacyFolderOnceAndServesItsOwnOverlays) {
  Install install;
  UserRoot local;
  const fs::path legacy = local.path / "Tyrewall";
  fs::create_directories(legacy / "data");
  Json cfg = Json::parse(read_file(fs::path(KERBCALL_SOURCE_DIR) / "config.example.json"));
  cfg["server"]["port"] = 0;
  std::ofstream(legacy / "config.json", std::ios::binary) << cfg.dump();
  std::ofstream(legacy / "data" / "tyrewall.db", std::ios::binary).flush();  // an empty database
  std::ofstream(legacy / "notes.txt") << "not copied";
  const std::map<std::string, std::string> env{{"LOCALAPPDATA", local.path.string()},
                                               {"KERBCALL_USER_ROOT", ""},
                                               {"KERBCALL_TWITCH_URL", "ws://127.0.0.1:1"}};

  const fs::path user = local.path / "Kerbcall";
  {
    Process p(install.exe.string(), {"--run-service"}, env);
    ASSERT_TRUE(p.wait_for_output("overlays live at", std::chrono::seconds(30))) << p.output();
    const int port = listening_port(p.output());
    EXPECT_EQ(read_file(user / "migrated_from_tyrewall.flag"), "1");
    EXPECT_EQ(read_file(user / "config.json"), cfg.dump());
    EXPECT_TRUE(fs::is_regular_file(user / "data" / "tyrewall.db"));
    EXPECT_TRUE(fs::is_regular_file(user / "data" / "kerbcall.db"));
    EXPECT_FALSE(fs::exists(user / "notes.txt"));
    EXPECT_TRUE(fs::is_regular_file(legacy / "data" / "tyrewall.db")) << "the legacy folder stays";
    EXPECT_FALSE(fs::exists(legacy / "data" / "kerbcall.db"));
    const HttpReply page = http_request(port, http::verb::get, "/overlay/board.html");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, read_file(install.dir.path / "overlays" / "board.html"));
    p.signal(SIGKILL);
  }

  // A second start finds the user folder and copies nothing again.
  fs::remove(user / "migrated_from_tyrewall.flag");
  Process again(install.exe.string(), {"--run-service"}, env);
  ASSERT_TRUE(again.wait_for_output("overlays live at", std::chrono::seconds(30))) << again.output();
  EXPECT_FALSE(fs::exists(user / "migrated_from_tyrewall.flag"));
}

TEST(PackagedBuild, WithoutLocalAppDataTheUserFolderIsUnderTheHomeFolder) {
  Install install;
  UserRoot home;
  Process p(install.exe.string(), {"--run-service"},
            {{"LOCALAPPDATA", ""}, {"USERPROFILE", home.path.string()}, {"KERBCALL_USER_ROOT", ""}});
  EXPECT_EQ(p.wait(std::chrono::seconds(30)), 1) << p.output();
  EXPECT_NE(p.output().find("config.json not found"), std::string::npos) << p.output();
  const fs::path user = home.path / "AppData" / "Local" / "Kerbcall";
  EXPECT_TRUE(fs::is_directory(user / "data"));
  EXPECT_FALSE(fs::exists(user / "migrated_from_tyrewall.flag"));
}

}  // namespace
}  // namespace kerbcall::testing

#endif
