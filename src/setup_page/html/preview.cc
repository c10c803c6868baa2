/*
 * Draws the "Now" part of a mapping page and builds the same content as one Json record for its
 * live stream. The page's script finds the parts through the ids "state", "preview" and "problems"
 * and each row's "now" cell, so these names must stay in step with the record's keys. A false
 * stateOK marks the state line with class "bad".
 */
#include "setup_page/html/preview.h"

namespace tallywick {

void drawPreviewRows(Html& h, const std::string& state, bool stateOK, const std::vector<previewRow>& rows) {
  h.Elem("p", {Attr("id", "state"), Attr::If(!stateOK, Attr("class", "bad"))}, state);
  h.Open("table", {Attr("id", "preview")}).Open("thead").Open("tr");
  h.Elem("th", "Field").Elem("th", "Reads").Elem("th", "Now");
  h.Close("tr").Close("thead").Open("tbody");
  for (const previewRow& r : rows) {
    h.Open("tr").Elem("td", r.Field).Elem("td", r.Point);
    // A matching row gets class "good" on its Now cell here and "match": true in the record.
    h.Elem("td", {Attr("data-f", "now"), Attr::If(r.Match, Attr("class", "good"))}, r.Now);
    h.Close("tr");
  }
  h.Close("tbody").Close("table");
}

void drawProblems(Html& h, const std::vector<std::string>& problems) {
  h.Open("ul", {Attr("id", "problems"), Attr("class", "bad")});
  for (const std::string& problem : problems) h.Elem("li", problem);
  h.Close("ul");
}

// The caller passes the key for the device's message, so the same builder serves both machines and
// meters.
Json previewRecord(const std::string& state, bool stateOK, const std::vector<previewRow>& rows,
                   std::string_view key, const std::string& sent, const std::vector<std::string>& problems) {
  Json list = Json::array();
  for (const previewRow& r : rows) {
    list.push_back(Json{{"field", r.Field}, {"point", r.Point}, {"now", r.Now}, {"match", r.Match}});
  }
  Json texts = Json::array();
  for (const std::string& s : problems) texts.push_back(s);
  return Json{
      {"state", state}, {"stateOk", stateOK}, {"rows", list}, {std::string(key), sent}, {"problems", texts}};
}

}  // namespace tallywick
