/*
 * Builds and checks the byte frames of an EtherNet/IP session: 24-byte encapsulation headers, the
 * item lists of unconnected and connected sends, Message Router requests and replies, Multiple
 * Service batches, and Forward Open and Close. Outgoing messages nest from the inside out.
 * BuildRequest makes a service request, BuildMultipleService can wrap several of them,
 * UnconnectedData or ConnectedData wraps the result in items, and BuildEncap adds the header.
 * Answers are unwrapped in the reverse order: ParseEncap, then ParseUnconnectedData or
 * ParseConnectedData, then ParseReply, and for a batch ParseMultipleService. Only the byte spans
 * passed in are used; no state is kept between calls.
 */
#include "protocols/cip/frame.h"

#include "core/format.h"

namespace tallywick::cip {

namespace {

// Item type codes of the common packet format, as written by UnconnectedData and ConnectedData and
// matched by the parsers below.
constexpr uint16_t kItemNull = 0x0000;
constexpr uint16_t kItemConnectedAddress = 0x00A1;
constexpr uint16_t kItemConnectedData = 0x00B1;
constexpr uint16_t kItemUnconnectedData = 0x00B2;

// Fixed padded paths, two words each, used as request destinations: the first by batches and after
// the route in Forward Open and Close, the second as the target of those two services.
constexpr uint8_t kMessageRouterPath[] = {0x20, 0x02, 0x24, 0x01};
constexpr uint8_t kConnectionManagerPath[] = {0x20, 0x06, 0x24, 0x01};

// Network connection parameters: point-to-point, low priority, variable size.
constexpr uint16_t kClassicParams = 0x4200;
// Its low 16 bits are left free for the connection size, which BuildForwardOpen ORs in.
constexpr uint32_t kLargeParams = 0x42000000;
// Class 3, application triggered, server.
constexpr uint8_t kTransportClass3 = 0xA3;
// Requested packet interval in microseconds (2 s), sent for both directions.
constexpr uint32_t kRpiMicros = 2000000;
// Priority/tick time and time-out ticks of the unconnected request: about 4 s.
constexpr uint8_t kTick = 0x0A;
constexpr uint8_t kTimeoutTicks = 0x05;

// Shared wording for every length check that fails, so all truncation errors read alike.
Error Short(const char* what) { return Errorf("cip: the %s is too short", what); }

// One item: its type and a view into the caller's buffer. It stays valid only while that buffer
// lives.
struct Item {
  uint16_t type = 0;
  std::span<const uint8_t> data;
};

// The common packet format items after the interface handle and time-out.
Result<std::vector<Item>> ParseItems(std::span<const uint8_t> data) {
  // Bytes 0 to 5 are the interface handle and time-out, which are skipped. The item count sits at
  // offset 6.
  if (data.size() < 8) return Short("answer's item list");
  size_t count = Le16(&data[6]);
  size_t at = 8;
  std::vector<Item> items;
  for (size_t i = 0; i < count; i++) {
    // `at` never passes data.size(), so this subtraction cannot wrap. It checks for a 4-byte item
    // header (type, length) before reading it.
    if (data.size() - at < 4) return Short("answer's item list");
    Item it;
    it.type = Le16(&data[at]);
    size_t len = Le16(&data[at + 2]);
    at += 4;
    if (data.size() - at < len) return Short("answer's item list");
    it.data = data.subspan(at, len);
    at += len;
    items.push_back(it);
  }
  // Trailing bytes after the last announced item are refused rather than ignored.
  if (at != data.size()) return Error::New("cip: the answer's item list has bytes left over");
  return items;
}

void Append(Bytes& b, std::span<const uint8_t> s) { b.insert(b.end(), s.begin(), s.end()); }

}  // namespace

// Any code not listed, such as 0x21, gives "unknown status".
std::string StatusName(uint8_t status) {
  switch (status) {
    case 0x00: return "Success";
    case 0x01: return "Connection failure";
    case 0x02: return "Resource unavailable";
    case 0x03: return "Invalid parameter value";
    case 0x04: return "Path segment error";
    case 0x05: return "Path destination unknown";
    case 0x06: return "Partial transfer";
    case 0x07: return "Connection lost";
    case 0x08: return "Service not supported";
    case 0x09: return "Invalid attribute value";
    case 0x0A: return "Attribute list error";
    case 0x0B: return "Already in requested mode/state";
    case 0x0C: return "Object state conflict";
    case 0x0D: return "Object already exists";
    case 0x0E: return "Attribute not settable";
    case 0x0F: return "Privilege violation";
    case 0x10: return "Device state conflict";
    case 0x11: return "Reply data too large";
    case 0x12: return "Fragmentation of a primitive value";
    case 0x13: return "Not enough data";
    case 0x14: return "Attribute not supported";
    case 0x15: return "Too much data";
    case 0x16: return "Object does not exist";
    case 0x17: return "Service fragmentation sequence not in progress";
    case 0x18: return "No stored attribute data";
    case 0x19: return "Store operation failure";
    case 0x1A: return "Routing failure, request packet too large";
    case 0x1B: return "Routing failure, response packet too large";
    case 0x1C: return "Missing attribute list entry data";
    case 0x1D: return "Invalid attribute value list";
    case 0x1E: return "Embedded service error";
    case 0x1F: return "Vendor specific error";
    case 0x20: return "Invalid parameter";
    case 0x25: return "Key failure in path";
    case 0x26: return "Path size invalid";
    case 0x27: return "Unexpected attribute in list";
    case 0x28: return "Invalid member ID";
    case 0xFF: return "General error";
    default: return "unknown status";
  }
}

Error NewStatusError(const std::string& what, uint8_t status, std::span<const uint16_t> extended) {
  StatusError d;
  d.Status = status;
  // Only the first extended status word is kept in the detail and the text. Later words are
  // dropped.
  d.Extended = extended.empty() ? 0 : extended[0];
  std::string text = Sprintf("cip: %s: %s (status 0x%02x", what, StatusName(status), status);
  if (!extended.empty()) text += Sprintf(", extended 0x%04x", extended[0]);
  text += ")";
  return Error::WithDetail(std::move(text), d);
}

// Returns -1 when the error carries no StatusError detail, so callers can compare it with kStatus
// constants without a separate check.
int StatusOf(const Error& err) {
  const StatusError* d = err.As<StatusError>();
  return d ? d->Status : -1;
}

// Header layout: command, data length, session, a zero status, the 64-bit context as low then high
// 32-bit halves, and zero options. The data follows.
Bytes BuildEncap(uint16_t command, uint32_t session, uint64_t context, std::span<const uint8_t> data) {
  Bytes b;
  b.reserve(kEncapHeader + data.size());
  PutLe16(b, command);
  PutLe16(b, static_cast<uint16_t>(data.size()));
  PutLe32(b, session);
  PutLe32(b, 0);
  PutLe32(b, static_cast<uint32_t>(context));
  PutLe32(b, static_cast<uint32_t>(context >> 32));
  PutLe32(b, 0);
  Append(b, data);
  return b;
}

Result<size_t> EncapDataLength(std::span<const uint8_t> header) {
  if (header.size() < kEncapHeader) return Short("encapsulation header");
  // The header's second 16-bit field is the data length.
  return static_cast<size_t>(Le16(&header[2]));
}

Result<Encap> ParseEncap(std::span<const uint8_t> packet) {
  auto len = EncapDataLength(packet);
  if (!len.ok()) return len.error();
  // The packet must be exactly one header plus the announced data. A short or over-long read is an
  // error, not a partial parse.
  if (packet.size() != kEncapHeader + *len) {
    return Errorf("cip: the encapsulation length (%d) doesn't match the %d bytes that came", *len,
                  packet.size() - kEncapHeader);
  }
  Encap e;
  e.command = Le16(&packet[0]);
  e.session = Le32(&packet[4]);
  e.status = Le32(&packet[8]);
  e.context = static_cast<uint64_t>(Le32(&packet[12])) | (static_cast<uint64_t>(Le32(&packet[16])) << 32);
  e.data.assign(packet.begin() + kEncapHeader, packet.end());
  // A nonzero encapsulation status fails the parse. The command only picks the wording: "session"
  // for RegisterSession, "message" otherwise.
  if (e.status != 0) {
    return Errorf("cip: the adapter refused the %s command (encapsulation status 0x%04x)",
                  e.command == kRegisterSession ? "session" : "message", e.status);
  }
  return e;
}

Bytes RegisterSessionData() { return {0x01, 0x00, 0x00, 0x00}; }

Bytes UnconnectedData(std::span<const uint8_t> message) {
  Bytes b;
  PutLe32(b, 0);  // interface handle: CIP
  PutLe16(b, 0);  // time-out: ours, not the adapter's
  // Two items: a null address item of length 0, then the unconnected data item holding the
  // message.
  PutLe16(b, 2);
  PutLe16(b, kItemNull);
  PutLe16(b, 0);
  PutLe16(b, kItemUnconnectedData);
  PutLe16(b, static_cast<uint16_t>(message.size()));
  Append(b, message);
  return b;
}

Bytes ConnectedData(uint32_t connectionId, uint16_t sequence, std::span<const uint8_t> message) {
  Bytes b;
  PutLe32(b, 0);
  PutLe16(b, 0);
  // Two items: a 4-byte connected address holding the target's id, then connected data. The data's
  // length counts the 2-byte sequence number placed before the message.
  PutLe16(b, 2);
  PutLe16(b, kItemConnectedAddress);
  PutLe16(b, 4);
  PutLe32(b, connectionId);
  PutLe16(b, kItemConnectedData);
  PutLe16(b, static_cast<uint16_t>(message.size() + 2));
  PutLe16(b, sequence);
  Append(b, message);
  return b;
}

Result<Bytes> ParseUnconnectedData(std::span<const uint8_t> data) {
  auto items = ParseItems(data);
  if (!items.ok()) return items.error();
  for (const Item& it : *items) {
    if (it.type == kItemUnconnectedData) return Bytes(it.data.begin(), it.data.end());
  }
  return Error::New("cip: the answer carries no message");
}

Result<Bytes> ParseConnectedData(std::span<const uint8_t> data, uint32_t connectionId, uint16_t sequence) {
  auto items = ParseItems(data);
  if (!items.ok()) return items.error();
  // The address item must come before the data item. A data item with no verified address ahead of
  // it is refused.
  bool addressed = false;
  for (const Item& it : *items) {
    if (it.type == kItemConnectedAddress) {
      if (it.data.size() != 4) return Short("connected address");
      if (Le32(it.data.data()) != connectionId) {
        return Error::New("cip: the answer belongs to another connection");
      }
      addressed = true;
    }
    if (it.type == kItemConnectedData) {
      if (!addressed) return Error::New("cip: the answer carries no connection address");
      if (it.data.size() < 2) return Short("connected message");
      if (Le16(it.data.data()) != sequence) {
        return Errorf("cip: the answer is for request %d, not %d", Le16(it.data.data()), sequence);
      }
      // Drops the 2-byte sequence number so that only the Message Router reply is returned.
      return Bytes(it.data.begin() + 2, it.data.end());
    }
  }
  return Error::New("cip: the answer carries no message");
}

Bytes BuildRequest(uint8_t service, std::span<const uint8_t> path, std::span<const uint8_t> data) {
  Bytes b;
  b.reserve(2 + path.size() + 1 + data.size());
  b.push_back(service);
  // The path size is given in 16-bit words, rounded up. For example, a 5-byte path gives (5+1)/2 =
  // 3 words, and one zero pad byte follows it.
  b.push_back(static_cast<uint8_t>((path.size() + 1) / 2));
  Append(b, path);
  if (path.size() % 2) b.push_back(0);
  Append(b, data);
  return b;
}

Bytes ClassInstancePath(uint16_t classId, uint32_t instance) {
  Bytes b;
  // Each segment takes the smallest form that holds the value. Class 0x6B with instance 0x1234
  // gives {0x20,0x6B,0x25,0x00,0x34,0x12}; the wider forms put a zero pad byte before the
  // little-endian value.
  if (classId <= 0xFF) {
    b = {0x20, static_cast<uint8_t>(classId)};
  } else {
    b = {0x21, 0x00};
    PutLe16(b, classId);
  }
  if (instance <= 0xFF) {
    b.insert(b.end(), {0x24, static_cast<uint8_t>(instance)});
  } else if (instance <= 0xFFFF) {
    b.insert(b.end(), {0x25, 0x00});
    PutLe16(b, static_cast<uint16_t>(instance));
  } else {
    b.insert(b.end(), {0x26, 0x00});
    PutLe32(b, instance);
  }
  return b;
}

Result<Reply> ParseReply(std::span<const uint8_t> m) {
  if (m.size() < 4) return Short("reply");
  // The service byte must have the reply bit set. Byte 1 is not read, byte 2 is the general
  // status, and byte 3 counts the extended status words that follow.
  if (!(m[0] & kReplyBit)) return Error::New("cip: the answer is not a reply");
  Reply r;
  r.service = static_cast<uint8_t>(m[0] & ~kReplyBit);
  r.status = m[2];
  size_t words = m[3];
  // The extended status words must fit in the message before they are read. The rest of the
  // message is the reply data.
  if (m.size() - 4 < words * 2) return Short("reply's extended status");
  for (size_t i = 0; i < words; i++) r.extended.push_back(Le16(&m[4 + 2 * i]));
  r.data.assign(m.begin() + 4 + static_cast<long>(words * 2), m.end());
  return r;
}

Error ReplyError(const Reply& r, const std::string& what) {
  if (r.status == kStatusOK) return {};
  return NewStatusError(what, r.status, r.extended);
}

size_t MultipleServiceSize(size_t count, size_t requestBytes) {
  // Service byte and path-size byte, the 4-byte router path (even, so no pad), the count, one
  // 2-byte offset per request, then the requests. For example, 3 requests totalling 60 bytes give
  // 2+4+2+6+60 = 74.
  return 2 + sizeof(kMessageRouterPath) + 2 + 2 * count + requestBytes;
}

Bytes BuildMultipleService(std::span<const Bytes> requests) {
  Bytes data;
  PutLe16(data, static_cast<uint16_t>(requests.size()));
  // Offsets count from the start of the batch data, that is from the count field. With requests of
  // 10 and 12 bytes they are 6 and 16.
  size_t offset = 2 + 2 * requests.size();
  for (const Bytes& r : requests) {
    PutLe16(data, static_cast<uint16_t>(offset));
    offset += r.size();
  }
  for (const Bytes& r : requests) Append(data, r);
  return BuildRequest(kMultipleService, kMessageRouterPath, data);
}

Result<std::vector<Reply>> ParseMultipleService(const Reply& outer, size_t count) {
  if (outer.service != kMultipleService) return Error::New("cip: the answer is not for a batch");
  // Status 0x1E is accepted here because it means some embedded replies failed. Their own statuses
  // come back in the individual Reply values.
  if (outer.status != kStatusOK && outer.status != kStatusEmbedded) {
    return ReplyError(outer, "the controller refused the batch");
  }
  const Bytes& d = outer.data;
  if (d.size() < 2) return Short("batch answer");
  size_t n = Le16(d.data());
  if (n != count) return Errorf("cip: the batch answer has %d replies for %d requests", n, count);
  if (d.size() < 2 + 2 * n) return Short("batch answer");
  std::vector<Reply> replies;
  for (size_t i = 0; i < n; i++) {
    size_t from = Le16(&d[2 + 2 * i]);
    // Each reply ends where the next one starts, and the last ends at the end of the data. The
    // check below refuses offsets that point into the offset table, run backwards or run past the
    // data.
    size_t to = i + 1 < n ? Le16(&d[2 + 2 * (i + 1)]) : d.size();
    if (from < 2 + 2 * n || from > to || to > d.size()) {
      return Errorf("cip: the batch answer's reply %d lies outside it", i + 1);
    }
    auto r = ParseReply(std::span(d).subspan(from, to - from));
    if (!r.ok()) return r.error();
    replies.push_back(std::move(*r));
  }
  return replies;
}

Bytes BuildForwardOpen(const OpenParams& p) {
  Bytes d = {kTick, kTimeoutTicks};
  PutLe32(d, 0);  // O->T id: the target picks it
  PutLe32(d, p.toConnectionId);
  PutLe16(d, p.serial);
  PutLe16(d, p.vendor);
  PutLe32(d, p.originatorSerial);
  d.insert(d.end(), {0x03, 0x00, 0x00, 0x00});  // time-out multiplier x32, reserved
  // Two identical rounds, one for each direction: interval, then the connection parameters, which
  // are 32-bit in the large form and 16-bit otherwise. In the 16-bit form only the size's low 9
  // bits are kept.
  for (int dir = 0; dir < 2; dir++) {
    PutLe32(d, kRpiMicros);
    if (p.large) {
      PutLe32(d, kLargeParams | p.size);
    } else {
      PutLe16(d, static_cast<uint16_t>(kClassicParams | (p.size & 0x01FF)));
    }
  }
  d.push_back(kTransportClass3);
  Bytes path = p.route;
  Append(path, kMessageRouterPath);
  // The route plus router path is padded to whole words, because its size byte counts words.
  if (path.size() % 2) path.push_back(0);
  d.push_back(static_cast<uint8_t>(path.size() / 2));
  Append(d, path);
  return BuildRequest(p.large ? kLargeForwardOpen : kForwardOpen, kConnectionManagerPath, d);
}

Result<uint32_t> ParseForwardOpen(const Reply& r) {
  if (r.service != kForwardOpen && r.service != kLargeForwardOpen) {
    return Error::New("cip: the answer is not for the forward open");
  }
  if (Error e = ReplyError(r, "the controller refused the forward open")) return e;
  // At least 26 bytes of reply data are required. Only the first four, the target's id for our
  // requests, are returned.
  if (r.data.size() < 26) return Short("forward open answer");
  return Le32(r.data.data());
}

Bytes BuildForwardClose(const OpenParams& p) {
  Bytes d = {kTick, kTimeoutTicks};
  PutLe16(d, p.serial);
  PutLe16(d, p.vendor);
  PutLe32(d, p.originatorSerial);
  Bytes path = p.route;
  Append(path, kMessageRouterPath);
  if (path.size() % 2) path.push_back(0);
  d.push_back(static_cast<uint8_t>(path.size() / 2));
  // Forward Close puts a reserved zero byte after the path size, where Forward Open does not.
  d.push_back(0);
  Append(d, path);
  return BuildRequest(kForwardClose, kConnectionManagerPath, d);
}

Result<Bytes> RoutePath(const std::string& route) {
  std::vector<int> parts;
  size_t at = 0;
  // The `<=` lets the part after the last comma be parsed. It also makes an empty route or a
  // trailing comma yield an empty part, which is refused.
  while (at <= route.size()) {
    size_t comma = route.find(',', at);
    if (comma == std::string::npos) comma = route.size();
    std::string part = route.substr(at, comma - at);
    // At most three digits each, so stoi cannot overflow. Range checks come after the pairing.
    if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos) {
      return Errorf("cip: %q is not a route path", route);
    }
    parts.push_back(std::stoi(part));
    at = comma + 1;
  }
  if (parts.size() % 2) return Errorf("cip: %q is not a route path", route);
  Bytes b;
  for (size_t i = 0; i < parts.size(); i += 2) {
    // Each pair is a port from 1 to 14 and a link address up to 255, written as one byte each. For
    // example, "1,0" gives {1,0}, and "1,0,2,192" gives four bytes.
    if (parts[i] < 1 || parts[i] > 14 || parts[i + 1] > 255) return Errorf("cip: %q is not a route path", route);
    b.push_back(static_cast<uint8_t>(parts[i]));
    b.push_back(static_cast<uint8_t>(parts[i + 1]));
  }
  return b;
}

}  // namespace tallywick::cip
