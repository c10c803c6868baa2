// The style sheet and scripts of the setup page, embedded at build time from
// src/setup_page/assets/ (see assets.cmake).
#pragma once

#include <string_view>

namespace tallywick {

// The text of one embedded file.
struct Asset {
  std::string_view name;
  std::string_view text;
};

namespace assets {
extern const Asset kPageCss;  // page.css
extern const Asset kHomeJs;   // home.js
extern const Asset kPreviewJs;     // preview.js: the machine and meter mapping pages
extern const Asset kConnectionJs;  // connection.js
extern const Asset kS7Js;          // s7.js
extern const Asset kTagsJs;        // tags.js: the Logix and OPC UA connection pages
extern const Asset kLiveJs;        // live.js: the live pages' stream, and what they show when it ends
extern const Asset kPickJs;         // pick.js: the point picker of the mapping pages
extern const Asset kConfirmJs;     // confirm.js: the question before unpairing or deleting
}  // namespace assets

}  // namespace tallywick
