// ModbusClient against a scripted byte-level server: transaction ids, stale
// and broken answers, limits, timeouts, cancellation and reconnects.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "protocols/modbus/client.h"
#include "support/modbus_script_server.h"

namespace tallywick {
namespace {

using testsupport::AnswerFrame;
using testsupport::Join;
using testsupport::ModbusRequestFrame;
using testsupport::RegistersAnswer;
using testsupport::ScriptedModbusServer;
using testsupport::ScriptedReply;
using Bytes = std::vector<uint8_t>;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Answers every register read with registers counting up from the address.
ScriptedReply CountingAnswer(const ModbusRequestFrame& req) {
  // Register i holds address+i truncated to 16 bits, so a test can see which addresses were read;
  // for example, address 100 with quantity 2 gives {100, 101}.
  std::vector<uint16_t> regs;
  for (int i = 0; i < req.quantity; i++) regs.push_back(static_cast<uint16_t>(req.address + i));
  return {RegistersAnswer(req, regs)};
}

// The server answers request n with the single value n, so matching (*regs)[0] with i proves each
// answer belongs to its own request. Transaction ids start at 1 and wrap through 0: index 65534
// carries 65535, index 65535 carries 0 and index 65536 carries 1 again.
TEST(ModbusClient, RequestFramesAndTransactionIdsWrap) {
  ScriptedModbusServer server([](const ModbusRequestFrame& req, int n) {
    return ScriptedReply{RegistersAnswer(req, {static_cast<uint16_t>(n)})};
  });
  ModbusClient client(server.address(), 17, seconds(10));
  Context ctx = Context::Background();
  // 65,537 requests: the 65,536th carries 0 and the count starts over.
  for (int i = 0; i < 65537; i++) {
    auto regs = client.ReadRegisters(ctx, ModbusArea::kHolding, 40, 1);
    ASSERT_TRUE(regs.ok()) << i << ": " << regs.error().text();
    ASSERT_EQ((*regs)[0], static_cast<uint16_t>(i));
  }
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 65537u);
  EXPECT_EQ(reqs[0].txID, 1);
  EXPECT_EQ(reqs[1].txID, 2);
  EXPECT_EQ(reqs[65534].txID, 65535);
  EXPECT_EQ(reqs[65535].txID, 0);
  EXPECT_EQ(reqs[65536].txID, 1);
  const auto& r = reqs[0];
  EXPECT_EQ(r.protocol, 0);
  // The MBAP length 6 counts the unit id, the function, the 2-byte address and the 2-byte
  // quantity; function 3 is the holding-register read.
  EXPECT_EQ(r.length, 6);
  EXPECT_EQ(r.unit, 17);
  EXPECT_EQ(r.function, 3);
  EXPECT_EQ(r.address, 40);
  EXPECT_EQ(r.quantity, 1);
  EXPECT_EQ(server.accepted(), 1) << "one connection kept open for every request";
}

// Bit reads get byte count 1 and data 0x05; read least significant bit first, 0x05 gives true,
// false, true for three bits.
TEST(ModbusClient, FunctionCodesPerArea) {
  ScriptedModbusServer server([](const ModbusRequestFrame& req, int) {
    if (req.function <= 2) return ScriptedReply{AnswerFrame(req.txID, req.unit, {req.function, 1, 0x05})};
    return CountingAnswer(req);
  });
  ModbusClient client(server.address(), 1, seconds(10));
  Context ctx = Context::Background();
  ASSERT_TRUE(client.ReadBits(ctx, ModbusArea::kCoil, 0, 3).ok());
  ASSERT_TRUE(client.ReadBits(ctx, ModbusArea::kDiscrete, 0, 3).ok());
  ASSERT_TRUE(client.ReadRegisters(ctx, ModbusArea::kHolding, 0, 1).ok());
  ASSERT_TRUE(client.ReadRegisters(ctx, ModbusArea::kInput, 0, 1).ok());
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].function, 1);
  EXPECT_EQ(reqs[1].function, 2);
  EXPECT_EQ(reqs[2].function, 3);
  EXPECT_EQ(reqs[3].function, 4);
  auto bits = client.ReadBits(ctx, ModbusArea::kCoil, 0, 3);
  ASSERT_TRUE(bits.ok());
  EXPECT_EQ(*bits, (std::vector<bool>{true, false, true}));
}

