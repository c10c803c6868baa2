/*
 * Exercises the store of paired machines and meters: saveSaved writes both lists to state.json
 * inside a data folder, and loadSaved reads them back. The SavedTest fixture gives each test a
 * fresh mkdtemp folder and points token protection at a key file inside it, then resets that scope
 * before the folder is removed. The tests pin the exact JSON that is written, round trips,
 * owner-only permissions, a write through state.json.tmp that leaves the earlier file whole when
 * it fails, the older single-machine layout, tolerated and rejected content, and tokens that only
 * the protecting scope can unprotect.
 */
#include "link/saved.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/files.h"
#include "platform/posix/protect_posix.h"
#include "platform/protect.h"

namespace tallywick {
namespace {

namespace fs = std::filesystem;

// A shorthand for fixed RFC 3339 literals. The parse result is dereferenced directly, so every
// literal passed in must parse.
SystemTime at(const char* rfc3339) { return *ParseRFC3339(rfc3339); }

class SavedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place through tmpl.data(), and root_ takes the
    // folder name it created.
    std::string tmpl = (fs::temp_directory_path() / "saved-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    dir_ = root_ + "/data";
    // The protection key file lives inside root_, so tokens protected during a test are tied to
    // this temporary folder and are removed with it.
    SetProtectScopeForTesting(ProtectScope{root_ + "/key", 4242, "saved-test-machine"});
  }
  void TearDown() override {
    // The scope is reset before the folder goes, so a later test never points at a deleted key
    // path.
    SetProtectScopeForTesting(std::nullopt);
    fs::remove_all(root_);
  }
  std::string state() const { return dir_ + "/state.json"; }
  void writeState(const std::string& body) {
    fs::create_directories(dir_);
    // dir_ is created first because some tests write a body before any save has made the folder.
    std::ofstream(state(), std::ios::binary) << body;
  }
  std::string readState() {
    auto got = ReadFile(state());
    EXPECT_TRUE(got.ok()) << got.error().text();
    // On failure this returns an empty string, so a following comparison fails with a readable
    // difference.
    return got.ok() ? *got : "";
  }

