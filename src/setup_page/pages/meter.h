// A meter's mapping page: the form that maps a connection's values to the
// meter's running total and its rate, and the live preview of the reading it
// would send now.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agent/snapshot.h"
#include "core/error.h"
#include "core/json.h"
#include "meters/evaluate_meter.h"
#include "setup_page/server/form.h"
#include "setup_page/html/html.h"
#include "setup_page/html/page.h"
#include "setup_page/html/preview.h"
#include "setup_page/html/point_form.h"
#include "sources/model.h"
#include "sources/connection_type.h"
#include "setup_page/handlers.h"

namespace tallywick {

inline constexpr char kNothingSent[] = "Nothing: the total can't be read.";

struct meterForm {
  std::string Connection;
  pointForm Total;
  std::string TotalScale;
  pointForm Rate;
  std::string RateScale;
  std::string Every;
  std::string WrapsAt;
  bool Count = false;

  // The meter mapping for a connection of type `kind`; the first error only.
  Result<MeterMapping> mapping(const std::string& kind) const;
  friend bool operator==(const meterForm&, const meterForm&) = default;
};

meterForm formFromMeterMapping(const std::optional<MeterMapping>& m);
meterForm readMeterForm(const Values& posted);

struct meterLive {
  std::string State;
  bool StateOK = true;
  std::vector<previewRow> Rows;
  std::string Send;  // the reading as JSON; empty when nothing would be sent
  std::vector<std::string> Problems;
};

// The preview from an evaluation, the reader's state text, the meter's units
// and the time it is shown at.
meterLive meterPreviewFrom(const MeterMapping& m, const MeterEvaluation& e, std::pair<std::string, bool> state,
                           const MeterView& meter, SystemTime now);
// {"state","stateOk","rows":[{"field","point","now","match"}],"send","problems"}.
Json meterLiveJson(const meterLive& p);

struct meterData {
  MeterView Meter;
  std::string PickFor;
  std::vector<tallywick::Connection> Connections;
  std::string ConnectionName;
  std::string Kind{connectionTypeOrFirst("").id};
  meterForm Form;
  bool Saved = false;
  std::string Error;
  meterLive Preview;
};

// The connection the form is drawn for: the one asked for, else the saved
// mapping's, else the first. Another type starts from the defaults but keeps
// the send interval.
void chooseMeterConnection(meterData& d, const std::optional<MeterMapping>& saved, const std::string& asked);

void drawMeter(Html& h, const pageData& d, const meterData& data);

// The routes of a meter's mapping page: show, save, delete and the live
// preview of the reading it would send.
void addMeterPage(Router& routes, Agent& agent, PageDataFor page);

}  // namespace tallywick
