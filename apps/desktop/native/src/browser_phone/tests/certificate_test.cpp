// The certificate against real files in a temporary directory, checked with the openssl command
// line tool as an outside reader.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "voxt_browser_phone/certificate.hpp"

namespace voxt::browser_phone {
namespace {

namespace fs = std::filesystem;

// Returns what the command writes to standard output, or an empty string if it cannot be started.
// The exit status is not looked at, so a failing command shows up as text that does not match.
std::string shell_output(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return output;
  }
  std::array<char, 512> buffer{};
  // fgets hands over at most 511 characters at a time, so longer lines are joined from pieces.
  while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) {
    output += buffer.data();
  }
  ::pclose(pipe);
  return output;
}

// A missing file reads as an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class CertificateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's name is part of the path, so tests do not meet each other's files. SetUp clears
    // leftovers but does not create the directory; that is left to the code under test.
    dir_ = fs::temp_directory_path() /
           ("voxt-cert-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The openssl test looks for these two addresses and this host name in the finished certificate.
  CertificateNames names_{{net::IpAddress::loopback_v4(), net::IpAddress::v4(10, 77, 0, 5)},
                          "desk-host"};
  fs::path dir_;
};

TEST_F(CertificateTest, MadeOnceWithAPrivateKeyAndKeptAcrossStarts) {
  // Neither "data" nor its parent exists yet, so the call has to make both.
  auto first = load_or_create_certificate(dir_ / "data", names_);
  ASSERT_TRUE(first) << first.error();
  struct stat key_stat {};
  ASSERT_EQ(::stat((dir_ / "data" / kPrivateKeyFileName).c_str(), &key_stat), 0);
  // The mask leaves the permission bits: the owner may read and write, and nobody else has access.
  EXPECT_EQ(key_stat.st_mode & 0777, 0600);
  EXPECT_EQ(read_file(dir_ / "data" / kCertificateFileName), first->certificate_pem);
  // A SHA-256 digest has 32 bytes, so 64 hex digits.
  EXPECT_EQ(first->sha256_hex.size(), 64U);
  EXPECT_EQ(first->sha256_hex.find_first_not_of("0123456789abcdef"), std::string::npos);

  auto second = load_or_create_certificate(dir_ / "data", names_);
  ASSERT_TRUE(second) << second.error();
  // A remade pair would have another key and so other fingerprints; equal ones show that the files
  // were loaded.
  EXPECT_EQ(second->sha256_hex, first->sha256_hex);
  EXPECT_EQ(second->spki_sha256_base64, first->spki_sha256_base64);
}

TEST_F(CertificateTest, RemadeWhenAFileIsGarbageOrTheKeyBelongsElsewhere) {
  auto first = load_or_create_certificate(dir_, names_);
  ASSERT_TRUE(first) << first.error();
  // The temporary stream closes at the end of the statement, so the garbage is on disk before the
  // next call reads it.
  std::ofstream(dir_ / kCertificateFileName) << "-----BEGIN CERTIFICATE-----\ngarbage\n";
  auto remade = load_or_create_certificate(dir_, names_);
  ASSERT_TRUE(remade) << remade.error();
  EXPECT_NE(remade->sha256_hex, first->sha256_hex);

  // A key from another pair: the certificate cannot be served with it.
  const fs::path other = dir_ / "other";
  auto foreign = load_or_create_certificate(other, names_);
  ASSERT_TRUE(foreign) << foreign.error();
  // Only the key is replaced. Both files are well-formed now, but the certificate holds the public
  // half of a different key.
  fs::copy_file(other / kPrivateKeyFileName, dir_ / kPrivateKeyFileName,
                fs::copy_options::overwrite_existing);
  auto again = load_or_create_certificate(dir_, names_);
  ASSERT_TRUE(again) << again.error();
  EXPECT_NE(again->sha256_hex, remade->sha256_hex);
  // The foreign key must be gone from the disk as well, or the next start would find a mismatch
  // again.
  EXPECT_EQ(read_file(dir_ / kPrivateKeyFileName), again->private_key_pem);
}

TEST_F(CertificateTest, FingerprintsAndNamesAgreeWithOpenssl) {
  auto made = load_or_create_certificate(dir_, names_);
  ASSERT_TRUE(made) << made.error();
  const std::string cert = (dir_ / kCertificateFileName).string();
  // Recomputes the fingerprint from outside: the public key is taken from the certificate, written
  // as DER, hashed and put into Base64. The base64 tool ends its output with a newline, hence the
  // one added below.
  const std::string spki = shell_output("openssl x509 -in '" + cert +
                                        "' -pubkey -noout | openssl pkey -pubin -outform der | "
                                        "openssl dgst -sha256 -binary | base64");
  EXPECT_EQ(spki, made->spki_sha256_base64 + "\n");
  const std::string der_digest =
      shell_output("openssl x509 -in '" + cert + "' -outform der | openssl dgst -sha256 -r");
  // With -r the digest comes first and a file name follows, so the first 64 characters are
  // compared.
  EXPECT_EQ(der_digest.substr(0, 64), made->sha256_hex);

  const std::string text = shell_output("openssl x509 -in '" + cert + "' -noout -text");
  for (const char* expected :
       {"IP Address:127.0.0.1", "IP Address:10.77.0.5", "DNS:desk-host", "ASN1 OID: prime256v1",
        "TLS Web Server Authentication", "CA:TRUE"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  }
  // Asks whether the certificate is still valid 60,480,000 seconds from now, which is 700 days.
  const std::string dates = shell_output("openssl x509 -in '" + cert + "' -noout -checkend " +
                                         std::to_string(700L * 24 * 3600));
  EXPECT_NE(dates.find("will not expire"), std::string::npos) << dates;
}

TEST_F(CertificateTest, NeverWritesThroughASymlinkPlantedAtTheKey) {
  fs::create_directories(dir_ / "data");
  const fs::path target = dir_ / "victim";
  std::ofstream(target) << "precious";
  fs::create_symlink(target, dir_ / "data" / kPrivateKeyFileName);
  // The link leads to text that is no key, so a new pair has to be made while the link is still in
  // place.
  auto made = load_or_create_certificate(dir_ / "data", names_);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(read_file(target), "precious");
  // The link itself must have been replaced by a regular file; leaving the target unchanged is not
  // enough.
  EXPECT_FALSE(fs::is_symlink(dir_ / "data" / kPrivateKeyFileName));
  EXPECT_EQ(read_file(dir_ / "data" / kPrivateKeyFileName), made->private_key_pem);
}

}  // namespace
}  // namespace voxt::browser_phone
