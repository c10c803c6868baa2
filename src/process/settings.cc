/*
 * Loads the agent's settings. loadSettings reads config.json from the data folder, and parseConfig
 * decodes it strictly into a Config over the defaults. Decoding streams through ConfigDecoder, a
 * SAX handler that tracks which object and key it is in. It stores the known fields and keeps the
 * first unknown key or wrongly typed value. describeJSONError then turns that problem, or a syntax
 * error, into the user's message. Range checks on port and keepDays and normalisation of the
 * server address come after decoding; the file also resolves the data folder and checks that the
 * setup address is loopback.
 */
#include "process/settings.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/format.h"
#include "core/server_url.h"
#include "platform/files.h"
#include "platform/install_support.h"
#include "platform/net.h"
#include "platform/platform.h"
#include "process/build_settings.h"

namespace tallywick {
namespace {

constexpr int kMaxKeepDays = 365;
// Appended to key-related errors so that users see the valid keys.
constexpr const char* kAllowedKeys = " (allowed keys: port, server, log.pings, log.keepDays)";

// The settings file as decoded: every key optional.
struct FileConfig {
  // int64 lets out-of-range numbers still decode, so they get a range message later rather than a
  // type error.
  std::optional<int64_t> port;
  std::optional<std::string> server;
  std::optional<bool> pings;
  std::optional<int64_t> keep_days;
};

// How a decoding problem is described to the user.
struct DecodeProblem {
  // kNone until Save stores the first problem; kOther carries a finished message.
  enum Kind { kNone, kWrongKind, kOther } kind = kNone;
  std::string path;   // "log.keepDays"
  std::string want;   // "a whole number"
  std::string found;  // "string", "number 1.5"
  std::string message;
};

// Decodes the settings object as the parser walks it, so that every problem
// is found in document order and the first one is kept, the way a strict
// decoder reports it.
class ConfigDecoder : public nlohmann::json_sax<nlohmann::json> {
 public:
  FileConfig config;
  DecodeProblem problem;
  // parse_error sets exactly one of these three when the parser stops.
  bool syntax_error = false;
  bool trailing_text = false;
  bool unexpected_end = false;
  // Used by describeJSONError to count the newlines before the error.
  size_t error_offset = 0;
  std::string syntax_description;

  // Every event returns true, so parsing continues past a decoding problem and a later syntax
  // error still takes precedence over it.
  bool null() override { return Scalar(nullptr, ""); }
  bool boolean(bool v) override { return Scalar(v, "bool"); }
  bool number_integer(number_integer_t v) override { return Number(v, std::to_string(v)); }
  bool number_unsigned(number_unsigned_t v) override {
    // Values above INT64_MAX are passed on as not whole, so they are reported with their text, for
    // example "number 9223372036854775808".
    if (v > static_cast<uint64_t>(INT64_MAX)) return Number(std::nullopt, std::to_string(v));
    return Number(static_cast<int64_t>(v), std::to_string(v));
  }
  // Floats are never whole, even 1.0. The raw text is kept for the message, for example "number
  // 1.5".
  bool number_float(number_float_t, const string_t& text) override { return Number(std::nullopt, text); }
  bool string(string_t& v) override { return Scalar(v, "string"); }
  // Binary values come only from binary formats, not from JSON text.
  bool binary(binary_t&) override { return true; }

  // One frame per object: the root becomes kTop, the value of "log" becomes kLogObject, and
  // anything inside a skipped or unknown value is skipped.
  bool start_object(std::size_t) override {
    if (Skipping()) {
      frames_.push_back(kSkip);
    } else if (slot_ == kRoot) {
      // slot_ is kRoot only before the first key, so only the outermost object becomes kTop.
      frames_.push_back(kTop);
    } else if (slot_ == kLog) {
      frames_.push_back(kLogObject);
    } else {
      // An object under port, server, pings or keepDays is the wrong kind. Under an unknown key,
      // key has already saved a problem.
      if (slot_ != kUnknown) WrongKind("object");
      frames_.push_back(kSkip);
    }
    return true;
  }
  // slot_ is not reset here; the next key sets it.
  bool end_object() override {
    frames_.pop_back();
    return true;
  }
  // Arrays are never accepted. Under a known key or at the root they are the wrong kind, and they
  // are always skipped whole. A root array gives path "", wanting a JSON object.
  bool start_array(std::size_t) override {
    if (!Skipping() && slot_ != kUnknown) WrongKind("array");
    frames_.push_back(kSkip);
    return true;
  }
  bool end_array() override {
    frames_.pop_back();
    return true;
  }
  // Keys inside skipped values are ignored, so nested unknown keys add no problems.
  bool key(string_t& k) override {
    if (Skipping()) return true;
    path_key_ = k;
    if (frames_.back() == kTop) {
      // frames_.back() is kTop or kLogObject here, because skipped frames returned above. Keys of
      // the log object are matched only against pings and keepDays.
      slot_ = k == "port" ? kPort : k == "server" ? kServer : k == "log" ? kLog : kUnknown;
    } else {
      slot_ = k == "pings" ? kPings : k == "keepDays" ? kKeepDays : kUnknown;
    }
    // The unknown key is kept only if no earlier problem was saved.
    if (slot_ == kUnknown) Save({DecodeProblem::kOther, "", "", "", "unknown field " + Quote(k)});
    return true;
  }
  // The description is the exception message after its first ": ".
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    std::string what = ex.what();
    size_t colon = what.find(": ");
    syntax_description = colon == std::string::npos ? what : what.substr(colon + 2);
    // One less than the parser's position, and never below 0.
    error_offset = position > 0 ? position - 1 : 0;
    // "unexpected end of input" contains "expected end of input": test it first.
    if (what.find("unexpected end of input") != std::string::npos) {
      unexpected_end = true;
    } else if (what.find("expected end of input") != std::string::npos) {
      trailing_text = true;
    } else {
      syntax_error = true;
    }
    // Returning false stops the parse.
    return false;
  }

