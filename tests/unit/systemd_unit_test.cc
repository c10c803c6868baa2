// The agent's systemd unit as text: what it holds, and how names and paths
// that systemd would read differently are written.
#include "platform/posix/systemd_unit.h"

#include <gtest/gtest.h>

namespace tallywick::platform {
namespace {

using namespace std::chrono_literals;

// Entry returns the baseline service, whose description carries a colon, a URL and a path but no
// percent sign or quote, so the first test can expect it verbatim; the other tests copy it and
// change one field.
ServiceEntry Entry() {
  return {"TallywickAgent", "Corvanta Agent",
          "Sends this machine's tallywick to Corvanta. Setup page: http://localhost:47100. Settings: "
          "/var/lib/tallywick-agent/config.json",
          "/usr/local/lib/tallywick-agent/tallywick-agent", "/var/lib/tallywick-agent"};
}

TEST(SystemdUnit, HoldsTheServiceItsRestartsAndItsConfinement) {
  // Only RestartSec=10, the first delay, is recognisable in the expected text;
  // StartLimitIntervalSec=60 and StartLimitBurst=6 are what this particular policy must yield, so
  // changing the delays or window changes those lines.
  RecoveryPolicy recovery{{10s, 30s, 60s}, 86400s};
  auto unit = SystemdUnit(Entry(), &recovery);
  ASSERT_TRUE(unit.ok()) << unit.error().text();
  // The whole unit is compared byte for byte, so reordering keys or sections fails this test;
  // ExecStart and ReadWritePaths are quoted while Description is not.
  EXPECT_EQ(*unit,
            "[Unit]\n"
            "Description=Corvanta Agent: Sends this machine's tallywick to Corvanta. Setup page: "
            "http://localhost:47100. Settings: /var/lib/tallywick-agent/config.json\n"
            "Wants=network-online.target\n"
            "After=network-online.target\n"
            "StartLimitIntervalSec=60\n"
            "StartLimitBurst=6\n"
            "\n"
            "[Service]\n"
            "Type=notify\n"
            "ExecStart=\"/usr/local/lib/tallywick-agent/tallywick-agent\"\n"
            "Restart=on-failure\n"
            "RestartSec=10\n"
            "NoNewPrivileges=yes\n"
            "ProtectSystem=strict\n"
            "ProtectHome=yes\n"
            "PrivateTmp=yes\n"
            "ReadWritePaths=\"/var/lib/tallywick-agent\"\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
}

TEST(SystemdUnit, WithoutRecoveryTheServiceIsNotRestarted) {
  // A null recovery policy means the unit carries no restart keys at all.
  auto unit = SystemdUnit(Entry(), nullptr);
  ASSERT_TRUE(unit.ok());
  // "StartLimit" as a prefix covers both StartLimitIntervalSec and StartLimitBurst.
  for (const char* line : {"Restart=", "RestartSec=", "StartLimit"}) {
    EXPECT_EQ(unit->find(line), std::string::npos) << line;
  }
  // The newlines on both sides make this match only a whole Type line.
  EXPECT_NE(unit->find("\nType=notify\n"), std::string::npos);
}

TEST(SystemdUnit, SpacesPercentSignsAndQuotesStayLiteral) {
  ServiceEntry e = Entry();
  e.description = "100% \"sure\"";
  e.executable = "/opt/Tallywick Agent/tallywick-agent";
  e.data_dir = "/srv/agent %h \"data\"\\x";
  auto unit = SystemdUnit(e, nullptr);
  ASSERT_TRUE(unit.ok());
  // The percent sign is doubled so systemd does not read it as a specifier, but the quotes stay
  // bare because Description is not a quoted value.
  EXPECT_NE(unit->find("\nDescription=Corvanta Agent: 100%% \"sure\"\n"), std::string::npos) << *unit;
  EXPECT_NE(unit->find("\nExecStart=\"/opt/Tallywick Agent/tallywick-agent\"\n"), std::string::npos) << *unit;
  // Inside the quoted path, percent is doubled and each quote and backslash gets a backslash; in
  // the unit file this reads "/srv/agent %%h \"data\"\\x".
  EXPECT_NE(unit->find("\nReadWritePaths=\"/srv/agent %%h \\\"data\\\"\\\\x\"\n"), std::string::npos) << *unit;
}

TEST(SystemdUnit, RefusesWhatWouldChangeTheUnitOrIsNotAFullPath) {
  struct Case {
    const char* name;
    // A plain function pointer, so each change must be a lambda without captures.
    void (*change)(ServiceEntry&);
    std::string want;
  };
  // A line break would start a new key such as ExecStartPre, and the error shows the value with
  // the break escaped.
  const Case cases[] = {
      {"line break in a path",
       [](ServiceEntry& e) { e.data_dir = "/var/lib/x\nExecStartPre=/bin/sh"; },
       "\"/var/lib/x\\nExecStartPre=/bin/sh\" cannot go into a unit file"},
      {"control character in the description", [](ServiceEntry& e) { e.description = "a\rb"; },
       "\"a\\rb\" cannot go into a unit file"},
      {"relative program", [](ServiceEntry& e) { e.executable = "tallywick-agent"; },
       "the service's program must be an absolute path, not \"tallywick-agent\""},
      {"relative data folder", [](ServiceEntry& e) { e.data_dir = "data"; },
       "the service's data folder must be an absolute path, not \"data\""},
  };
  for (const auto& c : cases) {
    // Names the case in any failure reported inside this iteration.
    SCOPED_TRACE(c.name);
    ServiceEntry e = Entry();
    c.change(e);
    auto unit = SystemdUnit(e, nullptr);
    ASSERT_FALSE(unit.ok());
    EXPECT_EQ(unit.error().text(), c.want);
  }
}

TEST(SystemdUnit, UnitNamesAreLowerCaseWithDashes) {
  // Each capital after the first becomes a dash and its lower-case letter, and ".service" is
  // appended: "ABC" gives "a-b-c.service".
  EXPECT_EQ(SystemdUnitName("TallywickAgent"), "tallywick-agent.service");
  EXPECT_EQ(SystemdUnitName("agent"), "agent.service");
  EXPECT_EQ(SystemdUnitName("ABC"), "a-b-c.service");
}

}  // namespace
}  // namespace tallywick::platform
