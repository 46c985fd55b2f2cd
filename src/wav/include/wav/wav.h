// Just enough of the RIFF/WAVE layout to find a file's sample format and its audio data.
#pragma once

#include <cstdint>
#include <expected>
#include <istream>
#include <streambuf>
#include <string>
#include <string_view>

namespace speakd::wav {

struct WavInfo {
  std::uint16_t format_tag = 0;  // 1: integer PCM (also for WAVE_FORMAT_EXTENSIBLE files of PCM)
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;  // samples per second
  std::uint16_t bits = 0;  // per sample
  std::uint32_t data_bytes = 0;
};

// Whether a file that starts with these bytes (at least its first 12) is a RIFF/WAVE file.
bool IsWav(std::string_view start);

// Reads a WAVE file's header from its first byte up to the start of its "data" chunk, skipping
// any other chunk; the stream is then positioned at the first sample. Fails with a reason when
// the header is broken or the audio is anything but 16-bit integer PCM.
std::expected<WavInfo, std::string> ReadWavHeader(std::istream& in);

// The canonical 44-byte header of a file of info.data_bytes bytes of samples: RIFF, a 16-byte fmt
// chunk of info's format tag, channels, rate and bits, and the data chunk's head.
std::string WavHeader(const WavInfo& info);

// Hands out at most `limit` bytes of another stream: a WAV file's data chunk without the chunks
// after it. A read error of the underlying stream shows as a read error of this one.
class LimitedSource : public std::streambuf {
 public:
  LimitedSource(std::istream& in, std::uint64_t limit) : in_(in), left_(limit) {}

 protected:
  int_type underflow() override;

 private:
  std::istream& in_;
  std::uint64_t left_;
  char buffer_[64 * 1024];
};

}  // namespace speakd::wav
