// The row of one connection type: everything that differs between Modbus,
// S7, Logix, OPC UA and any type added later. The rows themselves live with
// their rounds in devices/ and are registered when the program starts; the
// model, the checks, the reader and the pages only ever ask a row, so a new
// type touches no file outside its own.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "sources/model.h"

namespace tallywick {

class Round;
struct RoundOptions;  // the rounds' settings, defined beside the rows in devices/

// One choice of a field that offers a fixed list.
struct FieldChoice {
  std::string_view value;
  std::string_view label;
};

// The refusal of a poll interval that is not a number, the same for every type.
inline constexpr std::string_view kPollNotNumber = "read every must be a number of milliseconds";

// One field of a type's connection form, and where its value lives in the
// record.
struct ConnectionField {
  enum class Kind { kText, kNumber, kSecurity, kUser, kPassword };
  Kind kind;
  std::string_view label;      // "Port"
  std::string_view name;       // the form's field name: "port"
  int maxLength = 0;           // 0: none
  std::string_view hint;       // placeholder
  std::string_view initial;    // the value a new connection starts with
  std::string_view notNumber;  // numbers: the refusal of a text that isn't one
  std::string Connection::*text = nullptr;
  int64_t Connection::*number = nullptr;
  std::span<const FieldChoice> choices;  // kSecurity: what may be picked
};

struct ConnectionType {
  std::string_view id;         // as stored in "sources.json"
  std::string_view label;      // as the pages name it
  std::string_view article;    // "a" or "an", before the label
  std::string_view fieldWord;  // what texts call one of its points
  std::string_view pointHead;  // the column head of a named point
  std::string_view pointHint;  // the placeholder of a named point
  bool named = false;          // points are found by name and may hold text, not by number
  // The key a point's name is read and looked up under (names that differ
  // only in their spelling share one); null when the name is its own key.
  std::string (*nodeKey)(std::string_view) = nullptr;
  // The form a point's name is saved in; null to save it as written.
  std::string (*canonical)(std::string_view) = nullptr;
  // Checks of the type's own connection fields and of its points; null
  // while the type has none of its own.
  Error (*checkConnection)(const Connection&) = nullptr;
  Error (*checkPoint)(const Point&) = nullptr;

  std::span<const ConnectionField> fields;  // the connection form, in order
  std::string_view help;                    // under the connection form's title
  std::string_view mappingHelp;             // under a mapping's point table
  // The line under a connection's name and its address column.
  std::string (*describe)(const Connection&) = nullptr;
  std::string (*address)(const Connection&) = nullptr;

  // Makes the round that reads a connection of this type; null for a type
  // this version cannot read yet.
  std::unique_ptr<Round> (*makeRound)(const Connection&, const RoundOptions&) = nullptr;
  std::string_view
      page;  // the connection page that shows its data: "registers", "addresses", "tags"; "" for none yet
  bool listsTags = false;      // the device can list its tags (a tag list is kept per connection)
  bool keepsPassword = false;  // the connection signs in with a password, kept protected
  bool trustsServers = false;  // the user trusts the server's certificate on the connection's page
};

// Adds a row, or replaces the row of the same id. Rows are static objects
// that outlive every lookup. The first row added is the one an unknown type
// is treated as.
void registerConnectionType(const ConnectionType& row);
// Removes a row (tests that add a type of their own).
void unregisterConnectionType(std::string_view id);

// In the order they were registered, which is the order the pages offer them.
std::vector<const ConnectionType*> connectionTypes();
// The row of that id; null for an unknown id.
const ConnectionType* connectionType(std::string_view id);
// The row of that id, or the first row for an unknown one.
const ConnectionType& connectionTypeOrFirst(std::string_view id);

// The label of a connection type; the first row's label for a type it does
// not know.
std::string typeName(std::string_view kind);
// True for the types whose points are found by name.
bool named(std::string_view kind);

}  // namespace tallywick
