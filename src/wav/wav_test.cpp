/*
 * Checks header parsing, header writing and the cut-off after the samples, on files put together
 * in memory. The small builders nest: numbers make up a fmt body, Chunk puts a head on a body, and
 * Riff wraps the chunks. They share no code with the writer under test, so a mistake in its byte
 * layout cannot cancel itself out.
 */
#include "wav/wav.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace speakd::wav {
namespace {

std::string U16(unsigned v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
std::string U32(std::uint32_t v) { return U16(v & 0xFFFF) + U16(v >> 16); }
// Adds no padding: after a body of odd length the caller must append the pad byte itself.
std::string Chunk(std::string_view id, const std::string& body) {
  return std::string(id) + U32(static_cast<std::uint32_t>(body.size())) + body;
}
std::string Fmt(unsigned tag, unsigned channels, std::uint32_t rate, unsigned bits) {
  return U16(tag) + U16(channels) + U32(rate) + U32(rate * channels * bits / 8) +
         U16(channels * bits / 8) + U16(bits);
}
std::string Riff(const std::string& chunks) {
  return "RIFF" + U32(4 + chunks.size()) + "WAVE" + chunks;
}

TEST(WavTest, FindsTheFormatAndTheSamples) {
  // An odd-sized chunk before fmt (padded), an extensible fmt of PCM, a LIST chunk between fmt
  // and data, and a chunk after the data that is not audio.
  const std::string extensible =
      Fmt(0xFFFE, 1, 16000, 16) + U16(22) + U16(16) + U32(4) + U16(1) + std::string(14, 'g');
  // The 3 bytes of "abc" need one zero byte after them, or the reader would look for the fmt chunk
  // one byte too late.
  const std::string file =
      Riff(Chunk("junk", "abc") + std::string(1, '\0') + Chunk("fmt ", extensible) +
           Chunk("LIST", "info") + Chunk("data", "SAMPLES!") + Chunk("tail", "xx"));
  ASSERT_TRUE(IsWav(file));
  std::istringstream in(file);
  const auto info = ReadWavHeader(in);
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_EQ(info->format_tag, 1);
  EXPECT_EQ(info->channels, 1);
  EXPECT_EQ(info->rate, 16000u);
  EXPECT_EQ(info->bits, 16);
  EXPECT_EQ(info->data_bytes, 8u);

  // Goes on with the stream ReadWavHeader has just left at the first sample; the limit of 8 stops
  // it before the tail chunk.
  LimitedSource samples(in, info->data_bytes);
  std::istream data(&samples);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(data), {}), "SAMPLES!");
}

TEST(WavTest, TheCanonicalHeaderReadsBack) {
  const WavInfo written{.format_tag = 1, .channels = 2, .rate = 8000, .bits = 16, .data_bytes = 6};
  const std::string header = WavHeader(written);
  // Riff counts only the bytes it is given, 4 + 24 + 8 = 36. The size at offset 4 is therefore
  // replaced by 42, which includes the 6 bytes of samples.
  EXPECT_EQ(header,
            Riff(Chunk("fmt ", Fmt(1, 2, 8000, 16)) + "data" + U32(6)).replace(4, 4, U32(42)));
  std::istringstream in(header + "abcdef");
  const auto read = ReadWavHeader(in);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->channels, 2);
  EXPECT_EQ(read->rate, 8000u);
  EXPECT_EQ(read->data_bytes, 6u);
  EXPECT_EQ(in.tellg(), 44);
}

TEST(WavTest, RefusesBrokenHeadersAndOtherFormats) {
  const std::string pcm8k = Chunk("fmt ", Fmt(1, 1, 8000, 16));
  // Each file gets past the checks that come before the one it is meant for: the first is 13 bytes
  // long, so it fails on its content and not its length, and the format cases carry an empty data
  // chunk to reach the final checks.
  const std::pair<std::string, std::string> cases[] = {
      {"raw pcm bytes", "not a RIFF/WAVE file"},
      {"RIFF" + U32(4) + "AVI ", "not a RIFF/WAVE file"},
      {Riff(Chunk("data", "x")), "data chunk before the fmt chunk"},
      {Riff(pcm8k), "no data chunk"},
      {Riff(""), "no fmt chunk"},
      {Riff(Chunk("fmt ", "short")), "fmt chunk too short"},
      {Riff(Chunk("fmt ", Fmt(1, 1, 8000, 8)) + Chunk("data", "")),
       "not 16-bit PCM (format tag 1, 8 bits per sample)"},
      {Riff(Chunk("fmt ", Fmt(3, 1, 8000, 32)) + Chunk("data", "")),
       "not 16-bit PCM (format tag 3, 32 bits per sample)"},
      {Riff(Chunk("fmt ", Fmt(1, 0, 8000, 16)) + Chunk("data", "")),
       "bad channel count or sample rate"},
  };
  for (const auto& [file, reason] : cases) {
    std::istringstream in(file);
    const auto info = ReadWavHeader(in);
    ASSERT_FALSE(info.has_value()) << reason;
    EXPECT_EQ(info.error(), reason);
  }
}

}  // namespace
}  // namespace speakd::wav
