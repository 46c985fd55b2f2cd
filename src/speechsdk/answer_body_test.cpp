#include "answer_body.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>

#include "http.h"
#include "test_fixture.h"

namespace speechsdk::internal {
namespace {

using testing::ErrorText;

constexpr std::size_t kCap = kMaxBodyBytes;
constexpr std::size_t kPiece = 16 << 10;  // what libcurl hands over at most in one call

struct Fed {
  bool refused = false;
  std::size_t held = 0;          // the body's size when it ended or was refused
  std::size_t most_reserved = 0;  // the largest capacity on the way
  std::string body;              // Take()'s, when the body was not refused
};

// Feeds bytes counting up from 0, in libcurl's pieces, to a body that announced `announced`.
Fed Feed(std::optional<std::uint64_t> announced, std::size_t bytes) {
  AnswerBody body(kCap);
  body.Expect(announced);
  Fed fed;
  std::string piece(kPiece, '\0');
  for (std::size_t at = 0; at < bytes && !fed.refused; at += piece.size()) {
    piece.resize(std::min(kPiece, bytes - at));
    for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>(at + i);
    fed.refused = !body.Append(piece);
    fed.most_reserved = std::max(fed.most_reserved, body.capacity());
  }
  fed.held = body.size();
  if (!fed.refused) fed.body = body.Take();
  return fed;
}

// The buffer never grows past the limit, whatever the answer announced; a body of exactly the
// limit is taken whole and one byte more is refused with the bytes before it still held.
TEST(AnswerBody, NeverReservesPastTheLimit) {
  const std::nullopt_t chunked = std::nullopt;
  const struct {
    std::optional<std::uint64_t> announced;
    std::size_t bytes;
    bool refused;
  } cases[] = {
      {chunked, kCap, false},
      {chunked, kCap + 1, true},
      {chunked, 40 * kCap, true},  // an endless body: refused at the limit
      {kCap, kCap, false},
      {kCap + 1, kCap + 1, true},  // announced over the limit: read up to it, as any other
      {std::uint64_t{1} << 40, kCap + 1, true},
      {10u << 20, kCap, false},  // a gzip answer's packed length: the body outgrows it
      {10u << 20, kCap + 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE((c.announced ? std::to_string(*c.announced) : std::string("no length")) +
                 " announced, " + std::to_string(c.bytes) + " bytes");
    const Fed fed = Feed(c.announced, c.bytes);
    EXPECT_EQ(fed.refused, c.refused);
    EXPECT_LE(fed.most_reserved, kCap);
    if (c.refused) {
      EXPECT_EQ(fed.held, kCap - kCap % kPiece);  // the last piece that fitted, whole
    } else {
      ASSERT_EQ(fed.body.size(), c.bytes);
      EXPECT_EQ(fed.body[c.bytes - 1], static_cast<char>(c.bytes - 1));
    }
  }
}

// A body as announced is reserved once at its length; one that grew into a buffer of the limit's
// size is moved into one of its own when that copy and the buffer together stay within it.
TEST(AnswerBody, TheTakenBodyFitsItsSize) {
  const std::nullopt_t chunked = std::nullopt;
  const struct {
    std::optional<std::uint64_t> announced;
    std::size_t bytes;
    std::size_t most_reserved;  // 0: not checked
    std::size_t at_most;        // the taken body's capacity
  } cases[] = {
      {20'000, 20'000, 20'000, 20'000},
      {kCap, kCap, kCap, kCap},
      {chunked, 20'000, 0, 40'000},              // a small one grows as a string would
      {chunked, kBodyStep, kBodyStep, kBodyStep},  // the last doubling stops at the step
      {chunked, kBodyStep + 1, kCap, kBodyStep + 1},
      {chunked, kCap / 2, kCap, kCap / 2},
      {chunked, kCap / 2 + 1, kCap, kCap},  // kept: its unwritten pages were never resident
  };
  for (const auto& c : cases) {
    SCOPED_TRACE((c.announced ? std::to_string(*c.announced) : std::string("no length")) +
                 " announced, " + std::to_string(c.bytes) + " bytes");
    const Fed fed = Feed(c.announced, c.bytes);
    ASSERT_FALSE(fed.refused);
    if (c.most_reserved != 0) {
      EXPECT_EQ(fed.most_reserved, c.most_reserved);
    }
    EXPECT_EQ(fed.body.size(), c.bytes);
    EXPECT_LE(fed.body.capacity(), c.at_most);
  }
}

// The same through a whole exchange, with a chunked answer that announces no length.
TEST(AnswerBody, AChunkedAnswerStopsAtTheCap) {
  for (const char* name : {"HTTP_PROXY", "http_proxy"}) unsetenv(name);
  for (const std::size_t bytes : {kCap, kCap + 1}) {
    SCOPED_TRACE(std::to_string(bytes) + " bytes");
    std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Type: audio/mp3\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::size_t chunk = 1 << 20;
    for (std::size_t at = 0; at < bytes; at += chunk) {
      const std::size_t n = std::min(chunk, bytes - at);
      char size_line[32];
      std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
      answer += size_line + std::string(n, 'a') + "\r\n";
    }
    answer += "0\r\n\r\n";
    const testing::RawPeer peer(std::move(answer));
    const auto response = Post(peer.BaseURL() + "/text2audio", "text/plain", "x");
    ASSERT_TRUE(response.has_value()) << response.error().Text();
    EXPECT_EQ(response->status, 200);
    if (bytes == kCap) {
      ASSERT_TRUE(response->body.has_value()) << response->body.error().Text();
      EXPECT_EQ(response->body->size(), kCap);
      EXPECT_LE(response->body->capacity(), kCap);
    } else {
      EXPECT_EQ(ErrorText(response->body), "answer body larger than 16777216 bytes");
    }
  }
}

}  // namespace
}  // namespace speechsdk::internal
