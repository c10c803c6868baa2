// The agent's OPC UA identity: the certificate it makes, the two files that
// keep it, and the server certificate record the user compares and trusts.
#include "devices/opcua_identity.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <vector>

#include "devices/opcua_errors.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "platform/posix/protect_posix.h"
#include "platform/protect.h"
#include "protocols/opcua/certificate.h"
#include "protocols/opcua/channel_crypto.h"
#include "support/log_capture.h"

namespace tallywick {
namespace {

namespace fs = std::filesystem;

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

X509Ptr parse(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
}

std::string nameEntry(X509_NAME* name, int nid) {
  char buf[256] = {};
  int n = X509_NAME_get_text_by_NID(name, nid, buf, sizeof buf);
  return n < 0 ? std::string("(none)") : std::string(buf, static_cast<size_t>(n));
}

// The subject alternative names in certificate order, as "URI:..." and "DNS:...".
std::vector<std::string> altNames(X509* cert) {
  std::vector<std::string> out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    const ASN1_IA5STRING* s = n->type == GEN_URI ? n->d.uniformResourceIdentifier : n->d.dNSName;
    std::string value(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                      static_cast<size_t>(ASN1_STRING_length(s)));
    out.push_back((n->type == GEN_URI ? "URI:" : "DNS:") + value);
  }
  sk_GENERAL_NAME_pop_free(names, GENERAL_NAME_free);
  return out;
}

std::vector<int> extendedKeyUsages(X509* cert) {
  std::vector<int> out;
  auto* eku = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert, NID_ext_key_usage, nullptr, nullptr));
  for (int i = 0; eku && i < sk_ASN1_OBJECT_num(eku); ++i) out.push_back(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, i)));
  sk_ASN1_OBJECT_pop_free(eku, ASN1_OBJECT_free);
  return out;
}

struct tm tmOf(const ASN1_TIME* t) {
  struct tm out {};
  EXPECT_EQ(ASN1_TIME_to_tm(t, &out), 1);
  return out;
}

time_t epochOf(const ASN1_TIME* t) {
  struct tm tm = tmOf(t);
  return timegm(&tm);
}

std::string digest(std::string_view data, const EVP_MD* md) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), d, &len, md, nullptr), 1);
  return std::string(reinterpret_cast<char*>(d), len);
}

std::string der(X509* cert) {
  int len = i2d_X509(cert, nullptr);
  std::string out(static_cast<size_t>(len), '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  i2d_X509(cert, &p);
  return out;
}

// A certificate that was not made by the agent: a common name, maybe a URI
// name, and a key of its own (PKCS #1 PEM).
struct Foreign {
  std::string der;
  std::string keyPem;
};
Foreign foreignCert(bool withUri, long validDays = 30) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), EVP_PKEY_free);
  X509Ptr cert(X509_new(), X509_free);
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Plant server"), -1,
                             -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), validDays * 24 * 60 * 60);
  X509_set_pubkey(cert.get(), key.get());
  if (withUri) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "URI:urn:plant:server");
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(cert.get(), key.get(), EVP_sha256());
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PrivateKey_traditional(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return {der(cert.get()), std::string(data, static_cast<size_t>(n))};
}

