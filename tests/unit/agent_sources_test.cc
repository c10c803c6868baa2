// The agent's data sources: every change goes through one path that leaves
// the file and the running readers as they were when it fails.
#include <functional>
#include <regex>

#include "sources/sources_file.h"
#include "support/log_capture.h"
#include "support/test_values.h"
#include "unit/agent_fixture.h"

namespace tallywick {
namespace {

using testsupport::Modbus;

class AgentSources : public AgentTest {
 protected:
  // Nothing listens on port 1: these tests never need values.
  static Connection ModbusConn(const std::string& name) { return testsupport::ModbusTo(name, 1, 60000); }
  // A mapping for `conn` with a single status rule on holding register 0 read as uint16.
  static tallywick::Mapping StatusOn(const std::string& conn) {
    tallywick::Mapping m;
    m.Connection = conn;
    m.Rules.push_back({Modbus("holding", 0, "uint16"), "on", 0, "run"});
    return m;
  }
  // Saves a new connection (no ID; the empty first argument is the password) and returns the ID
  // the agent gave it, or an empty string after recording the failure.
  std::string Add(const std::string& name) {
    auto id = agent_->SaveConnection("", ModbusConn(name));
    EXPECT_TRUE(id.ok()) << id.error().text();
    return id.ok() ? *id : "";
  }
  std::string FileText() { return Slurp(fs::path(dir_) / kSourcesFile); }
};

// The name is trimmed and the new ID is "c" plus eight hex digits. A reader exists at once but is
// inactive until a mapping gives it points.
TEST_F(AgentSources, NameEditReplacesTheReaderMappingEditKeepsIt) {
  SaveMachines(1);
  Start(Options());
  const std::string id = Add(" Press line ");
  EXPECT_TRUE(std::regex_match(id, std::regex("c[0-9a-f]{8}"))) << id;
  EXPECT_EQ(agent_->Sources().Connections.at(0).Name, "Press line");
  auto first = agent_->Reader(id);
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(first->State().active);

  // Error converts to false on success. The mapping goes to the running reader without a restart,
  // while any connection edit below builds a new reader.
  ASSERT_FALSE(agent_->SaveMapping("m1", StatusOn(id)));
  EXPECT_EQ(agent_->Reader(id), first) << "a mapping edit keeps the reader";
  EXPECT_TRUE(first->State().active) << "and hands it the mapping's points";
  auto found = agent_->Mapping("m1");
  ASSERT_TRUE(found.mapping);
  EXPECT_EQ(found.mapping->Rules.size(), 1u);
  EXPECT_EQ(found.reader, first);

  Connection renamed = ModbusConn("Press line 2");
  renamed.ID = id;
  auto again = agent_->SaveConnection("", renamed);
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(*again, id);
  auto second = agent_->Reader(id);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first) << "any connection edit starts a new reader";
  EXPECT_TRUE(second->State().active);

