#include "answer_body.h"

#include <algorithm>
#include <utility>

#include "util/memory.h"

namespace speechsdk::internal {
namespace {

// Frees s's buffer; after a large one, glibc would keep its pages for the next allocation (and,
// once it has freed a large buffer, serves the next ones from its heaps too, one per thread).
void Free(std::string& s) {
  const bool large = s.capacity() > kBodyStep;
  std::string().swap(s);
  if (large) speakd::util::ReturnFreedMemory();
}

}  // namespace

void AnswerBody::Expect(std::optional<std::uint64_t> length) {
  if (length && *length <= limit_ && *length > body_.capacity()) {
    Regrow(static_cast<std::size_t>(*length));
  }
}

// A string's own reserve rounds a growth up to twice the old capacity; a fresh string reserves
// exactly what it is asked for.
void AnswerBody::Regrow(std::size_t capacity) {
  std::string grown;
  grown.reserve(capacity);
  grown.append(body_);
  Free(body_);
  body_ = std::move(grown);
}

bool AnswerBody::Append(std::string_view piece) {
  if (piece.size() > limit_ - body_.size()) return false;
  const std::size_t needed = body_.size() + piece.size();
  if (needed > body_.capacity()) {
    const std::size_t step = std::min(kBodyStep, limit_);
    Regrow(needed > step ? limit_ : std::min(step, std::max(needed, 2 * body_.capacity())));
  }
  body_.append(piece);
  return true;
}

std::string AnswerBody::Take() {
  if (body_.capacity() - body_.size() > kBodyStep && body_.size() <= limit_ / 2) {
    std::string fitted(body_);
    Free(body_);
    return fitted;
  }
  return std::exchange(body_, {});
}

void AnswerBody::Release() { Free(body_); }

}  // namespace speechsdk::internal