std::string pkcs8(const std::string& keyPem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())),
                                               BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  EXPECT_EQ(PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
  char* data = nullptr;
  long n = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

TEST(OpcuaMakeCert, CarriesEveryParameterOfTheAgentsCertificate) {
  struct Case {
    std::string host;
    std::string uri;
  };
  const Case cases[] = {
      {"press-hall", "urn:press-hall:corvanta:agent"},
      {"line 4/west", "urn:line%204%2Fwest:corvanta:agent"},
      {"h\xC3\xA4lle?#", "urn:h%C3%A4lle%3F%23:corvanta:agent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    time_t before = time(nullptr);
    Result<MadeCert> made = makeCert(c.host);
    time_t after = time(nullptr);
    ASSERT_TRUE(made.ok()) << made.error().text();
    X509Ptr cert = parse(made->der);
    ASSERT_TRUE(cert);

    EXPECT_EQ(nameEntry(X509_get_subject_name(cert.get()), NID_commonName), "Corvanta Agent (" + c.host + ")");
    EXPECT_EQ(nameEntry(X509_get_subject_name(cert.get()), NID_organizationName), "Corvanta");
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())), 0);
    EXPECT_EQ(altNames(cert.get()), (std::vector<std::string>{"DNS:" + c.host, "URI:" + c.uri}));

    EVP_PKEY* pub = X509_get0_pubkey(cert.get());
    ASSERT_NE(pub, nullptr);
    EXPECT_EQ(EVP_PKEY_get_base_id(pub), EVP_PKEY_RSA);
    EXPECT_EQ(EVP_PKEY_get_bits(pub), 2048);
    EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_sha256WithRSAEncryption);
    EXPECT_EQ(X509_verify(cert.get(), pub), 1) << "signed with its own key";

    std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr),
                                                       BN_free);
    ASSERT_TRUE(serial);
    EXPECT_FALSE(BN_is_negative(serial.get()));
    EXPECT_LE(BN_num_bits(serial.get()), 128);

    // From an hour before making to ten calendar years after it.
    time_t from = epochOf(X509_get0_notBefore(cert.get()));
    EXPECT_GE(from, before - 3600);
    EXPECT_LE(from, after - 3600);
    time_t madeAt = from + 3600;
    struct tm want {};
    gmtime_r(&madeAt, &want);
    struct tm until = tmOf(X509_get0_notAfter(cert.get()));
    EXPECT_EQ(until.tm_year, want.tm_year + 10);
    EXPECT_EQ(until.tm_mon, want.tm_mon);
    if (!(want.tm_mon == 1 && want.tm_mday == 29)) {
      EXPECT_EQ(until.tm_mday, want.tm_mday);
    }
    EXPECT_EQ(until.tm_hour * 3600 + until.tm_min * 60 + until.tm_sec,
              want.tm_hour * 3600 + want.tm_min * 60 + want.tm_sec);

    EXPECT_EQ(X509_get_key_usage(cert.get()),
              static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION | KU_KEY_ENCIPHERMENT |
                                    KU_DATA_ENCIPHERMENT | KU_KEY_CERT_SIGN));
    EXPECT_EQ(extendedKeyUsages(cert.get()), (std::vector<int>{NID_client_auth, NID_server_auth}));
    auto* bc = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(cert.get(), NID_basic_constraints, nullptr, nullptr));
    ASSERT_NE(bc, nullptr) << "basic constraints present";
    EXPECT_EQ(bc->ca, 0);
    BASIC_CONSTRAINTS_free(bc);

    EXPECT_EQ(made->keyPem.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u) << "PKCS #1 PEM";
    EXPECT_TRUE(opcua::KeyFitsCertificate(made->keyPem, made->der));
  }
}

TEST(OpcuaFingerprint, IsUpperCaseHexPairsJoinedByColons) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"\x3F", "3F"},
      {std::string("\x3F\xA0\x07", 3), "3F:A0:07"},
      {std::string("\x00\xff", 2), "00:FF"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(fingerprint(bytes), text);
}

TEST(OpcuaServerCert, IsWhatTheUserComparesAndTrusts) {
  Foreign server = foreignCert(true, 400);
  X509Ptr parsed = parse(server.der);
  ASSERT_TRUE(parsed);
  time_t until = epochOf(X509_get0_notAfter(parsed.get()));
  Foreign other = foreignCert(false);

  struct Case {
    std::string name;
    std::string certBytes;
    std::string appName;
    std::string wantName;  // empty: wantErr
    std::string wantErr;
  };
  const Case cases[] = {
      {"application name", server.der, "Line 4 PLC", "Line 4 PLC", ""},
      {"common name without one", server.der, "", "Plant server", ""},
      {"chain: the leaf counts", server.der + other.der, "", "Plant server", ""},
      {"none sent", "", "Line 4 PLC", "", "the server sent no certificate"},
      {"unreadable", "garbage", "", "", "the server's certificate can't be read: the certificate can't be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    opcua::EndpointDescription ep;
    ep.serverCertificate = c.certBytes;
    ep.server.applicationName.text = c.appName;
    Result<ServerCert> sc = serverCertOf(ep);
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(sc.ok());
      EXPECT_EQ(sc.error().text(), c.wantErr);
      continue;
    }
    ASSERT_TRUE(sc.ok()) << sc.error().text();
    EXPECT_EQ(sc->Name, c.wantName);
    EXPECT_EQ(sc->SHA256, fingerprint(digest(server.der, EVP_sha256())));
    EXPECT_EQ(sc->Thumbprint, fingerprint(digest(server.der, EVP_sha1())));
    EXPECT_EQ(std::chrono::system_clock::to_time_t(sc->ValidUntil), until);
    EXPECT_FALSE(sc->Changed);
  }
}

