// The stand-in's TLS certificate: made once and kept in a state directory, or given by the user.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "cloudsim/server.h"

namespace speakd::standin {

struct TLSSetup {
  cloudsim::Identity identity;
  std::string ca_file;  // the PEM file a client trusts (SPEAKD_CA_FILE)
};

// Uses the certificate kept in `dir`, or makes a new CA and server certificate (for 127.0.0.1, ::1
// and localhost, valid for a year) when there is none, when a file is missing or when the
// certificate is valid for less than a day more. Files: ca.pem, server.pem and server.key (mode
// 0600); the directory is created with mode 0700 when missing. Each file is written under a
// temporary name and renamed into place.
[[nodiscard]] std::expected<TLSSetup, std::string> PrepareStateDirectory(
    const std::filesystem::path& dir);

// Reads a given certificate chain and private key (PEM). The chain file is also what clients are
// told to trust: right for a self-signed certificate or a chain that ends in its CA.
[[nodiscard]] std::expected<TLSSetup, std::string> LoadGivenCertificate(
    const std::filesystem::path& cert, const std::filesystem::path& key);

}  // namespace speakd::standin
