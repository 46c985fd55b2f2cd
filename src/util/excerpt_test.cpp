#include "util/excerpt.h"

#include <gtest/gtest.h>

#include <string>

#include "util/quote.h"

namespace speakd::util {
namespace {

std::string A(std::size_t n) { return std::string(n, 'a'); }

TEST(ExcerptTest, KeepsUpTo4KiBAndCutsOnACharactersBoundary) {
  static_assert(kExcerptBytes == 4096);
  const struct {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"empty", "", ""},
      {"below", A(4095), A(4095)},
      {"at", A(4096), A(4096)},
      {"one above", A(4097), A(4096) + "… (1 more bytes)"},
      {"1 MiB", A(1 << 20), A(4096) + "… (1044480 more bytes)"},
      // 你 is three bytes: one that does not fit whole is left out whole.
      {"across the boundary", A(4095) + "你", A(4095) + "… (3 more bytes)"},
      {"across by one byte", A(4094) + "你", A(4094) + "… (3 more bytes)"},
      {"ending on it", A(4093) + "你b", A(4093) + "你… (1 more bytes)"},
      {"four bytes across", A(4093) + "\U0001f600", A(4093) + "… (4 more bytes)"},
      {"multi-byte at 4 KiB", A(4093) + "你", A(4093) + "你"},
      // A byte that is not valid UTF-8 is a unit of its own, as the quoting escapes it.
      {"invalid bytes", A(4095) + "\xff\xff", A(4095) + "\xff… (1 more bytes)"},
      {"truncated sequence", A(4095) + "\xe4\xb8x", A(4095) + "\xe4… (2 more bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(Excerpt(c.in), c.out) << c.name;
}

TEST(ExcerptTest, TheBoundIsOnTheCallersBytesAndTheQuotedFormStaysWhole) {
  // Each newline is quoted as two characters; the cut counts the caller's bytes and comes first.
  std::string escaped;
  for (int i = 0; i < 4096; ++i) escaped += "\\n";
  EXPECT_EQ(Quote(Excerpt(std::string(5000, '\n'))), "\"" + escaped + "… (904 more bytes)\"");
  EXPECT_EQ(Quote(Excerpt(A(4095) + "\xe4\xb8" + A(10))),
            "\"" + A(4095) + "\\xe4… (11 more bytes)\"");
}

}  // namespace
}  // namespace speakd::util
