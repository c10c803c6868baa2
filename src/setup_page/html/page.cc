#include "setup_page/html/page.h"

#include <httplib.h>

#include "setup_page/assets.h"
#include "setup_page/pages/home.h"
#include "setup_page/pages/settings.h"
#include "core/random_hex.h"

namespace tallywick {
namespace {

void drawTab(Html& h, const HeaderTab& tab, bool current) {
  h.Elem("a", {Attr("href", Url(tab.path)), Attr::If(current, Attr("aria-current", "page"))}, tab.label);
}

}  // namespace

std::string pageCSP(std::string_view nonce) {
  return "default-src 'none'; style-src 'unsafe-inline'; script-src 'nonce-" + std::string(nonce) +
         "'; connect-src 'self'; form-action 'self'; frame-ancestors 'none'";
}

const HeaderTab* headerTab(std::string_view tab) {
  for (const HeaderTab& t : kHeaderTabs) {
    for (std::string_view page : t.pages) {
      if (page == tab) return &t;
    }
  }
  return nullptr;
}

std::string drawPage(const pageData& d, const PageContent& content) {
  const HeaderTab* current = headerTab(d.Tab);
  // Any tab no row names draws the home page.
  const bool home = d.Tab == "machines" || current == nullptr;
  Html h;
  h.Raw("<!DOCTYPE html>\n").Open("html", {Attr("lang", "en")}).Open("head");
  h.Void("meta", {Attr("charset", "utf-8")});
  h.Void("meta", {Attr("name", "viewport"), Attr("content", "width=device-width, initial-scale=1")});
  h.Elem("title", d.Product + " Agent");
  // Browsers without live updates still see the code being taken.
  if (home && d.Pairing) h.Void("meta", {Attr("http-equiv", "refresh"), Attr("content", "3")});
  h.InlineStyle(assets::kPageCss);
  // Shared by the page scripts, which come with the page's content. The
  // settings page has neither a form nor a live part.
  if (d.Tab != "settings") {
    h.InlineScript(d.Nonce, assets::kLiveJs);
    h.InlineScript(d.Nonce, assets::kConfirmJs);
  }
  h.Close("head").Open("body");

  h.Open("header").Elem("span", {Attr("class", "mark")}, "TALLYWICK AGENT");
  h.Open("nav", {Attr("aria-label", "Pages")});
  for (const HeaderTab& tab : kHeaderTabs) drawTab(h, tab, &tab == current);
  h.Close("nav").Close("header");

  const bool wide = d.Tab == "mapping" || d.Tab == "meter";
  h.Open("main", {Attr::If(wide, Attr("class", "wide"))});
  if (d.Tab == "settings") {
    drawSettings(h, d);
  } else if (home) {
    drawHome(h, d);
  } else if (content) {
    content(h, d);
  }
  h.Close("main");

  // As wide as the main area, so that both line up.
  h.Elem("footer", {Attr::If(wide, Attr("class", "wide"))}, d.Product + " Agent " + d.Version + " · " + d.DeviceName);
  if (d.Tab == "machines") h.InlineScript(d.Nonce, assets::kHomeJs);
  h.Close("body").Close("html");
  return h.str();
}

void render(httplib::Response& res, int status, pageData d, const PageContent& content) {
  d.Nonce = randomHex(16);
  res.headers.erase("Content-Security-Policy");
  res.set_header("Content-Security-Policy", pageCSP(d.Nonce));
  res.status = status;
  res.set_content(drawPage(d, content), "text/html; charset=utf-8");
}

}  // namespace tallywick
