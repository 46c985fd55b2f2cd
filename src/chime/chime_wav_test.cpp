#include "chime_shape.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "wav/wav.h"

namespace speakd {
namespace {

// The chime the build wrote, read as the WAV file it must be.
TEST(Chime, TheBuiltFileIsAShortMonoWavThatStartsAndEndsInSilence) {
  std::ifstream in(CHIME_WAV, std::ios::binary);
  ASSERT_TRUE(in) << CHIME_WAV;
  const auto info = wav::ReadWavHeader(in);
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_EQ(info->format_tag, 1);
  EXPECT_EQ(info->channels, 1);
  EXPECT_EQ(info->rate, 22050u);
  EXPECT_EQ(info->bits, 16);
  // 0.6 s of samples and nothing after them.
  EXPECT_EQ(info->data_bytes, 2u * 13230u);
  const std::string data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  ASSERT_EQ(data.size(), info->data_bytes);

  std::vector<int> samples;
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
    const auto u = static_cast<std::uint16_t>(static_cast<unsigned char>(data[i]) |
                                              static_cast<unsigned char>(data[i + 1]) << 8);
    samples.push_back(static_cast<std::int16_t>(u));
  }
  const auto loudest = [&](std::size_t from, std::size_t to) {
    int most = 0;
    for (std::size_t i = from; i < to; ++i) most = std::max(most, std::abs(samples[i]));
    return most;
  };
  const int peak = loudest(0, samples.size());
  // Clearly heard, never clipped.
  EXPECT_GT(peak, 32767 * 3 / 10);
  EXPECT_LT(peak, 32767 * 7 / 10);
  // A soft attack (the first millisecond well below the peak) and no click at the end.
  EXPECT_LT(loudest(0, 22), peak / 2);
  EXPECT_LT(loudest(samples.size() - 22, samples.size()), peak / 50);
  EXPECT_EQ(samples.back(), 0);
  // The second tone is struck: after the first has died down, the sound swells again.
  const auto second = static_cast<std::size_t>(chime::kSecondAt * chime::kRate);
  EXPECT_GT(loudest(second, second + 500), 2 * loudest(second - 500, second));
}

}  // namespace
}  // namespace speakd
