// Decoding an OPC UA answer must never crash, read past what arrived or
// take more memory than its budget, whatever the server sends; a failure
// always has a text, and whatever decodes encodes again to bytes that decode
// to the same value. The checks of a session's answer hold for any answer.
#include <cstdlib>
#include <string>
#include <string_view>

#include "protocols/opcua/encoding.h"
#include "protocols/opcua/messages.h"
#include "protocols/opcua/node_id.h"
#include "protocols/opcua/session_check.h"
#include "protocols/opcua/value_text.h"

using namespace tallywick;
using namespace tallywick::opcua;

namespace {

template <class T>
void Check(const Result<T>& r) {
  if (!r.ok() && r.error().text().empty()) std::abort();
}

// Values: decode, encode, decode again: the second encoding is the first's.
void Values(std::string_view b) {
  Decoder d(b);
  Variant v = d.VariantValue();
  DataValue dv = d.DataValueValue();
  ExpandedNodeId x = d.ExpandedNode();
  DiagnosticInfo di = d.Diagnostic();
  if (!d.ok()) {
    if (d.error().text().empty()) std::abort();
    return;
  }
  Encoder e;
  e.VariantValue(v);
  e.DataValueValue(dv);
  e.ExpandedNode(x);
  e.Diagnostic(di);
  Decoder again(e.bytes());
  Encoder e2;
  e2.VariantValue(again.VariantValue());
  e2.DataValueValue(again.DataValueValue());
  e2.ExpandedNode(again.ExpandedNode());
  e2.Diagnostic(again.Diagnostic());
  if (!again.ok() || again.remaining() != 0 || e2.bytes() != e.bytes()) std::abort();
}

// Node id text: what parses formats to text that parses to the same id.
void NodeIdText(std::string_view t) {
  auto id = ParseNodeId(t);
  if (!id.ok()) {
    if (id.error().text().empty()) std::abort();
    return;
  }
  auto back = ParseNodeId(FormatNodeId(*id));
  if (!back.ok() || !(*back == *id)) std::abort();
}

// A CreateSession answer: its endpoint list matches itself in any order,
// and matches no list with one endpoint less.
void SessionAnswer(std::string_view b) {
  auto r = DecodeCreateSession(b);
  Check(r);
  if (!r.ok()) return;
  const auto& listed = r->serverEndpoints;
  std::vector<EndpointDescription> reversed(listed.rbegin(), listed.rend());
  if (CompareEndpoints(listed, reversed)) std::abort();
  if (!listed.empty()) {
    std::vector<EndpointDescription> shorter(listed.begin() + 1, listed.end());
    if (!CompareEndpoints(listed, shorter)) std::abort();
  }
  for (SecurityMode mode : {SecurityMode::kNone, SecurityMode::kSign, SecurityMode::kSignAndEncrypt}) {
    Error e = CheckServerNonce(mode, r->serverNonce);
    if (e && e.text().empty()) std::abort();
  }
}

// Every DateTime in a Read answer lands in 1601..9999 and formats.
void ReadTimes(std::string_view b) {
  auto r = DecodeRead(b);
  Check(r);
  if (!r.ok()) return;
  for (const DataValue& v : *r) {
    for (int64_t t : {v.sourceTimestamp, v.serverTimestamp}) {
      UnixTime u = DateTimeToUnix(t);
      if (u.seconds < -11644473600LL || u.seconds > 253402300799LL || u.ticks < 0 || u.ticks > 9999999) std::abort();
      if (DateTimeRFC3339(t).size() < 20) std::abort();
    }
    VariantText(v.value);
  }
}

}  // namespace

// Input: one byte choosing what to decode, then the bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view b(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 11) {
    case 0: Check(DecodeRead(b)); break;
    case 1: Check(DecodeBrowse(b, kBrowseResponse)); break;
    case 2: Check(DecodeBrowse(b, kBrowseNextResponse)); break;
    case 3: Check(DecodeGetEndpoints(b)); break;
    case 4: Check(DecodeCreateSession(b)); break;
    case 5: Check(DecodeActivateSession(b)); break;
    case 6: Check(DecodeOpenSecureChannel(b)); break;
    case 7: Values(b); break;
    case 8: NodeIdText(b); break;
    case 9: SessionAnswer(b); break;
    case 10: ReadTimes(b); break;
  }
  return 0;
}
