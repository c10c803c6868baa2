/*
 * Builds the confirmation steps shown before unpairing a machine or a meter, removing a mapping or
 * deleting a connection. Each function fills a ConfirmStep with its question, the address the form
 * posts to with its hidden fields and the button's words, then appends the sentences that name
 * what goes. The two helpers in the anonymous namespace turn the queued count and the mapping
 * records held in pageData into those sentences.
 */
#include "setup_page/pages/confirm_steps.h"

#include "core/format.h"
#include "setup_page/html/helpers.h"

namespace tallywick {
namespace {

// "3 readings waiting to send are dropped."; nothing when none wait.
void dropsQueued(std::vector<std::string>& goes, int64_t queued) {
  // The verb is singular only for exactly one reading; zero or a negative count adds no sentence
  // at all.
  if (queued > 0) goes.push_back(queuedText(queued) + (queued == 1 ? " is" : " are") + " dropped.");
}

// "Its data mapping (4 fields from Press line) is removed."
std::string mappingGoes(const pageData& d, const std::string& machine) {
  // Without a record in d.Reads the sentence stays generic; otherwise it counts the fields, e.g.
  // Fields 4 and Connection "Press line" give "(4 fields from Press line)", and an empty
  // connection name drops the "from" part.
  auto reads = d.Reads.find(machine);
  if (reads == d.Reads.end()) return "Its data mapping is removed.";
  std::string what = Sprintf("%d %s", reads->second.Fields, reads->second.Fields == 1 ? "field" : "fields");
  if (!reads->second.Connection.empty()) what += " from " + reads->second.Connection;
  return "Its data mapping (" + what + ") is removed.";
}

// A meter's record holds only the connection's name, so the sentence names just where its readings
// come from.
std::string meterMappingGoes(const pageData& d, const std::string& meter) {
  auto reads = d.MeterReads.find(meter);
  if (reads == d.MeterReads.end()) return "Its data mapping is removed.";
  return "Its data mapping (from " + reads->second + ") is removed.";
}

}  // namespace

ConfirmStep unpairStep(const pageData& d, const MachineView& m) {
  ConfirmStep step{"Unpair " + m.Name + "?", {}, Url("/unpair"), {{"machine", m.ID}}, "Unpair", Url("/")};
  step.Goes.push_back("This PC deletes the machine's token and stops pinging " + d.Product +
                      " for it. Pairing it again takes a new code.");
  dropsQueued(step.Goes, m.Queued);
  // The mapping sentence is added only when the machine has a record, so unpairing an unmapped
  // machine says nothing of a mapping.
  if (d.Reads.contains(m.ID)) step.Goes.push_back(mappingGoes(d, m.ID));
  return step;
}

ConfirmStep unpairMeterStep(const pageData& d, const MeterView& m) {
  ConfirmStep step{"Unpair " + m.Name + "?", {}, Url("/meter/unpair"), {{"meter", m.ID}}, "Unpair", Url("/")};
  step.Goes.push_back("This PC deletes the meter's token and stops sending its readings to " + d.Product +
                      ". Pairing it again takes a new code.");
  dropsQueued(step.Goes, m.Queued);
  if (d.MeterReads.contains(m.ID)) step.Goes.push_back(meterMappingGoes(d, m.ID));
  return step;
}

ConfirmStep stopReadingStep(const pageData& d, const MachineView& m) {
  ConfirmStep step{"Stop reading data for " + m.Name + "?", {}, Url("/mapping/delete"),
                   {{"machine", m.ID}}, "Stop reading data for this machine",
                   Url("/mapping").Query("machine", m.ID)};
  // Unlike unpairing, this always names the mapping; with no record mappingGoes falls back to its
  // generic sentence.
  step.Goes.push_back(mappingGoes(d, m.ID));
  step.Goes.push_back(m.Name + " stays paired and goes on sending its tallywick, without data.");
  return step;
}

ConfirmStep stopReadingMeterStep(const pageData& d, const MeterView& m) {
  ConfirmStep step{"Stop reading " + m.Name + "?", {}, Url("/meter/delete"), {{"meter", m.ID}},
                   "Stop reading this meter", Url("/meter").Query("meter", m.ID)};
  step.Goes.push_back(meterMappingGoes(d, m.ID));
  step.Goes.push_back(m.Name + " stays paired and sends no readings until it is mapped again.");
  return step;
}

// The kind and device are passed through unchanged as the post's fields; with no pageData the
// sentence cannot count fields.
ConfirmStep unmapUnpairedStep(const std::string& kind, const std::string& device, const std::string& name) {
  ConfirmStep step{"Stop reading data for " + name + "?", {}, Url("/connections/unmap"),
                   {{"kind", kind}, {"device", device}}, "Stop reading data for " + name, Url("/connections")};
  step.Goes.push_back("Its data mapping is removed from this PC. Pairing it again later starts with no mapping.");
  return step;
}

ConfirmStep deleteConnectionStep(const std::string& id, const std::string& name) {
  ConfirmStep step{"Delete the connection " + name + "?", {}, Url("/connections/delete"),
                   {{"id", id}}, "Delete this connection", Url("/connections").Query("edit", id)};
  step.Goes.push_back("Its address and settings are removed from this PC. The device itself is not changed.");
  return step;
}

}  // namespace tallywick
