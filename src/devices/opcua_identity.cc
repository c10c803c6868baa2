#include "devices/opcua_identity.h"

#include <openssl/crypto.h>

#include "core/format.h"
#include "core/log.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "platform/protect.h"
#include "protocols/opcua/certificate.h"

namespace tallywick {
namespace {

// A host name as one path segment of a URI: what RFC 3986 allows there
// stays, every other byte becomes %XX.
std::string escapeSegment(std::string_view s) {
  static const char hex[] = "0123456789ABCDEF";
  static constexpr std::string_view kKept = "-._~!$&'()*+,;=:@";
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum || kKept.find(ch) != std::string_view::npos) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
    }
  }
  return out;
}

// Makes a new pair and writes it into `dir`, the key first. A failed write
// of the certificate takes the new key away again: beside an older
// certificate it would make a pair that can't be used, while a missing key
// makes the next call try again.
Result<Identity> makeIdentity(const std::string& dir) {
  Result<std::string> host = platform::HostName();
  std::string name = host.ok() && !host->empty() ? *host : "agent";
  Result<MadeCert> made = makeCert(name);
  if (!made.ok()) return made.error();
  Result<std::string> sealed = protect(made->keyPem);
  OPENSSL_cleanse(made->keyPem.data(), made->keyPem.size());
  if (!sealed.ok()) return Errorf("could not protect the OPC UA key: %w", sealed.error());
  const std::string keyPath = platform::JoinPath(dir, std::string(kIdentityKeyFile));
  if (Error e = platform::MakeDirs(dir)) return e;
  if (Error e = WriteFileAtomic(keyPath, *sealed)) return e;
  if (Error e = WriteFileAtomic(platform::JoinPath(dir, std::string(kIdentityCertFile)), made->der,
                                FileAccess::kReadableByAll)) {
    RemoveFile(keyPath);
    return e;
  }
  Result<Identity> id = parseIdentity(made->der, *sealed);
  if (id.ok()) {
    Logf("made a new OPC UA certificate for the agent in %s (thumbprint %s); trust it on each OPC UA server", dir,
         id->Thumbprint);
  }
  return id;
}

}  // namespace

Result<MadeCert> makeCert(const std::string& host) {
  std::string uri = "urn:" + escapeSegment(host) + ":corvanta:agent";
  Result<opcua::Credentials> made = opcua::MakeSelfSignedCertificate(uri, host, 2048);
  if (!made.ok()) return made.error();
  Result<std::string> pkcs1 = opcua::Pkcs1KeyPem(made->privateKeyPem);
  OPENSSL_cleanse(made->privateKeyPem.data(), made->privateKeyPem.size());
  if (!pkcs1.ok()) return pkcs1.error();
  return MadeCert{std::move(made->certificate), std::move(*pkcs1)};
}

Result<Identity> parseIdentity(std::string_view certDer, std::string_view sealedKey) {
  Result<opcua::CertificateFacts> cert = opcua::ReadCertificate(certDer);
  if (!cert.ok()) return cert.error();
  Result<std::string> pem = unprotect(sealedKey);
  if (!pem.ok()) return pem.error();
  Result<std::string> key = opcua::ReadPkcs1KeyPem(*pem);
  OPENSSL_cleanse(pem->data(), pem->size());
  if (!key.ok()) return key.error();
  if (cert->applicationUri.empty()) return Error::New("the certificate has no application URI");
  // A key of another certificate would fail every secured session with a
  // signature error the user could not trace back to these files.
  if (!opcua::KeyFitsCertificate(*key, cert->der)) return Error::New("the key does not belong to the certificate");
  Identity id;
  id.Thumbprint = opcua::ThumbprintSha1(cert->der);
  id.Cert = std::move(cert->der);
  id.KeyPem = std::move(*key);
  id.Name = std::move(cert->commonName);
  id.URI = std::move(cert->applicationUri);
  return id;
}

Result<Identity> loadIdentity(const std::string& dir) {
  Result<std::string> cert = ReadFile(platform::JoinPath(dir, std::string(kIdentityCertFile)));
  Result<std::string> key = ReadFile(platform::JoinPath(dir, std::string(kIdentityKeyFile)));
  for (const Error& e : {cert.error(), key.error()}) {
    if (e && !e.Is(ErrNotExist())) return e;
  }
  if (!cert.ok() || !key.ok()) return makeIdentity(dir);
  Result<Identity> id = parseIdentity(*cert, *key);
  if (!id.ok()) {
    return Errorf(
        "the agent's OPC UA certificate in %s can't be used (%v); delete %s and %s to make a new one, then trust it "
        "on the server again",
        dir, id.error(), kIdentityCertFile, kIdentityKeyFile);
  }
  return id;
}

Result<std::shared_ptr<const Identity>> IdentityOnce::get() {
  std::lock_guard lock(mu);
  if (id_) return id_;
  Result<Identity> loaded = loadIdentity(dir_);
  if (!loaded.ok()) {
    // Every secured round asks again; the log says it once.
    if (loaded.error().text() != lastLogged_) {
      lastLogged_ = loaded.error().text();
      Logf("%v", loaded.error());
    }
    return loaded.error();
  }
  lastLogged_.clear();
  id_ = std::make_shared<const Identity>(std::move(*loaded));
  return id_;
}

std::string fingerprint(std::string_view bytes) { return opcua::HexPairs(bytes); }

Result<ServerCert> serverCertOf(const opcua::EndpointDescription& endpoint) {
  if (endpoint.serverCertificate.empty()) return Error::New("the server sent no certificate");
  Result<opcua::CertificateFacts> cert = opcua::ReadCertificate(endpoint.serverCertificate);
  if (!cert.ok()) return Errorf("the server's certificate can't be read: %w", cert.error());
  ServerCert out;
  out.Name = endpoint.server.applicationName.text.empty() ? cert->commonName : endpoint.server.applicationName.text;
  out.SHA256 = opcua::FingerprintSha256(cert->der);
  out.Thumbprint = opcua::ThumbprintSha1(cert->der);
  out.ValidUntil = cert->notAfter;
  return out;
}

}  // namespace tallywick
