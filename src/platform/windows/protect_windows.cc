// Data protection with DPAPI for the account the agent runs under: what
// one account protects, another account or computer cannot turn back.
#include "platform/protect.h"

#include "platform/windows/win.h"  // before the crypto headers, which need its types

#include <wincrypt.h>
#include <dpapi.h>

#include "core/base64.h"
#include "core/format.h"

namespace tallywick {
namespace {

DATA_BLOB Blob(std::string_view bytes) {
  return {static_cast<DWORD>(bytes.size()), reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
}

std::string Take(DATA_BLOB& out) {
  std::string bytes(reinterpret_cast<const char*>(out.pbData), out.cbData);
  SecureZeroMemory(out.pbData, out.cbData);
  LocalFree(out.pbData);
  return bytes;
}

}  // namespace

// A service has no one to ask, so the call must fail rather than show a
// prompt: only the no-user-interface flag is given.
Result<std::string> protect(std::string_view plain) {
  if (plain.empty()) return std::string();
  DATA_BLOB in = Blob(plain), out{};
  if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return Errorf("protect: %s", win::ErrorText(GetLastError()));
  }
  return EncodeBase64(Take(out));
}

Result<std::string> unprotect(std::string_view text) {
  if (text.empty()) return std::string();
  auto blob = DecodeBase64(text);
  if (!blob.ok()) return Errorf("unprotect: %w", blob.error());
  DATA_BLOB in = Blob(*blob), out{};
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return Errorf("unprotect: %s", win::ErrorText(GetLastError()));
  }
  return Take(out);
}

}  // namespace tallywick
