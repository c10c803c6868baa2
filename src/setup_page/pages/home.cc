/*
 * Draws the home page: a pairing code panel while pairing, an update notice, and tables of paired
 * machines and meters, or an invitation to pair when there is nothing. The page carries its shape
 * (pairing state, update, and the machine and meter IDs) in data-page; homeLive streams liveJson
 * records built by statusOf, and the page's script compares them against that shape. The keys in
 * liveJson match the data-f names that liveLine and resultSpan write on each row ("lastPing",
 * "result", "notice", "queued", "sent", "lastSent", "last"), so a record can fill in those cells
 * without a redraw. When a paired device is added or removed, the shape changes and the page is
 * redrawn instead.
 */
#include "setup_page/pages/home.h"

#include "core/format.h"
#include "setup_page/html/helpers.h"
#include "setup_page/html/pieces.h"
#include "setup_page/pages/confirm_steps.h"

namespace tallywick {
namespace {

// Joins with single spaces, so machines "a" and "b" give "a b" and none give "". The joined string
// is what the shape compares.
std::string joinIDs(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) {
    if (!out.empty()) out += ' ';
    out += id;
  }
  return out;
}

// What the live script compares the stream with: a change of any of these
// redraws the page.
Json pageShape(const View& v) {
  std::vector<std::string> machines, meters;
  for (const auto& m : v.Machines) machines.push_back(m.ID);
  for (const auto& m : v.Meters) meters.push_back(m.ID);
  // Holds only what changes the layout; per-row values such as the last ping are left out, so that
  // they update in place.
  return Json{{"pairing", v.Pairing},
              {"update", v.Update},
              {"machines", joinIDs(machines)},
              {"meters", joinIDs(meters)}};
}

// A live part of a row: the script finds it by data-f and hides it when
// its text is empty.
void liveLine(Html& h, StaticText field, std::string_view text, StaticText cls = "sub") {
  // The hidden flag is set from the initial text, so a line that starts empty is present but
  // hidden until the stream fills it.
  h.Elem("div",
         {Attr("class", cls.view()), Attr("data-f", std::string_view(field.view())),
          Attr::Flag("hidden", text.empty())},
         text);
}

void resultSpan(Html& h, std::string_view text, bool ok) {
  // The class is fixed at render from the OK flag: "good" or "bad".
  h.Elem("span",
         {Attr("data-f", "result"), Attr("class", ok ? "good" : "bad"), Attr::Flag("hidden", text.empty())},
         text);
}

void pluralLabel(Html& h, size_t n, std::string_view word) {
  // Adds "s" only for counts above one; the tables that use this are drawn only when there is at
  // least one device.
  h.Elem("p", {Attr("class", "label")}, Sprintf("%d %s%s · paired", n, word, n > 1 ? "s" : ""));
}

// The device keeps sending to the server it was paired with, not to the one in the settings file,
// until it is paired again.
void serverWarning(Html& h, std::string_view paired, std::string_view settings, std::string_view what) {
  h.Elem("div", {Attr("class", "notice")},
         Sprintf("Paired with %s, but the settings file names %s. This %s keeps sending to %s; unpair it and "
                 "pair again to switch.",
                 paired, settings, what, paired));
}

void drawPairing(Html& h, const pageData& d) {
  h.Open("section", {Attr("aria-label", "Pairing"), Attr("class", "pairing")});
  h.Elem("h1", "Enter this code in " + d.Product);
  h.Elem("div", {Attr("class", "code"), Attr("aria-label", "Pairing code")}, d.Code);
  h.Open("p").Text("In " + d.Product + ", go to ").Elem("b", "Settings > Devices");
  h.Text(Sprintf(", enter the code and pick the %s to send for, or open ",
                 d.PairKind == "meter" ? "meter" : "machine"));
  h.Elem("a", {Attr("href", Url::External(d.PairURL)), Attr("target", "_blank"), Attr("rel", "noopener")},
         d.PairURL);
  h.Text(".").Close("p");
  h.Elem("p", "The code works until " + when(d.CodeExpiry) +
                  ". This page updates by itself once the code is entered.");
  postButton(h, Url("/cancel"), d.CSRF, {}, "Cancel");
  h.Close("section");
}

void drawUpdate(Html& h, const pageData& d) {
  h.Open("section", {Attr("class", "update"), Attr("aria-label", "Update")});
  h.Elem("p", "Version " + d.Update + " of the agent is out. This PC runs " + d.Version + ".");
  h.Open("p").Elem(
      "a", {Attr("href", Url::External(d.Download)), Attr("target", "_blank"), Attr("rel", "noopener")},
      "See what's new and download it");
  h.Close("p");
  h.Elem("p", {Attr("class", "sub")},
         updatehow() + " The pairings, connections and settings stay as they are.");
  h.Close("section");
}

void drawMachines(Html& h, const pageData& d) {
  const auto& ms = d.Machines;
  h.Open("section", {Attr("class", "devices")});
  pluralLabel(h, ms.size(), "machine");
  // With exactly one machine, the heading names it; ms[0] is read only in that case.
  h.Elem("h1", ms.size() == 1 ? "Sending for " + ms[0].Name : std::string("Machines on this PC"));
  h.Elem("p", {Attr("class", "help")},
         "While this PC is on and online it pings " + d.Product +
             " for each machine, also after this page is closed. Each machine is paired with its own token. "
             "A machine with no data mapped just sends its tallywick.");
  h.Open("table").Open("thead").Open("tr");
  h.Elem("th", "Machine").Elem("th", "Reads from").Elem("th", {Attr("class", "narrow-hide")}, "Every");
  h.Elem("th", "Last ping").Elem("th", "");
  h.Close("tr").Close("thead").Open("tbody");
  for (const auto& m : ms) {
    h.Open("tr", {Attr("id", "m-" + m.ID)});
    h.Open("td")
        .Elem("div", m.Name)
        .Elem("div", {Attr("class", "sub")}, "paired " + when(m.PairedAt))
        .Close("td");

    h.Open("td");
    auto reads = d.Reads.find(m.ID);
    // Machines with a mapping show the connection name and the field count ("1 field", "3
    // fields"); machines without one show "Tallywick only" and get a Map data button instead of
    // Edit mapping.
    if (reads != d.Reads.end()) {
      h.Elem("div", reads->second.Connection);
      h.Elem("div", {Attr("class", "sub")},
             Sprintf("%d %s mapped", reads->second.Fields, reads->second.Fields == 1 ? "field" : "fields"));
    } else {
      h.Elem("div", "Tallywick only");
    }
    liveLine(h, "sent", m.Sent);
    h.Elem("a", {Attr("class", "button"), Attr("href", Url("/mapping").Query("machine", m.ID))},
           reads != d.Reads.end() ? "Edit mapping" : "Map data");
    h.Close("td");

    h.Elem("td", {Attr("class", "narrow-hide")}, minutes(m.Interval));

    h.Open("td").Open("div");
    h.Elem("span", {Attr("data-f", "lastPing")}, when(m.LastPingAt)).Text(" ");
    resultSpan(h, pingResult(m), m.LastPingOK);
    h.Close("div");
    liveLine(h, "notice", m.Notice, "notice");
    liveLine(h, "queued", queuedText(m.Queued));
    // The warning appears only when PairedWith is non-empty; meters instead compare their Server
    // with the settings directly.
    if (!m.PairedWith.empty()) serverWarning(h, m.PairedWith, d.Settings.Server, "machine");
    h.Close("td");

    h.Open("td");
    confirmButton(h, unpairStep(d, m), d.CSRF, "Unpair " + m.Name);
    h.Close("td").Close("tr");
  }
  h.Close("tbody").Close("table");
  // Drawn inside the machines section only when another machine may be added.
  if (d.CanAdd) postButton(h, Url("/pair"), d.CSRF, {}, "Add another machine");
  h.Close("section");
}

void drawMeters(Html& h, const pageData& d) {
  const auto& ms = d.Meters;
  h.Open("section", {Attr("class", "devices")});
  pluralLabel(h, ms.size(), "meter");
  h.Elem("h1", "Meters on this PC");
  h.Elem("p", {Attr("class", "help")},
         "The agent reads each meter's running total, and its rate when mapped, and sends them to " +
             d.Product +
             " in the meter's units. Readings that cannot be sent wait and go later, oldest first.");
  h.Open("table").Open("thead").Open("tr");
  h.Elem("th", "Meter").Elem("th", "Reads from").Elem("th", "Last sent").Elem("th", "");
  h.Close("tr").Close("thead").Open("tbody");
  for (const auto& m : ms) {
    h.Open("tr", {Attr("id", "e-" + m.ID)});
    // For example, a meter with Unit "kWh" and RateUnit "kW" shows its utility, then " · kWh, kW";
    // with no rate unit the comma part is left off.
    std::string units = utility(m.Utility) + " · " + m.Unit;
    if (!m.RateUnit.empty()) units += ", " + m.RateUnit;
    h.Open("td").Elem("div", m.Name).Elem("div", {Attr("class", "sub")}, units);
    h.Elem("div", {Attr("class", "sub")}, "paired " + when(m.PairedAt)).Close("td");

    h.Open("td");
    auto reads = d.MeterReads.find(m.ID);
    h.Elem("div", reads != d.MeterReads.end() ? reads->second : std::string("Not read yet"));
    liveLine(h, "last", m.Last);
    h.Elem("a", {Attr("class", "button"), Attr("href", Url("/meter").Query("meter", m.ID))},
           reads != d.MeterReads.end() ? "Edit mapping" : "Map data");
    h.Close("td");

    h.Open("td").Open("div");
    h.Elem("span", {Attr("data-f", "lastSent")}, when(m.LastSentAt)).Text(" ");
    resultSpan(h, meterResult(m), m.LastSentOK);
    h.Close("div");
    liveLine(h, "notice", m.Notice, "notice");
    liveLine(h, "queued", queuedText(m.Queued));
    if (m.Server != d.Settings.Server) serverWarning(h, m.Server, d.Settings.Server, "meter");
    h.Close("td");

    h.Open("td");
    confirmButton(h, unpairMeterStep(d, m), d.CSRF, "Unpair " + m.Name);
    h.Close("td").Close("tr");
  }
  h.Close("tbody").Close("table");
  h.Close("section");
}

void drawNotPaired(Html& h, const pageData& d) {
  h.Open("section", {Attr("class", "unpaired")});
  h.Elem("p", {Attr("class", "label")}, "Not paired");
  h.Elem("h1", "Pair this device with a machine or a meter");
  h.Elem("p",
         "For a machine, this agent sends a tallywick, so that " + d.Product +
             " knows this PC is up and can reach it, and the machine's data once you map it. For a utility "
             "meter it sends the readings: electricity, gas, water or compressed air.");
  h.Elem("p",
         "You enter a code in " + d.Product +
             "; no password or API key is stored on this PC. You can add more machines and meters later.");
  h.Open("div", {Attr("class", "actions")});
  postButton(h, Url("/pair"), d.CSRF, {}, "Pair a machine");
  postButton(h, Url("/pair"), d.CSRF, {{"kind", "meter"}}, "Pair a meter");
  h.Close("div").Close("section");
}

}  // namespace

