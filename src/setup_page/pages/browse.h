// An OPC UA connection's page: the server's address space from the Objects
// folder down with live values of its variables, one node read as typed,
// and the two trust dialogues (trusting the server's certificate, and
// getting the server to accept the agent's).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/json.h"
#include "setup_page/handlers.h"
#include "setup_page/html/html.h"
#include "setup_page/html/page.h"
#include "setup_page/server/form.h"
#include "sources/model.h"
#include "sources/reader.h"

namespace tallywick {

// The most steps of the path the links carry; older ones are dropped.
inline constexpr size_t kMaxTrail = 30;
inline constexpr char kObjectsNode[] = "i=85";

struct trailNode {
  std::string Node;
  std::string Name;  // as it was shown; may be empty
};

struct browseQuery {
  std::string Node = kObjectsNode;
  std::string Name;
  std::vector<trailNode> Up;  // the path above Node
  std::string One;            // a node id to read
};

browseQuery parseBrowseQuery(const Values& query);

// The hidden fields that keep a form in the folder `q` browses.
void folderFields(Html& h, const browseQuery& q);

// The link that browses `node` with `path` above it.
Url browseHref(const std::string& id, const std::string& node, const std::string& name,
               const std::vector<trailNode>& path);

struct crumb {
  std::string Label;
  Url Href;
};

struct browseRow {
  std::string Name;
  std::string Node;
  std::optional<Url> Href;  // folders and objects: browses them
  bool Variable = false;
  std::string Value;
  std::string Type;
};

struct browseListing {
  std::vector<BrowseItem> Items;
  bool More = false;
  std::string Error;  // empty when the browse worked
  std::function<void()> unwatch;  // removes the watch the browse left on the reader
};

// Makes the reader connect, browses `node` and leaves a watch on its
// variables and on `one`.
browseListing browseWatch(const Context& ctx, Reader& reader, Duration limit, const std::string& node,
                          const std::string& one);

struct browseData {
  Connection Conn;
  std::string Text;
  std::string State;
  bool StateOK = true;
  std::string Phase;
  std::shared_ptr<const ServerCert> Pending;
  bool Rejected = false;
  std::shared_ptr<const Identity> Me;
  std::string CertPath;
  browseQuery Query;
  std::string Here;
  std::vector<crumb> Trail;
  std::vector<browseRow> Rows;
  bool More = false;
  std::string BrowseError;
  std::string OneError;
  std::string OneValue;
  std::string OneType;
  std::vector<std::string> Machines;
  std::string Live;
};

// The page's record; nothing when the browser went away while it waited.
// Conn, Text and Machines are the caller's.
std::optional<browseData> browseDataFor(Agent& agent, const Context& ctx, Reader& reader, browseData base,
                                        const Values& query, const std::string& rawQuery);

void drawBrowse(Html& h, const pageData& d, const browseData& data);

// The connection page of a type that browses its server (kBrowsePage), its
// live stream, and the post of its trust form.
void showBrowse(Agent& agent, const PageRequest& req, httplib::Response& res, pageData d, Reader& reader,
                const Connection& conn, std::vector<std::string> machines);
void browseEvents(Agent& agent, const PageRequest& req, httplib::Response& res);
void trustServer(Agent& agent, const PageRequest& req, httplib::Response& res);

}  // namespace tallywick
