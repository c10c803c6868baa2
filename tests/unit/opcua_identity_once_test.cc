// The agent's OPC UA identity asked for by many readers at once: one is
// made, and every reader gets that one.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "devices/opcua_identity.h"
#include "platform/files.h"
#include "platform/posix/protect_posix.h"
#include "support/log_capture.h"

namespace tallywick {
namespace {

namespace fs = std::filesystem;

TEST(OpcuaIdentityOnce, ManyReadersAtOnceShareTheOneIdentityMade) {
  std::string tmpl = (fs::temp_directory_path() / "opcua-identity-once-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const std::string root = tmpl;
  SetProtectScopeForTesting(ProtectScope{root + "/protect", 1000, "0123456789abcdef0123456789abcdef"});
  testsupport::LogCapture log;

  IdentityOnce once(root + "/data");
  constexpr int kReaders = 8;
  std::vector<Result<std::shared_ptr<const Identity>>> got(kReaders, Error::New("not asked"));
  {
    std::vector<std::jthread> readers;
    for (int i = 0; i < kReaders; ++i) readers.emplace_back([&, i] { got[i] = once.get(); });
  }

  ASSERT_TRUE(got[0].ok()) << got[0].error().text();
  for (const auto& g : got) {
    ASSERT_TRUE(g.ok()) << g.error().text();
    EXPECT_EQ(g->get(), got[0]->get()) << "one identity object for all";
    EXPECT_EQ((*g)->Thumbprint, (*got[0])->Thumbprint);
  }
  EXPECT_EQ(log.Count("made a new OPC UA certificate"), 1u) << "made once";
  Result<std::string> cert = ReadFile(root + "/data/" + std::string(kIdentityCertFile));
  ASSERT_TRUE(cert.ok()) << cert.error().text();
  EXPECT_EQ(*cert, (*got[0])->Cert) << "the file holds the identity everyone uses";

  SetProtectScopeForTesting(std::nullopt);
  fs::remove_all(root);
}

}  // namespace
}  // namespace tallywick
