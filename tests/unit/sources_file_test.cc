// "sources.json": exact bytes, decoding rules, load and save.
#include "sources/sources_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "sources/sources_json.h"
#include "support/test_values.h"

namespace tallywick {
namespace {

using testsupport::Modbus;
using testsupport::Named;

namespace fs = std::filesystem;

// A Sources object that uses every field, with one connection each of the modbus, opcua and s7
// types. The s7 name holds <, > and & to test escaping. m2 is an empty mapping, and the mapping a0
// sorts before m1 when written.
Sources Full() {
  Sources s;
  Connection press;
  press.ID = "c0a1b2c3e";
  press.Name = "Press line";
  press.Type = "modbus";
  press.Host = "10.0.0.5";
  press.Port = 502;
  press.Unit = 1;
  press.PollMS = 1000;
  s.Connections.push_back(press);

  Connection oven;
  oven.ID = "c00000002";
  oven.Name = "Oven";
  oven.Type = "opcua";
  oven.PollMS = 500;
  oven.Endpoint = "opc.tcp://oven:4840";
  oven.Security = "sign";
  oven.User = "op";
  oven.Password = "AQID";
  oven.ServerCert = "ab12";
  s.Connections.push_back(oven);

  Connection plc;
  plc.ID = "c00000003";
  plc.Name = "S7 <main> & co";
  plc.Type = "s7";
  plc.Host = "plc";
  plc.Port = 102;
  plc.Slot = 1;
  plc.PollMS = 100;
  s.Connections.push_back(plc);

  Mapping m1;
  m1.Connection = "c0a1b2c3e";
  m1.Rules = {Rule{Modbus("holding", 0, "uint16"), "on", 0, "run"},
              Rule{Modbus("input", 7, "float32", true), "eq", 2.5, "down"}};
  m1.Otherwise = "idle";
  m1.Cycles = Modbus("holding", 10, "uint32");
  m1.Metrics = {Metric{"temp", Modbus("input", 3, "int16"), 0.1, -40},
                Metric{"speed", Modbus("holding", 4, "uint16"), 1, 0}};
  s.Mappings["m1"] = m1;

  Mapping m2;
  m2.Connection = "c0a1b2c3e";
  s.Mappings["m2"] = m2;

  Mapping m0;
  m0.Connection = "c00000002";
  m0.Bad = Named("ns=2;i=7");
  m0.Part = Named("ns=2;s=Part");
  s.Mappings["a0"] = m0;

  MeterMapping e1;
  e1.Connection = "c0a1b2c3e";
  e1.Total = Modbus("holding", 100, "uint32");
  e1.TotalScale = 0.01;
  e1.EverySeconds = 15;
  s.Meters["e1"] = e1;

  MeterMapping g1;
  g1.Connection = "c00000002";
  g1.Total = Point{};
  g1.TotalScale = 1;
  g1.Rate = Named("ns=2;s=Flow");
  g1.RateScale = 2;
  g1.EverySeconds = 5;
  g1.WrapsAt = 65536;
  g1.CountFromRate = true;
  s.Meters["g1"] = g1;
  return s;
}

const char* kFullText = R"({
  "connections": [
    {
      "id": "c0a1b2c3e",
      "name": "Press line",
      "type": "modbus",
      "host": "10.0.0.5",
      "port": 502,
      "unit": 1,
      "pollMs": 1000
    },
    {
      "id": "c00000002",
      "name": "Oven",
      "type": "opcua",
      "host": "",
      "port": 0,
      "unit": 0,
      "pollMs": 500,
      "endpoint": "opc.tcp://oven:4840",
      "security": "sign",
      "user": "op",
      "password": "AQID",
      "serverCert": "ab12"
    },
    {
      "id": "c00000003",
      "name": "S7 \u003cmain\u003e \u0026 co",
      "type": "s7",
      "host": "plc",
      "port": 102,
      "unit": 0,
      "slot": 1,
      "pollMs": 100
    }
  ],
  "mappings": {
    "a0": {
      "connection": "c00000002",
      "rules": [],
      "bad": {
        "offset": 0,
        "node": "ns=2;i=7"
      },
      "part": {
        "offset": 0,
        "node": "ns=2;s=Part"
      }
    },
    "m1": {
      "connection": "c0a1b2c3e",
      "rules": [
        {
          "point": {
            "area": "holding",
            "offset": 0,
            "type": "uint16"
          },
          "test": "on",
          "status": "run"
        },
        {
          "point": {
            "area": "input",
            "offset": 7,
            "type": "float32",
            "lowFirst": true
          },
          "test": "eq",
          "value": 2.5,
          "status": "down"
        }
      ],
      "otherwise": "idle",
      "cycles": {
        "area": "holding",
        "offset": 10,
        "type": "uint32"
      },
      "metrics": [
        {
          "name": "temp",
          "point": {
            "area": "input",
            "offset": 3,
            "type": "int16"
          },
          "scale": 0.1,
          "offset": -40
        },
        {
          "name": "speed",
          "point": {
            "area": "holding",
            "offset": 4,
            "type": "uint16"
          },
          "scale": 1
        }
      ]
    },
    "m2": {
      "connection": "c0a1b2c3e",
      "rules": []
    }
  },
  "meters": {
    "e1": {
      "connection": "c0a1b2c3e",
      "total": {
        "area": "holding",
        "offset": 100,
        "type": "uint32"
      },
      "totalScale": 0.01,
      "everySeconds": 15
    },
    "g1": {
      "connection": "c00000002",
      "total": {
        "offset": 0
      },
      "totalScale": 1,
      "rate": {
        "offset": 0,
        "node": "ns=2;s=Flow"
      },
      "rateScale": 2,
      "everySeconds": 5,
      "wrapsAt": 65536,
      "countFromRate": true
    }
  }
})";

