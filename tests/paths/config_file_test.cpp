#include "app/paths/config_file.hpp"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <fstream>
#include <random>

namespace kerbcall::paths {
namespace {

namespace fs = std::filesystem;

class ConfigFile : public ::testing::Test {
 protected:
  fs::path root;
  Locations loc;
  void SetUp() override {
    root = fs::temp_directory_path() / ("kerbcall-cfg-" + std::to_string(std::random_device{}()));
    loc = compute_locations({false, root / "res", {}, {}, root / "user"});
    ensure_user_dirs(loc);
    fs::create_directories(loc.resource_root);
    write(loc.example_path,
          R"({"twitch": {"bot_username": "", "oauth_token": "oauth:xxxxxxxx", "channel": ""},
      "points": {"name": "Kerbcoins", "starting": 1000, "min_bet": 10},
      "server": {"host": "127.0.0.1", "port": 8777}})");
  }
  void TearDown() override { fs::remove_all(root); }
  static void write(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
};

TEST_F(ConfigFile, WrittenInTheOnDiskFormatAndPrivate) {
  Json doc = Json::parse(R"({"points": {"name": "Kérbcoins ✓", "starting": 1000, "ratio": 6.0, "q": 0.25},
                            "list": [], "none": {}})");
  _write_config(doc, loc.config_path);
  const std::string text = read(loc.config_path);
  EXPECT_EQ(text,
            "{\n"
            "  \"points\": {\n"
            "    \"name\": \"K\\u00e9rbcoins \\u2713\",\n"
            "    \"starting\": 1000,\n"
            "    \"ratio\": 6.0,\n"
            "    \"q\": 0.25\n"
            "  },\n"
            "  \"list\": [],\n"
            "  \"none\": {}\n"
            "}\n");
  EXPECT_EQ(read_json_file(loc.config_path), doc);  // the accented name reads back unchanged
#ifndef _WIN32  // Windows files have no such modes; the user folder is the user's own there
  struct stat st {};
  ASSERT_EQ(::stat(loc.config_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
#endif
  EXPECT_FALSE(fs::exists(fs::path(loc.config_path.string() + ".tmp")));
}

TEST_F(ConfigFile, RewriteTightensAWorldReadableFile) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows files have no owner, group and world modes to tighten";
#endif
  write(loc.config_path, "{}");
  fs::permissions(loc.config_path, fs::perms(0644));
  _write_config(Json::object(), loc.config_path);
  EXPECT_EQ(fs::status(loc.config_path).permissions() & fs::perms::all, fs::perms(0600));
}

TEST_F(ConfigFile, ServiceReadDistinguishesMissingBrokenAndNotAnObject) {
  EXPECT_EQ(load_config(loc), std::nullopt);
  write(loc.config_path, "\xEF\xBB\xBF{\"a\": 1}");
  EXPECT_EQ(load_config(loc), Json::parse(R"({"a": 1})"));
  write(loc.config_path, "{\"a\": ");
  EXPECT_THROW(load_config(loc), ConfigError);
  write(loc.config_path, "[1, 2]");
  EXPECT_THROW(load_config(loc), ConfigError);
}

TEST_F(ConfigFile, DeepMergeKeepsUserValuesAndOrder) {
  Json doc = Json::parse(R"({"points": {"name": "Beans"}, "custom": 5, "twitch": "not an object",
                             "multipliers": {"race": {"win": 9}}})");
  const Json defaults =
      Json::parse(R"({"twitch": {"channel": ""}, "points": {"name": "Kerbcoins", "starting": 1000},
                                        "multipliers": {"race": {"win": 6.0, "dnf": 4.0}}, "list": [1, 2]})");
  _deep_merge_defaults(doc, defaults);
  EXPECT_EQ(doc.dump(), R"({"points":{"name":"Beans","starting":1000},"custom":5,"twitch":"not an object",)"
                        R"("multipliers":{"race":{"win":9,"dnf":4.0}},"list":[1,2]})");
}