// Before the real answer, each reply carries a register frame with the previous transaction id and
// an exception frame with the id before that. The client must drop both without failing. Running
// twice shows the leftovers don't spill into the next request, and a single accepted connection
// shows they don't cost a reconnect.
TEST(ModbusClient, StaleAnswersAreSkipped) {
  ScriptedModbusServer server([](const ModbusRequestFrame& req, int) {
    uint16_t old = static_cast<uint16_t>(req.txID - 1);
    return ScriptedReply{Join({RegistersAnswer({old, 0, 6, req.unit, req.function}, {0xDEAD, 0xBEEF}),
                               AnswerFrame(static_cast<uint16_t>(req.txID - 2), req.unit, {0x83, 2}),
                               RegistersAnswer(req, {0x1111, 0x2222})})};
  });
  ModbusClient client(server.address(), 1, seconds(10));
  Context ctx = Context::Background();
  for (int i = 0; i < 2; i++) {
    auto regs = client.ReadRegisters(ctx, ModbusArea::kHolding, 0, 2);
    ASSERT_TRUE(regs.ok()) << regs.error().text();
    EXPECT_EQ(*regs, (std::vector<uint16_t>{0x1111, 0x2222}));
  }
  EXPECT_EQ(server.accepted(), 1);
}

// The first request gets a scripted answer, the second a good one. Whether
// the client kept the connection shows in how many it opened.
TEST(ModbusClient, BrokenAndExceptionalAnswers) {
  // first scripts the reply to request 0, and count is how many registers that request asks for.
  // An empty wantErr means request 0 must succeed. kept says whether the client keeps the
  // connection, which shows as 1 accepted connection instead of 2.
  struct Case {
    const char* name;
    std::function<ScriptedReply(const ModbusRequestFrame&)> first;
    int count;
    std::string wantErr;
    bool kept;
  };
  const std::string mismatch = "modbus: the answer doesn't match the request";
  const std::string notTcp = "modbus: the answer is not Modbus TCP";
  // Well-formed frames with an exception or a wrong register count leave the connection in use. A
  // wrong function, a byte count that disagrees, a bare function, a non-zero protocol id or an
  // oversized length make the client drop it and dial again.
  const Case cases[] = {
      {"wrong unit id is accepted",
       [](const ModbusRequestFrame& r) {
         return ScriptedReply{RegistersAnswer({r.txID, 0, 6, 99, 3}, {7, 8})};
       },
       2, "", true},
      {"exception 2",
       [](const ModbusRequestFrame& r) {
         return ScriptedReply{AnswerFrame(r.txID, r.unit, {0x83, 2})};
       },
       2, "that address doesn't exist on the device (Modbus exception 2)", true},
      {"exception 5",
       [](const ModbusRequestFrame& r) {
         return ScriptedReply{AnswerFrame(r.txID, r.unit, {0x83, 5})};
       },
       2, "the device refused the request (Modbus exception 5)", true},
      {"fewer registers than asked",
       [](const ModbusRequestFrame& r) { return ScriptedReply{RegistersAnswer(r, {7})}; }, 2,
       "modbus: the device sent a different number of registers than asked for", true},
      {"more registers than asked",
       [](const ModbusRequestFrame& r) {
         return ScriptedReply{RegistersAnswer(r, {7, 8, 9})};
       },
       2, "modbus: the device sent a different number of registers than asked for", true},
      {"wrong function",
       [](const ModbusRequestFrame& r) {
         // Function 4 in answer to a function-3 request.
         return ScriptedReply{AnswerFrame(r.txID, r.unit, {4, 4, 0, 7, 0, 8})};
       },
       2, mismatch, false},
      {"byte count disagrees with length",
       [](const ModbusRequestFrame& r) {
         // The byte count says 2, but four data bytes follow.
         return ScriptedReply{AnswerFrame(r.txID, r.unit, {3, 2, 0, 7, 0, 8})};
       },
       2, mismatch, false},
      {"function only",
       [](const ModbusRequestFrame& r) { return ScriptedReply{AnswerFrame(r.txID, r.unit, {3})}; }, 2,
       mismatch, false},
      {"protocol id not zero",
       [](const ModbusRequestFrame& r) {
         Bytes f = RegistersAnswer(r, {7, 8});
         // Sets the low byte of the 2-byte protocol id in the MBAP header.
         f[3] = 1;
         return ScriptedReply{f};
       },
       2, notTcp, false},
      {"length too large",
       [](const ModbusRequestFrame& r) {
         Bytes f = RegistersAnswer(r, {7, 8});
         // Makes the declared length 262. The client rejects it as not Modbus TCP instead of
         // waiting for that many bytes.
         f[4] = 0x01;  // 0x0106
         return ScriptedReply{f};
       },
       2, notTcp, false},
  };
  for (const auto& c : cases) {
    // c is captured by reference, and only connection n == 0's first request gets the scripted
    // reply.
    ScriptedModbusServer server([&](const ModbusRequestFrame& req, int n) {
      if (n == 0) return c.first(req);
      return CountingAnswer(req);
    });
    ModbusClient client(server.address(), 1, seconds(10));
    Context ctx = Context::Background();
    // The second read always asks for 2 registers at 100 and expects {100, 101} from
    // CountingAnswer. This proves nothing from the first answer leaked into it.
    auto first = client.ReadRegisters(ctx, ModbusArea::kHolding, 100, c.count);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(first.ok()) << c.name << ": " << first.error().text();
    } else {
      EXPECT_EQ(first.error().text(), c.wantErr) << c.name;
      // Only device exception answers come back as a ModbusError; framing faults are plain errors.
      EXPECT_EQ(first.error().As<ModbusError>() != nullptr,
                c.wantErr.find("Modbus exception") != std::string::npos)
          << c.name;
    }
    auto second = client.ReadRegisters(ctx, ModbusArea::kHolding, 100, 2);
    ASSERT_TRUE(second.ok()) << c.name << ": " << second.error().text();
    EXPECT_EQ(*second, (std::vector<uint16_t>{100, 101})) << c.name;
    EXPECT_EQ(server.accepted(), c.kept ? 1 : 2) << c.name;
  }
}

