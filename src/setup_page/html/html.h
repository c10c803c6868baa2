// A small typed HTML builder. Every value that comes from data is escaped for
// the place it goes: element text, a quoted attribute, a URL (built with Url,
// which escapes query keys and values) or JSON in a data- attribute. Markup
// that is not escaped can only come from compile-time constants (StaticText),
// so a value from the agent or the browser can never become markup.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "setup_page/assets.h"

namespace tallywick {

// Text fixed at compile time: tag and attribute names and static markup.
class StaticText {
 public:
  consteval StaticText(const char* s) : s_(s) {}  // NOLINT: implicit on purpose
  std::string_view view() const { return s_; }

 private:
  std::string_view s_;
};

// Escapes text for an element's content or a double-quoted attribute value.
std::string EscapeHTML(std::string_view s);

// A URL for href and action attributes.
class Url {
 public:
  // A path of this site, fixed at compile time ("/mapping").
  explicit Url(StaticText path) : text_(path.view()) {}
  // A link to elsewhere (the service's pages). Only http and https are
  // allowed; anything else becomes a link to nowhere.
  static Url External(std::string_view url);
  // Appends key=value, both escaped.
  Url& Query(std::string_view key, std::string_view value);
  const std::string& text() const { return text_; }

 private:
  Url() = default;
  std::string text_;
  bool has_query_ = false;
};

class Attr {
 public:
  // name="value", value escaped.
  Attr(StaticText name, std::string_view value);
  Attr(StaticText name, const std::string& value) : Attr(name, std::string_view(value)) {}
  Attr(StaticText name, const char* value) : Attr(name, std::string_view(value)) {}
  Attr(StaticText name, const Url& url);
  // A boolean attribute (hidden, selected, checked), present only when on.
  static Attr Flag(StaticText name, bool on = true);
  // name='json' with the JSON text escaped as an attribute value.
  static Attr Data(StaticText name, const Json& value);
  // Nothing at all: lets a list hold an attribute that applies only sometimes.
  static Attr None() { return Attr(); }
  static Attr If(bool on, Attr a) { return on ? std::move(a) : None(); }

  // The escaped ` name="value"` text, or empty for None.
  const std::string& markup() const { return markup_; }

 private:
  Attr() = default;
  std::string markup_;
};

class Html {
 public:
  Html& Open(StaticText tag, std::initializer_list<Attr> attrs = {});
  Html& Open(StaticText tag, const std::vector<Attr>& attrs);
  Html& Close(StaticText tag);
  // A void element such as <input> or <meta>.
  Html& Void(StaticText tag, std::initializer_list<Attr> attrs = {});
  // <tag attrs>text</tag>, the text escaped.
  Html& Elem(StaticText tag, std::initializer_list<Attr> attrs, std::string_view text);
  Html& Elem(StaticText tag, std::string_view text) { return Elem(tag, {}, text); }
  Html& Text(std::string_view text);
  // Static markup, written as is. Only compile-time text gets here.
  Html& Raw(StaticText markup);
  // An embedded script or style sheet, served inline; a script carries the
  // page nonce.
  Html& InlineScript(std::string_view nonce, const Asset& script);
  Html& InlineStyle(const Asset& css);
  Html& Append(const Html& other);

  const std::string& str() const { return out_; }

 private:
  Html& OpenAttrs(StaticText tag, const Attr* first, size_t n);
  std::string out_;
};

}  // namespace tallywick
