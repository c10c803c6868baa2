/*
 * Turns OPC UA read and browse answers into what the pages and rounds use. readNodes parses each
 * id text, asks for the parseable ones in batches of kNodesPerRead and matches each answer back to
 * its text by position, turning it into a Value through valueOf. valueOf gives a number only for a
 * good, scalar Boolean or numeric value; text, dates, lists and other kinds keep an Err and, where
 * they can, a Text. browseNode browses a node once, then follows continuation points through
 * collect until none is left or the list reaches kBrowseCap, and releases any point still open.
 */
#include "devices/opcua_read.h"

#include <algorithm>
#include <array>

#include "core/format.h"
#include "core/text.h"
#include "protocols/opcua/node_id.h"
#include "protocols/opcua/status_names.h"
#include "protocols/opcua/value_text.h"

namespace tallywick {
namespace {

using opcua::Scalar;
using opcua::Variant;

// The names a Value's Type carries, by built-in type id.
constexpr std::array<std::string_view, 26> kTypeNames = {
    "Null",           "Boolean",       "SByte",         "Byte",          "Int16",           "Uint16",
    "Int32",          "Uint32",        "Int64",         "Uint64",        "Float",           "Double",
    "String",         "DateTime",      "GUID",          "ByteString",    "XMLElement",      "NodeID",
    "ExpandedNodeID", "StatusCode",    "QualifiedName", "LocalizedText", "ExtensionObject", "DataValue",
    "Variant",        "DiagnosticInfo"};

// The table covers type ids 0 to 25; any larger id gets a generic name, so 30 becomes "type 30"
// rather than indexing past the array.
std::string typeName(uint8_t type) {
  return type < kTypeNames.size() ? std::string(kTypeNames[type]) : Sprintf("type %d", type);
}

// Only the int64_t, uint64_t and double alternatives count as numbers; any other alternative gives
// nullopt, which the caller reports as "no value". 64-bit integers above 2^53 lose precision in
// the conversion to double.
std::optional<double> number(const Scalar& s) {
  if (const auto* i = std::get_if<int64_t>(&s)) return static_cast<double>(*i);
  if (const auto* u = std::get_if<uint64_t>(&s)) return static_cast<double>(*u);
  if (const auto* d = std::get_if<double>(&s)) return *d;
  return std::nullopt;
}


}  // namespace

// Checks run in a fixed order: missing data value, a status that is not good, no value, a list,
// then the scalar's type. Each failure fills Err and returns at once, so a later check never sees
// a case an earlier one rejected.
Value valueOf(const opcua::DataValue* dv) {
  Value v;
  if (!dv) {
    v.Err = "no value";
    return v;
  }
  // Good with info bits (a limit reached, a local override) still holds a
  // value the server stands by.
  if (!opcua::isGood(dv->status)) {
    v.Err = valueError(dv->status);
    return v;
  }
  const Variant& var = dv->value;
  // A scalar variant with no element would make values[0] below read out of range, so it is
  // treated like a missing value.
  if (!dv->hasValue || var.empty() || (!var.isArray && var.values.empty())) {
    v.Err = "no value";
    return v;
  }
  // Type is set before the list check so that even a rejected list tells the page what type it
  // holds.
  v.Type = typeName(var.type);
  // An empty array is still a list: it holds no number to pick.
  if (var.isArray || !var.dimensions.empty()) {
    v.Err = "a list of values; pick one element";
    return v;
  }
  // Only the first element is read; the checks above ensure a scalar variant has one.
  const Scalar& s = var.values[0];
  switch (var.type) {
    case opcua::kBoolean: {
      const bool* b = std::get_if<bool>(&s);
      v.OK = b != nullptr;
      // A boolean becomes 1 or 0, with "true" or "false" as its text; a variant whose element is
      // not a bool gives OK false and "no value".
      v.V = b && *b ? 1 : 0;
      v.Text = b && *b ? "true" : "false";
      if (!b) v.Err = "no value";
      return v;
    }
    case opcua::kSByte:
    case opcua::kByte:
    case opcua::kInt16:
    case opcua::kUInt16:
    case opcua::kInt32:
    case opcua::kUInt32:
    case opcua::kInt64:
    case opcua::kUInt64:
    case opcua::kFloat:
    case opcua::kDouble:
      // All ten numeric built-in types share number(); an element stored in a non-numeric
      // alternative ends as "no value", not as 0.
      if (auto n = number(s)) {
        v.OK = true;
        v.V = *n;
      } else {
        v.Err = "no value";
      }
      return v;
    case opcua::kString:
      // The string is kept as Text for display, while Err still marks it as unusable for a number.
      if (const auto* t = std::get_if<std::string>(&s)) v.Text = *t;
      v.Err = "text, not a number";
      return v;
    case opcua::kLocalizedText:
      if (const auto* t = std::get_if<opcua::LocalizedText>(&s)) v.Text = t->text;
      v.Err = "text, not a number";
      return v;
    case opcua::kDateTime:
      if (const auto* t = std::get_if<int64_t>(&s)) v.Text = opcua::DateTimeLocalText(*t);
      v.Err = "a date, not a number";
      return v;
    default:
      v.Err = v.Type + ", not a number";
      return v;
  }
}

// texts holds pointers into ids, which the caller keeps alive, so that answer i of a batch maps
// back to its text. With 450 parseable ids and kNodesPerRead 200, the batches are 200, 200 and 50.
// A text given twice is asked twice and its entry written twice.
Error readNodes(const Context& ctx, opcua::Client& client, const std::vector<std::string>& ids,
                std::map<std::string, Value>& out, Duration requestLimit) {
  std::vector<opcua::NodeId> asked;
  std::vector<const std::string*> texts;
  for (const std::string& text : ids) {
    auto id = opcua::ParseNodeId(text);
    if (!id.ok()) {
      // An unparseable text gets its entry without any request and takes no place in the batches.
      out[text] = Value{.Err = "not a node id"};
      continue;
    }
    asked.push_back(*id);
    texts.push_back(&text);
  }
  for (size_t from = 0; from < asked.size(); from += kNodesPerRead) {
    const size_t n = std::min(kNodesPerRead, asked.size() - from);
    std::vector<opcua::NodeId> batch(asked.begin() + from, asked.begin() + from + n);
    auto got = client.Read(ctx.WithTimeout(requestLimit), batch);
    if (!got.ok()) return got.error();
    // A short answer can't be matched by position, so the reading stops instead of giving values
    // to the wrong nodes.
    if (got->size() != n) return Errorf("the server answered %d of %d values", got->size(), n);
    for (size_t i = 0; i < n; i++) out[*texts[from + i]] = valueOf(&(*got)[i]);
  }
  return {};
}

namespace {

// Adds a result's references to `list`; false once the list is full.
bool collect(const opcua::BrowseResult& r, const std::string& self, BrowseList& list) {
  // The cap is checked before each reference, so the list never grows past kBrowseCap, and more is
  // set only when at least one reference is left over.
  for (const opcua::ReferenceDescription& ref : r.references) {
    if (list.items.size() >= kBrowseCap) {
      list.more = true;
      return false;
    }
    // References without a node id and the browsed node itself are left out of the list.
    if (ref.nodeId.node.isNull()) continue;
    std::string id = opcua::FormatNodeId(ref.nodeId.node);
    if (id == self) continue;
    BrowseItem item;
    item.Node = std::move(id);
    // The display name is preferred; a reference without one falls back to its browse name.
    item.Name = ref.displayName.text.empty() ? ref.browseName.name : ref.displayName.text;
    item.Variable = ref.nodeClass == opcua::NodeClass::kVariable;
    list.items.push_back(std::move(item));
  }
  return list.items.size() < kBrowseCap;
}

}  // namespace

// One context with the limit covers the first browse and every continuation, so the time limit
// bounds the whole listing, not each request.
Result<BrowseList> browseNode(const Context& parent, opcua::Client& client, const std::string& node,
                              const Connection& c, Duration limit) {
  auto id = opcua::ParseNodeId(node);
  if (!id.ok()) return Error::New("not a node id");
  const Context ctx = parent.WithTimeout(limit);
  opcua::BrowseDescription d;
  d.node = *id;
  d.nodeClassMask = 3;  // Object and Variable
  auto first = client.Browse(ctx, d, kRefsPerBrowse);
  // A failed request is turned into a user text by explain; a bad status on an answer that did
  // arrive gives the status name instead.
  if (!first.ok()) return explain(first.error(), c);
  if (!opcua::isGood(first->status)) return Error::New(statusText(first->status));

  BrowseList list;
  bool room = collect(*first, node, list);
  std::string point = first->continuationPoint;
  while (!point.empty() && room) {
    auto next = client.BrowseNext(ctx, point);
    // A failed continuation ends the listing with what was gathered so far, not an error; its
    // point stays set, so the list is marked more and the point is released below.
    if (!next.ok()) break;
    room = collect(*next, node, list);
    point = next->continuationPoint;
  }
  if (!point.empty()) {
    list.more = true;
    // The server keeps a point until told; its answer changes nothing here.
    (void)client.Release(ctx, point);
  }
  return list;
}

}  // namespace tallywick