// 0x82 is function 2 with the exception bit 0x80 set; the detail gives back function 2 and code 11
// apart.
TEST(ModbusClient, ExceptionDetailCarriesFunctionAndCode) {
  ScriptedModbusServer server([](const ModbusRequestFrame& r, int) {
    return ScriptedReply{AnswerFrame(r.txID, r.unit, {0x82, 11})};
  });
  ModbusClient client(server.address(), 1, seconds(10));
  auto bits = client.ReadBits(Context::Background(), ModbusArea::kDiscrete, 0, 8);
  ASSERT_FALSE(bits.ok());
  const ModbusError* d = bits.error().As<ModbusError>();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Function, 2);
  EXPECT_EQ(d->Code, 11);
  EXPECT_EQ(bits.error().text(), "the device behind the gateway didn't answer (Modbus exception 11)");
}

// The first answer has byte count 4: FF gives bits 0-7 true, 00 gives bits 8-15 false, and the low
// bit of 01 gives bit 16. Seventeen bits need only 3 bytes, so AA is ignored. The second answer's
// single byte can't cover 17 bits. Because the frame itself is well formed, the connection is
// kept.
TEST(ModbusClient, BitAnswers) {
  // Three data bytes for 17 bits, then one byte for 17 bits.
  ScriptedModbusServer server([](const ModbusRequestFrame& r, int n) {
    if (n == 0) return ScriptedReply{AnswerFrame(r.txID, r.unit, {1, 4, 0xFF, 0x00, 0x01, 0xAA})};
    return ScriptedReply{AnswerFrame(r.txID, r.unit, {1, 1, 0xFF})};
  });
  ModbusClient client(server.address(), 1, seconds(10));
  Context ctx = Context::Background();
  auto bits = client.ReadBits(ctx, ModbusArea::kCoil, 0, 17);
  ASSERT_TRUE(bits.ok()) << bits.error().text();
  std::vector<bool> want(17, false);
  for (int i = 0; i < 8; i++) want[i] = true;
  want[16] = true;
  EXPECT_EQ(*bits, want) << "extra data is ignored";
  auto few = client.ReadBits(ctx, ModbusArea::kCoil, 0, 17);
  EXPECT_EQ(few.error().text(), "modbus: the device sent fewer bits than asked for");
  EXPECT_EQ(server.accepted(), 1);
}

