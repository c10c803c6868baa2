// Query strings and posted forms. Our own parsing keeps the query and the
// body apart (the form token is only ever taken from the body) and refuses
// malformed pairs instead of guessing what they meant.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace httplib {
struct Request;
}

namespace tallywick {

// Keys and values in the order they came.
class Values {
 public:
  void Add(std::string key, std::string value) { items_.emplace_back(std::move(key), std::move(value)); }
  // The first value of key, or nothing.
  std::optional<std::string> Find(std::string_view key) const;
  // The first value of key, or "".
  std::string Get(std::string_view key) const { return Find(key).value_or(""); }
  const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// Decodes %XX escapes and "+" as a space. A "%" without two hex digits
// after it is an error.
Result<std::string> QueryUnescape(std::string_view s);

struct ParsedQuery {
  Values values;
  Error err;  // the first bad pair; the other pairs are still in values
};

// Parses "a=1&b=2". Pairs with a bad escape or a ";" are left out and
// reported; empty pairs are skipped; a pair without "=" has an empty value.
ParsedQuery ParseQuery(std::string_view s);

// What a request carries: its URL's query and, for a POST, the fields of
// its URL-encoded or multipart body (file parts are not fields).
struct Form {
  Values query;
  Values post;

  // A field from the body, else from the query.
  std::string Value(std::string_view key) const;
  // A field from the body only.
  std::string PostValue(std::string_view key) const { return post.Get(key); }
};

// The media type of a Content-Type value, lower case, without parameters.
std::string MediaType(std::string_view content_type);

Form FormOf(const httplib::Request& req);

}  // namespace tallywick