TEST(OpcuaErrTrust, TellsWhetherTheCertificateChanged) {
  for (bool changed : {false, true}) {
    ServerCert cert;
    cert.Name = "Line 4 PLC";
    cert.SHA256 = "AB:CD";
    cert.Changed = changed;
    Error e = errTrust(cert);
    EXPECT_EQ(e.text(), changed ? "the server's certificate changed since you trusted it, so the agent stopped. "
                                  "Check it on the server, then trust the new one on the connection's page"
                                : "trust the server's certificate on the connection's page first");
    const TrustDetail* d = e.As<TrustDetail>();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->cert.SHA256, "AB:CD");
    EXPECT_EQ(d->cert.Changed, changed);
    // Found through a wrapping too, the way a round reports it.
    EXPECT_NE(Error::Wrap("round: " + e.text(), e).As<TrustDetail>(), nullptr);
  }
}

class OpcuaIdentityFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "opcua-identity-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    SetProtectScopeForTesting(ProtectScope{root_ + "/protect", 1000, "0123456789abcdef0123456789abcdef"});
    dir_ = root_ + "/data";
  }
  void TearDown() override {
    SetProtectScopeForTesting(std::nullopt);
    fs::remove_all(root_);
  }
  std::string path(std::string_view name) const { return dir_ + "/" + std::string(name); }
  std::string certPath() const { return path(kIdentityCertFile); }
  std::string keyPath() const { return path(kIdentityKeyFile); }
  std::string read(const std::string& p) const {
    Result<std::string> r = ReadFile(p);
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? *r : "";
  }
  void write(const std::string& p, std::string_view data) { ASSERT_FALSE(WriteFileAtomic(p, data)); }
  std::string unusable(const std::string& why) const {
    return "the agent's OPC UA certificate in " + dir_ + " can't be used (" + why +
           "); delete opcua-cert.der and opcua-key.sealed to make a new one, then trust it on the server again";
  }

  std::string root_;
  std::string dir_;
};

