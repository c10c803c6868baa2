/*
 * Helpers for the agent's ping data: picking the machines whose mappings read given connections,
 * deciding whether a failed send is kept for a late send, and building a short summary of the last
 * sent reading.
 */
#include "agent/data.h"

#include "link/client.h"
#include "sources/vocabulary.h"

namespace tallywick {
namespace {

// Falls back to the raw status text when statusKind knows no such status, so an unknown status
// still shows as itself.
std::string StatusLabel(const std::string& status) {
  const StatusKind* k = statusKind(status);
  return k ? std::string(k->label) : status;
}

}  // namespace

std::vector<std::string> machinesReading(const Sources& s, const std::set<std::string>& connections) {
  std::vector<std::string> ids;
  for (const auto& [id, mapping] : s.Mappings) {
    if (connections.count(mapping.Connection)) ids.push_back(id);
  }
  return ids;
}

// An error without an HTTPError means no answer arrived, so the reading is kept; with an answer,
// 503 gives true and 404 or 400 gives false.
bool queueable(const Error& err) {
  const HTTPError* h = err.As<HTTPError>();
  if (!h) return true;
  return h->Status == 408 || h->Status == 429 || h->Status >= 500;
}

std::string sentText(const std::optional<Reading>& r) {
  if (!r) return "";
  std::string out;
  auto add = [&](const std::string& piece) {
    // The separator goes only between pieces, so one piece gives just "Run" and an empty reading
    // gives "".
    if (!out.empty()) out += " \xC2\xB7 ";
    out += piece;
  };
  if (!r->Status.empty()) add(StatusLabel(r->Status));
  // Absent and zero counts are both skipped, so a reading with 0 cycles shows no cycle piece.
  if (r->CycleCount && *r->CycleCount != 0) add(std::to_string(*r->CycleCount) + " cycles");
  if (r->BadCount && *r->BadCount != 0) add(std::to_string(*r->BadCount) + " bad");
  if (r->Custom.size() == 1) add("1 metric");
  if (r->Custom.size() > 1) add(std::to_string(r->Custom.size()) + " metrics");
  return out;
}

}  // namespace tallywick
