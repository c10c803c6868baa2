// A Siemens S7 connection's page: S7 PLCs don't share their tag names, so
// the user types addresses and sees their types and live values, beside
// the values of every address the mappings read.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "setup_page/server/form.h"
#include "setup_page/html/html.h"
#include "setup_page/html/page.h"
#include "sources/model.h"
#include "sources/reader.h"
#include "setup_page/handlers.h"

namespace tallywick {

// The most addresses read at a time from the page.
inline constexpr size_t kMaxS7Addresses = 20;

struct s7Query {
  std::vector<std::string> Read;
  // One address a line, for the text area.
  std::string Text() const;
};

// The "read" list: split at line breaks and commas, trimmed, blanks and
// addresses already listed (in any spelling) left out, at most 20. A bad
// address stays: it shows as a bad row.
std::vector<std::string> parseS7Query(const Values& query);

struct s7Row {
  std::string Addr;   // as typed; the key form in the mapped table
  std::string Key;    // the key live values arrive under
  std::string Type;   // empty for a bad address
  std::string Value;  // the shown value, or the check's message for a bad address
  bool Bad = false;
};

// "–  " and the reason for a value that can't be shown as a number.
std::string s7Shown(const Value& v);
std::vector<s7Row> s7Rows(const Reader& reader, const std::vector<std::string>& addresses);
// The key forms of the addresses the mappings on connection `id` read, each
// once, sorted.
std::vector<std::string> mappedS7(const Sources& sources, const std::string& id);
// A watch on the valid addresses; with none it still makes the reader
// connect. Gives the remover.
std::function<void()> s7Watch(Reader& reader, const std::vector<std::string>& addresses);

struct s7Data {
  Connection Conn;
  std::string Text;
  std::string State;
  bool StateOK = true;
  s7Query Query;
  std::vector<s7Row> Rows;
  std::vector<s7Row> Mapped;
  std::vector<std::string> Machines;
  std::string Live;
};

// The stream query: "id", and "read" when there are addresses.
std::string s7LiveQuery(const std::string& id, const std::vector<std::string>& addresses);
// {"state","stateOk","values":{key:shown},"types":{key:type}} of the good rows.
Json s7LiveJson(const std::string& state, bool ok, const std::vector<s7Row>& rows,
                const std::vector<s7Row>& mapped);

// The page's record for the addresses in base.Query and those the mappings
// read (`mapped`), read once after the request came; nothing when the
// browser went away meanwhile.
std::optional<s7Data> s7DataFor(const PageRequest& req, Reader& reader, s7Data base,
                                const std::vector<std::string>& mapped);

void drawS7(Html& h, const pageData& d, const s7Data& data);

// The connection page of a type that reads addresses (kAddressesPage): a
// read of the addresses asked for and of those the mappings read, and its
// live stream.
void showAddresses(Agent& agent, const PageRequest& req, httplib::Response& res, pageData d, Reader& reader,
                   const Connection& conn, std::vector<std::string> machines);
void addressesEvents(Agent& agent, const PageRequest& req, httplib::Response& res);

}  // namespace tallywick
