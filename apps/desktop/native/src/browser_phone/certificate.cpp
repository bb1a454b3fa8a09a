/*
 * Keeps one private key and self-signed certificate as two PEM files and hands them out together
 * with two fingerprints. The entry point first tries to load the stored pair; every failure there
 * leads to making a new pair in memory, describing it and writing both files. Loaded and new pairs
 * go through the same describe step, so callers get the same fields either way. Failures travel
 * upwards as text in std::expected, and OpenSSL failures are turned into text where they happen,
 * which also empties the thread's error queue. Nothing is remembered between calls except what is
 * on disk.
 */
#include "voxt_browser_phone/certificate.hpp"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "voxt_logging/logging.hpp"
#include "voxt_net/interfaces.hpp"

namespace voxt::browser_phone {
namespace {

auto log() {
  return logging::logger("browser_phone");
}

// The free function is a template argument, so the deleter has no state and a unique_ptr is built
// from the raw pointer alone. unique_ptr skips the deleter for null, so a failed OpenSSL
// constructor can be wrapped first and tested afterwards.
template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* pointer) const {
    Free(pointer);
  }
};
using Bio = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509_free>>;
using Extension = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;
using BigNum = std::unique_ptr<BIGNUM, Deleter<BN_free>>;

// 730 days are 63,072,000 seconds, which fits even a 32-bit long, the type X509_gmtime_adj takes.
constexpr long kValiditySeconds = 730L * 24 * 60 * 60;  // about two years
constexpr long kBackdateSeconds = 60L * 60;             // a phone whose clock is a little behind

// The last OpenSSL error as text, and the queue cleared for the next call.
std::string openssl_error(std::string_view what) {
  std::string text(what);
  // ERR_get_error takes the earliest entry in the thread's queue, so the text names the first
  // failure recorded. With an empty queue it gives 0 and only `what` is returned.
  if (const unsigned long code = ERR_get_error(); code != 0) {
    std::array<char, 256> buffer{};
    ERR_error_string_n(code, buffer.data(), buffer.size());
    text += ": ";
    text += buffer.data();
  }
  ERR_clear_error();
  return text;
}

std::string errno_text(int error) {
  return std::strerror(error);
}

// Gives nullopt for every way open can fail, a symlink at the path included. A read error after
// that ends the loop like the end of the file, and the PEM parser then judges whatever was read.
std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    return std::nullopt;
  }
  std::string text;
  std::array<char, 4096> buffer{};
  // The bound is tested before each read, so the text can pass 64 KiB by less than one buffer. A
  // longer file is cut rather than refused, and the size stays far inside the int that load casts
  // it to.
  while (text.size() < 64 * 1024) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      break;
    }
    text.append(buffer.data(), static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

// Temporary file, fsync, rename: a reader sees the old file or the whole new one. O_EXCL and
// O_NOFOLLOW keep a planted symlink from redirecting the write; rename replaces a symlink at the
// target itself rather than what it points to.
std::expected<void, std::string> write_atomically(const std::filesystem::path& path,
                                                  std::string_view text, mode_t mode) {
  // The temporary file sits beside its target because rename works only within one file system.
  // The process id keeps two running programs apart: process 4711 writes
  // ".browser-phone-key.pem.tmp4711".
  const std::filesystem::path temporary =
      path.parent_path() / ("." + path.filename().string() + ".tmp" + std::to_string(::getpid()));
  ::unlink(temporary.c_str());  // one left by a run that died half-way
  // The mode is given at creation, not just by the later fchmod, so a key file is at no moment
  // open to more readers than intended. The umask can only remove bits here.
  const int fd =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    return std::unexpected("cannot create " + temporary.string() + ": " + errno_text(errno));
  }
  std::size_t written = 0;
  // Holds the errno of the first failure, since the later close and unlink may overwrite errno. A
  // non-zero value also skips the remaining steps, so an incomplete file is not renamed into
  // place.
  int error = 0;
  // write may accept only part of the text, so each turn continues after the bytes already taken.
  while (written < text.size()) {
    const ssize_t put = ::write(fd, text.data() + written, text.size() - written);
    if (put < 0 && errno == EINTR) {
      continue;
    }
    if (put < 0) {
      error = errno;
      break;
    }
    written += static_cast<std::size_t>(put);
  }
  if (error == 0 && ::fchmod(fd, mode) != 0) {  // the umask may have taken bits away
    error = errno;
  }
  // The data must reach the disk before the rename does; otherwise a power cut could leave the
  // final name on an empty or partial file.
  if (error == 0 && ::fsync(fd) != 0) {
    error = errno;
  }
  ::close(fd);
  if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) {
    error = errno;
  }
  // A failure at any step up to the rename leaves the target as it was, and only the temporary
  // file is removed.
  if (error != 0) {
    ::unlink(temporary.c_str());
    return std::unexpected("cannot write " + path.string() + ": " + errno_text(error));
  }
  // A failure to open or sync the directory is not reported: readers already see the new file, and
  // only its survival of a power cut is in question.
  if (const int directory = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      directory >= 0) {
    ::fsync(directory);  // the rename itself survives a power cut
    ::close(directory);
  }
  return {};
}

