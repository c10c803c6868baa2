// What a Logix controller's answers become: the Value of a tag and the
// text shown when a tag can't be read.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "protocols/cip/tags.h"
#include "sources/value.h"

namespace tallywick {

// What a whole array read as one value says.
inline constexpr std::string_view kLogixListText = "a list of values; read one element, like Tag[0]";

// The Value of one decoded tag value; null is no value at all.
Value logixValue(const cip::TagValue* v);

// The text of structure bytes that hold a Logix string, and whether they do.
std::pair<std::string, bool> logixString(std::span<const uint8_t> raw);

// `bytes` with invalid UTF-8 dropped, then every character below U+0020
// and U+007F.
std::string printable(std::string_view bytes);

// The text put into a tag's Value.Err when reading it alone failed.
std::string tagError(const Error& err);

}  // namespace tallywick
