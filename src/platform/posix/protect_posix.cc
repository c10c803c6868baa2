// On POSIX systems the account's protection is AES-256-GCM under a random
// key that only the account can read, kept in its home folder. The
// associated data binds the user id and the machine id, so a blob carried
// to another account or computer fails its tag check instead of opening.
//
// Blob: version byte, 12-byte nonce, ciphertext, 16-byte tag; then base64.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "core/base64.h"
#include "core/format.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "platform/posix/posix_io.h"
#include "platform/posix/protect_posix.h"
#include "platform/protect.h"

namespace tallywick {
namespace {

constexpr unsigned char kVersion = 1;
constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr const char* kKeyFile = "protect.key";
constexpr const char* kMachineIdFile = "/etc/machine-id";

// Guards testScope, which tests set while other threads may protect.
std::mutex testScopeMu;
std::optional<ProtectScope> testScope;

// Wipes key material when it goes out of scope.
struct Key {
  std::string bytes;
  ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

std::string associatedData(const ProtectScope& scope) {
  return Sprintf("tallywick-agent protect v%d\nuid=%d\nmachine-id=%s", kVersion, scope.uid, scope.machineId);
}

std::string trim(std::string s) {
  const char* ws = " \t\r\n";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::string keyPath(const ProtectScope& scope) { return platform::JoinPath(scope.keyDir, kKeyFile); }

Result<Key> readKey(const std::string& path) {
  auto data = ReadFile(path);
  if (!data.ok()) return data.error();
  Key k{std::move(*data)};
  if (k.bytes.size() != kKeySize) {
    return Errorf("the protection key %s is damaged (%d bytes, want %d)", path, k.bytes.size(), kKeySize);
  }
  return k;
}

// Puts a new random key in place unless another process got there first.
// The key is written whole to a temporary file and linked to its name, which
// fails when the name exists: every process ends up with the same key, and
// nobody ever reads a half-written one.
Error createKey(const std::string& dir, const std::string& path) {
  if (Error e = platform::MakeDirs(dir)) return e;
  Key fresh{std::string(kKeySize, '\0')};
  if (RAND_bytes(reinterpret_cast<unsigned char*>(fresh.bytes.data()), kKeySize) != 1) {
    return Error::New("no random bytes for a protection key");
  }
  std::string tmpl = path + ".XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = mkstemp(name.data());  // mode 0600
  if (fd < 0) return Errorf("create %s: %s", tmpl, posix::ErrnoText(errno));
  std::string tmp(name.data());
  Error err;
  if (int e = posix::WriteAll(fd, fresh.bytes)) err = Error::New(posix::ErrnoText(e));
  if (!err && fsync(fd) != 0) err = Error::New(posix::ErrnoText(errno));
  if (close(fd) != 0 && !err) err = Error::New(posix::ErrnoText(errno));
  if (!err && link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
    err = Errorf("link %s: %s", path, posix::ErrnoText(errno));
  }
  unlink(tmp.c_str());
  if (err) return Errorf("writing the protection key %s: %w", path, err);
  posix::SyncDir(dir);  // best effort: the new name must survive a crash
  return {};
}

Result<Key> loadOrCreateKey(const ProtectScope& scope) {
  std::string path = keyPath(scope);
  auto k = readKey(path);
  if (k.ok() || !k.error().Is(ErrNotExist())) return k;
  if (Error e = createKey(scope.keyDir, path)) return e;
  return readKey(path);
}

Result<std::string> sealBlob(const Key& key, const ProtectScope& scope, std::string_view plain) {
  if (plain.size() > INT_MAX / 2) return Error::New("protect: the data is too large");
  std::string nonce(kNonceSize, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), kNonceSize) != 1) {
    return Error::New("protect: no random bytes for a nonce");
  }
  std::string aad = associatedData(scope);
  std::string blob(1 + kNonceSize + plain.size() + kTagSize, '\0');
  blob[0] = static_cast<char>(kVersion);
  std::memcpy(blob.data() + 1, nonce.data(), kNonceSize);
  auto* out = reinterpret_cast<unsigned char*>(blob.data() + 1 + kNonceSize);

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0, fin = 0;
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr,
                               reinterpret_cast<const unsigned char*>(key.bytes.data()),
                               reinterpret_cast<const unsigned char*>(nonce.data())) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                              static_cast<int>(aad.size())) == 1 &&
            EVP_EncryptUpdate(ctx.get(), out, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                              static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), out + len, &fin) == 1 &&
            static_cast<size_t>(len + fin) == plain.size() &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out + plain.size()) == 1;
  if (!ok) return Error::New("protect: encryption failed");
  return blob;
}

