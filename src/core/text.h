// Small text helpers shared by the forms, the checks and the files.
#pragma once

#include <string>
#include <string_view>

namespace tallywick {

// `s` without leading and trailing white space, Unicode white space
// included (U+00A0, U+2000..U+200A, U+3000, ...), as users paste names from
// documents and web pages.
std::string_view TrimSpace(std::string_view s);

// `s` escaped as a URL query key or value: letters, digits and "-_.~" stay,
// a space becomes "+", every other byte "%XX".
std::string QueryEscape(std::string_view s);

// `s` with the letters A-Z in lower case; other bytes stay as they are.
std::string AsciiLower(std::string_view s);

// True when `s` holds a control character: C0 and C1 controls, DEL, or the
// Unicode line and paragraph separators (U+2028, U+2029).
bool HasControl(std::string_view s);

}  // namespace tallywick
