// One input, one durable commit: what a chat frame stores (a new viewer's row with the first
// stake and bet included) reaches the file in a single transaction.

#include <cstdint>
#include <cstring>
#include <fstream>

#include "game/fixture.hpp"

namespace kerbcall::testing {
namespace {

// Transactions in the write-ahead log since it was last started afresh: the frames that end
// one. Frames left from an earlier log (other salts) are not counted.
long long wal_commits(const fs::path& db) {
  std::ifstream in(db.string() + "-wal", std::ios::binary);
  unsigned char header[32];
  if (!in.read(reinterpret_cast<char*>(header), sizeof header)) return 0;
  auto be32 = [](const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
  };
  std::vector<unsigned char> frame(24 + be32(header + 8));
  long long commits = 0;
  while (in.read(reinterpret_cast<char*>(frame.data()), static_cast<std::streamsize>(frame.size()))) {
    if (std::memcmp(frame.data() + 8, header + 16, 8) != 0) break;
    if (be32(frame.data() + 4) != 0) ++commits;
  }
  return commits;
}

using Commits = Game;

TEST_F(Commits, EachChatFrameIsOneCommit) {
  start();
  mod("!betopen");
  say("Known", "!points");
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, const char*>> lines;  // display, text
  };
  const Case cases[] = {
      {"a new viewer's first bet", {{"Newcomer", "!bet win 100"}}},
      {"a known viewer's bet", {{"Known", "!bet top5 100"}}},
      {"a new viewer's incident bet", {{"Fresh", "!ibet clean 50"}}},
      {"a frame of new viewers' bets",
       {{"Ann", "!bet win 10"}, {"Bob", "!ibet low 20"}, {"Cid", "!bet dnf 30"}}},
  };
  for (const Case& c : cases) {
    ChatFrame frame;
    for (const auto& [display, text] : c.lines) frame.messages.push_back(chat_line(display, text));
    const long long before = wal_commits(settings.database_path);
    apply(frame);
    EXPECT_EQ(wal_commits(settings.database_path) - before, 1) << c.what;
  }
  EXPECT_EQ(balance("newcomer"), 900);
  EXPECT_EQ(balance("cid"), 970);
  EXPECT_EQ(game->state()["bettors"], 4);
}

}  // namespace
}  // namespace kerbcall::testing
