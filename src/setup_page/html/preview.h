// The "Now" part that the machine and meter mapping pages share: the
// reader's state, what each field reads now, the problems, and the same as
// the record of their live stream, which their one script (preview.js)
// applies to the page.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "setup_page/html/html.h"

namespace tallywick {

struct previewRow {
  std::string Field;
  std::string Point;
  std::string Now;
  bool Match = false;  // the status rule that decides the status now
};

// The state line and the table of rows.
void drawPreviewRows(Html& h, const std::string& state, bool stateOK, const std::vector<previewRow>& rows);
void drawProblems(Html& h, const std::vector<std::string>& problems);

// {"state","stateOk","rows":[{"field","point","now","match"}],KEY,"problems"}: KEY is what the
// device would send now ("ping" for a machine, "send" for a meter).
Json previewRecord(const std::string& state, bool stateOK, const std::vector<previewRow>& rows,
                   std::string_view key, const std::string& sent, const std::vector<std::string>& problems);

}  // namespace tallywick
