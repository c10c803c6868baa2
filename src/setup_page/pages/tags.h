// A Logix connection's page: the controller's tag list, found by part of a
// name and listed again on demand, with live values of the tags that read
// as one value, and one tag read as typed.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/json.h"
#include "devices/logix_tags.h"
#include "setup_page/server/form.h"
#include "setup_page/html/html.h"
#include "setup_page/html/page.h"
#include "sources/model.h"
#include "sources/reader.h"
#include "setup_page/handlers.h"

namespace tallywick {

// The most rows a page shows; a longer match asks for more of the name.
inline constexpr size_t kMaxTagRows = 200;

struct tagsQuery {
  std::string Q;       // the search text, trimmed
  std::string One;     // a tag to read, trimmed
  bool Reload = false;  // list the tags again
};

tagsQuery parseTagsQuery(const Values& query);

struct tagRow {
  std::string Name;
  std::string Type;
  std::string Value;
  bool Live = false;  // reads as one value: only such rows show one
};

struct tagMatch {
  std::vector<tagRow> Rows;  // the first kMaxTagRows, in list order
  size_t Matched = 0;
};

// Tags whose name holds the search text, ignoring case; all for an empty one.
tagMatch matchTags(const std::vector<LogixTag>& tags, const std::string& q);

// Returns once a round that began after the call has ended, the limit has
// passed or ctx has ended; false only for the last.
bool waitNextRound(const Context& ctx, Reader& reader, Duration limit);

struct tagsListing {
  std::vector<tagRow> Rows;
  size_t Matched = 0, Total = 0;
  std::string ListError;  // empty when the listing worked
  bool oneIsArray = false;  // `one` names a whole array: it is not read
  std::function<void()> unwatch;  // removes the watch the listing left on the reader
};

// Makes the reader connect, lists (the cached list unless `reload`) and
// matches, and leaves a watch on the live rows and `one` (unless the list
// says it is an array).
tagsListing tagsWatch(const Context& ctx, Reader& reader, LogixTagList& list, const std::string& q,
                      const std::string& one, bool reload, Duration limit);

// "trust", "rejected", "failed", "connecting" (the listing failed) or "ok":
// a page whose phase moves loads itself again.
std::string tagsPhase(const ReaderState& state, bool listed);

struct tagsData {
  Connection Conn;
  std::string Text;
  std::string State;
  bool StateOK = true;
  std::string Phase;
  tagsQuery Query;
  std::vector<tagRow> Rows;
  size_t Matched = 0, Total = 0;
  std::string ListError;
  std::string OneError;
  std::string OneValue;
  std::string OneType;
  std::vector<std::string> Machines;
  std::string Live;
};

// The page's record; nothing when the browser went away while it waited.
// Conn, Text and Machines are the caller's.
std::optional<tagsData> tagsDataFor(const Context& ctx, Reader& reader, LogixTagList& list, tagsData base,
                                    const Values& query);

// The stream query: "id", "one" and "q" (the last two when set).
std::string tagsLiveQuery(const std::string& id, const tagsQuery& q);
// {"state","stateOk","phase","values":{name:shown},"one"}.
Json tagsLiveJson(const std::string& state, bool ok, const std::string& phase, const Reader& reader,
                  const std::vector<tagRow>& rows, const std::string& one);

// How many tags the list shows out of how many, and when it was listed.
std::string tagCountText(const tagsData& data);

void drawTags(Html& h, const pageData& d, const tagsData& data);

// The connection page of a type that lists its tags (kTagsPage), and its
// live stream.
void showTagList(const PageRequest& req, httplib::Response& res, pageData d, Reader& reader, LogixTagList& list,
                 const Connection& conn, std::vector<std::string> machines);
void tagListEvents(Agent& agent, const PageRequest& req, httplib::Response& res);

}  // namespace tallywick
