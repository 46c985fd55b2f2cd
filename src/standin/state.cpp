/*
 * Supplies a server's TLS identity and the path of the CA file that goes with it, from a state
 * directory or from a certificate and key the caller names. PrepareStateDirectory returns the
 * stored set while it is still usable, and otherwise makes a new one and writes it through
 * WriteFile. LoadGivenCertificate only reads. Failures come back as message text in the
 * std::expected.
 */
#include "standin/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "cloudsim/certificate.h"
#include "util/fd.h"
#include "util/file.h"
#include "util/system_error.h"

namespace speakd::standin {
namespace {

namespace fs = std::filesystem;

using util::SystemReason;

// A std::error_code's text as our messages show it: "permission denied".
std::string Reason(const std::error_code& ec) { return util::LowerFirst(ec.message()); }

// Writes `path` whole with `mode`, through a temporary file renamed into place, so that a reader
// never sees half a file.
std::expected<void, std::string> WriteFile(const fs::path& path, std::string_view contents,
                                           mode_t mode) {
  // The temporary sits beside its target, server.key.new for server.key, because rename replaces a
  // file atomically only within one file system.
  const fs::path temporary = path.string() + ".new";
  ::unlink(temporary.c_str());
  // O_EXCL makes open fail if the name has reappeared since the unlink, so the contents go only
  // into a file created here.
  util::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!fd) {
    return std::unexpected("cannot create " + temporary.string() + ": " + SystemReason(errno));
  }
  // The umask cuts the mode given to open, 0644 becoming 0600 under 077, so it is set again on the
  // descriptor.
  int error = ::fchmod(fd.Get(), mode) == 0 ? 0 : errno;
  if (error == 0) {
    if (const auto written = util::WriteAll(fd.Get(), contents); !written) error = written.error();
  }
  // An error from closing counts only if none came before, so the message gives the first cause.
  if (const auto closed = fd.Close(); !closed && error == 0) error = closed.error();
  if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temporary.c_str());
    return std::unexpected("cannot write " + path.string() + ": " + SystemReason(error));
  }
  return {};
}

}  // namespace

std::expected<TLSSetup, std::string> PrepareStateDirectory(const fs::path& dir) {
  std::error_code ec;
  const fs::path base = fs::absolute(dir, ec);
  if (ec) return std::unexpected("cannot use " + dir.string() + ": " + Reason(ec));
  const fs::path ca = base / "ca.pem";
  const fs::path cert = base / "server.pem";
  const fs::path key = base / "server.key";

  auto ca_pem = util::ReadFile(ca);
  auto cert_pem = util::ReadFile(cert);
  auto key_pem = util::ReadFile(key);
  // One unreadable file is enough to have the whole set made again, as is a certificate that fails
  // the 24-hour check.
  if (ca_pem && cert_pem && key_pem && cloudsim::ValidFor(*cert_pem, std::chrono::hours(24)) &&
      cloudsim::KeyMatches(*cert_pem, *key_pem)) {
    return TLSSetup{
        .identity = {.cert_chain_pem = std::move(*cert_pem), .key_pem = std::move(*key_pem)},
        .ca_file = ca.string()};
  }

  if (!fs::is_directory(base, ec)) {
    fs::create_directories(base, ec);
    if (ec) return std::unexpected("cannot create " + base.string() + ": " + Reason(ec));
    // Only a directory created here is narrowed to 0700; one that already existed keeps its mode.
    fs::permissions(base, fs::perms::owner_all, ec);
    if (ec) return std::unexpected("cannot protect " + base.string() + ": " + Reason(ec));
  }
  auto certificate = cloudsim::MakeCertificate(std::chrono::days(365));
  if (!certificate) return std::unexpected(certificate.error());
  const cloudsim::Certificate& made = *certificate;
  // A start stopped half-way leaves a set that the next start finds incomplete or mismatched and
  // makes anew.
  for (const auto& [path, contents, mode] : {std::tuple{key, &made.key_pem, mode_t{0600}},
                                             std::tuple{cert, &made.cert_pem, mode_t{0644}},
                                             std::tuple{ca, &made.ca_pem, mode_t{0644}}}) {
    if (auto written = WriteFile(path, *contents, mode); !written) {
      return std::unexpected(written.error());
    }
  }
  return TLSSetup{
      .identity = {.cert_chain_pem = std::move(made.cert_pem), .key_pem = std::move(made.key_pem)},
      .ca_file = ca.string()};
}

std::expected<TLSSetup, std::string> LoadGivenCertificate(const fs::path& cert,
                                                          const fs::path& key) {
  auto cert_pem = util::ReadFile(cert);
  if (!cert_pem) return std::unexpected("cannot read " + cert.string());
  auto key_pem = util::ReadFile(key);
  if (!key_pem) return std::unexpected("cannot read " + key.string());
  // The certificate itself serves as the CA file, and its path is made absolute so that it still
  // holds after a change of working directory.
  return TLSSetup{
      .identity = {.cert_chain_pem = std::move(*cert_pem), .key_pem = std::move(*key_pem)},
      .ca_file = fs::absolute(cert).string()};
}

}  // namespace speakd::standin