// Encoding Full() must give kFullText byte for byte.
TEST(SourcesJson, EncodesEveryKeyInOrder) {
  auto got = encodeSources(Full());
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, kFullText);
}

// Decoding kFullText gives Full() again, and encoding that gives the same bytes, so nothing is
// lost either way.
TEST(SourcesJson, DecodeThenEncodeGivesTheSameBytes) {
  auto s = decodeSources(kFullText);
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(*s, Full());
  auto again = encodeSources(*s);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, kFullText);
}

// Empty connections and mappings are still written, but an empty meters key is left out.
TEST(SourcesJson, EmptySourcesKeepConnectionsAndMappingsButNotMeters) {
  auto got = encodeSources(Sources{});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "{\n  \"connections\": [],\n  \"mappings\": {}\n}");
}

// A null document, null sections and unknown keys such as "later" all decode as empty Sources.
TEST(SourcesJson, DecodesAbsentAndNullAsEmpty) {
  const char* cases[] = {
      "{}",
      "null",
      R"({"connections": null, "mappings": null, "meters": null})",
      R"({"connections": [], "mappings": {}, "meters": {}, "later": {"x": [1]}})",
  };
  for (const char* text : cases) {
    auto s = decodeSources(text);
    ASSERT_TRUE(s.ok()) << text << ": " << s.error().text();
    EXPECT_EQ(*s, Sources{}) << text;
  }
}

// A null connection or meter decodes as a zero record, and a null rule point as Point{}. A null
// cycles point is absent, null metrics are empty, and the unknown key is ignored.
TEST(SourcesJson, NullRecordsAndPointsDecodeAsZeroOrAbsent) {
  auto s = decodeSources(R"({
    "connections": [null, {"id": "c1", "port": 502, "unknown": true}],
    "mappings": {"m": {"connection": "c1", "rules": [{"point": null, "test": "on"}],
                       "cycles": null, "bad": {"area": "holding", "offset": 3}, "metrics": null}},
    "meters": {"e": null}
  })");
  ASSERT_TRUE(s.ok()) << s.error().text();
  ASSERT_EQ(s->Connections.size(), 2u);
  EXPECT_EQ(s->Connections[0], Connection{});
  EXPECT_EQ(s->Connections[1].Port, 502);
  const Mapping& m = s->Mappings.at("m");
  ASSERT_EQ(m.Rules.size(), 1u);
  EXPECT_EQ(m.Rules[0].Point, Point{});
  EXPECT_EQ(m.Rules[0].Test, "on");
  EXPECT_FALSE(m.Cycles.has_value());
  ASSERT_TRUE(m.Bad.has_value());
  EXPECT_EQ(m.Bad->Offset, 3);
  EXPECT_TRUE(m.Metrics.empty());
  EXPECT_EQ(s->Meters.at("e"), MeterMapping{});
}

