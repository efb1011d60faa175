#include "app/twitch_chat/irc_line.hpp"

#include <gtest/gtest.h>

namespace kerbcall::irc {
namespace {

struct LineCase {
  const char* name;
  std::string line;
  LineKind kind;
  ChatMessage message;  // compared when kind is message
};

void PrintTo(const LineCase& c, std::ostream* os) {
  *os << c.name;
}

class ParseLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(ParseLine, ClassifiesAndBuildsTheMessage) {
  const LineCase& c = GetParam();
  ParsedLine parsed = parse_line(c.line);
  ASSERT_EQ(parsed.kind, c.kind);
  if (c.kind == LineKind::message) {
    ASSERT_TRUE(parsed.message);
    EXPECT_EQ(*parsed.message, c.message);
  } else {
    EXPECT_FALSE(parsed.message);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ParseLine,
    ::testing::Values(
        LineCase{"ping", "PING :tmi.twitch.tv", LineKind::ping, {}},
        LineCase{"ping_any_argument", "PING :something.else", LineKind::ping, {}},
        LineCase{
            "auth_failed", ":tmi.twitch.tv NOTICE * :Login authentication failed", LineKind::auth_failed, {}},
        LineCase{"other_notice", ":tmi.twitch.tv 001 bot :Welcome, GLHF!", LineKind::ignored, {}},
        LineCase{"untagged",
                 ":Viewer!viewer@viewer.tmi.twitch.tv PRIVMSG #chan :  !bet win 100  ",
                 LineKind::message,
                 {"viewer", "Viewer", "!bet win 100", false, false}},
        LineCase{"broadcaster_badge_mod_0",
                 "@badges=broadcaster/1,subscriber/0;display-name=Streamer;mod=0 "
                 ":streamer!streamer@streamer.tmi.twitch.tv PRIVMSG #streamer :hi",
                 LineKind::message,
                 {"streamer", "Streamer", "hi", false, true}},
        LineCase{"mod_tag",
                 "@mod=1;display-name=Mod :mod!mod@x PRIVMSG #c :x",
                 LineKind::message,
                 {"mod", "Mod", "x", true, false}},
        LineCase{"moderator_badge",
                 "@badges=moderator/1;mod=0 :m!m@x PRIVMSG #c :x",
                 LineKind::message,
                 {"m", "m", "x", true, false}},
        LineCase{"empty_display_name",
                 "@display-name=;badges= :LoudName!l@x PRIVMSG #c :yo",
                 LineKind::message,
                 {"loudname", "LoudName", "yo", false, false}},
        LineCase{"escapes_kept_duplicate_wins",
                 "@display-name=First;display-name=A\\sB;flag :u!u@x PRIVMSG #c :t",
                 LineKind::message,
                 {"u", "A\\sB", "t", false, false}},
        LineCase{"text_keeps_inner_colons",
                 ":u!u@x PRIVMSG #c :a :b: c",
                 LineKind::message,
                 {"u", "u", "a :b: c", false, false}},
        LineCase{"no_text_marker", ":u!u@x PRIVMSG #c", LineKind::ignored, {}},
        LineCase{
            "privmsg_only_in_tags", "@note=PRIVMSG :tmi.twitch.tv USERNOTICE #c :x", LineKind::ignored, {}},
        LineCase{"privmsg_as_first_word", "PRIVMSG #c :hello", LineKind::ignored, {}},
        LineCase{"tags_only", "@PRIVMSG", LineKind::ignored, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParseTags, SkipsPiecesWithoutEqualsAndKeepsEverythingAfterTheFirst) {
  auto tags = parse_tags("@@a=1;b;c=x=y;;d=");
  EXPECT_EQ(tags.size(), 3u);
  EXPECT_EQ(tags["a"], "1");
  EXPECT_EQ(tags["c"], "x=y");
  EXPECT_EQ(tags["d"], "");
}

TEST(SplitFrame, SplitsAtCrLfAndDropsEmptyPieces) {
  EXPECT_EQ(split_frame("PING :x\r\n\r\nA\r\nB\nC\r\n"),
            (std::vector<std::string_view>{"PING :x", "A", "B\nC"}));
  EXPECT_TRUE(split_frame("").empty());
  EXPECT_TRUE(split_frame("\r\n\r\n").empty());
}

TEST(Normalise, TokenNickAndChannel) {
  struct Case {
    std::string in, token;
  };
  for (const Case& c : {Case{"abc123", "oauth:abc123"}, Case{"oauth:abc123", "oauth:abc123"},
                        Case{"OAuth:abc123", "oauth:OAuth:abc123"}, Case{"", "oauth:"}})
    EXPECT_EQ(normalise_token(c.in), c.token) << c.in;
  EXPECT_EQ(normalise_nick("KerbBot"), "kerbbot");
  EXPECT_EQ(normalise_channel("##MixedCase"), "mixedcase");
  EXPECT_EQ(normalise_channel("plain"), "plain");
}

TEST(PrivmsgLine, CutsAt480CharactersAndKeepsOneLine) {
  EXPECT_EQ(privmsg_line("chan", std::string(600, 'a')), "PRIVMSG #chan :" + std::string(480, 'a'));
  // Characters, not bytes: a cut never splits a UTF-8 sequence.
  std::string accented;
  for (int i = 0; i < 500; ++i) accented += "\xC3\xA9";  // é
  std::string expected = "PRIVMSG #chan :";
  for (int i = 0; i < 480; ++i) expected += "\xC3\xA9";
  EXPECT_EQ(privmsg_line("chan", accented), expected);
  EXPECT_EQ(privmsg_line("chan", "a\r\nJOIN #other"), "PRIVMSG #chan :a  JOIN #other");
  EXPECT_EQ(privmsg_line("chan", "  keep  spaces "), "PRIVMSG #chan :  keep  spaces ");
}

}  // namespace
}  // namespace kerbcall::irc
