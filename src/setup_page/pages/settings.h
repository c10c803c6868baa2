// The settings page: the settings in force, read-only.
#pragma once

#include "setup_page/html/html.h"
#include "setup_page/html/page.h"

namespace tallywick {

void drawSettings(Html& h, const pageData& d);

}  // namespace tallywick