liveStatus statusOf(const View& view) {
  liveStatus s;
  s.Pairing = view.Pairing;
  s.Notice = view.Notice;
  s.Update = view.Update;
  for (const auto& m : view.Machines) {
    // Each machine row is reduced to the same texts the table draws, so a live record and a fresh
    // render show the same words.
    s.Machines.push_back({m.ID, when(m.LastPingAt), pingResult(m), m.Notice, queuedText(m.Queued), m.Sent});
  }
  for (const auto& m : view.Meters) {
    s.Meters.push_back({m.ID, when(m.LastSentAt), meterResult(m), m.Notice, queuedText(m.Queued), m.Last});
  }
  return s;
}

Json liveJson(const liveStatus& s) {
  Json machines = Json::array(), meters = Json::array();
  for (const auto& m : s.Machines) {
    machines.push_back(Json{{"id", m.ID},
                            {"lastPing", m.LastPing},
                            {"result", m.Result},
                            {"notice", m.Notice},
                            {"queued", m.Queued},
                            {"sent", m.Sent}});
  }
  for (const auto& m : s.Meters) {
    meters.push_back(Json{{"id", m.ID},
                          {"lastSent", m.LastSent},
                          {"result", m.Result},
                          {"notice", m.Notice},
                          {"queued", m.Queued},
                          {"last", m.Last}});
  }
  return Json{{"pairing", s.Pairing},
              {"machines", machines},
              {"meters", meters},
              {"notice", s.Notice},
              {"update", s.Update}};
}