std::string to_hex(std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const unsigned char byte : bytes) {
    // High half first: 0xa7 becomes "a7".
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0f];
  }
  return text;
}

std::expected<std::array<unsigned char, 32>, std::string> sha256(
    std::span<const unsigned char> bytes) {
  std::array<unsigned char, 32> digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != digest.size()) {
    return std::unexpected(openssl_error("SHA-256 failed"));
  }
  return digest;
}

// Uses the two-step convention of OpenSSL's i2d functions: a call with a null output returns the
// length, a second call writes into a buffer of that size. A differing second length counts as
// failure.
template <class T, class Encode>
std::expected<std::vector<unsigned char>, std::string> der_of(T* object, Encode encode) {
  const int length = encode(object, nullptr);
  if (length <= 0) {
    return std::unexpected(openssl_error("DER encoding failed"));
  }
  std::vector<unsigned char> der(static_cast<std::size_t>(length));
  // The encoder moves this pointer past the bytes it wrote, so it gets a separate variable and not
  // the vector's own start.
  unsigned char* out = der.data();
  if (encode(object, &out) != length) {
    return std::unexpected(openssl_error("DER encoding failed"));
  }
  return der;
}

// Runs a PEM writer against a memory BIO. The writer must return 1 on success, as the
// PEM_write_bio functions do.
std::expected<std::string, std::string> pem_of(const std::function<int(BIO*)>& write) {
  const Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) {
    return std::unexpected(openssl_error("PEM encoding failed"));
  }
  char* data = nullptr;
  // `data` points into the BIO's own buffer, so the text is copied out before the BIO is freed on
  // return.
  const long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

// The texts and fingerprints of a certificate and its key.
std::expected<ServerCertificate, std::string> describe(X509* cert, EVP_PKEY* key) {
  auto cert_pem = pem_of([&](BIO* bio) { return PEM_write_bio_X509(bio, cert); });
  auto key_pem = pem_of([&](BIO* bio) {
    // The null cipher writes the key unencrypted, so load needs no passphrase and the file mode
    // 0600 is what limits who can read it.
    return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  });
  auto cert_der = der_of(cert, [](X509* c, unsigned char** out) { return i2d_X509(c, out); });
  // i2d_PUBKEY encodes the public half only, so this fingerprint depends on the key and not on the
  // certificate's names or dates.
  auto spki_der = der_of(key, [](EVP_PKEY* k, unsigned char** out) { return i2d_PUBKEY(k, out); });
  if (!cert_pem || !key_pem || !cert_der || !spki_der) {
    return std::unexpected(!cert_pem   ? cert_pem.error()
                           : !key_pem  ? key_pem.error()
                           : !cert_der ? cert_der.error()
                                       : spki_der.error());
  }
  auto cert_digest = sha256(*cert_der);
  auto spki_digest = sha256(*spki_der);
  if (!cert_digest || !spki_digest) {
    return std::unexpected(!cert_digest ? cert_digest.error() : spki_digest.error());
  }
  std::array<unsigned char, 45> base64{};  // 4 * ceil(32 / 3) + NUL
  // Returns the character count without the NUL. 32 bytes are ten groups of three and one of two,
  // so the result is 44 characters ending in a single "=".
  const int encoded = EVP_EncodeBlock(base64.data(), spki_digest->data(), 32);
  return ServerCertificate{
      .certificate_pem = std::move(*cert_pem),
      .private_key_pem = std::move(*key_pem),
      .sha256_hex = to_hex(*cert_digest),
      .spki_sha256_base64 = std::string(reinterpret_cast<const char*>(base64.data()),
                                        static_cast<std::size_t>(encoded)),
  };
}