  // The file holds what is in force.
  auto loaded = loadSources(dir_);
  // The file read back equals the configuration the agent has in force.
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(*loaded, agent_->Sources());
}

TEST_F(AgentSources, RefusedChangesLeaveEverythingAsItWas) {
  SaveMachines(1);
  Start(Options());
  const std::string id = Add("Press line");
  ASSERT_FALSE(agent_->SaveMapping("m1", StatusOn(id)));
  const std::string before = FileText();
  const tallywick::Sources in_force = agent_->Sources();

  // Each case's call runs while the array is built, in order, against the same state: the
  // connection with its mapping. Every one must fail and change nothing.
  Connection as_s7 = ModbusConn("Press line");
  as_s7.ID = id;
  as_s7.Type = "s7";
  Connection gone = ModbusConn("Old");
  gone.ID = "c0badbad";
  // "c12345678" was never added, so this mapping points at a connection that does not exist.
  tallywick::Mapping to_nowhere = StatusOn("c12345678");
  struct Case {
    const char* name;
    Error err;
    std::string want;
  } cases[] = {
      {"type change", agent_->SaveConnection("", as_s7).error(),
       "a connection keeps its type; add a new one instead"},
      {"edit of a deleted connection", agent_->SaveConnection("", gone).error(),
       "that connection no longer exists"},
      {"invalid connection", agent_->SaveConnection("", ModbusConn("")).error(), ""},
      {"connection in use", agent_->DeleteConnection(id),
       "Press 1 reads from this connection. Stop reading data for it first"},
      {"mapping of an unpaired machine", agent_->SaveMapping("m9", StatusOn(id)),
       "that machine is no longer paired here"},
      {"mapping to an unknown connection", agent_->SaveMapping("m1", to_nowhere), ""},
  };
  for (const Case& c : cases) {
    // Cases with an empty `want` check only that the change failed, not its wording.
    EXPECT_TRUE(c.err) << c.name;
    if (!c.want.empty()) {
      EXPECT_EQ(c.err.text(), c.want) << c.name;
    }
  }
  // After all six refusals the file is byte-for-byte the same and the sources in force are equal
  // to those before.
  EXPECT_EQ(FileText(), before);
  EXPECT_EQ(agent_->Sources(), in_force);

  // Once the mapping is gone the connection can go, and its reader stops.
  auto reader = agent_->Reader(id);
  // The mapping must go first; then the connection has no reader left and can be deleted, and its
  // reader is removed with it.
  ASSERT_FALSE(agent_->DeleteMapping("m1"));
  ASSERT_FALSE(agent_->DeleteConnection(id));
  EXPECT_EQ(agent_->Reader(id), nullptr);
  EXPECT_TRUE(agent_->Sources().Connections.empty());
}

// kMaxConnections is 20 here, as the message and the size check show.
TEST_F(AgentSources, AtMostTwentyConnections) {
  Start(Options());
  std::vector<std::string> ids;
  for (int i = 0; i < kMaxConnections; i++) ids.push_back(Add("Line " + std::to_string(i)));
  auto refused = agent_->SaveConnection("", ModbusConn("Line 21"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "at most 20 connections per agent");

  // Deleting the fourth connection frees one slot. The new one is appended at the end and the
  // others close up, so ids[4] moves to index 3.
  ASSERT_FALSE(agent_->DeleteConnection(ids[3]));
  const std::string last = Add("Line 21");
  const tallywick::Sources s = agent_->Sources();
  ASSERT_EQ(s.Connections.size(), 20u);
  EXPECT_EQ(s.Connections.back().ID, last);
  EXPECT_EQ(s.Connections[3].ID, ids[4]) << "the others keep their order";
  // Deleting an unknown ID returns no error.
  EXPECT_FALSE(agent_->DeleteConnection("c00000000")) << "deleting what is gone succeeds";
}

TEST_F(AgentSources, FailedSaveKeepsTheRunningConfigurationAndTheFile) {
  Start(Options());
  const std::string id = Add("Press line");
  const std::string before = FileText();
  // A folder where the temporary file must go makes the write fail.
  fs::create_directory(fs::path(dir_) / "sources.json.tmp");
  // Saving writes sources.json.tmp first; with a folder at that path the write fails, and the new
  // connection is neither kept in memory nor written to the file.
  auto failed = agent_->SaveConnection("", ModbusConn("Second"));
  ASSERT_FALSE(failed.ok());
  // rfind at position 0 returning 0 means the text starts with that prefix; the cause from the
  // file system follows it.
  EXPECT_EQ(failed.error().text().rfind("could not save sources.json: ", 0), 0u) << failed.error().text();
  EXPECT_EQ(agent_->Sources().Connections.size(), 1u);
  EXPECT_EQ(FileText(), before);
  // The reader that ran before the failed save keeps running.
  EXPECT_NE(agent_->Reader(id), nullptr);
}

// A mapping of a machine that is not paired at start (every token is
// unreadable after a move to another PC) is used as soon as it is paired
// again, and no save in between drops it.
TEST_F(AgentSources, MappingsOfUnpairedMachinesAreKeptForTheirReturn) {
  // Only m1 is paired; the file also holds a mapping for "m-gone", which no saved machine has.
  SaveMachines(1);
  tallywick::Sources s;
  Connection c = ModbusConn("Press line");
  c.ID = "c00000001";
  s.Connections.push_back(c);
  s.Mappings["m1"] = StatusOn(c.ID);
  s.Mappings["m-gone"] = StatusOn(c.ID);
  ASSERT_FALSE(saveSources(dir_, s));
  Start(Options());
  // The mapping of the unpaired machine is loaded and kept. The shared reader is active because
  // m1's mapping gives it points.
  EXPECT_EQ(agent_->Sources().Mappings.count("m-gone"), 1u);
  ASSERT_NE(agent_->Reader(c.ID), nullptr);
  EXPECT_TRUE(agent_->Reader(c.ID)->State().active);

  // An edit of another connection saves the file: the mapping stays in it.
  Add("Packer");
  // Adding "Packer" rewrites the file, and the rewrite still includes the mapping of the unpaired
  // machine.
  auto saved = loadSources(dir_);
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->Mappings.count("m-gone"), 1u);

  // Deleting the connection names the device that still reads from it.
  EXPECT_EQ(agent_->DeleteConnection(c.ID).text(),
            "an unpaired device (m-gone), Press 1 reads from this connection. Stop reading data for it first");

  Claim claim;
  claim.Kind = "machine";
  claim.Token = "token-gone";
  claim.MachineID = "m-gone";
  claim.MachineName = "Press 9";
  claim.IntervalSeconds = 10;
  // Pairing "m-gone" again makes its kept mapping count at once: it is found with its rules
  // unchanged and with a running reader.
  ASSERT_FALSE(agent_->adopt(fake_.URL(), "", claim));
  auto found = agent_->Mapping("m-gone");
  ASSERT_TRUE(found.mapping);
  EXPECT_EQ(*found.mapping, StatusOn(c.ID));
  EXPECT_NE(found.reader, nullptr);

  // Deleting a mapping that is not there writes nothing.
  fs::remove(fs::path(dir_) / kSourcesFile);
  // With the file removed, deleting a mapping that does not exist must not write the file again.
  ASSERT_FALSE(agent_->DeleteMapping("m-none"));
  EXPECT_FALSE(fs::exists(fs::path(dir_) / kSourcesFile));
}

// A device that is not paired sends nothing, so its kept mapping gives its
// reader no points until the device is paired again.
TEST_F(AgentSources, MappingsOfUnpairedDevicesAreNotReadUntilPairedAgain) {
  // Both a machine mapping and a meter mapping belong to devices that are not paired: "m-gone" and
  // "e-gone".
  SaveMachines(1);
  tallywick::Sources s;
  Connection press = ModbusConn("Press line");
  press.ID = "c00000001";
  Connection feed = ModbusConn("Feed meter");
  feed.ID = "c00000002";
  s.Connections = {press, feed};
  s.Mappings["m-gone"] = StatusOn(press.ID);
  tallywick::MeterMapping total;
  total.Connection = feed.ID;
  total.Total = Modbus("holding", 0, "uint16");
  total.TotalScale = 1;
  total.EverySeconds = 5;
  s.Meters["e-gone"] = total;
  ASSERT_FALSE(saveSources(dir_, s));
  Start(Options());

  // Each case names the connection a device reads from and a function that pairs that device
  // again.
  struct Case {
    const char* kind;
    std::string connection;
    std::function<Error()> pairAgain;
  } cases[] = {
      {"machine", press.ID,
       [&] {
         return agent_->adopt(fake_.URL(), "",
                              Claim{.Kind = "machine", .Token = "t-m", .MachineID = "m-gone",
                                    .MachineName = "Press 9", .IntervalSeconds = 10});
       }},
      {"meter", feed.ID,
       [&] {
         return agent_->adoptMeter(fake_.URL(), "",
                                   Claim{.Kind = "meter", .Token = "t-e", .MeterID = "e-gone",
                                         .MeterName = "Main feed"});
       }},
  };
  // Before any pairing both readers exist, but a mapping of an unpaired device gives them no
  // points, so both are inactive.
  for (const Case& k : cases) {
    ASSERT_NE(agent_->Reader(k.connection), nullptr) << k.kind;
    EXPECT_FALSE(agent_->Reader(k.connection)->State().active) << k.kind;
  }
  // Pairing each device again activates its own reader. The machine case pairs through adopt, the
  // meter case through adoptMeter.
  for (const Case& k : cases) {
    ASSERT_FALSE(k.pairAgain()) << k.kind;
    EXPECT_TRUE(agent_->Reader(k.connection)->State().active) << k.kind << " is read once paired again";
  }
  // Startup and both pairings leave the sources exactly as saved: nothing dropped, nothing added.
  EXPECT_EQ(agent_->Sources(), s) << "nothing was dropped from the sources";
}

// Readers report to the agent, so none may start once it has closed, even
// for a change or a pairing that ends late.
TEST_F(AgentSources, NoReaderStartsAfterClose) {
  SaveMachines(1);
  Start(Options());
  const std::string before = Add("Press line");
  // Close stops the readers. Changes made afterwards are still saved, but none of them starts a
  // reader.
  agent_->Close();
  EXPECT_EQ(agent_->Reader(before), nullptr);
  const std::string after = Add("Packer");
  EXPECT_EQ(agent_->Sources().Connections.size(), 2u) << "the change itself is kept";
  EXPECT_EQ(agent_->Reader(after), nullptr);
  // A pairing that finishes after Close succeeds, yet it starts no reader for the existing
  // connection either.
  ASSERT_FALSE(agent_->adopt(fake_.URL(), "",
                             Claim{.Kind = "machine", .Token = "t-9", .MachineID = "m9", .MachineName = "Press 9"}));
  EXPECT_EQ(agent_->Reader(before), nullptr);
}

TEST_F(AgentSources, DamagedFileStartsWithoutSources) {
  testsupport::LogCapture log;
  // A file cut off inside the connections array fails to parse. The agent starts with empty
  // sources and logs the failure once.
  std::ofstream(fs::path(dir_) / kSourcesFile) << "{\"connections\": [";
  Start(Options());
  EXPECT_TRUE(agent_->Sources().Connections.empty());
  EXPECT_EQ(log.Count("could not read sources.json, starting without data sources: "), 1u);
}

TEST_F(AgentSources, UnpairingRemovesTheMachinesMapping) {
  SaveMachines(1);
  Start(Options());
  const std::string id = Add("Press line");
  ASSERT_FALSE(agent_->SaveMapping("m1", StatusOn(id)));
  // Unpairing drops the machine's mapping from memory and from the file.
  ASSERT_FALSE(agent_->Unpair(Context::Background(), "m1"));
  EXPECT_EQ(agent_->Sources().Mappings.count("m1"), 0u);
  auto loaded = loadSources(dir_);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->Mappings.count("m1"), 0u);
  // The connection stays, so its reader still exists, but it has no points left and is inactive.
  EXPECT_FALSE(agent_->Reader(id)->State().active);
}

