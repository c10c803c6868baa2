// The client must check the server's certificate: a server with a
// certificate nobody vouches for never sees the request.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <memory>
#include <thread>

#include "link/client.h"

namespace tallywick {
namespace {

// Owns the generated key and certificate, with the OpenSSL free functions as deleters, so both are
// released when the struct is destroyed.
struct KeyAndCert {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
  std::unique_ptr<X509, decltype(&X509_free)> cert{nullptr, X509_free};
};

// A self-signed certificate for 127.0.0.1, right in every way but trust.
KeyAndCert SelfSigned() {
  KeyAndCert kc;
  // A null result leaves key empty, which the test asserts on before use.
  kc.key.reset(EVP_EC_gen("P-256"));
  kc.cert.reset(X509_new());
  X509* c = kc.cert.get();
  // The value 2 denotes an X.509 v3 certificate, the version that carries extensions such as the
  // subject alternative name.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), 1);
  // Valid from an hour ago until an hour ahead, so the validity window cannot be what fails
  // verification.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 3600);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"),
                             -1, -1, 0);
  // Issuer and subject are the same name and the certificate is signed with its own key, which
  // makes it self-signed.
  X509_set_issuer_name(c, name);
  X509_set_pubkey(c, kc.key.get());
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, c, c, nullptr, nullptr, 0);
  if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1")) {
    X509_add_ext(c, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(c, kc.key.get(), EVP_sha256());
  return kc;
}

TEST(ClientTls, UntrustedCertificateIsRefused) {
  KeyAndCert kc = SelfSigned();
  ASSERT_TRUE(kc.key && kc.cert);
  httplib::SSLServer server(kc.cert.get(), kc.key.get());
  ASSERT_TRUE(server.is_valid());
  // Counts requests that reach the handler; it must stay 0 because the failed handshake keeps any
  // request from being sent.
  std::atomic<int> handled{0};
  server.Post(".*", [&](const httplib::Request&, httplib::Response& res) {
    handled++;
    res.status = 200;
  });
  // The port is chosen by the system, and listening runs on its own thread so this thread can make
  // the call.
  int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { server.listen_after_bind(); });

  Error err =
      NewClient("https://127.0.0.1:" + std::to_string(port)).Ping(Context::Background(), "t", nullptr);
  // The server is stopped and joined before the assertions, so an early return cannot leave its
  // thread running.
  server.stop();
  serving.join();

  ASSERT_TRUE(err);
  EXPECT_EQ(err.As<HTTPError>(), nullptr);
  // Only the word "certificate" is required, leaving the rest of the TLS library's message free.
  EXPECT_NE(err.text().find("certificate"), std::string::npos) << err.text();
  EXPECT_EQ(handled, 0);
}

}  // namespace
}  // namespace tallywick