// Bit reads are padded with 0x55 up to (quantity+7)/8 bytes so the in-range reads below get a full
// answer.
TEST(ModbusClient, LimitsFailBeforeAnythingIsSent) {
  ScriptedModbusServer server([](const ModbusRequestFrame& r, int) {
    if (r.function <= 2) {
      uint8_t n = static_cast<uint8_t>((r.quantity + 7) / 8);
      Bytes pdu = {r.function, n};
      pdu.resize(2 + n, 0x55);
      return ScriptedReply{AnswerFrame(r.txID, r.unit, pdu)};
    }
    return CountingAnswer(r);
  });
  ModbusClient client(server.address(), 1, seconds(10));
  Context ctx = Context::Background();
  struct Case {
    const char* name;
    bool bits;
    ModbusArea area;
    int address, count;
    std::string wantErr;
  };
  // The rules traced by these cases: 1 to 125 registers only from holding or input, and 1 to 2000
  // bits only from coil or discrete. The last address read must not pass 65535: 65412+125-1 =
  // 65536 fails, while 65411+125-1 = 65535 passes, and 65535+2-1 = 65536 fails for bits.
  const Case failing[] = {
      {"126 registers", false, ModbusArea::kHolding, 0, 126, "modbus: can't read 126 registers from holding"},
      {"0 registers", false, ModbusArea::kInput, 0, 0, "modbus: can't read 0 registers from input"},
      {"registers of coils", false, ModbusArea::kCoil, 0, 1, "modbus: can't read 1 registers from coil"},
      {"2001 bits", true, ModbusArea::kCoil, 0, 2001, "modbus: can't read 2001 bits from coil"},
      {"0 bits", true, ModbusArea::kDiscrete, 0, 0, "modbus: can't read 0 bits from discrete"},
      {"bits of holding", true, ModbusArea::kHolding, 0, 8, "modbus: can't read 8 bits from holding"},
      {"negative address", false, ModbusArea::kHolding, -1, 1, "modbus: address -1 is out of range"},
      {"registers past 65535", false, ModbusArea::kHolding, 65412, 125,
       "modbus: address 65412 is out of range"},
      {"bits past 65535", true, ModbusArea::kCoil, 65535, 2, "modbus: address 65535 is out of range"},
  };
  for (const auto& c : failing) {
    Error err = c.bits ? client.ReadBits(ctx, c.area, c.address, c.count).error()
                       : client.ReadRegisters(ctx, c.area, c.address, c.count).error();
    EXPECT_EQ(err.text(), c.wantErr) << c.name;
  }
  EXPECT_EQ(server.requests().size(), 0u);
  // Each rejected case fails before dialling, so the server never even sees a connection.
  EXPECT_EQ(server.accepted(), 0) << "nothing dialled for a request that cannot be sent";

  // The top edge itself is allowed, and the counting answer ends with 65411+124 = 65535.
  auto top = client.ReadRegisters(ctx, ModbusArea::kHolding, 65411, 125);
  ASSERT_TRUE(top.ok()) << top.error().text();
  EXPECT_EQ(top->back(), 65535);
  ASSERT_TRUE(client.ReadBits(ctx, ModbusArea::kCoil, 0, 2000).ok());
  ASSERT_TRUE(client.ReadBits(ctx, ModbusArea::kDiscrete, 65535, 1).ok());
  EXPECT_EQ(server.requests().size(), 3u);
}

