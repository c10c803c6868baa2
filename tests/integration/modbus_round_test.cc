// A Modbus connection that fails explains itself in plain words, as the S7
// and Logix ones do: a refused connection, a device that never answers, a
// device that drops the link.
#include <gtest/gtest.h>

#include "core/format.h"
#include "devices/modbus_round.h"
#include "platform/tcp_conn.h"
#include "sources/reader.h"
#include "support/free_port.h"
#include "support/modbus_script_server.h"
#include "support/test_values.h"

namespace tallywick {
namespace {

using namespace std::chrono_literals;
using testsupport::ModbusTo;
using testsupport::ScriptedModbusServer;
using testsupport::ScriptedReply;

// The failure text of the first round against `port`.
std::string FirstFailure(int port, ModbusRoundOptions mo = {}) {
  // A short client timeout keeps the silent-server case to about 300 ms.
  mo.clientTimeout = 300ms;
  ReaderOptions o;
  o.newRound = [mo](const Connection& c) { return newModbusRound(c, mo); };
  // One holding uint16 point at address 0 is enough to make the reader start a round against the
  // port.
  auto r = Reader::startReader({testsupport::Modbus("holding", 0, "uint16")}, nullptr, nullptr,
                               ModbusTo("Press", port, 100), o);
  const auto until = std::chrono::steady_clock::now() + 10s;
  // readAt stays at the zero time until the first round is recorded, so the loop waits for that
  // round or gives up after ten seconds.
  while (r->State().readAt == SystemTime{} && std::chrono::steady_clock::now() < until) {
    Context::Background().SleepFor(10ms);
  }
  // The text is read before Stop, while the first round's error is still in the reader's state.
  std::string text = r->State().lastErr;
  r->Stop();
  return text;
}

TEST(ModbusLink, FailuresAreExplained) {
  // Nothing listens on this port, so dialling it is refused.
  const int closed = testsupport::FreePort();
  EXPECT_EQ(FirstFailure(closed),
            Sprintf("127.0.0.1:%d refused the connection: check the address and port (Modbus uses 502)", closed));

  // The empty reply makes the server take the connection and never answer.
  ScriptedModbusServer silent([](const testsupport::ModbusRequestFrame&, int) { return ScriptedReply{}; });
  EXPECT_EQ(FirstFailure(silent.port()),
            Sprintf("127.0.0.1:%d took the connection but didn't answer: check the port and that it is a Modbus "
                    "TCP device",
                    silent.port()));

  ScriptedModbusServer dropping([](const testsupport::ModbusRequestFrame&, int) {
    // A reply with its second member set is the dropping case here.
    return ScriptedReply{{}, true};
  });
  const std::string dropped = FirstFailure(dropping.port());
  // rfind with start 0 is a starts-with check: the text after the opening parenthesis is not
  // compared.
  EXPECT_EQ(dropped.rfind(Sprintf("127.0.0.1:%d closed the connection: check the unit id, and that no other "
                                  "program holds the device's connections (",
                                  dropping.port()),
                          0),
            0u)
      << dropped;

  ModbusRoundOptions unreachable;
  // The dial is replaced so that it fails with a wrapped I/O timeout at once, standing in for an
  // unreachable host without any network wait; the port serves only for the address in the text.
  unreachable.dial = [](const Context&, const std::string& address) -> Result<std::unique_ptr<TcpConn>> {
    return Errorf("dial tcp %s: %w", address, ErrIOTimeout());
  };
  EXPECT_EQ(FirstFailure(closed, unreachable),
            Sprintf("no answer from 127.0.0.1:%d: check the address and that the device is on", closed));
}

// Errors modbusLinkError doesn't recognise keep their text, cancellation keeps its identity, and a
// name lookup failure only gains a "can't connect to" prefix.
TEST(ModbusLink, OtherErrorsAreGivenAsTheyAre) {
  const Error exception = Error::New("modbus: the answer is not Modbus TCP");
  EXPECT_EQ(modbusLinkError(exception, "10.0.0.5:502").text(), exception.text());
  EXPECT_TRUE(modbusLinkError(ErrCanceled(), "10.0.0.5:502").Is(ErrCanceled()));
  const Error lookup = Error::New("dial tcp plc-7:502: lookup plc-7: Name or service not known");
  EXPECT_EQ(modbusLinkError(lookup, "plc-7:502").text(),
            "can't connect to plc-7:502: dial tcp plc-7:502: lookup plc-7: Name or service not known");
}

}  // namespace
}  // namespace tallywick
