/*
 * Runs the S7 client's connection and its reads. Connect dials through `dial` and sends the ISO
 * connection request for the rack's and slot's TSAP. It then negotiates the PDU length, and each
 * failure is tagged with the stage it happened in. ReadMulti and ReadArea both go through
 * readLocked, which builds one read request, sends it and parses the answer while mu is held, so
 * only one exchange runs at a time. The shared state is the connection, the agreed PDU length and
 * the request reference pduRef. A broken exchange clears the first two, and reads then fail with
 * "not connected" until Connect succeeds again.
 */
#include "protocols/s7/client.h"

#include <algorithm>

#include "core/format.h"

namespace tallywick::s7 {

namespace {

// Keeps the cause's text as the new error's own text, attaches the stage as a ConnectError, and
// hands the cause itself to WithDetail as well.
Error StageError(ConnectStage stage, Error cause) {
  ConnectError detail;
  detail.Stage = stage;
  std::string text = cause.text();
  return Error::WithDetail(std::move(text), detail, std::move(cause));
}

// The S7 header, parameter and item headers of one read answer around
// the data bytes: what a one-item read of `n` bytes costs in the PDU.
constexpr int kAreaReadOverhead = 12 + 2 + 4;

// Sends one request and gives the S7 PDU of the answer.
Result<std::vector<uint8_t>> Exchange(TcpConn* c, const ReadFullFn& readFull,
                                      const std::vector<uint8_t>& frame, size_t maxPdu) {
  // A failed write returns at once, so nothing is read for a request that was never fully sent.
  if (Error e = c->Write(frame)) return e;
  return ReadS7Pdu(readFull, maxPdu);
}

}  // namespace

bool IsDialError(const Error& err) {
  auto* d = err.As<ConnectError>();
  return d != nullptr && d->Stage == ConnectStage::kDial;
}

bool IsDialTimeout(const Error& err) {
  return IsDialError(err) && (err.Is(ErrIOTimeout()) || err.Is(ErrDeadlineExceeded()));
}

bool IsDialRefused(const Error& err) {
  // Goes by the error's text, so it matches any dial error whose message contains "connection
  // refused".
  return IsDialError(err) && err.text().find("connection refused") != std::string::npos;
}

Client::Client(std::string address, int rack, int slot)
    : Address(std::move(address)), Rack(rack), Slot(slot) {}

Client::~Client() { Close(); }

void Client::Close() {
  std::lock_guard lock(mu);
  conn.reset();
  // Clearing pdu makes PduLength report 0 once the connection is gone.
  pdu = 0;
}

bool Client::Connected() const {
  std::lock_guard lock(mu);
  return conn != nullptr;
}

int Client::PduLength() const {
  std::lock_guard lock(mu);
  return pdu;
}

// Takes the earlier of now plus Timeout and the context's deadline. With a Timeout of 5 s and a
// context due in 2 s, the exchange gets 2 s.
void Client::setDeadline(const Context& ctx) {
  SteadyTime deadline = std::chrono::steady_clock::now() + Timeout;
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  conn->SetDeadline(deadline);
}

Error Client::Connect(const Context& ctx) {
  std::lock_guard lock(mu);
  // Any old connection is dropped first, even when the range check below fails.
  conn.reset();
  pdu = 0;
  // These bounds keep RemoteTsap's rack * 32 + slot unique for each pair; the highest is 0x0100 +
  // 7 * 32 + 31 = 0x01FF.
  if (Rack < 0 || Rack > 7 || Slot < 0 || Slot > 31) {
    return StageError(ConnectStage::kIso, Errorf("s7: rack %d and slot %d are out of range", Rack, Slot));
  }
  auto dialed = dial(ctx.WithTimeout(Timeout), Address);
  if (!dialed.ok()) return StageError(ConnectStage::kDial, dialed.error());
  conn = std::move(*dialed);
  TcpConn* c = conn.get();
  // Cancelling the context cancels the connection's pending I/O. The raw pointer c is only valid
  // while conn holds it, so abort is reset before each conn.reset below.
  auto abort = ctx.OnCancel([c] { c->Cancel(); });
  auto readFull = [c](std::span<uint8_t> buf) { return c->ReadFull(buf); };

  setDeadline(ctx);
  Error err = c->Write(BuildConnectRequest(kLocalTsap, RemoteTsap(Rack, Slot)));
  if (!err) {
    // The connection confirm is small, so its payload is capped at 256 bytes.
    auto tpdu = ReadTpkt(readFull, 256);
    err = tpdu.ok() ? CheckConnectConfirm(*tpdu) : tpdu.error();
  }
  if (err) {
    abort.Reset();
    conn.reset();
    return StageError(ConnectStage::kIso, err);
  }

  setDeadline(ctx);
  // The reference is bumped before the request is built, so ParseSetupAnswer checks the answer
  // against the same value the request carried.
  pduRef++;
  auto answer = Exchange(c, readFull, BuildSetupRequest(pduRef, RequestedPdu), RequestedPdu);
  Result<uint16_t> granted =
      answer.ok() ? ParseSetupAnswer(*answer, pduRef) : Result<uint16_t>(answer.error());
  if (granted.ok() && *granted < kMinPdu) {
    granted = Errorf("s7: the PLC granted a PDU of %d bytes, too small for any read", *granted);
  }
  abort.Reset();
  if (!granted.ok()) {
    conn.reset();
    return StageError(ConnectStage::kSetup, granted.error());
  }
  // A PLC granting more than we asked for still gets requests of our size.
  pdu = std::min<int>(*granted, RequestedPdu);
  // The set-up's deadline must not hang over the idle connection; each later exchange sets its own
  // through setDeadline.
  conn->SetDeadline(std::nullopt);
  return {};
}

Result<std::vector<ItemResult>> Client::ReadMulti(const Context& ctx, std::span<const ReadItem> items) {
  // Checked before taking the lock, since it depends only on the arguments.
  if (items.empty() || items.size() > kMaxItems) {
    return Errorf("s7: a request reads 1 to %d items, not %d", kMaxItems, items.size());
  }
  std::lock_guard lock(mu);
  return readLocked(ctx, items);
}

Result<std::vector<uint8_t>> Client::ReadArea(const Context& ctx, uint8_t area, uint16_t db, int start,
                                              int count) {
  // Keeping start + count at or below 65536 means every chunk's start fits the item's uint16_t
  // field. With count 0 the loop never runs and an empty result comes back, even without a
  // connection.
  if (start < 0 || count < 0 || start + count > 65536) {
    return Errorf("s7: can't read %d bytes from byte %d", count, start);
  }
  std::lock_guard lock(mu);
  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(count));
  while (static_cast<int>(out.size()) < count) {
    // Without this check a pdu of 0 would make the chunk below negative.
    if (!conn) return Error::New("s7: not connected");
    // Each chunk is what one answer can carry after its 18 bytes of overhead. With a pdu of 240 a
    // chunk holds 222 bytes, so 500 bytes take three requests of 222, 222 and 56 bytes.
    int chunk = std::min(count - static_cast<int>(out.size()), pdu - kAreaReadOverhead);
    ReadItem item;
    item.area = area;
    item.db = db;
    item.start = static_cast<uint16_t>(start + static_cast<int>(out.size()));
    item.count = static_cast<uint16_t>(chunk);
    auto got = readLocked(ctx, std::span(&item, 1));
    if (!got.ok()) return got.error();
    const ItemResult& r = (*got)[0];
    // Unlike ReadMulti, a refused item fails the whole read here. The bytes gathered so far are
    // dropped.
    if (r.code != kItemOK) return Errorf("s7: the PLC refused the read: %s", r.err);
    out.insert(out.end(), r.data.begin(), r.data.end());
  }
  return out;
}

