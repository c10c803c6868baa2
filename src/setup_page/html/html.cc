/*
 * Implements the HTML builder: Html appends markup to one string, Attr holds an attribute's
 * finished text, and Url builds up a path and query. Data strings go through EscapeHTML or
 * QueryEscape on the way in. Only StaticText, and inline assets that pass SafeInline, are written
 * as they are. Open and Close write tags without tracking nesting, so callers must close what they
 * open, innermost first.
 */
#include "setup_page/html/html.h"


#include "core/text.h"

namespace tallywick {
namespace {

// An inline asset must not be able to end its own element early.
bool SafeInline(std::string_view text) { return AsciiLower(text).find("</") == std::string::npos; }

}  // namespace

std::string EscapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Both quote characters are escaped, so the output fits element text and either kind of quoted
  // attribute: a"b becomes a&#34;b.
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '\0':
        out += "\xEF\xBF\xBD";
        break;  // U+FFFD, as browsers read NUL
      default:
        out += c;
    }
  }
  return out;
}

Url Url::External(std::string_view url) {
  Url u;
  std::string lower = AsciiLower(url.substr(0, 8));
  if (lower.starts_with("https://") || lower.starts_with("http://")) {
    u.text_ = std::string(url);
    // Remembers a query already in the URL, so Query continues it with & rather than starting a
    // second one with ?.
    u.has_query_ = u.text_.find('?') != std::string::npos;
  } else {
    // A relative URL or any other scheme becomes this inert link.
    u.text_ = "about:invalid";
  }
  return u;
}

Url& Url::Query(std::string_view key, std::string_view value) {
  // Example: Url("/mapping").Query("a","1").Query("b","2") gives "/mapping?a=1&b=2".
  text_ += has_query_ ? '&' : '?';
  has_query_ = true;
  text_ += QueryEscape(key);
  text_ += '=';
  text_ += QueryEscape(value);
  return *this;
}

Attr::Attr(StaticText name, std::string_view value) {
  // The leading space lets each markup follow the tag name or another attribute directly.
  markup_ = " ";
  markup_ += name.view();
  markup_ += "=\"";
  markup_ += EscapeHTML(value);
  markup_ += '"';
}

// The URL text is escaped once more as an attribute value, so an & in its query becomes &amp;,
// which the browser reads back as &.
Attr::Attr(StaticText name, const Url& url) : Attr(name, std::string_view(url.text())) {}

Attr Attr::Flag(StaticText name, bool on) {
  Attr a;
  // When off, the markup stays empty, the same as None.
  if (on) a.markup_ = " " + std::string(name.view());
  return a;
}

Attr Attr::Data(StaticText name, const Json& value) {
  auto text = EncodeJson(value);
  // Our records hold only strings, numbers and booleans: encoding cannot
  // fail, and an empty object is the safe fallback if it ever did.
  return Attr(name, text.ok() ? std::string_view(*text) : std::string_view("{}"));
}

Html& Html::OpenAttrs(StaticText tag, const Attr* first, size_t n) {
  out_ += '<';
  out_ += tag.view();
  // None and off flags add nothing here.
  for (size_t i = 0; i < n; i++) out_ += first[i].markup();
  out_ += '>';
  return *this;
}

Html& Html::Open(StaticText tag, std::initializer_list<Attr> attrs) {
  return OpenAttrs(tag, attrs.begin(), attrs.size());
}

Html& Html::Open(StaticText tag, const std::vector<Attr>& attrs) {
  return OpenAttrs(tag, attrs.data(), attrs.size());
}

Html& Html::Close(StaticText tag) {
  out_ += "</";
  out_ += tag.view();
  out_ += '>';
  return *this;
}

// Writes only the opening tag; no Close belongs to it.
Html& Html::Void(StaticText tag, std::initializer_list<Attr> attrs) { return Open(tag, attrs); }

Html& Html::Elem(StaticText tag, std::initializer_list<Attr> attrs, std::string_view text) {
  Open(tag, attrs);
  Text(text);
  return Close(tag);
}

Html& Html::Text(std::string_view text) {
  out_ += EscapeHTML(text);
  return *this;
}

Html& Html::Raw(StaticText markup) {
  out_ += markup.view();
  return *this;
}

Html& Html::InlineScript(std::string_view nonce, const Asset& script) {
  Open("script", {Attr("nonce", nonce)});
  // Lowercasing catches "</SCRIPT" too; an asset that fails the check is left out, leaving an
  // empty element.
  if (SafeInline(script.text)) out_ += script.text;
  return Close("script");
}

Html& Html::InlineStyle(const Asset& css) {
  Open("style");
  if (SafeInline(css.text)) out_ += css.text;
  return Close("style");
}

Html& Html::Append(const Html& other) {
  // The other builder's markup was escaped when it was built, so it is copied as it is.
  out_ += other.out_;
  return *this;
}

}  // namespace tallywick
