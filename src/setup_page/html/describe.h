// How the pages describe a connection, its reader's state and a value: the
// texts shared by the connection, mapping and meter pages.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "sources/model.h"
#include "sources/reader.h"
#include "sources/value.h"

namespace tallywick {

// One line under a connection's name: "Modbus TCP · unit 1",
// "Siemens S7 · rack 0, slot 1", "OPC UA · Encrypted · anonymous".
std::string connectionText(const Connection& c);
// The endpoint for OPC UA, else host and port.
std::string connectionAddress(const Connection& c);
// What the reader is doing, and whether that is good.
std::pair<std::string, bool> readerText(int64_t poll_ms, const ReaderState& state);
// "250 ms", "1 s", "1 min 30 s".
std::string pollText(int64_t ms);
// A value for a person: its text, "–" when it could not be read, else the
// number.
std::string valueText(const Value& v);

inline constexpr char kNoValue[] = "–";

}  // namespace tallywick
