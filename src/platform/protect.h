// Data protection bound to the account the agent runs under on this
// computer: what one account protects, another account or another computer
// cannot turn back. Used for device tokens, connection passwords and the
// OPC UA key. The protected form is standard base64 text.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace tallywick {

// Protects bytes; gives base64 text. Empty in, empty out.
Result<std::string> protect(std::string_view plain);

// Turns protected base64 text back into the bytes. Empty in, empty out.
// Fails, never gives wrong bytes, for text protected elsewhere or altered.
Result<std::string> unprotect(std::string_view text);

}  // namespace tallywick
