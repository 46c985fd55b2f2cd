// The cutter of long texts: any bytes, no crash; the pieces joined are the text, and none is
// empty (but the one of an empty text) or longer than one synthesis takes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "speaker/pieces.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string joined;
  for (const std::string_view piece : speakd::CutIntoPieces(text)) {
    if (piece.size() > speakd::kMaxSynthesisText || (piece.empty() && !text.empty())) std::abort();
    joined += piece;
  }
  if (joined != text) std::abort();
  return 0;
}
