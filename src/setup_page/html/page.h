// Full pages: the record every page is drawn from, the page skeleton (title,
// header with the three tabs, main area, footer) and render, which answers
// a request with a page under its own script nonce.
#pragma once

#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "agent/snapshot.h"
#include "setup_page/html/html.h"
#include "setup_page/settings_view.h"

namespace httplib {
struct Response;
}

namespace tallywick {

// What one machine's mapping reads, for the home page.
struct readsFrom {
  std::string Connection;  // empty when the mapping's connection is gone
  int Fields = 0;
};

// The record of a full page. The snapshot's fields are at the top level,
// the way pages address them.
struct pageData : View {
  std::string Tab;
  std::string CSRF;
  std::string Nonce;
  std::string Product;
  SettingsView Settings;
  std::string LogDir;
  std::map<std::string, readsFrom> Reads;
  std::map<std::string, std::string> MeterReads;
};

// Draws the main area of the tabs that have a page record of their own
// (connections, mapping, meter, ...). Home and settings are drawn here.
using PageContent = std::function<void(Html&, const pageData&)>;

// The Content-Security-Policy of a full page with this script nonce.
std::string pageCSP(std::string_view nonce);

// One tab of the page header: where it leads, its text, and the page tabs
// (pageData::Tab) on which it is the current one.
struct HeaderTab {
  StaticText path;
  std::string_view label;
  std::span<const std::string_view> pages;
};

inline constexpr std::string_view kMachinePages[] = {"machines", "mapping", "meter"};
inline constexpr std::string_view kConnectionPages[] = {"connections", "connection", "browse", "tags", "addresses"};
inline constexpr std::string_view kSettingsPages[] = {"settings"};

// The header's tabs, in the order drawn. A page is added by naming its tab
// in a row (a new row for a new header tab).
inline constexpr HeaderTab kHeaderTabs[] = {
    {"/", "Machines and meters", kMachinePages},
    {"/connections", "Connections", kConnectionPages},
    {"/settings", "Settings", kSettingsPages},
};

// The header tab that is current for a page tab; none for an unknown tab.
const HeaderTab* headerTab(std::string_view tab);

// The whole page as HTML text.
std::string drawPage(const pageData& d, const PageContent& content = nullptr);

// Answers with a full page: a fresh nonce (stored into d), the page's
// headers, the status (200, or 422 when a form is shown again with its
// error) and the page drawn from d.
void render(httplib::Response& res, int status, pageData d, const PageContent& content = nullptr);

}  // namespace tallywick