// The stored pair when both files parse, belong together and the certificate has not expired.
std::expected<ServerCertificate, std::string> load(const std::filesystem::path& cert_path,
                                                   const std::filesystem::path& key_path) {
  const auto cert_text = read_small_file(cert_path);
  const auto key_text = read_small_file(key_path);
  if (!cert_text || !key_text) {
    // load_or_create_certificate compares this exact word to keep a first run quiet, so both
    // places must change together. One absent file out of two also counts as missing.
    return std::unexpected(std::string("missing"));
  }
  // These BIOs read straight from the strings without copying, so both texts have to outlive them.
  const Bio cert_bio(BIO_new_mem_buf(cert_text->data(), static_cast<int>(cert_text->size())));
  const Bio key_bio(BIO_new_mem_buf(key_text->data(), static_cast<int>(key_text->size())));
  const Cert cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  const Key key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  if (!cert || !key) {
    return std::unexpected(openssl_error("unreadable"));
  }
  // Catches a pair of which only one file was replaced, for example when a run stopped between the
  // two writes.
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    return std::unexpected(openssl_error("the key does not belong to the certificate"));
  }
  // The comparison gives a negative value for a time that has passed and 0 for a date it cannot
  // read; both are treated as expired.
  if (X509_cmp_current_time(X509_get0_notAfter(cert.get())) <= 0) {
    return std::unexpected(std::string("expired"));
  }
  return describe(cert.get(), key.get());
}

// The accepted characters also protect the list of alternative names built in create, where a
// comma starts a new entry and a colon ends its type. A name such as "my_pc" is refused and so
// left out of the certificate.
bool valid_dns_name(std::string_view name) {
  if (name.empty() || name.size() > 253 || name.front() == '.' || name.front() == '-') {
    return false;
  }
  return std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.';
  });
}

std::expected<void, std::string> add_extension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX context;
  // The certificate is passed as both issuer and subject because it signs itself. The "hash" key
  // identifier is computed from the subject's public key, so that key must already be set.
  X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
  const Extension extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
  // X509_add_ext stores a copy, so the local extension is still freed here; -1 appends it at the
  // end.
  if (!extension || X509_add_ext(cert, extension.get(), -1) != 1) {
    return std::unexpected(openssl_error("certificate extension " + value));
  }
  return {};
}

std::expected<std::pair<Cert, Key>, std::string> create(const CertificateNames& names) {
  Key key(EVP_EC_gen("P-256"));
  Cert cert(X509_new());
  if (!key || !cert) {
    return std::unexpected(openssl_error("key generation failed"));
  }
  // Issuer and serial together identify a certificate, and one made again on the same host has the
  // same issuer name, so the serial has to differ. Clearing the top bit leaves 127 random bits.
  std::array<unsigned char, 16> serial_bytes{};
  if (RAND_bytes(serial_bytes.data(), static_cast<int>(serial_bytes.size())) != 1) {
    return std::unexpected(openssl_error("no random serial number"));
  }
  serial_bytes[0] &= 0x7f;  // a positive serial
  const BigNum serial(
      BN_bin2bn(serial_bytes.data(), static_cast<int>(serial_bytes.size()), nullptr));
  std::string common_name = "Voxtrel desktop";
  if (valid_dns_name(names.host_name)) {
    common_name += " " + names.host_name;
  }
  // This points into the certificate, so it must not be freed, and entries added through it change
  // the certificate directly.
  X509_NAME* subject = X509_get_subject_name(cert.get());
  // Stops at the first call that fails. Version value 2 means X.509 v3, which extensions require.
  // The issuer is copied from the subject, so that call has to follow both name entries.
  if (!serial || BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr ||
      X509_set_version(cert.get(), 2) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kBackdateSeconds) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValiditySeconds) == nullptr ||
      X509_set_pubkey(cert.get(), key.get()) != 1 ||
      X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                                 -1, 0) != 1 ||
      X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>("Voxtrel"), -1, -1,
                                 0) != 1 ||
      X509_set_issuer_name(cert.get(), subject) != 1) {
    return std::unexpected(openssl_error("certificate fields"));
  }
  std::string alt_names;
  for (const auto& address : names.addresses) {
    alt_names += (alt_names.empty() ? "IP:" : ",IP:") + address.to_string();
  }
  if (valid_dns_name(names.host_name)) {
    alt_names += (alt_names.empty() ? "DNS:" : ",DNS:") + names.host_name;
  }
  // Its own authority (a phone installs it as a trusted root to accept it without warnings) and
  // a TLS server.
  const std::pair<int, std::string> extensions[] = {
      {NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
      {NID_key_usage, "critical,digitalSignature,keyCertSign"},
      {NID_ext_key_usage, "serverAuth"},
      {NID_subject_key_identifier, "hash"},
      {NID_subject_alt_name, alt_names},
  };
  for (const auto& [nid, value] : extensions) {
    // Only alt_names can be empty, when there is neither an address nor a valid host name; the
    // certificate is then made without that extension.
    if (value.empty()) {
      continue;
    }
    if (auto added = add_extension(cert.get(), nid, value); !added) {
      return std::unexpected(added.error());
    }
  }
  // The signature covers all fields and extensions, so nothing may change after it. X509_sign
  // returns the signature's length, not 1, hence the test for zero or less.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) {
    return std::unexpected(openssl_error("signing the certificate failed"));
  }
  return std::pair{std::move(cert), std::move(key)};
}

}  // namespace