TEST_F(AgentSources, OpcUaEditsKeepThePasswordAndTrustWhereTheyStillApply) {
  tallywick::Sources s;
  Connection stored;
  stored.ID = "c0000000a";
  stored.Name = "Line server";
  stored.Type = "opcua";
  stored.Endpoint = "opc.tcp://10.0.0.5:4840";
  stored.Security = "none";
  stored.User = "operator";
  // The stored password is only ever the protected form.
  stored.Password = *protect("secret");
  stored.ServerCert = "ab:cd";
  stored.PollMS = 1000;
  s.Connections.push_back(stored);
  ASSERT_FALSE(saveSources(dir_, s));
  Start(Options());

  Connection edit = stored;
  edit.Name = "Line server 2";
  // SaveConnection ignores the password inside the connection. Only its first argument sets one,
  // and an empty one keeps the stored password while the user stays the same.
  edit.Password = "from the form";  // never taken from the form
  // A certificate from the edit is not taken: trust is set only through TrustServer.
  edit.ServerCert = "ee:ff";
  ASSERT_TRUE(agent_->SaveConnection("", edit).ok());
  Connection now = agent_->Sources().Connections.at(0);
  EXPECT_EQ(now.Password, stored.Password) << "empty password and the same user keep it";
  EXPECT_EQ(now.ServerCert, "ab:cd");

  edit.Endpoint = "opc.tcp://10.0.0.6:4840";
  // A non-empty password is protected and replaces the old one, and the new endpoint clears the
  // stored certificate.
  ASSERT_TRUE(agent_->SaveConnection("new-secret", edit).ok());
  now = agent_->Sources().Connections.at(0);
  EXPECT_EQ(now.ServerCert, "") << "a new endpoint is trusted again";
  ASSERT_NE(now.Password, stored.Password);
  EXPECT_EQ(*unprotect(now.Password), "new-secret");
  // The plain password appears nowhere in the file.
  EXPECT_EQ(FileText().find("new-secret"), std::string::npos) << "the file holds only the protected form";

  // A changed user with an empty password is refused, and the connection keeps its earlier user.
  edit.User = "other";
  auto refused = agent_->SaveConnection("", edit);
  ASSERT_FALSE(refused.ok()) << "a new user never inherits the old user's password";
  EXPECT_EQ(refused.error().text(), "give the password for that user name");
  EXPECT_EQ(agent_->Sources().Connections.at(0).User, "operator");
}

