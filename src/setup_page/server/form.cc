/*
 * Splits a request into two ordered field lists. FormOf takes the target's text between "?" and
 * "#" and, for a POST, the body, and runs each through ParseQuery. ParseQuery cuts at "&", decodes
 * keys and values with QueryUnescape and appends the good pairs to Values.
 */
#include "setup_page/server/form.h"

#include <httplib.h>


#include "core/format.h"
#include "core/text.h"

namespace tallywick {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Scans in arrival order, so for "a=1&a=2" the key "a" gives "1".
std::optional<std::string> Values::Find(std::string_view key) const {
  for (const auto& [k, v] : items_) {
    if (k == key) return v;
  }
  return std::nullopt;
}

Result<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Both digits must exist. For "%4" at the end, i + 2 equals the size, so the escape is
      // refused and the error quotes "%4" (substr stops at the end).
      bool whole = i + 2 < s.size();
      int hi = whole ? HexValue(s[i + 1]) : -1;
      int lo = whole ? HexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) return Errorf("invalid URL escape %s", Quote(s.substr(i, 3)));
      out += static_cast<char>(hi * 16 + lo);
      // Skips the two digits already used; the loop's own i++ moves past the last one.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

ParsedQuery ParseQuery(std::string_view s) {
  ParsedQuery q;
  while (!s.empty()) {
    size_t amp = s.find('&');
    std::string_view pair = s.substr(0, amp);
    s = amp == std::string_view::npos ? std::string_view() : s.substr(amp + 1);
    if (pair.empty()) continue;
    if (pair.find(';') != std::string_view::npos) {
      // Only the first error is kept; later bad pairs are still dropped.
      if (!q.err) q.err = Error::New("invalid semicolon separator in query");
      continue;
    }
    size_t eq = pair.find('=');
    std::string_view raw_key = pair.substr(0, eq);
    std::string_view raw_value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    auto key = QueryUnescape(raw_key);
    // When the key fails, the value is not decoded and carries the key's error instead.
    auto value = key.ok() ? QueryUnescape(raw_value) : key;
    if (!key.ok() || !value.ok()) {
      if (!q.err) q.err = key.ok() ? value.error() : key.error();
      continue;
    }
    q.values.Add(std::move(*key), std::move(*value));
  }
  return q;
}

std::string Form::Value(std::string_view key) const {
  // Body first: a field in both the body and the query yields the body's value.
  if (auto v = post.Find(key)) return *v;
  return query.Get(key);
}

std::string MediaType(std::string_view content_type) {
  std::string_view t = content_type.substr(0, content_type.find(';'));
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  // Example: " Multipart/Form-Data; boundary=x" gives "multipart/form-data".
  return AsciiLower(t);
}

Form FormOf(const httplib::Request& req) {
  Form f;
  const std::string& target = req.target;
  if (size_t q = target.find('?'); q != std::string::npos) {
    std::string_view query = std::string_view(target).substr(q + 1);
    query = query.substr(0, query.find('#'));
    // Any parse error is dropped here; only the good pairs reach the form.
    f.query = ParseQuery(query).values;
  }
  if (req.method != "POST") return f;
  std::string type = MediaType(req.get_header_value("Content-Type"));
  if (type == "application/x-www-form-urlencoded") {
    f.post = ParseQuery(req.body).values;
  } else if (type == "multipart/form-data") {
    // httplib has already split the parts; files are not form fields.
    for (const auto& [name, part] : req.files) {
      if (part.filename.empty()) f.post.Add(name, part.content);
    }
  }
  return f;
}

}  // namespace tallywick
