// EtherNet/IP encapsulation and CIP messages: the frames we send and the
// answers we accept. Pure byte handling, apart from the socket so it can be
// fuzzed; every length the peer sends is checked before it is used.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"

namespace tallywick::cip {

using Bytes = std::vector<uint8_t>;

// Encapsulation commands.
constexpr uint16_t kRegisterSession = 0x0065;
constexpr uint16_t kUnRegisterSession = 0x0066;
constexpr uint16_t kSendRRData = 0x006F;
constexpr uint16_t kSendUnitData = 0x0070;
constexpr size_t kEncapHeader = 24;
// No answer we ask for is longer; a peer announcing more is not one.
constexpr size_t kMaxEncapData = 65511;

// CIP services.
constexpr uint8_t kGetAttributeList = 0x03;
constexpr uint8_t kMultipleService = 0x0A;
constexpr uint8_t kReadTag = 0x4C;
constexpr uint8_t kForwardClose = 0x4E;
constexpr uint8_t kReadTagFragmented = 0x52;
constexpr uint8_t kForwardOpen = 0x54;
constexpr uint8_t kGetInstanceAttributeList = 0x55;
constexpr uint8_t kLargeForwardOpen = 0x5B;
constexpr uint8_t kReplyBit = 0x80;

// General status codes we act on.
constexpr uint8_t kStatusOK = 0x00;
constexpr uint8_t kStatusConnectionFailure = 0x01;
constexpr uint8_t kStatusPathSegment = 0x04;
constexpr uint8_t kStatusPathDestination = 0x05;
constexpr uint8_t kStatusPartial = 0x06;
constexpr uint8_t kStatusNotSupported = 0x08;
constexpr uint8_t kStatusReplyTooLarge = 0x11;
constexpr uint8_t kStatusEmbedded = 0x1E;

// The name of a general status ("Path segment error"); "unknown status" for
// codes without one.
std::string StatusName(uint8_t status);

// A CIP refusal: the general status and the first extended status word.
struct StatusError : ErrorDetail {
  uint8_t Status = 0;
  uint16_t Extended = 0;
};
// "cip: <what>: <status name> (status 0x.., extended 0x....)"
Error NewStatusError(const std::string& what, uint8_t status, std::span<const uint16_t> extended);
// The general status of a refusal in the chain, or -1.
int StatusOf(const Error& err);

// One encapsulation packet.
struct Encap {
  uint16_t command = 0;
  uint32_t session = 0;
  uint32_t status = 0;
  uint64_t context = 0;
  Bytes data;
};
Bytes BuildEncap(uint16_t command, uint32_t session, uint64_t context, std::span<const uint8_t> data);
// The length field of a 24-byte header, refused above kMaxEncapData.
Result<size_t> EncapDataLength(std::span<const uint8_t> header);
// Checks a whole packet (header and the data its length announces).
Result<Encap> ParseEncap(std::span<const uint8_t> packet);

// RegisterSession's data: protocol version 1, no options.
Bytes RegisterSessionData();

// SendRRData's data around an unconnected message.
Bytes UnconnectedData(std::span<const uint8_t> message);
// SendUnitData's data around a connected message with its sequence count.
Bytes ConnectedData(uint32_t connectionId, uint16_t sequence, std::span<const uint8_t> message);
// The message carried by a SendRRData answer.
Result<Bytes> ParseUnconnectedData(std::span<const uint8_t> data);
// The message of a SendUnitData answer, checked against our connection id
// and the sequence count we sent.
Result<Bytes> ParseConnectedData(std::span<const uint8_t> data, uint32_t connectionId, uint16_t sequence);

// A Message Router request: service, path (padded EPATH) and data.
Bytes BuildRequest(uint8_t service, std::span<const uint8_t> path, std::span<const uint8_t> data);
// Logical segments for class and instance (8, 16 or 32 bits as needed).
Bytes ClassInstancePath(uint16_t classId, uint32_t instance);

// One Message Router reply.
struct Reply {
  uint8_t service = 0;  // the request's service, reply bit cleared
  uint8_t status = 0;
  std::vector<uint16_t> extended;
  Bytes data;
};
Result<Reply> ParseReply(std::span<const uint8_t> message);
// The reply's refusal as an error naming `what`, or none for status 0.
Error ReplyError(const Reply& r, const std::string& what);

// Multiple Service Packet to the Message Router, and its replies in order.
Bytes BuildMultipleService(std::span<const Bytes> requests);
// The size BuildMultipleService gives for requests of these total bytes.
size_t MultipleServiceSize(size_t count, size_t requestBytes);
Result<std::vector<Reply>> ParseMultipleService(const Reply& outer, size_t count);

// Forward Open parameters we choose.
struct OpenParams {
  bool large = false;          // Large Forward Open (32-bit connection parameters)
  uint16_t size = 0;           // connection size in bytes, both directions
  uint32_t toConnectionId = 0; // the id the target uses towards us
  uint16_t serial = 0;         // connection serial number
  uint16_t vendor = 0;
  uint32_t originatorSerial = 0;
  Bytes route;                 // port segments to the controller
};
Bytes BuildForwardOpen(const OpenParams& p);
// The target's connection id for our requests.
Result<uint32_t> ParseForwardOpen(const Reply& r);
Bytes BuildForwardClose(const OpenParams& p);

// Port segments of a route such as "1,0" (backplane port 1, slot 0):
// pairs of port and link address.
Result<Bytes> RoutePath(const std::string& route);

// Little-endian helpers shared by the CIP files.
inline uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
inline void PutLe16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
inline void PutLe32(Bytes& b, uint32_t v) {
  PutLe16(b, static_cast<uint16_t>(v));
  PutLe16(b, static_cast<uint16_t>(v >> 16));
}

}  // namespace tallywick::cip
