// The Connections tab: the list of connections with their readers' state
// and who reads them, and the form that adds, edits and deletes one.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "setup_page/server/form.h"
#include "setup_page/html/html.h"
#include "setup_page/html/page.h"
#include "sources/model.h"
#include "sources/reader.h"
#include "setup_page/handlers.h"

namespace tallywick {

// The connection form as posted text.
struct connectionForm {
  std::string ID;
  std::string Name;
  std::string Type;
  std::string Host;
  std::string Port;
  std::string Unit;
  std::string PollMS;
  std::string Slot;
  std::string Rack;
  std::string Endpoint;
  std::string Security;
  std::string User;
  std::string Password;  // never filled from a stored connection
  bool HasPassword = false;

  // The connection with its numbers parsed; ranges, names and hosts are
  // checked when it is saved.
  Result<Connection> connection() const;
};

connectionForm newConnectionForm(const std::string& type);
connectionForm formFromConnection(const Connection& c);
// Every field but the password, as posted.
connectionForm readConnectionForm(const Values& posted);

// A mapping kept for a machine or meter that is not paired here now: it is
// not read, and the person may let go of it.
struct unpairedMapping {
  std::string Kind;    // "machine" or "meter"
  std::string Device;  // its ID
  std::string Name;    // as the list of readers names it
};

struct connectionRow {
  Connection Conn;
  std::string State;
  bool StateOK = true;
  std::vector<std::string> Machines;
  std::vector<unpairedMapping> Unpaired;
};

// The form field a refusal is about ("name", "host", "port", ...); "" when
// it is about the whole connection.
std::string connectionErrorField(const std::string& error);

struct connectionsData {
  std::vector<connectionRow> Rows;
  connectionForm Form;
  bool Show = false;
  std::string Error;
};

// The names of the devices whose mappings read connection `id`, sorted;
// `names` maps machine and meter IDs to names.
std::vector<std::string> readersOf(const Sources& sources, const std::string& id,
                                   const std::map<std::string, std::string>& names);
// The mappings of devices not paired in `v` that read connection `id`:
// machines first, then meters.
std::vector<unpairedMapping> unpairedMappings(const Sources& sources, const std::string& id, const View& v);
// One row of the list; no reader leaves the state empty.
connectionRow connectionRowFor(const Connection& c, const std::optional<ReaderState>& reader,
                               std::vector<std::string> machines);

void drawConnections(Html& h, const pageData& d, const connectionsData& data);

// The routes of the Connections tab: the list, and saving and deleting one.
void addConnectionsPage(Router& routes, Agent& agent, PageDataFor page);

}  // namespace tallywick