TEST_F(AgentSources, TrustServerStoresTheFingerprintUntilTheEndpointChanges) {
  Start(Options());
  Connection opc;
  opc.Name = "Line server";
  opc.Type = "opcua";
  // Nothing listens on port 1, so trust is tested without any server.
  opc.Endpoint = "opc.tcp://127.0.0.1:1";
  opc.Security = "encrypt";
  opc.PollMS = 1000;
  auto id = agent_->SaveConnection("", opc);
  ASSERT_TRUE(id.ok()) << id.error().text();
  const std::string modbus = Add("Press");
  std::shared_ptr<tallywick::Reader> untrusted = agent_->Reader(*id);
  ASSERT_NE(untrusted, nullptr);

  // Each trust replaces the previous fingerprint, is written to the file, and restarts the reader
  // with the new certificate.
  for (const std::string& fp : {std::string("AB:CD"), std::string("EF:01")}) {
    ASSERT_FALSE(agent_->TrustServer(*id, fp)) << fp;
    EXPECT_EQ(agent_->Sources().connection(*id)->ServerCert, fp);
    auto saved = loadSources(dir_);
    ASSERT_TRUE(saved.ok()) << saved.error().text();
    EXPECT_EQ(saved->connection(*id)->ServerCert, fp) << "kept in " << kSourcesFile;
    std::shared_ptr<tallywick::Reader> r = agent_->Reader(*id);
    ASSERT_NE(r, nullptr);
    EXPECT_NE(r, untrusted) << "the reader follows the trust";
    EXPECT_EQ(r->conn().ServerCert, fp);
  }

  const std::string before = FileText();
  // Both an unknown ID and a Modbus connection are refused with the same message, and the file is
  // left as it was.
  for (const std::string& other : {std::string("c00000000"), modbus}) {
    Error e = agent_->TrustServer(other, "AB:CD");
    EXPECT_EQ(e.text(), "that connection no longer exists") << other;
  }
  EXPECT_EQ(FileText(), before);
  EXPECT_EQ(agent_->Sources().connection(modbus)->ServerCert, "");

  // An edit on the same endpoint keeps the trust; another endpoint drops it.
  Connection edit = *agent_->Sources().connection(*id);
  edit.Name = "Line server 2";
  // With the endpoint unchanged, the stored fingerprint EF:01, the last one trusted, stays.
  ASSERT_TRUE(agent_->SaveConnection("", edit).ok());
  EXPECT_EQ(agent_->Sources().connection(*id)->ServerCert, "EF:01");
  // A changed endpoint clears the trust in the sources and in the new reader.
  edit.Endpoint = "opc.tcp://127.0.0.1:2";
  ASSERT_TRUE(agent_->SaveConnection("", edit).ok());
  EXPECT_EQ(agent_->Sources().connection(*id)->ServerCert, "");
  EXPECT_EQ(agent_->Reader(*id)->conn().ServerCert, "");

  ASSERT_FALSE(agent_->DeleteConnection(*id));
  // Once the connection is deleted, trusting it fails like trusting any unknown ID.
  EXPECT_EQ(agent_->TrustServer(*id, "AB:CD").text(), "that connection no longer exists");
}

TEST_F(AgentSources, OpcUaIdentityIsMadeOnceInTheDataFolder) {
  Start(Options());
  // The certificate file has a fixed name in the data folder.
  EXPECT_EQ(agent_->OpcuaCertPath(), dir_ + "/opcua-cert.der");
  auto first = agent_->OpcuaIdentity();
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(Slurp(agent_->OpcuaCertPath()), (*first)->Cert);
  auto again = agent_->OpcuaIdentity();
  ASSERT_TRUE(again.ok()) << again.error().text();
  // The second call returns the same object, not a second identity.
  EXPECT_EQ(again->get(), first->get()) << "loaded once per agent";
}

}  // namespace
}  // namespace tallywick
