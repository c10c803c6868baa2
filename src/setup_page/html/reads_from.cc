/*
 * Summarises every machine and meter mapping for the home page, by ID: the connection's name and,
 * for machines, how many fields are mapped.
 */
#include "setup_page/html/reads_from.h"

namespace tallywick {

std::map<std::string, readsFrom> machineReads(const Sources& sources) {
  std::map<std::string, readsFrom> reads;
  for (const auto& [id, m] : sources.Mappings) {
    readsFrom r;
    if (const Connection* c = sources.connection(m.Connection)) r.Connection = c->Name;
    r.Fields = static_cast<int>(m.Metrics.size());
    // Rules and Otherwise count as one field together, and each set Cycles, Bad or Part adds one:
    // 3 metrics plus rules plus Cycles gives 5.
    if (!m.Rules.empty() || !m.Otherwise.empty()) r.Fields++;
    for (const auto* p : {&m.Cycles, &m.Bad, &m.Part}) {
      if (*p) r.Fields++;
    }
    reads[id] = r;
  }
  return reads;
}

std::map<std::string, std::string> meterReads(const Sources& sources) {
  std::map<std::string, std::string> reads;
  for (const auto& [id, m] : sources.Meters) {
    if (const Connection* c = sources.connection(m.Connection)) reads[id] = c->Name;
  }
  return reads;
}

}  // namespace tallywick