 private:
  enum Frame { kTop, kLogObject, kSkip };
  enum Slot { kRoot, kPort, kServer, kLog, kPings, kKeepDays, kUnknown };

  // An empty frames_, before the root or after it, does not count as skipping.
  bool Skipping() const { return !frames_.empty() && frames_.back() == kSkip; }

  // Dotted path for messages: log.keepDays for fields of the log object, the bare key at the top
  // level, and "" for the root.
  std::string Path() const {
    if (slot_ == kRoot) return "";
    if (slot_ == kPings || slot_ == kKeepDays) return "log." + path_key_;
    return path_key_;
  }

  static std::string Want(Slot s) {
    switch (s) {
      case kPort:
      case kKeepDays: return "a whole number";
      case kPings: return "true or false";
      case kServer: return "a string in quotes";
      default: return "a JSON object";
    }
  }

  // Only the first problem in document order is kept.
  void Save(DecodeProblem p) {
    if (problem.kind == DecodeProblem::kNone) problem = std::move(p);
  }
  void WrongKind(const std::string& found) {
    Save({DecodeProblem::kWrongKind, Path(), Want(slot_), found, ""});
  }

  using ScalarValue = std::variant<std::nullptr_t, bool, std::string>;
  bool Scalar(ScalarValue v, const char* kind) {
    if (Skipping() || slot_ == kUnknown) return true;
    // A null value counts as absent. A null root leaves every field unset, so a file containing
    // only null gives the defaults.
    if (std::holds_alternative<std::nullptr_t>(v)) return true;  // null counts as absent
    // A mismatch, such as "server": true, is saved with path server, want "a string in quotes" and
    // found "bool".
    if (slot_ == kServer && std::holds_alternative<std::string>(v)) {
      config.server = std::get<std::string>(v);
    } else if (slot_ == kPings && std::holds_alternative<bool>(v)) {
      config.pings = std::get<bool>(v);
    } else {
      WrongKind(kind);
    }
    return true;
  }

  // whole is empty for floats and for integers too large for int64; under port or keepDays they
  // are reported with their text.
  bool Number(std::optional<int64_t> whole, const std::string& text) {
    if (Skipping() || slot_ == kUnknown) return true;
    if (slot_ != kPort && slot_ != kKeepDays) {
      WrongKind("number");
    } else if (!whole) {
      WrongKind("number " + text);
    } else if (slot_ == kPort) {
      config.port = *whole;
    } else {
      config.keep_days = *whole;
    }
    return true;
  }

  std::vector<Frame> frames_;
  Slot slot_ = kRoot;
  std::string path_key_;
};

// Only JSON's four whitespace characters count. Any other space makes the file non-blank and
// leaves it to the parser.
bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Turns what the decoder found into the message the user sees.
Error describeJSONError(std::string_view data, const ConfigDecoder& d) {
  // Order of precedence: syntax error, then unexpected end, then the decoding problem.
  if (d.syntax_error) {
    size_t offset = std::min(d.error_offset, data.size());
    int line = 1;
    // Line number is 1 plus the newlines before the offset, with the offset clamped to the data's
    // size.
    for (size_t i = 0; i < offset; i++) line += data[i] == '\n';
    return Errorf("invalid JSON on line %d: %v", line, d.syntax_description);
  }
  // Truncated input is also shown with the allowed keys.
  if (d.unexpected_end) return Error::New(std::string("unexpected EOF") + kAllowedKeys);
  const DecodeProblem& p = d.problem;
  if (p.kind == DecodeProblem::kWrongKind) {
    return Errorf("%q must be %s, not a JSON %s", p.path, p.want, p.found);
  }
  // Only kOther problems get here, since the callers reach this function only when a syntax error,
  // an unexpected end or a problem is set.
  return Error::New(p.message + kAllowedKeys);
}

}  // namespace

