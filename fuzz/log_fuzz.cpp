// Log escaping and both record layouts: the first 8 bytes pick the time, the next 2 the UTC offset
// in minutes, the next the level; the rest is the message.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "logger/format.h"
#include "util/quote.h"
#include "util/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 11) return 0;
  std::int64_t ns;
  std::int16_t minutes;
  std::memcpy(&ns, data, 8);
  std::memcpy(&minutes, data + 8, 2);
  const auto level = static_cast<speakd::log::Level>(data[10] % 7);
  const std::string_view msg(reinterpret_cast<const char*>(data + 11), size - 11);
  const std::chrono::system_clock::time_point t{
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(ns))};
  const std::chrono::minutes offset(minutes % (26 * 60));

  // A quoted value is valid UTF-8 made only of printable characters.
  const std::string quoted = speakd::util::Quote(msg);
  for (std::string_view q = quoted; !q.empty();) {
    const auto r = speakd::utf8::Decode(q);
    if (!r.valid || !speakd::util::IsPrintable(r.value)) std::abort();
    q.remove_prefix(r.size);
  }
  // A plain record is one line.
  const std::string plain = speakd::log::FormatPlain(t, offset, level, msg);
  if (plain.find('\n') != plain.size() - 1) std::abort();
  const std::string term = speakd::log::FormatTerminal(level, ns, msg);
  if (!term.ends_with(" \n") || term.size() < msg.size() + 20) std::abort();
  return 0;
}