// Request 0 gets no answer. The 300 ms context deadline, not the client's 60-second limit, ends
// the wait as an I/O timeout rather than a Modbus exception. The next read dials a second
// connection, because the timed-out one was closed.
TEST(ModbusClient, LateAnswerTimesOutAtCallersDeadlineAndReconnects) {
  ScriptedModbusServer server([](const ModbusRequestFrame& r, int n) {
    if (n == 0) return ScriptedReply{};  // silence
    return CountingAnswer(r);
  });
  // The client's own limit is far away: the caller's deadline must end the wait.
  ModbusClient client(server.address(), 1, seconds(60));
  Context ctx = Context::Background().WithTimeout(milliseconds(300));
  auto late = client.ReadRegisters(ctx, ModbusArea::kInput, 5, 1);
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(late.error().Is(ErrIOTimeout())) << late.error().text();
  EXPECT_EQ(late.error().As<ModbusError>(), nullptr);

  auto next = client.ReadRegisters(Context::Background(), ModbusArea::kInput, 5, 1);
  ASSERT_TRUE(next.ok()) << next.error().text();
  EXPECT_EQ(server.accepted(), 2) << "the timed-out connection was closed";
}

TEST(ModbusClient, CancelEndsAWaitingRequest) {
  ScriptedModbusServer server([](const ModbusRequestFrame&, int) { return ScriptedReply{}; });
  ModbusClient client(server.address(), 1, seconds(60));
  Context ctx = Context::Background().WithCancel();
  // Cancels only once the server holds the request, so the cancel hits the wait for the answer
  // rather than the dial.
  std::thread canceller([&] {
    server.WaitForRequests(1);
    ctx.Cancel();
  });
  auto regs = client.ReadRegisters(ctx, ModbusArea::kHolding, 0, 1);
  canceller.join();
  ASSERT_FALSE(regs.ok());
  EXPECT_TRUE(regs.error().Is(ErrCanceled())) << regs.error().text();

  // An already cancelled context sends nothing.
  auto again = client.ReadRegisters(ctx, ModbusArea::kHolding, 0, 1);
  EXPECT_TRUE(again.error().Is(ErrCanceled()));
  EXPECT_EQ(server.requests().size(), 1u);
}

// A listener whose accept queue is full: a further connect hangs.
struct FullListener {
  int listen_fd = -1, filler = -1, port = 0;
  FullListener() {
    listen_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_fd, 0);
    ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    filler = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~FullListener() {
    ::close(filler);
    ::close(listen_fd);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port); }
};

TEST(ModbusClient, DialEndsAtDeadlineAndOnCancel) {
  FullListener listener;
  ModbusClient client(listener.address(), 1, seconds(60));

  auto timed =
      client.ReadRegisters(Context::Background().WithTimeout(milliseconds(300)), ModbusArea::kHolding, 0, 1);
  ASSERT_FALSE(timed.ok());
  EXPECT_TRUE(timed.error().Is(ErrIOTimeout())) << timed.error().text();
  // A dial timeout carries the "dial tcp <address>: i/o timeout" text.
  EXPECT_EQ(timed.error().text(), "dial tcp " + listener.address() + ": i/o timeout");

  Context ctx = Context::Background().WithCancel();
  std::atomic<bool> dialing{false};
  // The dial is wrapped only to flag that dialling has begun, so the canceller thread cancels
  // while the connect hangs on the full listener.
  client.dial = [&](const Context& c, const std::string& address) {
    dialing = true;
    return DialTCP(c, address);
  };
  std::thread canceller([&] {
    while (!dialing) std::this_thread::yield();
    ctx.Cancel();
  });
  auto canceled = client.ReadRegisters(ctx, ModbusArea::kHolding, 0, 1);
  canceller.join();
  ASSERT_FALSE(canceled.ok());
  EXPECT_TRUE(canceled.error().Is(ErrCanceled())) << canceled.error().text();
}

