/*
 * Parses and builds WAVE headers, then cuts the samples out of the stream behind them.
 * ReadWavHeader walks the chunks in file order and keeps the fmt fields until it meets the data
 * chunk. It leaves the stream at the first sample, so a LimitedSource made on that same stream
 * with data_bytes as its limit yields just the audio.
 */
#include "wav/wav.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <stdexcept>

namespace speakd::wav {
namespace {

constexpr std::uint16_t kPCM = 1;
constexpr std::uint16_t kExtensible = 0xFFFE;

std::uint16_t U16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
// Each byte is widened before its shift, as a top byte of 0x80 or more would reach an int's sign
// bit. The bytes 80 3E 00 00 give 0x3E80, which is 16000.
std::uint32_t U32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

bool ReadExactly(std::istream& in, unsigned char* into, std::size_t n) {
  in.read(reinterpret_cast<char*>(into), static_cast<std::streamsize>(n));
  return static_cast<std::size_t>(in.gcount()) == n;
}

// Skips n bytes; in pieces, since std::streamsize is 32 bits wide on 32-bit systems.
bool Skip(std::istream& in, std::uint64_t n) {
  while (n > 0) {
    const auto piece = static_cast<std::streamsize>(std::min<std::uint64_t>(n, 1u << 30));
    in.ignore(piece);
    // A skip that ends exactly at the end of the file succeeds; it is the read of the next chunk's
    // head that fails.
    if (in.gcount() != piece) return false;
    n -= static_cast<std::uint64_t>(piece);
  }
  return true;
}

void PutU16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}
void PutU32(std::string& out, std::uint32_t v) {
  PutU16(out, static_cast<std::uint16_t>(v & 0xFFFF));
  PutU16(out, static_cast<std::uint16_t>(v >> 16));
}

}  // namespace

std::string WavHeader(const WavInfo& info) {
  const auto block = static_cast<std::uint16_t>(info.channels * info.bits / 8);
  std::string out = "RIFF";
  // Counts what follows this field: 4 bytes of WAVE, 24 of fmt chunk, 8 of data head, then the
  // samples. With 6 bytes of samples that is 42.
  PutU32(out, 36 + info.data_bytes);
  out += "WAVEfmt ";
  PutU32(out, 16);
  PutU16(out, info.format_tag);
  PutU16(out, info.channels);
  PutU32(out, info.rate);
  PutU32(out, info.rate * block);
  PutU16(out, block);
  PutU16(out, info.bits);
  out += "data";
  PutU32(out, info.data_bytes);
  return out;
}

bool IsWav(std::string_view start) {
  // The length test comes first because substr(8, 4) throws on a view shorter than 8 bytes.
  return start.size() >= 12 && start.substr(0, 4) == "RIFF" && start.substr(8, 4) == "WAVE";
}

std::expected<WavInfo, std::string> ReadWavHeader(std::istream& in) {
  std::array<unsigned char, 12> riff{};
  if (!ReadExactly(in, riff.data(), riff.size()) ||
      !IsWav(std::string_view(reinterpret_cast<const char*>(riff.data()), riff.size()))) {
    return std::unexpected("not a RIFF/WAVE file");
  }
  WavInfo info;
  bool have_format = false;
  for (;;) {
    std::array<unsigned char, 8> chunk{};
    if (!ReadExactly(in, chunk.data(), chunk.size())) {
      return std::unexpected(have_format ? "no data chunk" : "no fmt chunk");
    }
    const std::string_view id(reinterpret_cast<const char*>(chunk.data()), 4);
    const std::uint32_t size = U32(chunk.data() + 4);
    if (id == "data") {
      if (!have_format) return std::unexpected("data chunk before the fmt chunk");
      info.data_bytes = size;
      break;
    }
    std::uint64_t skip = size + (size & 1u);  // chunks are padded to an even length
    if (id == "fmt ") {
      // Tag, channels, rate, byte rate, block align, bits; for the extensible layout also the
      // extension's size, valid bits, channel mask and the sub-format, whose first two bytes are
      // the format tag proper.
      std::array<unsigned char, 40> f{};
      if (size < 16) return std::unexpected("fmt chunk too short");
      const std::size_t n = std::min<std::size_t>(size, f.size());
      if (!ReadExactly(in, f.data(), n)) return std::unexpected("fmt chunk cut short");
      skip -= n;
      info.format_tag = U16(f.data());
      info.channels = U16(f.data() + 2);
      info.rate = U32(f.data() + 4);
      info.bits = U16(f.data() + 14);
      // The sub-format's tag lies at offsets 24 and 25, hence 26. A shorter extensible chunk keeps
      // 0xFFFE and is refused after the loop.
      if (info.format_tag == kExtensible && n >= 26) info.format_tag = U16(f.data() + 24);
      have_format = true;
    }
    if (!Skip(in, skip)) return std::unexpected(have_format ? "no data chunk" : "no fmt chunk");
  }
  if (info.format_tag != kPCM || info.bits != 16) {
    return std::unexpected("not 16-bit PCM (format tag " + std::to_string(info.format_tag) + ", " +
                           std::to_string(info.bits) + " bits per sample)");
  }
  if (info.channels == 0 || info.rate == 0 || info.rate > INT32_MAX) {
    return std::unexpected("bad channel count or sample rate");
  }
  return info;
}

// left_ drops by what really arrived: a limit of 100000 is served as 65536 and then 34464 bytes.
// If the input runs out sooner, a read of 0 bytes ends the data.
LimitedSource::int_type LimitedSource::underflow() {
  if (left_ == 0) return traits_type::eof();
  in_.read(buffer_, static_cast<std::streamsize>(std::min<std::uint64_t>(left_, sizeof buffer_)));
  const auto n = static_cast<std::size_t>(in_.gcount());
  // An istream reading through this buffer catches the exception and sets its badbit, which keeps
  // a failed read apart from the end of the data.
  if (in_.bad()) throw std::runtime_error("read error");
  if (n == 0) return traits_type::eof();
  left_ -= n;
  setg(buffer_, buffer_, buffer_ + n);
  return traits_type::to_int_type(buffer_[0]);
}

}  // namespace speakd::wav
