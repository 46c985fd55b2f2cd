/*
 * Pins down the edge cases of small text and descriptor helpers, with literal inputs and expected
 * results. Several tests walk a table and print the input of a failing row, so a new edge is one
 * more row. Where two helpers are inverses, one is also run on the other's output. The descriptor
 * tests work on real pipes, sockets and /dev/full, so their steps depend on order: what one end
 * reads or reports follows from what was done to the other.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/ascii.h"
#include "util/fd.h"
#include "util/hex.h"
#include "util/listen.h"
#include "util/pairs.h"
#include "util/percent.h"
#include "util/port.h"
#include "util/system_error.h"
#include "util/utf8.h"

namespace speakd::util {
namespace {

// The edges of the Han blocks, one code point inside and one outside each.
TEST(Utf8Test, HanCharactersAreTheIdeographBlocksOnly) {
  const std::pair<char32_t, bool> cases[] = {
      {0x33FF, false}, {0x3400, true},  {0x4DBF, true},  {0x4DC0, false},  // Extension A
      {0x4DFF, false}, {0x4E00, true},  {0x9FFF, true},  {0xA000, false},  // the main block
      {0xF8FF, false}, {0xF900, true},  {0xFAFF, true},  {0xFB00, false},  // compatibility
      {0x1FFFF, false}, {0x20000, true}, {0x323AF, true}, {0x323B0, false},  // B to H
      {0x3042, false},  // hiragana
      {0x3002, false},  // the ideographic full stop
  };
  for (const auto& [c, han] : cases) {
    // The prefix puts the tested character behind other text, so looking at the first character
    // alone is not enough.
    std::string text = "a ";
    utf8::Append(text, c);
    // Since C++20 a char stream refuses a char32_t, hence the cast to a plain number.
    EXPECT_EQ(utf8::HasHan(text), han) << std::hex << static_cast<std::uint32_t>(c);
  }
  // These two bytes begin sequences such as E4 BD A0 (U+4F60), which is a Han character once
  // complete.
  EXPECT_FALSE(utf8::HasHan("\xE4\xBD"));  // a cut sequence is no character
  EXPECT_FALSE(utf8::HasHan(""));
}

TEST(HexTest, EncodesBytesAndNumbersAndReadsDigits) {
  // The length is given because the leading zero byte would otherwise end the view at once. The
  // last two bytes are negative where char is signed, and must still give two digits each.
  EXPECT_EQ(HexEncode(std::string_view("\x00\x7f\x80\xff", 4)), "007f80ff");
  EXPECT_EQ(HexEncode(std::string_view("\xab\x0c", 2), HexCase::kUpper), "AB0C");
  EXPECT_EQ(HexEncode(std::string_view()), "");
  const std::array<unsigned char, 2> bytes{0xde, 0xad};
  EXPECT_EQ(HexEncode(bytes), "dead");

  const struct {
    std::uint32_t value;
    // An exact width, not a minimum: 0x7 in 2 digits is padded to "07", while 0x123 in 2 digits
    // loses its high digit and gives "23".
    int digits;
    std::string out;
  } numbers[] = {{0x7, 2, "07"}, {0xFFFD, 4, "fffd"}, {0x1F600, 8, "0001f600"}, {0x123, 2, "23"}};
  for (const auto& n : numbers) {
    std::string out = "x";
    AppendHex(out, n.value, n.digits);
    EXPECT_EQ(out, "x" + n.out) << n.value;
  }

  for (const char c : std::string_view("0123456789abcdefABCDEF")) {
    // Takes each digit to its value and back: 'B' becomes 11, and 11 in upper case is 'B' again.
    // The decimal digits look the same in either case.
    EXPECT_EQ(HexDigit(static_cast<unsigned>(HexValue(c)), c >= 'A' && c <= 'F' ? HexCase::kUpper
                                                                                 : HexCase::kLower),
              c);
  }
  // Mostly the neighbours of the valid ranges: '/' and ':' enclose the decimal digits, '@' and 'G'
  // the upper-case letters, '`' and 'g' the lower-case ones.
  for (const char c : std::string_view("gG/:@` \xff")) EXPECT_EQ(HexValue(c), -1) << c;
}

TEST(AsciiTest, CaseAndTrimmingLeaveEverythingButAsciiAlone) {
  EXPECT_EQ(ToLower("Content-TYPE: A-Z az 09 \xC3\x89"), "content-type: a-z az 09 \xC3\x89");
  EXPECT_EQ(ToLower('@'), '@');  // the character before 'A'
  EXPECT_EQ(ToLower('['), '[');  // and the one after 'Z'
  EXPECT_TRUE(EqualsIgnoreCase("Content-Type", "content-type"));
  EXPECT_FALSE(EqualsIgnoreCase("Content-Type", "content-typ"));
  EXPECT_FALSE(EqualsIgnoreCase("\xC3\x89", "\xC3\xA9"));  // É and é: not ASCII
  // These two differ only in bit 0x20, just as 'A' and 'a' do, so a comparison that merely ignores
  // that bit would wrongly match them.
  EXPECT_FALSE(EqualsIgnoreCase("@", "`"));

  const struct {
    std::string_view in;
    // The set alone decides what is stripped: with kSpaceTab a line end stays and also shields the
    // space behind it.
    std::string_view chars;
    std::string_view out;
  } trims[] = {
      {" \t a b \t ", kSpaceTab, "a b"},
      {"\r\n x \r\n", kSpaceTab, "\r\n x \r\n"},
      {"\r\n x \v\f", kAsciiSpace, "x"},
      {" \t ", kSpaceTab, ""},
      {"", kAsciiSpace, ""},
  };
  for (const auto& t : trims) EXPECT_EQ(Trim(t.in, t.chars), t.out) << t.in;
}

TEST(PercentTest, DecodesStrictlyOrLeniently) {
  const struct {
    std::string_view in;
    Plus plus;
    // Strict decoding gives up the whole text at one bad escape. Lenient decoding keeps the bad
    // percent sign and goes on, so "%zz%41" becomes "%zzA".
    std::optional<std::string> strict;
    std::string lenient;
  } cases[] = {
      {"a%20b+c", Plus::kSpace, "a b c", "a b c"},
      {"a%20b+c", Plus::kItself, "a b+c", "a b+c"},
      {"%e4%BD%a0", Plus::kSpace, "\xe4\xbd\xa0", "\xe4\xbd\xa0"},
      {"%00", Plus::kSpace, std::string(1, '\0'), std::string(1, '\0')},
      {"100%", Plus::kSpace, std::nullopt, "100%"},
      {"%4", Plus::kSpace, std::nullopt, "%4"},
      {"%zz%41", Plus::kSpace, std::nullopt, "%zzA"},
      {"", Plus::kSpace, "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PercentDecode(c.in, c.plus), c.strict) << c.in;
    EXPECT_EQ(PercentDecode(c.in, c.plus, Malformed::kKeep), c.lenient) << c.in;
  }
}

TEST(PairsTest, SplitsAtSeparatorsAndFirstEquals) {
  const struct {
    std::string_view text;
    std::string_view separators;
    Malformed malformed;
    // Empty pieces vanish, but a piece without '=' is a key with an empty value. Under kFail a bad
    // escape costs only its own pair: "ok=1" survives between two broken ones.
    KeyValuePairs want;
  } cases[] = {
      {"", "&", Malformed::kKeep, {}},
      {"a=1&&b&=x&k=v=w", "&", Malformed::kFail, {{"a", "1"}, {"b", ""}, {"", "x"}, {"k", "v=w"}}},
      {"a=1;b=2&c", "&;", Malformed::kFail, {{"a", "1"}, {"b", "2"}, {"c", ""}}},
      {"a=1;b=2", "&", Malformed::kFail, {{"a", "1;b=2"}}},
      {"%71+x=a+b%20c", "&", Malformed::kFail, {{"q x", "a b c"}}},
      {"bad=%zz&ok=1&k%4=v", "&", Malformed::kFail, {{"ok", "1"}}},
      {"bad=%zz&ok=1&k%4=v", "&", Malformed::kKeep, {{"bad", "%zz"}, {"ok", "1"}, {"k%4", "v"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SplitPairs(c.text, c.separators, c.malformed), c.want) << c.text;
  }
  // With a repeated key the first value wins, and a key with an empty value is told apart from an
  // absent one.
  const KeyValuePairs pairs = {{"a", "1"}, {"b", ""}, {"a", "2"}};
  EXPECT_EQ(FirstValue(pairs, "a"), "1");
  EXPECT_EQ(FirstValue(pairs, "b"), "");
  EXPECT_EQ(FirstValue(pairs, "A"), std::nullopt);
}

TEST(PercentTest, EncodesAllButTheUnreservedBytes) {
  EXPECT_EQ(PercentEncode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(PercentEncode("a b&c=d/\xff"), "a%20b%26c%3Dd%2F%FF");
  // Once a space is written as '+', a real plus has to be escaped, or decoding would turn it into
  // a space.
  EXPECT_EQ(PercentEncode("a b+", Space::kPlus), "a+b%2B");
  EXPECT_EQ(PercentDecode(PercentEncode("x y+z\xe4", Space::kPlus), Plus::kSpace), "x y+z\xe4");
}

TEST(SystemErrorTest, ReasonsStartInLowerCase) {
  EXPECT_EQ(SystemReason(ENOENT), "no such file or directory");
  EXPECT_EQ(SystemReason(EACCES), "permission denied");
  EXPECT_EQ(LowerFirst("Address already in use"), "address already in use");
  EXPECT_EQ(LowerFirst(""), "");
  // The first byte, C3, belongs to a two-byte character, and changing it alone would break the
  // UTF-8.
  EXPECT_EQ(LowerFirst("\xC3\x89t\xC3\xA9"), "\xC3\x89t\xC3\xA9");
}

TEST(ListenTest, AddressesAndFailuresReadAlike) {
  EXPECT_EQ(JoinHostPort("127.0.0.1", 8443), "127.0.0.1:8443");
  // The brackets keep the colons of an IPv6 address apart from the one before the port.
  EXPECT_EQ(JoinHostPort("::1", 0), "[::1]:0");
  EXPECT_EQ(JoinHostPort("", 65535), ":65535");
  EXPECT_EQ(ListenError(JoinHostPort("::1", 80), "bind: permission denied"),
            "listen tcp [::1]:80: bind: permission denied");
}

TEST(PortTest, DecimalDigitsUpTo65535) {
  const struct {
    std::string_view text;
    // Empty braces mean no port. 65536 is one past the range and would wrap to 0 in 16 bits, and
    // "00080" is decimal 80 in spite of its leading zeros.
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"8080", 8080},      {"0", 0},   {"65535", 65535}, {"00080", 80}, {"", {}},    {"65536", {}},
      {"99999999999", {}}, {"-1", {}}, {"+80", {}},      {" 80", {}},   {"80 ", {}}, {"8x", {}},
      {"0x50", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParsePort(c.text), c.port) << c.text;
}

TEST(FdTest, OwnsWritesAndReportsErrors) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  UniqueFd read_end(pipe_fds[0]);
  UniqueFd write_end(pipe_fds[1]);
  ASSERT_TRUE(WriteAll(write_end.Get(), "hello").has_value());
  UniqueFd moved = std::move(write_end);
  // The source must be empty after the move, or two owners would close the same descriptor.
  EXPECT_FALSE(write_end);
  EXPECT_TRUE(moved.Close().has_value());
  EXPECT_FALSE(moved);
  char buf[16];
  EXPECT_EQ(::read(read_end.Get(), buf, sizeof buf), 5);
  // A read from an empty pipe returns 0 only when no write end is open; with one left open it
  // would block here.
  EXPECT_EQ(::read(read_end.Get(), buf, sizeof buf), 0);  // the write end really was closed

  EXPECT_EQ(WriteAll(read_end.Get(), "x"), std::unexpected(EBADF));  // a read-only descriptor
  // This device opens normally but fails every write with ENOSPC, which gives a full disk on
  // demand.
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  UniqueFd owner(full);
  EXPECT_EQ(WriteAll(owner.Get(), "x"), std::unexpected(ENOSPC));
}

TEST(Fd, SendAllReportsAGonePeerWithoutASignal) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd ours(pair[0]);
  UniqueFd peer(pair[1]);
  ASSERT_TRUE(SendAll(ours.Get(), "hello").has_value());
  char buf[16];
  EXPECT_EQ(::read(peer.Get(), buf, sizeof buf), 5);

  // From here a send meets a closed peer, which by default also raises SIGPIPE and would end the
  // test process.
  peer.Reset();
  EXPECT_EQ(SendAll(ours.Get(), "x"), std::unexpected(EPIPE));  // and the process is still here
  EXPECT_EQ(SendAll(-1, "x"), std::unexpected(EBADF));
}

}  // namespace
}  // namespace speakd::util
