// S7 over ISO-on-TCP: the frames we send (TPKT + COTP + S7) and the answers
// we accept. Pure byte handling, kept apart from the socket so it can be
// fuzzed; every length the peer sends is checked before it is used.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"

namespace tallywick::s7 {

// Area codes of the read-variable service.
constexpr uint8_t kAreaInputs = 0x81;
constexpr uint8_t kAreaOutputs = 0x82;
constexpr uint8_t kAreaFlags = 0x83;
constexpr uint8_t kAreaDB = 0x84;

// Transport sizes of a request item: one bit, or a count of bytes.
constexpr uint8_t kTransportBit = 0x01;
constexpr uint8_t kTransportByte = 0x02;

// Return codes of an answer item.
constexpr uint8_t kItemOK = 0xFF;
constexpr uint8_t kItemOutOfRange = 0x05;
constexpr uint8_t kItemNoSuchObject = 0x0A;

// PLCs take at most 20 items in one read-variable request.
constexpr size_t kMaxItems = 20;
// The PDU length we ask for; the PLC may grant less.
constexpr uint16_t kRequestedPdu = 960;
// A PDU must hold at least a one-item request (10-byte header, 2-byte
// parameter head, 12-byte item) or nothing can ever be read.
constexpr uint16_t kMinPdu = 24;

constexpr size_t kTpktHeader = 4;
constexpr size_t kCotpDataHeader = 3;

// The programming-device TSAPs: ours is fixed, the PLC's names its rack and
// slot.
constexpr uint16_t kLocalTsap = 0x0100;
uint16_t RemoteTsap(int rack, int slot);

// A whole-request refusal: the error class and code of the S7 header.
struct RequestError : ErrorDetail {
  uint8_t Class = 0;
  uint8_t Code = 0;
};
// "s7: the PLC refused the request: <what> (error class 0x.., code 0x..)";
// <what> is "function refused" for the pairs we have no name for.
Error NewRequestError(uint8_t errorClass, uint8_t code);
// True for error class 0x81 code 0x04: the PLC doesn't offer the function
// (on S7-1200/1500: PUT/GET access is off).
bool IsFunctionNotAvailable(const Error& err);

// What the user reads for an item's return code.
std::string ItemCodeText(uint8_t code);

// One variable of a read request. `count` is the number of bytes, or 1 for
// a bit; `bit` is used for bits only.
struct ReadItem {
  uint8_t area = kAreaDB;
  uint16_t db = 0;
  uint16_t start = 0;
  uint8_t bit = 0;
  uint8_t transport = kTransportByte;
  uint16_t count = 1;
};

// The answer for one item: the data bytes when `code` is kItemOK, else the
// PLC's refusal in `err`.
struct ItemResult {
  uint8_t code = 0;
  std::vector<uint8_t> data;
  std::string err;
};

// Whole frames, TPKT header included.
std::vector<uint8_t> BuildConnectRequest(uint16_t localTsap, uint16_t remoteTsap);
std::vector<uint8_t> BuildSetupRequest(uint16_t pduRef, uint16_t pduLength);
std::vector<uint8_t> BuildReadRequest(uint16_t pduRef, std::span<const ReadItem> items);

// Reads one TPKT through `readFull` (fills the whole span or fails) and
// gives its payload, refusing payloads longer than `maxPayload`.
using ReadFullFn = std::function<Error(std::span<uint8_t>)>;
Result<std::vector<uint8_t>> ReadTpkt(const ReadFullFn& readFull, size_t maxPayload);
// Checks the payload of the answer to a connection request.
Error CheckConnectConfirm(std::span<const uint8_t> tpdu);
// Reads COTP data TPDUs until the one marked last and gives the S7 PDU
// they carry, refusing one longer than `maxPdu`.
Result<std::vector<uint8_t>> ReadS7Pdu(const ReadFullFn& readFull, size_t maxPdu);

// The PDU length the PLC granted, from its answer to the set-up request.
Result<uint16_t> ParseSetupAnswer(std::span<const uint8_t> pdu, uint16_t pduRef);
// One result per requested item, from the answer to a read request.
Result<std::vector<ItemResult>> ParseReadAnswer(std::span<const uint8_t> pdu, uint16_t pduRef,
                                                std::span<const ReadItem> items);

}  // namespace tallywick::s7