// Cannot report failure: without an interface list only loopback remains, and without a host name
// the field stays empty, which create leaves out.
CertificateNames local_certificate_names() {
  CertificateNames names;
  names.addresses.push_back(net::IpAddress::loopback_v4());
  if (auto interfaces = net::list_ipv4_interfaces()) {
    for (const auto& entry : *interfaces) {
      // The search keeps an address found on two interfaces from being listed twice.
      if (entry.up && !entry.loopback && !entry.address.is_unspecified() &&
          std::ranges::find(names.addresses, entry.address) == names.addresses.end()) {
        names.addresses.push_back(entry.address);
      }
    }
  }
  // The array starts zeroed and its last byte is withheld from gethostname, so even a truncated
  // name ends in a NUL.
  std::array<char, 256> host{};
  if (::gethostname(host.data(), host.size() - 1) == 0) {
    names.host_name = host.data();
  }
  return names;
}

// `names` matters only when a pair is made; a stored pair that loads is returned with the names it
// was given then.
std::expected<ServerCertificate, std::string> load_or_create_certificate(
    const std::filesystem::path& data_dir, const CertificateNames& names) {
  const auto cert_path = data_dir / kCertificateFileName;
  const auto key_path = data_dir / kPrivateKeyFileName;
  auto loaded = load(cert_path, key_path);
  if (loaded) {
    return loaded;
  }
  // A replacement has a new key and new fingerprints, so phones that trusted the old certificate
  // have to accept this one; the warning records why.
  if (loaded.error() != "missing") {
    log()->warn("browser phone certificate in {} not usable ({}); making a new one",
                data_dir.string(), loaded.error());
  }
  std::error_code error;
  std::filesystem::create_directories(data_dir, error);
  if (error) {
    return std::unexpected("cannot create " + data_dir.string() + ": " + error.message());
  }
  auto made = create(names);
  if (!made) {
    return std::unexpected(made.error());
  }
  // Done before anything is written, so an encoding failure leaves the stored files untouched.
  auto described = describe(made->first.get(), made->second.get());
  if (!described) {
    return std::unexpected(described.error());
  }
  // The key first: a certificate on disk never names a key that is not there.
  if (auto written = write_atomically(key_path, described->private_key_pem, 0600); !written) {
    return std::unexpected(written.error());
  }
  // If this write fails, the new key stays beside an old certificate or none. The next load then
  // reports a mismatch or a missing file, and a fresh pair is made.
  if (auto written = write_atomically(cert_path, described->certificate_pem, 0644); !written) {
    return std::unexpected(written.error());
  }
  log()->info("made the browser phone certificate {} (SHA-256 {})", cert_path.string(),
              described->sha256_hex);
  return described;
}

}  // namespace voxt::browser_phone
