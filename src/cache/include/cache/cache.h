// The phrase cache: the MP3 of each successful synthesis kept in a directory, keyed by what shapes
// the audio, so that a text said before plays again without the cloud.
//
// On disk: one file per entry, "<key>.phrase" (the key is 64 lowercase hex digits), mode 0600.
// Each file is a header line "speakd-phrase 1 <length> <sha-256 of the audio>\n" followed by the
// audio. Entries are written to ".tmp-<32 hex>" in the same directory (created exclusively) and
// renamed into place, so a reader sees either no entry or a whole one; the length and checksum
// catch whatever else happens to a file (a torn write after a power loss, a disk error, an edit).
// An entry's modification time is the time it was last stored or hit: eviction removes the
// oldest first. Files with other names are never touched, so the directory may be shared with
// anything else. The entries are counted when the cache is opened and again whenever this
// process's count goes over the cap.
//
// A PhraseCache has no lock: use it from one thread at a time (the Speaker's speaking thread).
// Several processes may share one directory: none of them ever plays a half entry, and at worst
// an entry is evicted or re-synthesised once more than needed. Each counts only its own inserts
// between listings, so the directory can then go over the cap by what the others stored, until
// one of them lists it again.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "speechsdk/voice/tts.h"

namespace speakd {

// The cache key of the synthesis fields params (the ones a synthesis sends, the library's
// defaults where nothing changed them): 64 lowercase hex digits of a SHA-256 over an unambiguous
// encoding of the text and language after the UTF-8 repair the library applies to them (each
// invalid byte becomes U+FFFD), ctp, spd, pit, vol and per. Token and Cuid never count. The
// encoding never changes: entries stored by earlier versions keep their keys. Error: the digest
// could not be computed.
[[nodiscard]] std::expected<std::string, std::string> CacheKey(
    const speechsdk::voice::TTSParams& params);

// A size in bytes: decimal digits, optionally followed by K, M or G (or k, m, g), which multiply
// by 1024, 1024^2, 1024^3. Errors (the value is never repeated): "not a number", "unknown suffix
// (K, M or G)", "must be more than 0", "too large".
[[nodiscard]] std::expected<std::uint64_t, std::string> ParseByteSize(std::string_view text);

inline constexpr std::uint64_t kDefaultCacheMax = 64ull << 20;  // 64M

class PhraseCache {
 public:
  // Opens the cache in dir, limited to max_bytes (more than 0) of entry files. Creates dir with
  // mode 0700 if it is missing (its parent must exist), checks that a file can be created and
  // removed in it, counts its entries and removes temporaries left by a crash. Errors: "cannot
  // create DIR: reason", "DIR: not a directory", "DIR: dangling symbolic link", "cannot write in
  // DIR: reason", "cannot list DIR: reason".
  [[nodiscard]] static std::expected<PhraseCache, std::string> Open(std::string dir,
                                                                    std::uint64_t max_bytes);

  // The audio stored under key, or nothing. An entry that cannot be read whole, whose length or
  // checksum does not match, or whose audio is empty, is removed and counts as nothing. A hit
  // makes the entry the most recently used.
  [[nodiscard]] std::optional<std::string> Lookup(const std::string& key);

  // Stores audio under key (replacing an entry there), then removes the least recently used
  // other entries until all fit in max_bytes. Empty audio, and audio whose entry alone would not
  // fit, is not stored (that is no error). Errors name the step and the reason: "cannot write in
  // DIR: ...", "write PATH: ...", "fsync PATH: ...", "rename PATH: ...", "list DIR: ...";
  // nothing half written is left under the key.
  [[nodiscard]] std::expected<void, std::string> Store(const std::string& key,
                                                       std::string_view audio);

  const std::string& Dir() const { return dir_; }
  std::uint64_t MaxBytes() const { return max_bytes_; }

  // The entry file of key.
  std::string PathOf(const std::string& key) const { return dir_ + "/" + key + ".phrase"; }

 private:
  PhraseCache(std::string dir, std::uint64_t max_bytes)
      : dir_(std::move(dir)), max_bytes_(max_bytes) {}

  // A modification time later than every one this cache gave before, so that entries stored or
  // hit in quick succession keep their order even on a coarse file-system clock.
  std::int64_t NextStamp();
  // Counts the entries anew and removes the least recently used but keep's until the rest fit;
  // stale temporaries go too.
  [[nodiscard]] std::expected<void, std::string> Evict(const std::string& keep);

  std::string dir_;
  std::uint64_t max_bytes_;
  std::int64_t last_stamp_ = 0;  // nanoseconds since the epoch
  // The entry bytes in the directory as last counted, with this cache's own changes since. The
  // directory is listed only when this goes over the cap, so an insert costs no listing of it.
  std::uint64_t total_ = 0;
};

}  // namespace speakd