Result<std::string> openBlob(const Key& key, const ProtectScope& scope, std::string_view blob) {
  if (blob.size() < 1 + kNonceSize + kTagSize) return Error::New("unprotect: the data is too short");
  if (static_cast<unsigned char>(blob[0]) != kVersion) {
    return Errorf("unprotect: unknown data format %d", static_cast<unsigned char>(blob[0]));
  }
  auto* nonce = reinterpret_cast<const unsigned char*>(blob.data() + 1);
  std::string_view body = blob.substr(1 + kNonceSize, blob.size() - 1 - kNonceSize - kTagSize);
  std::string tag(blob.substr(blob.size() - kTagSize));
  std::string aad = associatedData(scope);
  std::string plain(body.size(), '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0, fin = 0;
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr,
                               reinterpret_cast<const unsigned char*>(key.bytes.data()), nonce) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                              static_cast<int>(aad.size())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), out, &len, reinterpret_cast<const unsigned char*>(body.data()),
                              static_cast<int>(body.size())) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), out + len, &fin) == 1;
  if (!ok) {
    // Nothing of an unverified plaintext may leave here.
    OPENSSL_cleanse(plain.data(), plain.size());
    return Error::New(
        "unprotect: the data was protected by another account or on another computer, or it was altered");
  }
  return plain;
}

Result<std::string> homeFolder(uid_t uid) {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
  for (;;) {
    passwd pw{};
    passwd* found = nullptr;
    int rc = getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0) return Errorf("looking up user id %d: %s", uid, posix::ErrnoText(rc));
    if (!found || !pw.pw_dir || !*pw.pw_dir) return Errorf("user id %d has no home folder", uid);
    return std::string(pw.pw_dir);
  }
}

Result<ProtectScope> activeScope() {
  {
    std::lock_guard lock(testScopeMu);
    if (testScope) return *testScope;
  }
  return CurrentProtectScope();
}

}  // namespace

Result<ProtectScope> CurrentProtectScope() {
  ProtectScope scope;
  scope.uid = geteuid();
  auto home = homeFolder(scope.uid);
  if (!home.ok()) return home.error();
  scope.keyDir = platform::JoinPath(platform::JoinPath(*home, ".local/share"), "tallywick-agent");
  auto id = ReadFile(kMachineIdFile);
  if (id.ok()) {
    scope.machineId = trim(std::move(*id));
  } else if (!id.error().Is(ErrNotExist())) {
    // A computer without a machine id (some containers) is bound by its
    // key alone; one whose id cannot be read must not silently lose the binding.
    return id.error();
  }
  return scope;
}

Result<std::string> protectIn(const ProtectScope& scope, std::string_view plain) {
  if (plain.empty()) return std::string();
  auto key = loadOrCreateKey(scope);
  if (!key.ok()) return Errorf("protect: %w", key.error());
  auto blob = sealBlob(*key, scope, plain);
  if (!blob.ok()) return blob.error();
  return EncodeBase64(*blob);
}

Result<std::string> unprotectIn(const ProtectScope& scope, std::string_view text) {
  if (text.empty()) return std::string();
  auto blob = DecodeBase64(text);
  if (!blob.ok()) return blob.error();
  // Only protect makes a key: without one there is nothing this account
  // could have protected.
  auto key = readKey(keyPath(scope));
  if (!key.ok()) return Errorf("unprotect: %w", key.error());
  return openBlob(*key, scope, *blob);
}

Result<std::string> protect(std::string_view plain) {
  if (plain.empty()) return std::string();
  auto scope = activeScope();
  if (!scope.ok()) return Errorf("protect: %w", scope.error());
  return protectIn(*scope, plain);
}

Result<std::string> unprotect(std::string_view text) {
  if (text.empty()) return std::string();
  auto scope = activeScope();
  if (!scope.ok()) return Errorf("unprotect: %w", scope.error());
  return unprotectIn(*scope, text);
}

void SetProtectScopeForTesting(std::optional<ProtectScope> scope) {
  std::lock_guard lock(testScopeMu);
  testScope = std::move(scope);
}

}  // namespace tallywick
