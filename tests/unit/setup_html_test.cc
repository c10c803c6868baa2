// The HTML builder's escaping, by the place a value goes.
#include <gtest/gtest.h>

#include "setup_page/assets.h"
#include "setup_page/html/html.h"

namespace tallywick {
namespace {

// Each input is checked three ways: through EscapeHTML, as element text and as an attribute value.
// All three must give the same escaped form, and quotes become numeric references rather than
// named ones.
TEST(SetupHtmlTest, TextAndAttributesAreEscaped) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"Tom & \"Jerry's\"", "Tom &amp; &#34;Jerry&#39;s&#34;"},
      {std::string("a\0b", 3),
       "a\xEF\xBF\xBD"
       "b"},
      {"ünïcode · ok", "ünïcode · ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(EscapeHTML(c.in), c.out);
    EXPECT_EQ(Html().Elem("td", c.in).str(), "<td>" + c.out + "</td>");
    EXPECT_EQ(Html().Open("tr", {Attr("id", c.in)}).str(), "<tr id=\"" + c.out + "\">");
  }
}

// Query values are form-encoded. A space becomes "+", reserved characters and each UTF-8 byte of
// non-ASCII text become percent escapes, and "~", ".", "_" and "-" pass through unchanged.
TEST(SetupHtmlTest, QueryBuilderEscapesKeysAndValues) {
  struct Case {
    std::string key, value, url;
  };
  const Case cases[] = {
      {"machine", "m1", "/mapping?machine=m1"},
      {"machine", "a&b=c d", "/mapping?machine=a%26b%3Dc+d"},
      {"k&y", "\"><script>", "/mapping?k%26y=%22%3E%3Cscript%3E"},
      {"id", "ü/~._-", "/mapping?id=%C3%BC%2F~._-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(Url("/mapping").Query(c.key, c.value).text(), c.url);
  }
  // Query returns the Url, so calls chain. The "&" between pairs is escaped again to "&amp;" once
  // the Url is put into an attribute.
  Url two = Url("/connection");
  two.Query("id", "c1").Query("q", "x y");
  EXPECT_EQ(Html().Elem("a", {Attr("href", two)}, "go").str(),
            "<a href=\"/connection?id=c1&amp;q=x+y\">go</a>");
}

// External keeps a URL only when it begins with an http or https scheme, in any letter case.
// Anything else, including a leading space or an empty string, becomes "about:invalid".
TEST(SetupHtmlTest, ExternalLinksKeepOnlyWebSchemes) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"https://app.corvanta.com/app/settings/devices?code=AB%2BC",
       "https://app.corvanta.com/app/settings/devices?code=AB%2BC"},
      {"HTTP://example.com/x", "HTTP://example.com/x"},
      {"javascript:alert(1)", "about:invalid"},
      {" https://x", "about:invalid"},
      {"data:text/html,hi", "about:invalid"},
      {"", "about:invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Url::External(c.in).text(), c.out);
  }
  // External leaves the kept URL as typed; its quotes and ampersand are escaped only when it lands
  // in the attribute.
  EXPECT_EQ(Html().Open("a", {Attr("href", Url::External("https://x/?a=\"1\"&b"))}).str(),
            "<a href=\"https://x/?a=&#34;1&#34;&amp;b\">");
}

TEST(SetupHtmlTest, JsonInDataAttributes) {
  Json v = {{"ids", "a b"}, {"text", "</script><b x='1'>&"}};
  EXPECT_EQ(Html().Open("div", {Attr::Data("data-page", v)}).str(),
            "<div data-page=\"{&#34;ids&#34;:&#34;a b&#34;,&#34;text&#34;:&#34;\\u003c/script\\u003e\\u003cb "
            "x=&#39;1&#39;\\u003e\\u0026&#34;}\">");
}

// A false Flag or a false If drops the attribute entirely, and a true Flag is written bare with no
// value.
TEST(SetupHtmlTest, FlagsAndConditionalAttributes) {
  EXPECT_EQ(Html()
                .Void("input", {Attr::Flag("checked"), Attr::Flag("hidden", false),
                                Attr::If(false, Attr("a", "b")), Attr::If(true, Attr("c", "d"))})
                .str(),
            "<input checked c=\"d\">");
}

// The nonce is escaped as an attribute value, but the script body is written raw, so "<" in code
// survives. A body holding a closing script tag, here in upper case, is dropped and the element is
// left empty.
TEST(SetupHtmlTest, InlineAssetsCarryTheNonceAndCannotCloseTheirElement) {
  Asset script{"x.js", "var a = 1 < 2;"};
  EXPECT_EQ(Html().InlineScript("ab12", script).str(), "<script nonce=\"ab12\">var a = 1 < 2;</script>");
  EXPECT_EQ(Html().InlineScript("\"><x", script).str(),
            "<script nonce=\"&#34;&gt;&lt;x\">var a = 1 < 2;</script>");
  Asset evil{"y.js", "a = '</SCRIPT><b>';"};
  EXPECT_EQ(Html().InlineScript("n", evil).str(), "<script nonce=\"n\"></script>");
}

TEST(SetupHtmlTest, EmbeddedAssetsAreWholeAndSafeInline) {
  // Every embedded asset must be over 100 bytes, contain no "</" so it can be inlined, and end in
  // a newline.
  for (const Asset* a : {&assets::kPageCss, &assets::kHomeJs, &assets::kLiveJs, &assets::kConfirmJs}) {
    SCOPED_TRACE(std::string(a->name));
    EXPECT_GT(a->text.size(), 100u);
    EXPECT_EQ(a->text.find("</"), std::string_view::npos);
    EXPECT_EQ(a->text.find("http"), std::string_view::npos) << "no external URLs";
    EXPECT_EQ(a->text.back(), '\n');
  }
  // The home script must open its live stream on the /events path.
  EXPECT_NE(assets::kHomeJs.text.find("tallywickLive('/events'"), std::string_view::npos);
}

}  // namespace
}  // namespace tallywick