Result<std::vector<ItemResult>> Client::readLocked(const Context& ctx, std::span<const ReadItem> items) {
  if (Error e = ctx.Err()) return e;
  if (!conn) return Error::New("s7: not connected");
  // The frame is built with the next reference, but pduRef only advances once the size check
  // passes. A request that is too large therefore uses up no reference.
  std::vector<uint8_t> frame = BuildReadRequest(static_cast<uint16_t>(pduRef + 1), items);
  // The frame minus its 7 bytes of TPKT and COTP headers is the S7 PDU, and it must fit the agreed
  // length.
  if (frame.size() - kTpktHeader - kCotpDataHeader > static_cast<size_t>(pdu)) {
    return Errorf("s7: %d items don't fit in the PDU of %d bytes", items.size(), pdu);
  }
  TcpConn* c = conn.get();
  auto abort = ctx.OnCancel([c] { c->Cancel(); });
  auto readFull = [c](std::span<uint8_t> buf) { return c->ReadFull(buf); };
  setDeadline(ctx);
  // This now equals the reference in the frame, which ParseReadAnswer checks the answer against.
  pduRef++;
  auto answer = Exchange(c, readFull, frame, static_cast<size_t>(pdu));
  Result<std::vector<ItemResult>> results =
      answer.ok() ? ParseReadAnswer(*answer, pduRef, items) : Result<std::vector<ItemResult>>(answer.error());
  abort.Reset();
  // Only a refusal of the PLC leaves the connection in step for the next
  // request; after anything else the stream can't be trusted.
  if (!results.ok() && !results.error().As<RequestError>()) {
    conn.reset();
    pdu = 0;
  }
  return results;
}

}  // namespace tallywick::s7
