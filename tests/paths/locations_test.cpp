#include "app/paths/locations.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <random>

namespace kerbcall::paths {
namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    path = fs::temp_directory_path() / ("kerbcall-loc-" + std::to_string(std::random_device{}()));
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
};

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

struct LocationCase {
  const char* name;
  LocationInputs in;
  fs::path user_root;
  fs::path legacy_root;
};

TEST(Locations, UserFolderForEachBuildKind) {
  const fs::path res = "/opt/kerbcall";
  const LocationCase cases[] = {
      {"packaged with LOCALAPPDATA",
       {true, res, fs::path("/u/Local"), fs::path("/home/u"), {}},
       "/u/Local/Kerbcall",
       "/u/Local/Tyrewall"},
      {"packaged without LOCALAPPDATA",
       {true, res, {}, fs::path("/home/u"), {}},
       "/home/u/AppData/Local/Kerbcall",
       "/home/u/AppData/Local/Tyrewall"},
      {"packaged with override",
       {true, res, fs::path("/u/Local"), {}, fs::path("/tmp/x")},
       "/tmp/x",
       "/u/Local/Tyrewall"},
      {"development run", {false, res, fs::path("/u/Local"), fs::path("/home/u"), {}}, res, res},
      {"development run with override", {false, res, {}, {}, fs::path("/tmp/y")}, "/tmp/y", res},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Locations loc = compute_locations(c.in);
    EXPECT_EQ(loc.is_frozen, c.in.packaged_windows);
    EXPECT_EQ(loc.user_root, c.user_root);
    EXPECT_EQ(loc.legacy_user_root, c.legacy_root);
    EXPECT_EQ(loc.resource_root, res);
    EXPECT_EQ(loc.data_dir, c.user_root / "data");
    EXPECT_EQ(loc.config_path, c.user_root / "config.json");
    EXPECT_EQ(loc.twitch_reset_marker, c.user_root / "reset_twitch_on_next_start.flag");
    EXPECT_EQ(loc.migration_marker, c.user_root / "migrated_from_tyrewall.flag");
    EXPECT_EQ(loc.default_database, c.user_root / "data" / "kerbcall.db");
    EXPECT_EQ(loc.example_path, res / "config.example.json");
    EXPECT_EQ(loc.overlays_dir, res / "overlays");
    EXPECT_EQ(loc.icon_path, res / "Kerbcall.ico");
    EXPECT_EQ(loc.logo_path, res / "Kerbcall_logo.png");
  }
}

TEST(Locations, ProjectRootIsFoundAboveAMovedBuild) {
  TempDir t;
  fs::create_directories(t.path / "app");
  write(t.path / "config.example.json", "{}");
  fs::create_directories(t.path / "somewhere" / "else" / "bin");
  EXPECT_EQ(find_project_root(t.path / "somewhere" / "else" / "bin"), t.path);
  EXPECT_EQ(find_project_root(fs::path("/proc/self")), std::nullopt);
}

class Migration : public ::testing::Test {
 protected:
  TempDir tmp;
  Locations packaged() const {
    return compute_locations({true, tmp.path / "res", tmp.path / "Local", {}, {}});
  }
};

TEST_F(Migration, FirstPackagedStartCopiesConfigAndDatabase) {
  const Locations loc = packaged();
  write(loc.legacy_user_root / "config.json", "{\"points\":{}}");
  write(loc.legacy_user_root / "data" / "tyrewall.db", "old ledger");
  write(loc.legacy_user_root / "data" / "backups" / "a.db", "backup");
  write(loc.legacy_user_root / "notes.txt", "not copied");
  const auto old_time =
      fs::last_write_time(loc.legacy_user_root / "data" / "tyrewall.db") - std::chrono::hours(48);
  fs::last_write_time(loc.legacy_user_root / "data" / "tyrewall.db", old_time);

  ASSERT_TRUE(migrate_legacy_user_data(loc));
  EXPECT_EQ(read(loc.user_root / "config.json"), "{\"points\":{}}");
  EXPECT_EQ(read(loc.data_dir / "tyrewall.db"), "old ledger");
  EXPECT_EQ(read(loc.data_dir / "kerbcall.db"), "old ledger");
  EXPECT_EQ(read(loc.data_dir / "backups" / "a.db"), "backup");
  EXPECT_EQ(fs::last_write_time(loc.data_dir / "tyrewall.db"), old_time);
  EXPECT_EQ(read(loc.migration_marker), "1");
  EXPECT_FALSE(fs::exists(loc.user_root / "notes.txt"));
  // The legacy folder is untouched.
  EXPECT_TRUE(fs::exists(loc.legacy_user_root / "data" / "tyrewall.db"));
  EXPECT_FALSE(fs::exists(loc.legacy_user_root / "data" / "kerbcall.db"));
  // A second start does nothing.
  EXPECT_FALSE(migrate_legacy_user_data(loc));
}

TEST_F(Migration, ExistingKerbcallDatabaseIsNotReplaced) {
  const Locations loc = packaged();
  write(loc.legacy_user_root / "data" / "tyrewall.db", "old");
  write(loc.legacy_user_root / "data" / "kerbcall.db", "newer");
  ASSERT_TRUE(migrate_legacy_user_data(loc));
  EXPECT_EQ(read(loc.data_dir / "kerbcall.db"), "newer");
}

TEST_F(Migration, SkippedWhenUserFolderExistsOrNoLegacyFolderOrDevelopmentRun) {
  {
    const Locations loc = packaged();
    ensure_user_dirs(loc);  // no legacy folder: folders created, no marker
    EXPECT_TRUE(fs::is_directory(loc.data_dir));
    EXPECT_FALSE(fs::exists(loc.migration_marker));
  }
  {
    const Locations loc = packaged();  // user folder exists now, even though a legacy one appears
    write(loc.legacy_user_root / "config.json", "{}");
    EXPECT_FALSE(migrate_legacy_user_data(loc));
    EXPECT_FALSE(fs::exists(loc.config_path));
  }
  {
    Locations dev = compute_locations({false, tmp.path / "project", {}, {}, tmp.path / "devuser"});
    dev.legacy_user_root = tmp.path / "Local" / "Tyrewall";  // whatever folders exist
    EXPECT_FALSE(migrate_legacy_user_data(dev));
    EXPECT_FALSE(fs::exists(dev.user_root));
  }
}

TEST_F(Migration, EnsureUserDirsIsRepeatable) {
  const Locations loc = compute_locations({false, tmp.path / "p", {}, {}, tmp.path / "user"});
  ensure_user_dirs(loc);
  write(loc.data_dir / "kerbcall.db", "ledger");
  ensure_user_dirs(loc);
  EXPECT_EQ(read(loc.data_dir / "kerbcall.db"), "ledger");
}

TEST_F(Migration, FolderThatCannotBeCreatedFails) {
  write(tmp.path / "file", "x");
  const Locations loc = compute_locations({false, tmp.path, {}, {}, tmp.path / "file" / "user"});
  EXPECT_THROW(ensure_user_dirs(loc), fs::filesystem_error);
}

}  // namespace
}  // namespace kerbcall::paths