// Each error names the place, such as connections[1] or mappings["m\"1"] with the key quoted and
// escaped. Nested places are joined with ": ", then the field and the JSON kind that was found.
TEST(SourcesJson, RefusesValuesOfTheWrongKind) {
  struct Case {
    const char* text;
    std::string want;
  } cases[] = {
      {"[]", "the sources must be a JSON object, not a JSON array"},
      {"\"x\"", "the sources must be a JSON object, not a JSON string"},
      {R"({"connections": {}})", "\"connections\" must be a list, not a JSON object"},
      {R"({"mappings": []})", "\"mappings\" must be a JSON object, not a JSON array"},
      {R"({"connections": [7]})", "connections[0]: a connection must be a JSON object, not a JSON number"},
      {R"({"connections": [{}, {"port": "502"}]})",
       "connections[1]: \"port\" must be a whole number, not a JSON string"},
      {R"({"connections": [{"pollMs": 1.5}]})",
       "connections[0]: \"pollMs\" must be a whole number, not a JSON number"},
      {R"({"connections": [{"name": 5}]})",
       "connections[0]: \"name\" must be a string in quotes, not a JSON number"},
      {R"({"connections": [{"port": 9223372036854775808}]})",
       "connections[0]: \"port\" must be a whole number, not a JSON number"},
      {R"({"mappings": {"m\"1": {"rules": [{"point": {"offset": "0"}}]}}})",
       "mappings[\"m\\\"1\"]: rules[0]: point: \"offset\" must be a whole number, not a JSON string"},
      {R"({"mappings": {"m": {"rules": [{"value": "1"}]}}})",
       "mappings[\"m\"]: rules[0]: \"value\" must be a number, not a JSON string"},
      {R"({"mappings": {"m": {"cycles": [] }}})",
       "mappings[\"m\"]: cycles: a point must be a JSON object, not a JSON array"},
      {R"({"mappings": {"m": {"metrics": [{"point": {"lowFirst": 1}}]}}})",
       "mappings[\"m\"]: metrics[0]: point: \"lowFirst\" must be true or false, not a JSON number"},
      {R"({"meters": {"e": {"countFromRate": "yes"}}})",
       "meters[\"e\"]: \"countFromRate\" must be true or false, not a JSON string"},
      {R"({"meters": {"e": {"rate": 1}}})",
       "meters[\"e\"]: rate: a point must be a JSON object, not a JSON number"},
  };
  // Every case must fail, and with exactly the expected text.
  for (const auto& c : cases) {
    auto s = decodeSources(c.text);
    ASSERT_FALSE(s.ok()) << c.text;
    EXPECT_EQ(s.error().text(), c.want) << c.text;
  }
}

// The byte 0xff is not valid UTF-8; it is written as the replacement character and decodes back as
// its three bytes.
TEST(SourcesJson, InvalidUtf8IsWrittenAsReplacementCharacters) {
  Sources s;
  Connection c;
  c.Name = "Press\xff 4";
  s.Connections.push_back(c);
  auto text = encodeSources(s);
  ASSERT_TRUE(text.ok());
  auto back = decodeSources(*text);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(back->Connections[0].Name, "Press\xef\xbf\xbd 4");
}

class SourcesFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "sources-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so it writes into tmpl's own buffer.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // Giving the owner full rights first lets remove_all enter any folder whose mode a test
    // changed; errors go to ec and are ignored.
    fs::permissions(root_, fs::perms::owner_all, ec);
    fs::remove_all(root_, ec);
  }
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(fs::path(root_) / name, std::ios::binary) << text;
  }
  std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string root_;
};