LiveProduce homeLive(ChangeSignal* changed, std::function<View()> snapshot) {
  return [changed, snapshot = std::move(snapshot)]() -> std::optional<LiveStep> {
    LiveStep step;
    // Reads the generation before taking the snapshot, so a change made while the snapshot is
    // built is newer than the generation being watched.
    step.watch.push_back({changed, changed->Generation()});
    step.record = liveJson(statusOf(snapshot()));
    return step;
  };
}

void drawHome(Html& h, const pageData& d) {
  h.Open("div", {Attr("id", "home"), Attr::Data("data-page", pageShape(d))});
  if (d.Pairing) drawPairing(h, d);
  if (!d.Update.empty()) drawUpdate(h, d);
  h.Elem("p",
         {Attr("id", "notice"), Attr("class", "notice"), Attr("role", "status"),
          Attr::Flag("hidden", d.Notice.empty())},
         d.Notice);
  const bool machines = !d.Machines.empty(), meters = !d.Meters.empty();
  if (machines) drawMachines(h, d);
  if (meters) drawMeters(h, d);
  // The meter button is drawn here only when some device is paired. With nothing paired,
  // drawNotPaired offers its own pair buttons instead.
  if ((machines || meters) && d.CanAddMeter) {
    postButton(h, Url("/pair"), d.CSRF, {{"kind", "meter"}},
               meters ? "Add another meter" : "Add a utility meter");
  }
  // With only meters, the machine button is drawn here, because drawMachines, which holds its own
  // Add button, is not drawn.
  if (meters && !machines && d.CanAdd) postButton(h, Url("/pair"), d.CSRF, {}, "Add a machine");
  // While a pairing is in progress, the code panel takes the place of the not-paired invitation.
  if (!machines && !meters && !d.Pairing) drawNotPaired(h, d);
  h.Close("div");
}

}  // namespace tallywick
