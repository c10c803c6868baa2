/*
 * Exercises the store that makes, seals and reloads a self-signed certificate and key pair in a
 * directory. Each fixture test gets a fresh temporary root with a protect scope set under it, and
 * calls MakeSelfSignedCredentials on a "pki" subdirectory. The helpers parse the returned DER with
 * OpenSSL to inspect names, usages, validity and key size. The first call writes both files and a
 * later call with the same URI loads them. A different URI or a damaged key is reported as an
 * error, and the files are left as they are.
 */
#include "protocols/opcua/certificate.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include "platform/files.h"
#include "platform/platform.h"
#include "platform/posix/protect_posix.h"
#include "protocols/opcua/channel_crypto.h"

namespace tallywick::opcua {
namespace {

namespace fs = std::filesystem;

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// Returns an owning X509, or a null one when the bytes don't parse, because d2i_X509 then returns
// null. d2i_X509 moves the pointer it is given forward, so it gets a local copy rather than
// der.data() itself.
X509Ptr parse(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
}

// The certificate's subject alternative names as "URI:..." and "DNS:...".
std::vector<std::string> altNames(X509* cert) {
  std::vector<std::string> out;
  // When the certificate has no subject alternative name extension this is null, the loop runs
  // zero times, and the pop_free below is given null.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    // Any entry that isn't a URI is read as a DNS name, so the result is only meaningful for
    // certificates holding just these two kinds.
    const ASN1_IA5STRING* s = n->type == GEN_URI ? n->d.uniformResourceIdentifier : n->d.dNSName;
    std::string value(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                      static_cast<size_t>(ASN1_STRING_length(s)));
    out.push_back((n->type == GEN_URI ? "URI:" : "DNS:") + value);
  }
  sk_GENERAL_NAME_pop_free(names, GENERAL_NAME_free);
  return out;
}

// Returns whole days from now to t, since a null "from" time means the current time and
// ASN1_TIME_diff splits the gap into days plus leftover seconds. A time one hour in the past gives
// 0 days and -3600 seconds, so this returns 0.
int daysFromNow(const ASN1_TIME* t) {
  int days = 0;
  int seconds = 0;
  EXPECT_EQ(ASN1_TIME_diff(&days, &seconds, nullptr, t), 1);
  return days;
}

class OpcuaCertificateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "opcua-cert-test-XXXXXX").string();
    // mkdtemp overwrites the XXXXXX in place, so tmpl then holds the directory it created.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    SetProtectScopeForTesting(ProtectScope{root_ + "/protect", 1000, "0123456789abcdef0123456789abcdef"});
    // The pki directory itself is not created here, so the first MakeSelfSignedCredentials call
    // has to make it.
    dir_ = root_ + "/pki";
  }
  void TearDown() override {
    // Resets the process-wide protect scope set in SetUp before its directory is removed.
    SetProtectScopeForTesting(std::nullopt);
    fs::remove_all(root_);
  }
  std::string path(std::string_view name) const { return dir_ + "/" + std::string(name); }

  std::string root_;
  std::string dir_;
};

