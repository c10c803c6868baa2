// The Logix test server against a client that is not ours: npm
// st-ethernet-ip (run by tests/logix/st_peer.cjs) opens a connection to it,
// lists its tags with their templates and reads values of each kind, so
// the server's answers follow EtherNet/IP as others read it, not only as
// our client does.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "support/logix_server.h"
#include "support/subprocess.h"

namespace tallywick::testsupport {
namespace {

#ifndef TALLYWICK_LOGIX_PEER_DIR
#define TALLYWICK_LOGIX_PEER_DIR ""
#endif
#ifndef TALLYWICK_NODE
#define TALLYWICK_NODE ""
#endif

using nlohmann::json;

// Runs st-ethernet-ip against `server` and gives what it printed.
json RunPeer(const LogixServer& server, int slot, const std::string& reads, std::string* failure) {
  std::string dir = TALLYWICK_LOGIX_PEER_DIR;
  if (std::string(TALLYWICK_NODE).empty() || !std::filesystem::exists(dir + "/node_modules/st-ethernet-ip")) {
    *failure = "st-ethernet-ip is not installed in the build folder (node and npm are needed)";
    return {};
  }
  RunResult r = RunProgram({TALLYWICK_NODE, dir + "/st_peer.cjs", "--port", std::to_string(server.port()), "--slot",
                            std::to_string(slot), "--read", reads},
                           {}, std::chrono::seconds(60));
  if (r.status != 0) {
    *failure = "st-ethernet-ip failed: " + r.err;
    return {};
  }
  json j = json::parse(r.out, nullptr, false);
  if (j.is_discarded()) *failure = "st-ethernet-ip printed no JSON: " + r.out;
  return j;
}

TEST(LogixPeer, IndependentClientReadsEveryKindOfTag) {
  LogixServerOptions o;
  o.slot = 3;
  LogixServer server(o);
  std::string failure;
  json got = RunPeer(server, 3,
                     "Line1_Running;Sint;Int;Dint;Lint;Usint;Uint;Real;Counts[3];Grid[1,2];Flags.7;Flags.1;"
                     "Line1.Count;Line1.Running;Line1.Stats.Good;Line1.Stats.Rate;Line1.Temps[2];"
                     "Program:MainProgram.Count;Program:MainProgram.Speed;NoSuchTag;Secret",
                     &failure);
  ASSERT_TRUE(failure.empty()) << failure;
  EXPECT_EQ(got["controller"], "Tallywick Test L85");
  const json& v = got["values"];
  struct Case {
    const char* name;
    json want;
  } cases[] = {
      {"Line1_Running", true},  {"Sint", -5},          {"Int", -1234},           {"Dint", 123456},
      {"Lint", "-9000000000"},  {"Usint", 200},        {"Uint", 60000},          {"Real", 2.5},
      {"Counts[3]", 30},        {"Grid[1,2]", 105},    {"Flags.7", true},        {"Flags.1", false},
      {"Line1.Count", 42},      {"Line1.Running", true}, {"Line1.Stats.Good", 40}, {"Line1.Stats.Rate", 1.5},
      {"Line1.Temps[2]", 22.0}, {"Program:MainProgram.Count", 77}, {"Program:MainProgram.Speed", 12.25},
  };
  for (const Case& c : cases) EXPECT_EQ(v[c.name], c.want) << c.name << ": " << v[c.name].dump();
  // Its errors carry the general status: path segment error for a missing
  // tag, path destination unknown for External Access None.
  EXPECT_EQ(v["NoSuchTag"]["error"], "status 4");
  EXPECT_EQ(v["Secret"]["error"], "status 5");
}

TEST(LogixPeer, IndependentClientListsTagsAndTemplates) {
  LogixServerOptions o;
  o.extraTags = 150;  // more than one page of the listing
  o.largeForwardOpen = false;
  LogixServer server(o);
  std::string failure;
  json got = RunPeer(server, 0, "", &failure);
  ASSERT_TRUE(failure.empty()) << failure;
  std::map<std::string, json> byName;
  for (const json& t : got["tags"]) {
    std::string key = t["program"].is_null() ? t["name"].get<std::string>()
                                             : "Program:" + t["program"].get<std::string>() + "." + t["name"].get<std::string>();
    byName[key] = t;
  }
  struct Case {
    const char* name;
    const char* type;
    int dims;
  } cases[] = {
      {"Dint", "DINT", 0},        {"Lreal", "LREAL", 0},  {"Counts", "DINT", 1},   {"Grid", "INT", 2},
      {"Line1", "Line", 0},       {"PartNo", "STRING", 0}, {"Recipe", "Recipe", 0}, {"Extra149", "DINT", 0},
      {"Program:MainProgram.Speed", "REAL", 0},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(byName.count(c.name)) << c.name;
    EXPECT_EQ(byName[c.name]["type"], c.type) << c.name;
    EXPECT_EQ(byName[c.name]["dims"], c.dims) << c.name;
  }
  EXPECT_FALSE(byName.count("Secret"));
  EXPECT_EQ(server.ClassicOpens(), 1);
}

TEST(LogixPeer, IndependentClientIsRefusedAtTheWrongSlot) {
  LogixServerOptions o;
  o.slot = 1;
  LogixServer server(o);
  std::string failure;
  RunPeer(server, 0, "Dint", &failure);
  // Connection failure, extended status 0x0315 (invalid segment in the
  // connection path), as a controller answers for an empty slot.
  EXPECT_NE(failure.find("generalStatusCode: 1"), std::string::npos) << failure;
  EXPECT_NE(failure.find("789"), std::string::npos) << failure;
  EXPECT_EQ(server.ClassicOpens(), 0);
}

}  // namespace
}  // namespace tallywick::testsupport