TEST_F(ConfigFile, BootstrapCompletesConfigFromTheExample) {
  write(loc.config_path, R"({"points": {"name": "Beans"}, "extra": true})");
  Json doc = _load_base_config(loc);
  EXPECT_EQ(doc.dump(), R"({"points":{"name":"Beans","starting":1000,"min_bet":10},"extra":true,)"
                        R"("twitch":{"bot_username":"","oauth_token":"oauth:xxxxxxxx","channel":""},)"
                        R"("server":{"host":"127.0.0.1","port":8777}})");
  EXPECT_EQ(read_json_file(loc.config_path), doc);
}

TEST_F(ConfigFile, BootstrapKeepsAnUnusableConfigBesideTheExample) {
  const Json example = read_json_file(loc.example_path);
  struct Case {
    std::string content;
    std::string cause;  // in the warning
  };
  const Case cases[] = {
      {"{\n  \"twitch\": {\"oauth_token\": \"oauth:mine\"},\n}\n", "line 3, column 1"},
      {"{broken", "line 1, column 2"},
      {"", "line 1, column 1"},
      {"[1, 2]", "does not hold one JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    for (const auto& entry : fs::directory_iterator(loc.user_root))
      if (entry.path().filename().string().starts_with("config.json.broken-")) fs::remove(entry.path());
    write(loc.config_path, c.content);
    std::string warning;
    EXPECT_EQ(_load_base_config(loc, &warning), example);
    EXPECT_EQ(read_json_file(loc.config_path), example);
    std::vector<fs::path> kept;
    for (const auto& entry : fs::directory_iterator(loc.user_root))
      if (entry.path().filename().string().starts_with("config.json.broken-")) kept.push_back(entry.path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(read(kept[0]), c.content);
    EXPECT_NE(warning.find(c.cause), std::string::npos) << warning;
    EXPECT_NE(warning.find(kept[0].filename().string()), std::string::npos) << warning;
  }
  fs::remove(loc.config_path);
  EXPECT_EQ(_load_base_config(loc), example);
}

TEST_F(ConfigFile, NestingDeeperThanTheBoundIsRefused) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  write(loc.config_path, nested(MAX_JSON_DEPTH));
  EXPECT_TRUE(read_json_file(loc.config_path).is_array());
  for (int depth : {MAX_JSON_DEPTH + 1, 60000}) {
    write(loc.config_path, "{\"a\": " + nested(depth) + "}");
    try {
      read_json_file(loc.config_path);
      FAIL() << "expected a failure at depth " << depth;
    } catch (const ConfigError& e) {
      EXPECT_EQ(std::string(e.what()).find("config.json is nested deeper than 64 levels"), 0u) << e.what();
    }
  }
}

TEST_F(ConfigFile, ResetMarkerBlanksCredentialsOnce) {
  write(loc.config_path, R"({"twitch": {"bot_username": "bot", "oauth_token": "oauth:secret", "channel": "me",
                                        "keep": "this"}})");
  write(loc.twitch_reset_marker, "");
  Json doc = _load_base_config(loc);
  EXPECT_EQ(doc["twitch"].dump(), R"({"bot_username":"","oauth_token":"","channel":"","keep":"this"})");
  EXPECT_FALSE(fs::exists(loc.twitch_reset_marker));
  EXPECT_EQ(read_json_file(loc.config_path)["twitch"], doc["twitch"]);

  Json no_section = Json::object();
  _clear_twitch_credentials(no_section);
  EXPECT_EQ(no_section.dump(), R"({"twitch":{"bot_username":"","oauth_token":"","channel":""}})");
}

TEST_F(ConfigFile, BootstrapFailsWithoutAUsableExample) {
  fs::remove(loc.example_path);
  try {
    _load_base_config(loc);
    FAIL() << "expected a failure";
  } catch (const ConfigError& e) {
    EXPECT_STREQ(e.what(), "config.example.json is missing");
  }
  write(loc.example_path, "{nope");
  EXPECT_THROW(_load_base_config(loc), ConfigError);
  EXPECT_FALSE(fs::exists(loc.config_path));
}

}  // namespace
}  // namespace kerbcall::paths