  std::string root_, dir_;
};

// Every field is set, so this machine exercises every JSON key. The .5 seconds check that
// fractional seconds are kept in pairedAt.
SavedMachine fullMachine() {
  return {"https://app.corvanta.com", "cHJvdGVjdGVk", "m-1", "Press 4", 30, at("2026-03-01T08:15:00.5Z")};
}

SavedMeter fullMeter() {
  // A RateHours of 1 must be written as the integer 1, not as a decimal.
  return {"https://app.corvanta.com", "bWV0ZXI=", "mt-9", "Main feed", "electricity", "kWh", "kW", 1,
          at("2026-03-02T09:00:00Z")};
}

void expectSameMachine(const SavedMachine& a, const SavedMachine& b) {
  // Each stored field is compared one by one. A field left out here would let a loss in the round
  // trip go unnoticed.
  EXPECT_EQ(a.Server, b.Server);
  EXPECT_EQ(a.ProtectedToken, b.ProtectedToken);
  EXPECT_EQ(a.MachineID, b.MachineID);
  EXPECT_EQ(a.MachineName, b.MachineName);
  EXPECT_EQ(a.IntervalSeconds, b.IntervalSeconds);
  EXPECT_EQ(a.PairedAt, b.PairedAt);
}

void expectSameMeter(const SavedMeter& a, const SavedMeter& b) {
  EXPECT_EQ(a.Server, b.Server);
  EXPECT_EQ(a.ProtectedToken, b.ProtectedToken);
  EXPECT_EQ(a.MeterID, b.MeterID);
  EXPECT_EQ(a.MeterName, b.MeterName);
  EXPECT_EQ(a.Utility, b.Utility);
  EXPECT_EQ(a.Unit, b.Unit);
  EXPECT_EQ(a.RateUnit, b.RateUnit);
  EXPECT_EQ(a.RateHours, b.RateHours);
  EXPECT_EQ(a.PairedAt, b.PairedAt);
}

TEST_F(SavedTest, NoFileMeansNoPairings) {
  // A missing state.json is not an error; it yields two empty lists.
  auto got = loadSaved(dir_);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_TRUE(got->Machines.empty());
  EXPECT_TRUE(got->Meters.empty());
}

// With no machines, "machines" is still written as null, while "meters" is left out entirely.
// Empty strings, zero numbers and unset times are omitted, and the output uses two-space indents
// with no final newline. Each case saves into the same folder, so every save replaces the whole
// previous file.
TEST_F(SavedTest, WritesExactBytes) {
  SavedMachine sparse;
  sparse.ProtectedToken = "dG9r";
  sparse.MachineID = "m-2";
  SavedMeter bareMeter;
  bareMeter.MeterID = "mt-1";
  // A fractional value checks that rateHours keeps its decimals (0.25).
  bareMeter.RateHours = 0.25;
  struct Case {
    const char* name;
    std::vector<SavedMachine> machines;
    std::vector<SavedMeter> meters;
    const char* want;
  };
  const Case cases[] = {
      {"nothing paired", {}, {}, "{\n  \"machines\": null\n}"},
      {"one machine, every key",
       {fullMachine()},
       {},
       "{\n"
       "  \"machines\": [\n"
       "    {\n"
       "      \"server\": \"https://app.corvanta.com\",\n"
       "      \"protectedToken\": \"cHJvdGVjdGVk\",\n"
       "      \"machineId\": \"m-1\",\n"
       "      \"machineName\": \"Press 4\",\n"
       "      \"intervalSeconds\": 30,\n"
       "      \"pairedAt\": \"2026-03-01T08:15:00.5Z\"\n"
       "    }\n"
       "  ]\n"
       "}"},
      {"empty values left out, meters only",
       {},
       {bareMeter},
       "{\n"
       "  \"machines\": null,\n"
       "  \"meters\": [\n"
       "    {\n"
       "      \"meterId\": \"mt-1\",\n"
       "      \"rateHours\": 0.25\n"
       "    }\n"
       "  ]\n"
       "}"},
      {"machines in order, then meters",
       {sparse, fullMachine()},
       {fullMeter()},
       "{\n"
       "  \"machines\": [\n"
       "    {\n"
       "      \"protectedToken\": \"dG9r\",\n"
       "      \"machineId\": \"m-2\"\n"
       "    },\n"
       "    {\n"
       "      \"server\": \"https://app.corvanta.com\",\n"
       "      \"protectedToken\": \"cHJvdGVjdGVk\",\n"
       "      \"machineId\": \"m-1\",\n"
       "      \"machineName\": \"Press 4\",\n"
       "      \"intervalSeconds\": 30,\n"
       "      \"pairedAt\": \"2026-03-01T08:15:00.5Z\"\n"
       "    }\n"
       "  ],\n"
       "  \"meters\": [\n"
       "    {\n"
       "      \"server\": \"https://app.corvanta.com\",\n"
       "      \"protectedToken\": \"bWV0ZXI=\",\n"
       "      \"meterId\": \"mt-9\",\n"
       "      \"meterName\": \"Main feed\",\n"
       "      \"utility\": \"electricity\",\n"
       "      \"unit\": \"kWh\",\n"
       "      \"rateUnit\": \"kW\",\n"
       "      \"rateHours\": 1,\n"
       "      \"pairedAt\": \"2026-03-02T09:00:00Z\"\n"
       "    }\n"
       "  ]\n"
       "}"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(saveSaved(dir_, c.machines, c.meters).ok()) << c.name;
    EXPECT_EQ(readState(), c.want) << c.name;
  }
}

TEST_F(SavedTest, RoundTrips) {
  SavedMachine second;
  second.ProtectedToken = "c2Vjb25k";
  second.MachineID = "m-3";
  // Machines keep their order through a save and a load.
  ASSERT_TRUE(saveSaved(dir_, {fullMachine(), second}, {fullMeter()}).ok());
  auto got = loadSaved(dir_);
  ASSERT_TRUE(got.ok()) << got.error().text();
  ASSERT_EQ(got->Machines.size(), 2u);
  expectSameMachine(got->Machines[0], fullMachine());
  expectSameMachine(got->Machines[1], second);
  ASSERT_EQ(got->Meters.size(), 1u);
  expectSameMeter(got->Meters[0], fullMeter());
}

TEST_F(SavedTest, FileAndFolderAreOwnerOnly) {
  std::string deep = root_ + "/a/b/data";
  // saveSaved creates the missing folders a and b on its own. Only the deepest folder is checked
  // for 0700, beside the file's 0600.
  ASSERT_TRUE(saveSaved(deep, {fullMachine()}, {}).ok());
  struct stat st {};
  ASSERT_EQ(stat((deep + "/state.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(deep.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::exists(deep + "/state.json.tmp"));
}

TEST_F(SavedTest, TokensAreStoredOnlyProtected) {
  const std::string token = "dev_live_5b1f0c9e2a7d4438";
  SavedMachine m = fullMachine();
  auto pt = protect(token);
  ASSERT_TRUE(pt.ok()) << pt.error().text();
  m.ProtectedToken = *pt;
  SavedMeter mt = fullMeter();
  auto pm = protect(token + "-meter");
  ASSERT_TRUE(pm.ok());
  mt.ProtectedToken = *pm;
  ASSERT_TRUE(saveSaved(dir_, {m}, {mt}).ok());

  std::string body = readState();
  // The plain token must not appear anywhere in the file, while its protected form must appear
  // exactly as protect returned it.
  EXPECT_EQ(body.find("dev_live"), std::string::npos) << body;
  EXPECT_NE(body.find(*pt), std::string::npos);

  auto got = loadSaved(dir_);
  ASSERT_TRUE(got.ok());
  auto back = unprotect(got->Machines.at(0).ProtectedToken);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, token);
  auto backMeter = unprotect(got->Meters.at(0).ProtectedToken);
  ASSERT_TRUE(backMeter.ok());
  EXPECT_EQ(*backMeter, token + "-meter");
}

// A file from another account or computer still loads; its token is what
// fails, so the agent can drop just that entry and ask for a new pairing.
TEST_F(SavedTest, TokenFromElsewhereLoadsButDoesNotUnprotect) {
  // protectIn uses a different key path and machine text, so the token it makes can't be
  // unprotected in the test's scope. loadSaved doesn't unprotect tokens, so the load itself still
  // succeeds.
  auto foreign = protectIn(ProtectScope{root_ + "/other-key", 5151, "other-computer"}, "dev_foreign");
  ASSERT_TRUE(foreign.ok());
  auto local = protect("dev_local");
  ASSERT_TRUE(local.ok());
  SavedMachine a = fullMachine(), b = fullMachine();
  a.ProtectedToken = *foreign;
  b.ProtectedToken = *local;
  b.MachineID = "m-local";
  ASSERT_TRUE(saveSaved(dir_, {a, b}, {}).ok());

  auto got = loadSaved(dir_);
  ASSERT_TRUE(got.ok()) << got.error().text();
  ASSERT_EQ(got->Machines.size(), 2u);
  EXPECT_FALSE(unprotect(got->Machines[0].ProtectedToken).ok());
  auto ok = unprotect(got->Machines[1].ProtectedToken);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, "dev_local");
}

// The top-level machine is used only when the "machines" list is missing, null or empty, and only
// if its protectedToken is present and non-empty.
TEST_F(SavedTest, OlderSingleMachineLayout) {
  struct Case {
    const char* name;
    const char* body;
    std::vector<std::string> wantIDs;
  };
  const Case cases[] = {
      {"top-level machine only",
       R"({"server":"https://old.example","protectedToken":"b2xk","machineId":"m-old",)"
       R"("machineName":"Lathe","intervalSeconds":15,"pairedAt":"2025-11-04T10:00:00+01:00"})",
       {"m-old"}},
      {"list wins over top-level keys",
       R"({"protectedToken":"b2xk","machineId":"m-old","machines":[{"protectedToken":"bmV3","machineId":"m-new"}]})",
       {"m-new"}},
      {"empty list takes the top-level machine",
       R"({"machines":[],"protectedToken":"b2xk","machineId":"m-old"})",
       {"m-old"}},
      {"null list takes the top-level machine",
       R"({"machines":null,"protectedToken":"b2xk","machineId":"m-old"})",
       {"m-old"}},
      {"no top-level token, no machine", R"({"server":"https://old.example","machineId":"m-old"})", {}},
      {"empty top-level token, no machine", R"({"protectedToken":"","machineId":"m-old"})", {}},
  };
  for (const auto& c : cases) {
    writeState(c.body);
    auto got = loadSaved(dir_);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
    std::vector<std::string> ids;
    for (const auto& m : got->Machines) ids.push_back(m.MachineID);
    EXPECT_EQ(ids, c.wantIDs) << c.name;
  }
}

TEST_F(SavedTest, OlderLayoutIsRewrittenInTheCurrentLayout) {
  writeState(R"({"server":"https://old.example","protectedToken":"b2xk","machineId":"m-old",)"
             R"("machineName":"Lathe","intervalSeconds":15,"pairedAt":"2025-11-04T10:00:00+01:00"})");
  auto got = loadSaved(dir_);
  ASSERT_TRUE(got.ok()) << got.error().text();
  ASSERT_EQ(got->Machines.size(), 1u);
  const SavedMachine& m = got->Machines[0];
  EXPECT_EQ(m.Server, "https://old.example");
  EXPECT_EQ(m.ProtectedToken, "b2xk");
  EXPECT_EQ(m.MachineName, "Lathe");
  EXPECT_EQ(m.IntervalSeconds, 15);
  // The stored offset is folded into UTC: 10:00 at +01:00 becomes 09:00Z.
  EXPECT_EQ(m.PairedAt, at("2025-11-04T09:00:00Z"));

  // Saving the loaded lists writes only the current list layout and drops the old top-level keys.
  ASSERT_TRUE(saveSaved(dir_, got->Machines, got->Meters).ok());
  EXPECT_EQ(readState(),
            "{\n"
            "  \"machines\": [\n"
            "    {\n"
            "      \"server\": \"https://old.example\",\n"
            "      \"protectedToken\": \"b2xk\",\n"
            "      \"machineId\": \"m-old\",\n"
            "      \"machineName\": \"Lathe\",\n"
            "      \"intervalSeconds\": 15,\n"
            "      \"pairedAt\": \"2025-11-04T09:00:00Z\"\n"
            "    }\n"
            "  ]\n"
            "}");
}

// Unknown keys at any level are skipped, a whole-file JSON null counts as no pairings, and
// surrounding white space is allowed.
TEST_F(SavedTest, ToleratedContent) {
  struct Case {
    const char* name;
    const char* body;
    size_t machines, meters;
  };
  const Case cases[] = {
      {"unknown keys are ignored",
       R"({"version":3,"machines":[{"machineId":"a","protectedToken":"dA==","extra":{"x":[1]}}],"other":null})",
       1, 0},
      {"JSON null", "null", 0, 0},
      {"empty object", "{}", 0, 0},
      {"white space around", " \n{\"meters\":[{\"meterId\":\"x\"}]}\n ", 0, 1},
      {"unset time of older writers", R"({"machines":[{"machineId":"a","pairedAt":"0001-01-01T00:00:00Z"}]})",
       1, 0},
  };
  for (const auto& c : cases) {
    writeState(c.body);
    auto got = loadSaved(dir_);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
    EXPECT_EQ(got->Machines.size(), c.machines) << c.name;
    EXPECT_EQ(got->Meters.size(), c.meters) << c.name;
    // The year-1 time that older writers stored is read as unset, the same as a missing pairedAt.
    for (const auto& m : got->Machines) EXPECT_FALSE(m.PairedAt.has_value()) << c.name;
  }
}

TEST_F(SavedTest, DamagedFileIsAnErrorNamingTheFile) {
  // intervalSeconds must be a JSON integer, so both "30" and 1.5 fail. The top-level
  // protectedToken of the old layout is type-checked too.
  const std::pair<const char*, const char*> cases[] = {
      {"", "invalid JSON"},
      {"{\"machines\":[", "invalid JSON"},
      {"{} {}", "invalid JSON"},
      {"[]", "must hold a JSON object, not a JSON array"},
      {R"({"machines":{}})", "\"machines\" must be a list"},
      {R"({"machines":[1]})", "machines[0]: must be an object"},
      {R"({"machines":[{"intervalSeconds":"30"}]})", "\"intervalSeconds\""},
      {R"({"machines":[{"intervalSeconds":1.5}]})", "\"intervalSeconds\""},
      {R"({"meters":[{"rateHours":"1"}]})", "\"rateHours\""},
      {R"({"meters":[{"pairedAt":"yesterday"}]})", "parsing time"},
      {R"({"machines":[{"pairedAt":"9999-01-01T00:00:00Z"}]})", "parsing time"},
      {R"({"protectedToken":7})", "\"protectedToken\""},
  };
  for (const auto& [body, want] : cases) {
    writeState(body);
    auto got = loadSaved(dir_);
    ASSERT_FALSE(got.ok()) << body;
    EXPECT_TRUE(got->Machines.empty() && got->Meters.empty()) << body;
    const std::string& text = got.error().text();
    // rfind with position 0 tests for a prefix: each error must start with the file's path
    // followed by a colon.
    EXPECT_EQ(text.rfind(state() + ": ", 0), 0u) << text;
    EXPECT_NE(text.find(want), std::string::npos) << body << " gave " << text;
  }
}

TEST_F(SavedTest, UnreadableFileIsAnError) {
  // A folder at the file's path makes the read fail, and the error still names the path.
  fs::create_directories(state());  // a folder where the file should be
  auto got = loadSaved(dir_);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().text().find(state()), std::string::npos) << got.error().text();
}

TEST_F(SavedTest, FailedSaveLeavesTheEarlierFileWhole) {
  ASSERT_TRUE(saveSaved(dir_, {fullMachine()}, {fullMeter()}).ok());
  std::string before = readState();

  // The temporary name is taken by a folder: the write fails even for root.
  fs::create_directories(dir_ + "/state.json.tmp/inside");
  SavedMachine other;
  other.ProtectedToken = "bmV3";
  other.MachineID = "m-new";
  Error err = saveSaved(dir_, {other}, {});
  ASSERT_TRUE(err) << "the save should have failed";
  EXPECT_NE(err.text().find("state.json.tmp"), std::string::npos) << err.text();
  EXPECT_EQ(readState(), before);
  auto got = loadSaved(dir_);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->Machines.size(), 1u);
  EXPECT_EQ(got->Machines[0].MachineID, "m-1");
}

TEST_F(SavedTest, DataFolderThatCannotExistFails) {
  std::ofstream(root_ + "/plain-file") << "x";
  // A regular file in the middle of the path means the data folder can't be created.
  Error err = saveSaved(root_ + "/plain-file/data", {fullMachine()}, {});
  EXPECT_TRUE(err);
}

TEST_F(SavedTest, LeftoverTemporaryFileFromACrashIsIgnored) {
  ASSERT_TRUE(saveSaved(dir_, {fullMachine()}, {}).ok());
  // A crash between writing and renaming leaves a partial temporary file.
  std::ofstream(dir_ + "/state.json.tmp") << "{\"machines\":[{\"machineId\":\"half";
  // loadSaved reads only state.json, so the half-written temporary file is never parsed.
  auto got = loadSaved(dir_);
  ASSERT_TRUE(got.ok()) << got.error().text();
  ASSERT_EQ(got->Machines.size(), 1u);
  EXPECT_EQ(got->Machines[0].MachineID, "m-1");

  // The next save replaces it and completes normally.
  SavedMachine next = fullMachine();
  next.MachineName = "Press 5";
  ASSERT_TRUE(saveSaved(dir_, {next}, {}).ok());
  // The next save overwrites the leftover temporary file and renames it away, so none is left
  // behind.
  EXPECT_FALSE(fs::exists(dir_ + "/state.json.tmp"));
  auto again = loadSaved(dir_);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->Machines.at(0).MachineName, "Press 5");
}

}  // namespace
}  // namespace tallywick
