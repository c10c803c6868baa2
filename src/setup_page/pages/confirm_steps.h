// The questions asked before unpairing a machine or a meter, deleting a
// connection and removing a mapping, each naming what goes.
#pragma once

#include <string>

#include "setup_page/html/confirm.h"

namespace tallywick {

// The token, the readings waiting to send and the data mapping go.
ConfirmStep unpairStep(const pageData& d, const MachineView& m);
ConfirmStep unpairMeterStep(const pageData& d, const MeterView& m);

// The machine's or the meter's mapping goes; the pairing stays.
ConfirmStep stopReadingStep(const pageData& d, const MachineView& m);
ConfirmStep stopReadingMeterStep(const pageData& d, const MeterView& m);

// The mapping of a machine or meter that is not paired here goes.
ConfirmStep unmapUnpairedStep(const std::string& kind, const std::string& device, const std::string& name);

// The connection's settings go; the device itself is not touched.
ConfirmStep deleteConnectionStep(const std::string& id, const std::string& name);

}  // namespace tallywick