TEST_F(OpcuaCertificateTest, FirstUseMakesACertificateAnOpcUaServerAccepts) {
  Result<Credentials> made = MakeSelfSignedCredentials(dir_, "urn:test-host:corvanta:agent");
  ASSERT_TRUE(made.ok()) << made.error().text();
  X509Ptr cert = parse(made->certificate);
  ASSERT_TRUE(cert);

  Result<std::string> host = platform::HostName();
  ASSERT_TRUE(host.ok());
  // The expected order is this host's DNS name first, then the application URI.
  EXPECT_EQ(altNames(cert.get()), (std::vector<std::string>{"DNS:" + *host, "URI:urn:test-host:corvanta:agent"}));
  EXPECT_EQ(X509_get_key_usage(cert.get()), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION |
                                                                   KU_KEY_ENCIPHERMENT | KU_DATA_ENCIPHERMENT |
                                                                   KU_KEY_CERT_SIGN));
  EXPECT_EQ(X509_get_extended_key_usage(cert.get()), static_cast<uint32_t>(XKU_SSL_SERVER | XKU_SSL_CLIENT));
  // Even with the certificate-signing key usage bit set, the certificate must not be a CA.
  EXPECT_EQ(X509_check_ca(cert.get()), 0);
  EXPECT_EQ(daysFromNow(X509_get0_notBefore(cert.get())), 0) << "an hour back";
  int until = daysFromNow(X509_get0_notAfter(cert.get()));
  // Ten calendar years hold two or three leap days, which gives 3652 or 3653 days, and the
  // truncation of a partial day can take one off. That yields the window 3651 to 3653.
  EXPECT_TRUE(until >= 10 * 365 + 1 && until <= 10 * 365 + 3) << until;
  EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_sha256WithRSAEncryption);
  EVP_PKEY* pub = X509_get0_pubkey(cert.get());
  ASSERT_NE(pub, nullptr);
  EXPECT_EQ(EVP_PKEY_get_bits(pub), 2048);
  EXPECT_EQ(X509_verify(cert.get(), pub), 1) << "self-signed";

  // Both files must be readable and writable by the owner only.
  for (std::string_view file : {kCertificateFile, kKeyFile}) {
    struct stat st {};
    ASSERT_EQ(stat(path(file).c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }
  Result<std::string> sealed = ReadFile(path(kKeyFile));
  ASSERT_TRUE(sealed.ok());
  // The key file is stored sealed, so the PEM marker text must not appear in it.
  EXPECT_EQ(sealed->find("PRIVATE KEY"), std::string::npos) << "the key is not kept in clear";

  // The credentials work at both ends of a secured channel.
  auto ch = ChannelCrypto::Make(kPolicyBasic256Sha256, SecurityMode::kSign, *made, made->certificate);
  EXPECT_TRUE(ch.ok()) << ch.error().text();
}

TEST_F(OpcuaCertificateTest, LaterUseLoadsTheSameCredentials) {
  Result<Credentials> first = MakeSelfSignedCredentials(dir_, "urn:a");
  ASSERT_TRUE(first.ok()) << first.error().text();
  // The second call must load the existing files rather than make new ones, which the
  // byte-for-byte equality below checks.
  Result<Credentials> again = MakeSelfSignedCredentials(dir_, "urn:a");
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(again->certificate, first->certificate);
  EXPECT_EQ(again->privateKeyPem, first->privateKeyPem);
}

TEST_F(OpcuaCertificateTest, MissingOrUnusableFiles) {
  Result<Credentials> first = MakeSelfSignedCredentials(dir_, "urn:a");
  ASSERT_TRUE(first.ok()) << first.error().text();

  Result<Credentials> otherUri = MakeSelfSignedCredentials(dir_, "urn:b");
  // Existing files made for another URI make the call fail, and the error text must name the
  // certificate file to delete.
  ASSERT_FALSE(otherUri.ok());
  EXPECT_NE(otherUri.error().text().find("delete " + path(kCertificateFile)), std::string::npos)
      << otherUri.error().text();

  // A damaged key is reported and left for the user to look at.
  ASSERT_TRUE(WriteFileAtomic(path(kKeyFile), "not protected").ok());
  Result<Credentials> damaged = MakeSelfSignedCredentials(dir_, "urn:a");
  ASSERT_FALSE(damaged.ok());
  EXPECT_NE(damaged.error().text().find("can't be used"), std::string::npos) << damaged.error().text();
  // The failed call must not have touched the damaged file.
  EXPECT_EQ(*ReadFile(path(kKeyFile)), "not protected");

  // With one file gone a new pair is made.
  ASSERT_TRUE(RemoveFile(path(kKeyFile)).ok());
  Result<Credentials> remade = MakeSelfSignedCredentials(dir_, "urn:a");
  ASSERT_TRUE(remade.ok()) << remade.error().text();
  EXPECT_NE(remade->certificate, first->certificate);
  EXPECT_EQ(*ReadFile(path(kCertificateFile)), remade->certificate);
}

TEST(OpcuaCertificateDigests, AreUpperCaseHexPairsJoinedByColons) {
  // Expected values are fixed digests of the three bytes "abc". Only the shape is the rule here:
  // uppercase hex pairs joined by colons, 20 pairs for SHA-1 and 32 for SHA-256.
  EXPECT_EQ(ThumbprintSha1("abc"), "A9:99:3E:36:47:06:81:6A:BA:3E:25:71:78:50:C2:6C:9C:D0:D8:9D");
  EXPECT_EQ(FingerprintSha256("abc"),
            "BA:78:16:BF:8F:01:CF:EA:41:41:40:DE:5D:AE:22:23:B0:03:61:A3:96:17:7A:9C:B4:10:FF:61:F2:00:15:AD");
}

}  // namespace
}  // namespace tallywick::opcua
