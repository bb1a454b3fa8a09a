// The web server's own TLS certificate: self-signed, ECDSA P-256, valid for about two years, with
// the machine's LAN IPv4 addresses, 127.0.0.1 and the host name as subject alternative names.
// Kept with its key in the program's data directory, so a phone that trusted it once keeps
// trusting it; made anew only when the files are missing, unreadable, do not belong together or
// have expired. No OpenSSL type appears here.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "voxt_net/address.hpp"

namespace voxt::browser_phone {

inline constexpr const char* kCertificateFileName = "browser-phone-cert.pem";
inline constexpr const char* kPrivateKeyFileName = "browser-phone-key.pem";

struct ServerCertificate {
  std::string certificate_pem;
  std::string private_key_pem;
  // SHA-256 over the certificate's DER bytes, 64 lower-case hex digits.
  std::string sha256_hex;
  // SHA-256 over the public key's SubjectPublicKeyInfo DER, in base64: what a browser's
  // "trust this key" option takes.
  std::string spki_sha256_base64;
};

// Who the certificate names: addresses as IP entries, the host name as a DNS entry (left out when
// empty or not a valid DNS name).
struct CertificateNames {
  std::vector<net::IpAddress> addresses;
  std::string host_name;
};

// 127.0.0.1, every IPv4 address of an interface that is up, and the host name.
CertificateNames local_certificate_names();

// The certificate and key from `data_dir` (created when missing), or a new pair written there:
// the key with mode 0600, each file through a temporary file, fsync and rename, never through a
// symlink. Errors name the file and what failed.
std::expected<ServerCertificate, std::string> load_or_create_certificate(
    const std::filesystem::path& data_dir, const CertificateNames& names);

}  // namespace voxt::browser_phone