TEST_F(OpcuaIdentityFiles, FirstUseWritesBothFilesAndLaterUseReadsThemBack) {
  testsupport::LogCapture log;
  Result<Identity> first = loadIdentity(dir_);
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(log.Count("made a new OPC UA certificate"), 1u);
  EXPECT_EQ(log.Count(first->Thumbprint), 1u);

  Result<std::string> host = platform::HostName();
  ASSERT_TRUE(host.ok());
  std::string h = host->empty() ? "agent" : *host;
  EXPECT_EQ(first->Name, "Corvanta Agent (" + h + ")");
  EXPECT_EQ(first->URI, "urn:" + h + ":corvanta:agent") << "a plain host name needs no escaping";
  EXPECT_EQ(first->Thumbprint, fingerprint(digest(first->Cert, EVP_sha1())));
  EXPECT_EQ(read(certPath()), first->Cert);

  const std::pair<std::string, unsigned> modes[] = {{certPath(), 0644u}, {keyPath(), 0600u}};
  for (const auto& [p, mode] : modes) {
    struct stat st {};
    ASSERT_EQ(stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 0777, mode) << p;
  }
  struct stat st {};
  ASSERT_EQ(stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  std::string sealed = read(keyPath());
  EXPECT_EQ(sealed.find("PRIVATE KEY"), std::string::npos) << "the key is not kept in clear";
  Result<std::string> pem = unprotect(sealed);
  ASSERT_TRUE(pem.ok()) << pem.error().text();
  EXPECT_EQ(pem->rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(first->KeyPem, *pem);

  // The OPC UA client takes the certificate and key as they are.
  auto ch = opcua::ChannelCrypto::Make(opcua::kPolicyBasic256Sha256, opcua::SecurityMode::kSignAndEncrypt,
                                       opcua::Credentials{first->Cert, first->KeyPem}, first->Cert);
  EXPECT_TRUE(ch.ok()) << ch.error().text();

  Result<Identity> again = loadIdentity(dir_);
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(again->Thumbprint, first->Thumbprint);
  EXPECT_EQ(again->Cert, first->Cert);
  EXPECT_EQ(again->KeyPem, first->KeyPem);
  EXPECT_EQ(log.Count("made a new OPC UA certificate"), 1u) << "read back, not made again";
}

TEST_F(OpcuaIdentityFiles, AMissingFileMakesANewPairOverBoth) {
  Result<Identity> first = loadIdentity(dir_);
  ASSERT_TRUE(first.ok()) << first.error().text();
  const std::string oldKey = read(keyPath());
  for (std::string gone : {keyPath(), certPath()}) {
    SCOPED_TRACE(gone);
    const std::string keptBefore = read(gone == keyPath() ? certPath() : keyPath());
    ASSERT_FALSE(RemoveFile(gone));
    Result<Identity> remade = loadIdentity(dir_);
    ASSERT_TRUE(remade.ok()) << remade.error().text();
    EXPECT_NE(remade->Thumbprint, first->Thumbprint);
    EXPECT_EQ(read(certPath()), remade->Cert);
    EXPECT_NE(read(gone == keyPath() ? certPath() : keyPath()), keptBefore) << "the remaining file is overwritten";
    EXPECT_NE(read(keyPath()), oldKey);
  }
}

TEST_F(OpcuaIdentityFiles, UnusableFilesSayWhatToDeleteAndStayAsTheyWere) {
  Result<MadeCert> made = makeCert("press-hall");
  ASSERT_TRUE(made.ok()) << made.error().text();
  Foreign noUri = foreignCert(false);
  Foreign withUri = foreignCert(true);
  auto sealed = [](const std::string& plain) {
    Result<std::string> s = protect(plain);
    EXPECT_TRUE(s.ok()) << s.error().text();
    return s.ok() ? *s : "";
  };
  struct Case {
    std::string name;
    std::string cert;
    std::string key;  // as stored
    std::string why;
  };
  const Case cases[] = {
      {"damaged certificate", "not a certificate", sealed(made->keyPem), "the certificate can't be read"},
      {"key not protected here", made->der, "bm90IHByb3RlY3RlZA==", ""},
      {"key not base64", made->der, "not protected!", ""},
      {"no PEM block", made->der, sealed("just text"), "no key"},
      {"PEM block without a key", made->der,
       sealed("-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n"),
       "the key is not a PKCS #1 RSA private key"},
      {"PKCS #8 key", made->der, sealed(pkcs8(made->keyPem)), "the key is not a PKCS #1 RSA private key"},
      {"foreign certificate without a URI", noUri.der, sealed(noUri.keyPem), "the certificate has no application URI"},
      {"foreign certificate with another key", withUri.der, sealed(made->keyPem),
       "the key does not belong to the certificate"},
  };
  testsupport::LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(dir_);
    write(certPath(), c.cert);
    write(keyPath(), c.key);
    Result<Identity> id = loadIdentity(dir_);
    ASSERT_FALSE(id.ok());
    const std::string& text = id.error().text();
    if (c.why.empty()) {
      // The protection's own text, whatever it is, stands inside.
      EXPECT_EQ(text.rfind("the agent's OPC UA certificate in " + dir_ + " can't be used (", 0), 0u) << text;
      EXPECT_NE(text.find("); delete opcua-cert.der and opcua-key.sealed to make a new one"), std::string::npos)
          << text;
    } else {
      EXPECT_EQ(text, unusable(c.why));
    }
    EXPECT_EQ(read(certPath()), c.cert) << "never silently another identity";
    EXPECT_EQ(read(keyPath()), c.key);
  }
  EXPECT_EQ(log.Count("made a new OPC UA certificate"), 0u);
}

TEST_F(OpcuaIdentityFiles, UnreadableFilesGiveTheirReadError) {
  // A folder where a file should be reads as an error other than "missing".
  for (std::string blocked : {certPath(), keyPath()}) {
    SCOPED_TRACE(blocked);
    fs::remove_all(dir_);
    fs::create_directories(blocked);
    Result<Identity> id = loadIdentity(dir_);
    ASSERT_FALSE(id.ok());
    EXPECT_EQ(id.error().text().rfind("read " + blocked + ": ", 0), 0u) << id.error().text();
    EXPECT_FALSE(id.error().Is(ErrNotExist()));
    EXPECT_TRUE(fs::is_directory(blocked));
  }
  // With both unreadable, the certificate's error is the one given.
  fs::create_directories(certPath());
  ASSERT_TRUE(fs::is_directory(keyPath()));
  Result<Identity> id = loadIdentity(dir_);
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().text().rfind("read " + certPath() + ": ", 0), 0u) << id.error().text();
}

