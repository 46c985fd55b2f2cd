// The buffer an answer body is collected in, piece by piece as libcurl hands it over (unpacked
// already: libcurl inflates a gzip answer into a buffer of its own of at most 16 KiB and passes
// each piece on), never holding much more than the body's limit.
//
// A string left to grow by itself doubles: near a 16 MiB limit it holds its old 8 MiB beside the
// new buffer while it copies, and the new buffer is 32 MiB. Here the capacity never passes the
// limit. A body that announces its length (Content-Length, within the limit) gets that much at
// once; an unannounced one grows by doubling up to kBodyStep, and past that its buffer is made the
// size of the limit in one step. The pages of a reservation stay the system's until they are
// written, so what is resident is the body as far as it came, plus at most the kBodyStep buffer it
// was copied from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace speechsdk::internal {

// How far an unannounced body grows by doubling; also what counts as a large buffer, whose
// freeing is followed by giving the freed memory back to the system. The longest synthesis is
// well under it.
inline constexpr std::size_t kBodyStep = std::size_t{1} << 20;

class AnswerBody {
 public:
  explicit AnswerBody(std::size_t limit) : limit_(limit) {}
  // Frees what is held, as Release does: a failed or unread answer's body goes with its exchange.
  ~AnswerBody() { Release(); }
  AnswerBody(const AnswerBody&) = delete;
  AnswerBody& operator=(const AnswerBody&) = delete;

  // The length the answer announced, before its first piece (nullopt: none, as when chunked). Of a
  // gzip answer that is the packed length, which the body may outgrow; a length over the limit
  // reserves nothing, as the body is refused when it reaches the limit.
  void Expect(std::optional<std::uint64_t> length);

  // Appends piece; false, with nothing appended, when the body would pass the limit.
  [[nodiscard]] bool Append(std::string_view piece);

  // The body, given away. One that grew into a buffer the size of the limit and fills at most
  // half of it is moved into one of its own size (the copy and the buffer together then stay
  // within the limit); a fuller one keeps its buffer, whose unwritten pages were never resident.
  [[nodiscard]] std::string Take();

  // Frees the body and gives a large buffer's memory back to the system.
  void Release();

  std::size_t size() const { return body_.size(); }
  std::size_t capacity() const { return body_.capacity(); }

 private:
  void Regrow(std::size_t capacity);

  std::size_t limit_;
  std::string body_;
};

}  // namespace speechsdk::internal
