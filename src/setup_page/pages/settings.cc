/*
 * Draws the read-only settings page as a definition list of the agent's device, version, server,
 * port, logging options and settings-file path, all taken from pageData, followed by a note on how
 * to change them.
 */
#include "setup_page/pages/settings.h"

#include <string>

namespace tallywick {
namespace {

// Writes one dt/dd pair, passing both the name and the value to Elem.
void term(Html& h, std::string_view name, std::string_view value) { h.Elem("dt", name).Elem("dd", value); }

}  // namespace

void drawSettings(Html& h, const pageData& d) {
  const auto& s = d.Settings;
  h.Open("section", {Attr("class", "settings")});
  h.Elem("p", {Attr("class", "label")}, "Settings");
  h.Elem("h1", "This agent");
  h.Open("dl");
  term(h, "Device", d.DeviceName);
  term(h, "Version", d.Version);
  // The server row is labelled with the product name itself.
  term(h, d.Product, s.Server);
  term(h, "Setup page port", std::to_string(s.Port));
  term(h, "Log pings", s.LogPings ? "yes" : "no");
  term(h, "Keep logs", std::to_string(s.KeepDays) + " days");
  term(h, "Logs", d.LogDir);
  // With no settings file found, the path is still shown, marked as not created, because the
  // defaults are in force.
  term(h, "Settings file", s.ConfigFound ? s.ConfigPath : s.ConfigPath + " (not created, defaults in use)");
  h.Close("dl");
  h.Elem("p", {Attr("class", "help")},
         "To change these, edit the settings file as administrator, then restart the " + d.Product +
             " Agent service. New pairings use the service address above; machines already paired keep "
             "sending to the address that paired them.");
  h.Close("section");
}

}  // namespace tallywick