TEST_F(OpcuaIdentityFiles, OnceKeepsTheFirstSuccessAndRetriesFailures) {
  testsupport::LogCapture log;
  fs::create_directories(dir_);
  write(certPath(), "damaged");
  write(keyPath(), "damaged");
  IdentityOnce once(dir_);
  for (int i = 0; i < 2; ++i) {
    Result<std::shared_ptr<const Identity>> failed = once.get();
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.error().text().find("can't be used"), std::string::npos);
  }
  EXPECT_EQ(log.Count("can't be used"), 1u) << "a failure kept on is logged once";

  // The user deletes the two files: the next call makes a new pair.
  ASSERT_FALSE(RemoveFile(certPath()));
  ASSERT_FALSE(RemoveFile(keyPath()));
  Result<std::shared_ptr<const Identity>> made = once.get();
  ASSERT_TRUE(made.ok()) << made.error().text();
  ASSERT_NE(*made, nullptr);

  // Once loaded it is kept, whatever happens to the files afterwards.
  write(certPath(), "damaged");
  Result<std::shared_ptr<const Identity>> kept = once.get();
  ASSERT_TRUE(kept.ok()) << kept.error().text();
  EXPECT_EQ(kept->get(), made->get());
}

TEST_F(OpcuaIdentityFiles, ACertificateThatCantBeWrittenLeavesNoHalfPairBehind) {
  Result<Identity> first = loadIdentity(dir_);
  ASSERT_TRUE(first.ok()) << first.error().text();
  ASSERT_FALSE(RemoveFile(keyPath()));
  fs::create_directories(certPath() + ".tmp");  // the certificate's write fails

  Result<Identity> failed = loadIdentity(dir_);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text().rfind("open " + certPath() + ".tmp: ", 0), 0u) << failed.error().text();
  EXPECT_FALSE(fs::exists(keyPath())) << "a new key beside the old certificate would not fit it";
  EXPECT_EQ(read(certPath()), first->Cert);

  fs::remove(certPath() + ".tmp");
  Result<Identity> remade = loadIdentity(dir_);
  ASSERT_TRUE(remade.ok()) << remade.error().text();
  EXPECT_NE(remade->Thumbprint, first->Thumbprint);
  EXPECT_EQ(read(certPath()), remade->Cert);
}

TEST_F(OpcuaIdentityFiles, AKeyThatCantBeProtectedIsNotWritten) {
  // A protection key folder that can't be made: protect fails.
  write(root_ + "/blocker", "a file, not a folder");
  SetProtectScopeForTesting(ProtectScope{root_ + "/blocker/protect", 1000, "0123456789abcdef0123456789abcdef"});
  Result<Identity> id = loadIdentity(dir_);
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().text().rfind("could not protect the OPC UA key: ", 0), 0u) << id.error().text();
  EXPECT_FALSE(fs::exists(certPath()));
  EXPECT_FALSE(fs::exists(keyPath()));
}

}  // namespace
}  // namespace tallywick
