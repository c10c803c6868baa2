// What protection is bound to on POSIX systems, for the tests that play
// other accounts and computers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tallywick {

// The folder that keeps the account's key, the user id and the computer's
// machine id.
struct ProtectScope {
  std::string keyDir;
  uint32_t uid = 0;
  std::string machineId;
};

// The lower layer, with the scope given: protect and unprotect use the
// current account's scope (or the one set by SetProtectScopeForTesting).
Result<std::string> protectIn(const ProtectScope& scope, std::string_view plain);
Result<std::string> unprotectIn(const ProtectScope& scope, std::string_view text);

// The scope of the current account: its key folder under the home folder
// of the password database, its user id and "/etc/machine-id".
Result<ProtectScope> CurrentProtectScope();

// Makes protect and unprotect use `scope` process-wide, so tests never touch
// the real account's key; nullopt restores the real scope.
void SetProtectScopeForTesting(std::optional<ProtectScope> scope);

}  // namespace tallywick