TEST_F(SourcesFile, MissingFileLoadsAsEmpty) {
  auto s = loadSources(root_);
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(*s, Sources{});
  // A folder that does not exist also loads as empty, not as an error.
  auto none = loadSources(root_ + "/no/such/folder");
  ASSERT_TRUE(none.ok()) << none.error().text();
  EXPECT_EQ(*none, Sources{});
}

TEST_F(SourcesFile, EmptyObjectLoadsAsEmpty) {
  Write("sources.json", "{}");
  auto s = loadSources(root_);
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_TRUE(s->Connections.empty());
  EXPECT_TRUE(s->Mappings.empty());
  EXPECT_TRUE(s->Meters.empty());
}

// A JSON syntax error is checked only by its start, a wrong kind by the whole message; both begin
// with the file name.
TEST_F(SourcesFile, DamagedFileNamesTheFile) {
  struct Case {
    const char* text;
    std::string want;  // the whole message, or its start when it ends in "..."
  } cases[] = {
      {"{\"connections\": [", "sources.json: invalid JSON: ..."},
      {"", "sources.json: invalid JSON: ..."},
      {"{} x", "sources.json: invalid JSON: ..."},
      {"\xff{}", "sources.json: invalid JSON: ..."},
      {R"({"mappings": {"m": {"rules": [{"value": 1e999}]}}})", "sources.json: invalid JSON: ..."},
      {R"({"connections": [{"port": "502"}]})",
       "sources.json: connections[0]: \"port\" must be a whole number, not a JSON string"},
  };
  for (const auto& c : cases) {
    Write("sources.json", c.text);
    auto s = loadSources(root_);
    ASSERT_FALSE(s.ok()) << c.text;
    std::string got = s.error().text();
    if (c.want.ends_with("...")) {
      EXPECT_TRUE(got.starts_with(c.want.substr(0, c.want.size() - 3))) << c.text << ": " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.text;
    }
  }
}

TEST_F(SourcesFile, ReadErrorIsGivenUnchanged) {
  fs::create_directory(fs::path(root_) / "sources.json");  // a folder cannot be read as a file
  auto s = loadSources(root_);
  ASSERT_FALSE(s.ok());
  std::string path = (fs::path(root_) / "sources.json").string();
  // The read error passes through as "read <path>: ..." with no sources.json prefix.
  EXPECT_EQ(s.error().text(), "read " + path + ": is a directory");
}

TEST_F(SourcesFile, SaveThenLoadGivesTheSameSources) {
  std::string dir = root_ + "/data/nested";
  // The save creates both missing folders, and returns an empty error on success.
  ASSERT_FALSE(saveSources(dir, Full())) << "save failed";
  std::string path = dir + "/sources.json";
  EXPECT_EQ(Read(path), kFullText);
  // The temporary file is gone after a successful save.
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The file is readable by its owner only (0600), and the folder it made is owner only (0700).
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto s = loadSources(dir);
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(*s, Full());

  // A second save replaces the file whole.
  Sources smaller;
  // A smaller second save must not leave the third connection or any mapping from the first.
  smaller.Connections.push_back(Full().Connections[0]);
  ASSERT_FALSE(saveSources(dir, smaller));
  auto back = loadSources(dir);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, smaller);
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}

TEST_F(SourcesFile, FailedSaveLeavesTheOldFile) {
  ASSERT_FALSE(saveSources(root_, Full()));
  // A folder in the way of the temporary file makes the write fail, even
  // for root.
  fs::create_directory(fs::path(root_) / "sources.json.tmp");
  Error err = saveSources(root_, Sources{});
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.text().starts_with("open " + root_ + "/sources.json.tmp: ")) << err.text();
  // The failed save left the earlier file byte for byte.
  EXPECT_EQ(Read(root_ + "/sources.json"), kFullText);
}

TEST_F(SourcesFile, SaveIntoAFileInsteadOfAFolderFails) {
  Write("plain", "x");
  // A folder path that runs through a plain file cannot be created, so the save returns an error.
  Error err = saveSources(root_ + "/plain", Sources{});
  EXPECT_TRUE(err);
}

}  // namespace
}  // namespace tallywick