TEST(ModbusClient, RefusedDialIsReturnedAndNothingKept) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // Bound but not listening, so a connect to it is refused.
  std::string address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));  // bound, not listening
  int dials = 0;
  ModbusClient client(address, 1, seconds(10));
  client.dial = [&](const Context& c, const std::string& addr) {
    dials++;
    return DialTCP(c, addr);
  };
  // Two reads make two dials, showing that a refused dial leaves no connection or cached failure
  // behind.
  for (int i = 0; i < 2; i++) {
    auto regs = client.ReadRegisters(Context::Background(), ModbusArea::kHolding, 0, 1);
    EXPECT_EQ(regs.error().text(), "dial tcp " + address + ": connect: connection refused");
  }
  EXPECT_EQ(dials, 2);
  ::close(fd);
}

// The true in ScriptedReply has the server close the connection after its reply bytes. Request 0
// is answered and closed; the client dials anew, which is the second accepted connection. That
// connection is closed without an answer to request 1, so the read fails with ErrPeerClosed. The
// third read dials a third time.
TEST(ModbusClient, DeviceClosingTheConnectionMeansANewDial) {
  // Request 0: answered, then the device closes. Request 1: the device
  // closes without answering. Others are answered.
  ScriptedModbusServer server([](const ModbusRequestFrame& r, int n) {
    if (n == 0) return ScriptedReply{RegistersAnswer(r, {1}), true};
    if (n == 1) return ScriptedReply{{}, true};
    return CountingAnswer(r);
  });
  ModbusClient client(server.address(), 1, seconds(10));
  Context ctx = Context::Background();
  ASSERT_TRUE(client.ReadRegisters(ctx, ModbusArea::kHolding, 7, 1).ok());
  ASSERT_TRUE(server.WaitForClosed(1));
  // The closed connection is noticed before sending: no failed request.
  auto afterIdleClose = client.ReadRegisters(ctx, ModbusArea::kHolding, 7, 1);
  ASSERT_FALSE(afterIdleClose.ok()) << "request 1 is the one the device drops";
  EXPECT_TRUE(afterIdleClose.error().Is(ErrPeerClosed())) << afterIdleClose.error().text();
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.accepted(), 2);

  auto next = client.ReadRegisters(ctx, ModbusArea::kHolding, 7, 1);
  ASSERT_TRUE(next.ok()) << next.error().text();
  EXPECT_EQ(server.accepted(), 3);
}

// Close with nothing open does nothing harmful. Close after a read makes the next read dial again,
// hence 2 accepted connections.
TEST(ModbusClient, CloseForgetsTheConnection) {
  ScriptedModbusServer server([](const ModbusRequestFrame& r, int) { return CountingAnswer(r); });
  ModbusClient client(server.address(), 1, seconds(10));
  Context ctx = Context::Background();
  client.Close();  // nothing open yet
  ASSERT_TRUE(client.ReadRegisters(ctx, ModbusArea::kHolding, 0, 1).ok());
  client.Close();
  ASSERT_TRUE(client.ReadRegisters(ctx, ModbusArea::kHolding, 0, 1).ok());
  EXPECT_EQ(server.accepted(), 2);
}

}  // namespace
}  // namespace tallywick