std::string Settings::listen() const { return "127.0.0.1:" + std::to_string(Port); }
std::string Settings::setupURL() const { return "http://localhost:" + std::to_string(Port); }
std::string Settings::logDir() const { return platform::JoinPath(DataDir, "logs"); }

// An empty value counts as unset.
std::string dataDir() {
  std::string dev = platform::Getenv("TALLYWICK_AGENT_DATA");
  if (!dev.empty()) return dev;
  return platform::DefaultDataDir();
}

Result<Config> parseConfig(std::string_view data) {
  // A UTF-8 byte-order mark at the start is skipped.
  if (data.substr(0, 3) == "\xEF\xBB\xBF") data.remove_prefix(3);
  // A file holding nothing but JSON whitespace, or nothing after the mark, gets its own message
  // instead of a parser error.
  bool blank = true;
  for (char c : data) blank = blank && IsJSONSpace(c);
  if (blank) {
    return Error::New("invalid JSON: the file is empty; write {} for the defaults, or delete it");
  }

  ConfigDecoder d;
  // sax_parse's return value is unused; the decoder's flags say what happened.
  nlohmann::json::sax_parse(data.begin(), data.end(), &d);
  // Decoding problems are checked before trailing text, so a bad field inside the object is
  // reported before any text after it.
  if (d.syntax_error || d.unexpected_end || d.problem.kind != DecodeProblem::kNone) {
    return describeJSONError(data, d);
  }
  if (d.trailing_text) return Error::New("invalid JSON: unexpected text after the closing }");

  Config c;
  // The defaults are Config's initialisers plus DefaultServer.
  c.Server = DefaultServer();
  const FileConfig& f = d.config;
  if (f.port) {
    // The check runs on the int64, so values such as 70000 or -1 are reported as written rather
    // than wrapped.
    if (*f.port < 1 || *f.port > 65535) return Errorf("\"port\" must be between 1 and 65535, not %d", *f.port);
    c.Port = static_cast<int>(*f.port);
  }
  if (f.server) {
    auto s = normalizeServer(*f.server);
    if (!s.ok()) return Errorf("\"server\": %w", s.error());
    c.Server = *s;
  }
  if (f.keep_days) {
    if (*f.keep_days < 1 || *f.keep_days > kMaxKeepDays) {
      return Errorf("\"log.keepDays\" must be between 1 and %d, not %d", kMaxKeepDays, *f.keep_days);
    }
    c.Log.KeepDays = static_cast<int>(*f.keep_days);
  }
  if (f.pings) c.Log.Pings = *f.pings;
  return c;
}

// s gets the defaults and the paths before anything is read, so every return, errors included,
// carries them. A missing file is not an error and leaves ConfigFound false.
std::pair<Settings, Error> loadSettings(const std::string& data_dir) {
  Settings s;
  s.Server = DefaultServer();
  s.DataDir = data_dir;
  s.ConfigPath = platform::JoinPath(data_dir, "config.json");

  auto data = ReadFile(s.ConfigPath);
  if (!data.ok()) {
    if (data.error().Is(ErrNotExist())) return {s, {}};
    return {s, Errorf("%s: %w", s.ConfigPath, data.error())};
  }
  auto parsed = parseConfig(*data);
  if (!parsed.ok()) return {s, Errorf("%s: %w", s.ConfigPath, parsed.error())};
  // Overwrites only the Config base, keeping DataDir and ConfigPath.
  static_cast<Config&>(s) = *parsed;
  s.ConfigFound = true;
  return {s, {}};
}

Result<std::string> normalizeServer(std::string_view input) {
  // Error messages quote the input as given, untrimmed.
  auto unlike = [&] {
    return Error::New(std::string("must be an address like ") + DefaultServer() + ", not " + Quote(input));
  };
  std::string_view s = input;
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  auto url = ParseServerUrl(s);
  if (!url) return unlike();
  if (!SchemeAllowed(*url)) {
    return Errorf("must start with https:// (http:// only for localhost), not %q", std::string(input));
  }
  std::string out = url->scheme + "://" + url->host + url->path;
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

// The address is split at the last colon, so a bracketed IPv6 address works: "[::1]:47100" gives
// host "::1", while "::1:47100" without brackets is refused for its extra colons.
Error checkLoopback(const std::string& addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) {
    return Errorf("setup page address: %w", Errorf("address %s: missing port in address", addr));
  }
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return Errorf("setup page address: %w", Errorf("address %s: too many colons in address", addr));
  }
  if (!platform::IsLoopbackIP(host)) {
    return Errorf("the setup page must listen on a loopback address like 127.0.0.1:47100, not %s", addr);
  }
  return {};
}

}  // namespace tallywick
