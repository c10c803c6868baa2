// A machine's mapping page: the form that maps a connection's values to the
// machine's status rules, counts, part number and metrics, and the live
// preview of the ping the mapping would send now.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agent/snapshot.h"
#include "core/error.h"
#include "core/json.h"
#include "setup_page/server/form.h"
#include "setup_page/html/html.h"
#include "setup_page/html/page.h"
#include "setup_page/html/point_form.h"
#include "setup_page/html/preview.h"
#include "sources/evaluate.h"
#include "sources/model.h"
#include "sources/reader.h"
#include "sources/connection_type.h"
#include "setup_page/handlers.h"

namespace tallywick {

inline constexpr int kRuleRows = 8;
inline constexpr int kMaxMetricRows = 20;
inline constexpr int kEmptyMetricRows = 3;

struct ruleForm {
  pointForm Point;
  std::string Test;
  std::string Value;
  std::string Status;
  friend bool operator==(const ruleForm&, const ruleForm&) = default;
};

struct metricForm {
  std::string Name;
  pointForm Point;
  std::string Scale;
  std::string Offset;
  friend bool operator==(const metricForm&, const metricForm&) = default;
};

struct mappingForm {
  std::string Connection;
  std::vector<ruleForm> Rules;
  std::string Otherwise;
  pointForm Cycles, Bad, Part;
  std::vector<metricForm> Metrics;

  // Fills up to 8 rule rows and adds up to 3 empty metric rows (20 at most).
  void pad();
  // The mapping for a connection of type `kind`; the first error only.
  Result<tallywick::Mapping> mapping(const std::string& kind) const;
};

mappingForm formFromMapping(const std::optional<Mapping>& m);
mappingForm readMappingForm(const Values& posted);

struct previewLive {
  std::string State;
  bool StateOK = true;
  std::vector<previewRow> Rows;
  std::string Ping;
  std::vector<std::string> Problems;
};

// The preview from an evaluation and the reader's state text.
previewLive previewFrom(const Mapping& m, const Evaluation& e, std::pair<std::string, bool> state);
// {"state","stateOk","rows":[{"field","point","now","match"}],"ping","problems"}.
Json previewJson(const previewLive& p);

struct mappingData {
  MachineView Machine;
  std::string PickFor;
  std::vector<tallywick::Connection> Connections;
  std::string ConnectionName;
  std::string Kind{connectionTypeOrFirst("").id};
  mappingForm Form;
  bool Saved = false;
  std::string Error;
  std::string ErrorRow;  // the form row the error is about (mappingErrorRow)
  previewLive Preview;
  bool CountsAside = false;
};

// The form row a refusal is about: "rule0".."rule7" by row, "cycles", "bad",
// "part", "metric0".., "otherwise"; "" when it is about the whole mapping.
std::string mappingErrorRow(const mappingForm& f, const std::string& error);
// The checks of a saved mapping count only the rules that were filled in;
// the page numbers rules by their row. Gives the error with the row number.
std::string numberRuleByRow(const mappingForm& f, const std::string& error);

// Chooses the connection the form is drawn for: the one asked for, else the
// saved mapping's, else the first. A form for another connection of the
// same type keeps the saved points; one for another type starts empty.
void chooseConnection(mappingData& d, const std::optional<Mapping>& saved, const std::string& asked);

void drawMapping(Html& h, const pageData& d, const mappingData& data);

// The routes of a machine's mapping page: show, save, delete and the live
// preview.
void addMappingPage(Router& routes, Agent& agent, PageDataFor page);

}  // namespace tallywick
