// Parsing what a Logix controller sends must never crash or read past what
// arrived: encapsulation packets, connected and unconnected answers, replies,
// batches, Forward Open answers, values, tag listings and templates.
#include <cstdlib>
#include <span>
#include <vector>

#include "protocols/cip/frame.h"
#include "protocols/cip/tags.h"

using namespace tallywick;
using namespace tallywick::cip;

namespace {

void Check(const Error& e) {
  if (e && e.text().empty()) std::abort();
}

}  // namespace

// Input: a selector byte, then the bytes the controller sends.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint8_t sel = data[0];
  std::span<const uint8_t> in(data + 1, size - 1);

  auto encap = ParseEncap(in);
  Check(encap.error());
  auto len = EncapDataLength(in);
  Check(len.error());

  auto connected = ParseConnectedData(in, 0x01020304, static_cast<uint16_t>(sel));
  Check(connected.error());
  auto unconnected = ParseUnconnectedData(in);
  Check(unconnected.error());

  auto reply = ParseReply(in);
  Check(reply.error());
  if (reply.ok()) {
    if (reply->data.size() > in.size()) std::abort();
    auto batch = ParseMultipleService(*reply, sel % 8 + 1);
    Check(batch.error());
    if (batch.ok() && batch->size() != static_cast<size_t>(sel % 8 + 1)) std::abort();
    Check(ParseForwardOpen(*reply).error());
    Check(ReplyError(*reply, "x"));
  }

  auto typed = SplitTypedData(in);
  Check(typed.error());
  if (typed.ok()) {
    std::optional<int> bit;
    if (sel & 0x80) bit = sel & 0x3F;
    Check(DecodeValue(*typed, bit).error());
  }

  auto symbols = ParseSymbolList(in);
  Check(symbols.error());
  if (symbols.ok()) {
    for (const Symbol& s : *symbols) {
      if (s.dims.size() > 3 || s.name.size() > in.size()) std::abort();
    }
  }
  Check(ParseTemplateInfo(in).error());
  auto tmpl = ParseTemplate(in, static_cast<uint16_t>(sel));
  Check(tmpl.error());
  if (tmpl.ok() && tmpl->members.size() != sel) std::abort();

  // Tag names come from the user, not the controller, but take the same care.
  std::string name(reinterpret_cast<const char*>(in.data()), in.size());
  Check(ParseTagName(name).error());
  return 0;
}
