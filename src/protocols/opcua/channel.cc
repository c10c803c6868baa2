/*
 * Runs an OPC UA secure channel over one TCP connection. Open resolves the opc.tcp address, dials,
 * exchanges Hello and Acknowledge and opens the first token; Exchange then sends each service
 * request as MSG chunks and returns the matching answer, renewing the token once three quarters of
 * its lifetime have passed. send cuts a body into chunks sized by the server's receive buffer and
 * seals each through ChannelCrypto; receive reads chunks, unseals them and checks channel id,
 * token, sequence number and request id before joining their bodies. Protocol and I/O failures go
 * through fail, which marks the channel broken and cancels the connection, so each later Exchange
 * returns at once. Close sends CloseSecureChannel only while the channel is not broken.
 */
#include "protocols/opcua/channel.h"

#include <algorithm>
#include <cstring>

#include "core/format.h"
#include "protocols/opcua/status.h"
#include "protocols/opcua/status_names.h"

namespace tallywick::opcua {

namespace {

constexpr size_t kMessageHeader = 8;      // type, chunk type, size
// The 8-byte message header plus the channel id and token id of 4 bytes each; for MSG and CLO the
// security header send writes is the token id alone, so both layouts agree.
constexpr size_t kSymmetricHeader = 16;   // message header, channel id, token id
constexpr size_t kSequenceHeader = 8;     // sequence number, request id
// The smallest buffer a peer may announce.
constexpr uint32_t kMinBuffer = 8192;
// Sequence numbers may wrap to a small number once they pass this.
constexpr uint32_t kSequenceWrap = 4294966271u;

// Reads four bytes at `at`, little-endian as OPC UA encodes integers; the caller must ensure at +
// 4 does not pass the end.
uint32_t readU32(std::string_view b, size_t at) {
  auto* u = reinterpret_cast<const uint8_t*>(b.data() + at);
  return uint32_t{u[0]} | (uint32_t{u[1]} << 8) | (uint32_t{u[2]} << 16) | (uint32_t{u[3]} << 24);
}

void putU32(std::string& b, uint32_t v) {
  // Appends `v` as four little-endian bytes.
  for (int i = 0; i < 4; i++) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The error an ERR message or an aborted chunk carries: its code and reason.
Error remoteError(std::string_view what, std::string_view body) {
  // The body is a StatusCode followed by a String; an empty reason is left out of the text, and
  // the code travels with the error through StatusError.
  Decoder d(body);
  uint32_t code = d.UInt32();
  std::string reason = d.String();
  if (!d.ok()) return Errorf("opcua: %s, and the reason is unreadable", what);
  std::string text = "opcua: " + std::string(what);
  if (!reason.empty()) text += " (" + reason + ")";
  return StatusError(text, code);
}

}  // namespace

Result<std::string> EndpointAddress(std::string_view url) {
  constexpr std::string_view scheme = "opc.tcp://";
  Error bad = Errorf("opcua: %q is not an opc.tcp address", url);
  if (url.size() < scheme.size()) return bad;
  for (size_t i = 0; i < scheme.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return bad;
  }
  std::string_view rest = url.substr(scheme.size());
  rest = rest.substr(0, rest.find('/'));
  std::string_view host = rest, port = "4840";
  // A bracketed host holds colons of its own, so it is cut at ']' and keeps its brackets; after
  // ']' only ':' and a port may follow.
  if (rest.starts_with('[')) {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return bad;
    host = rest.substr(0, close + 1);
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':') return bad;
      port = rest.substr(close + 2);
    }
  } else if (size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  // The port must be one to five decimal digits and the host must not be empty.
  if (host.empty() || port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return bad;
  }
  return std::string(host) + ":" + std::string(port);
}

SecureChannel::SecureChannel(ChannelSettings settings, std::unique_ptr<ChannelCrypto> crypto,
                             std::shared_ptr<TcpConn> conn)
    : settings_(std::move(settings)), crypto_(std::move(crypto)), conn_(std::move(conn)) {}

SecureChannel::~SecureChannel() = default;

Result<std::unique_ptr<SecureChannel>> SecureChannel::Open(const Context& ctx, ChannelSettings settings,
                                                           std::unique_ptr<ChannelCrypto> crypto) {
  auto address = EndpointAddress(settings.endpointUrl);
  if (!address.ok()) return address.error();
  // Dialing gets its own time-out, bounded by the caller's context as well.
  auto dialed = settings.dial(ctx.WithTimeout(settings.dialTimeout), *address);
  if (!dialed.ok()) return Error::Wrap("opcua: could not connect to " + *address + ": " + dialed.error().text(),
                                       dialed.error());
  std::shared_ptr<TcpConn> conn(std::move(*dialed));
  std::unique_ptr<SecureChannel> ch(new SecureChannel(std::move(settings), std::move(crypto), conn));
  // While Open runs, cancelling ctx cancels the connection, which ends any blocked read or write;
  // the guard's scope ends when Open returns.
  auto cancel = ctx.OnCancel([conn] { conn->Cancel(); });
  // Hello and the first OpenSecureChannel each get a fresh request-timeout deadline, so a slow
  // Hello does not shorten the token request.
  ch->setDeadline(ctx, ch->settings_.requestTimeout);
  if (Error e = ch->hello(ctx)) return ch->timedOut(ctx, e);
  ch->setDeadline(ctx, ch->settings_.requestTimeout);
  if (Error e = ch->openToken(ctx, false)) return ch->timedOut(ctx, e);
  return ch;
}

void SecureChannel::setDeadline(const Context& ctx, Duration timeout) {
  SteadyTime deadline = std::chrono::steady_clock::now() + timeout;
  // The connection deadline is the sooner of now plus `timeout` and the context's own deadline.
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  conn_->SetDeadline(deadline);
}

Error SecureChannel::timedOut(const Context& ctx, Error e) {
  // When the context has ended, its error is wrapped under the I/O error's text, so callers can
  // recognise a cancellation or deadline and not only a socket failure.
  if (ctx.Err()) return Error::Wrap(e.text(), ctx.Err());
  return e;
}

Error SecureChannel::fail(Error e) {
  broken_ = true;
  conn_->Cancel();
  return e;
}

void SecureChannel::Cancel() {
  broken_ = true;
  conn_->Cancel();
}

Error SecureChannel::hello(const Context& ctx) {
  const ChannelLimits& l = settings_.limits;
  // Hello: "HEL" and final chunk 'F', a size placeholder, protocol version 0, our receive and send
  // buffer sizes, our message and chunk limits, then the endpoint URL as an OPC UA String.
  std::string m = "HELF";
  putU32(m, 0);
  putU32(m, 0);  // protocol version
  putU32(m, l.receiveBufferSize);
  putU32(m, l.sendBufferSize);
  putU32(m, l.maxMessageSize);
  putU32(m, l.maxChunkCount);
  Encoder url;
  url.String(settings_.endpointUrl);
  m += url.bytes();
  uint32_t n = static_cast<uint32_t>(m.size());
  // The placeholder at bytes 4 to 7 becomes the whole message's length once it is known.
  for (int i = 0; i < 4; i++) m[4 + i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  if (Error e = conn_->Write({reinterpret_cast<const uint8_t*>(m.data()), m.size()})) {
    return fail(Error::Wrap("opcua: Hello: " + e.text(), e));
  }
  auto chunk = readChunk();
  if (!chunk.ok()) return fail(chunk.error());
  std::string_view c = *chunk;
  if (c.substr(0, 3) == "ERR") return fail(remoteError("the server refused the connection", c.substr(8)));
  // An acknowledgement needs at least 28 bytes: the header, the version, then receive buffer, send
  // buffer, message size and chunk count at offsets 12, 16, 20 and 24.
  if (c.substr(0, 4) != "ACKF" || c.size() < 28) {
    return fail(Errorf("opcua: the server answered Hello with %q instead of an acknowledgement", c.substr(0, 3)));
  }
  uint32_t peerReceive = readU32(c, 12), peerSend = readU32(c, 16);
  peerMaxMessage_ = readU32(c, 20);
  peerMaxChunks_ = readU32(c, 24);
  if (peerReceive < kMinBuffer || peerSend < kMinBuffer) {
    return fail(Errorf("opcua: the server's buffers of %d and %d bytes are below the least of %d", peerReceive,
                       peerSend, kMinBuffer));
  }
  // Our chunks are no larger than the server's receive buffer or our own send buffer; with 65536
  // offered by the server and 8192 of ours, chunks are 8192 bytes.
  sendChunkSize_ = std::min(peerReceive, l.sendBufferSize);
  (void)ctx;
  return {};
}

Result<std::string> SecureChannel::readChunk() {
  uint8_t head[kMessageHeader];
  if (Error e = conn_->ReadFull(head)) {
    if (e.Is(ErrPeerClosed())) return Error::Wrap("opcua: the server closed the connection", e);
    return Error::Wrap("opcua: " + e.text(), e);
  }
  uint32_t size = uint32_t{head[4]} | (uint32_t{head[5]} << 8) | (uint32_t{head[6]} << 16) | (uint32_t{head[7]} << 24);
  // The announced size includes the header and must fit our receive buffer, so a corrupt size
  // can't make this allocate more than that buffer.
  if (size < kMessageHeader || size > settings_.limits.receiveBufferSize) {
    return StatusError(Sprintf("opcua: the server sent a chunk of %d bytes; we accept %d to %d", size,
                               kMessageHeader, settings_.limits.receiveBufferSize),
                       kBadTcpMessageTooLarge);
  }
  std::string chunk(size, '\0');
  std::memcpy(chunk.data(), head, kMessageHeader);
  if (size > kMessageHeader) {
    if (Error e = conn_->ReadFull({reinterpret_cast<uint8_t*>(chunk.data()) + kMessageHeader, size - kMessageHeader})) {
      if (e.Is(ErrPeerClosed())) return Error::Wrap("opcua: the server closed the connection", e);
      return Error::Wrap("opcua: " + e.text(), e);
    }
  }
  return chunk;
}

Error SecureChannel::send(const char* type, std::string_view body, uint32_t requestId) {
  bool asymmetric = std::strcmp(type, "OPN") == 0;
  // OPN carries the asymmetric security header from crypto_; MSG and CLO carry only the current
  // token id.
  std::string security = asymmetric ? crypto_->AsymmetricHeader() : std::string();
  if (!asymmetric) putU32(security, tokenId_);
  // 12 bytes come before the security header: message type with chunk type, size and channel id.
  size_t headerBytes = 12 + security.size();
  size_t capacity = asymmetric ? crypto_->AsymmetricBodyCapacity(sendChunkSize_, headerBytes)
                               : crypto_->SymmetricBodyCapacity(sendChunkSize_, headerBytes);
  if (capacity <= kSequenceHeader) return fail(Error::New("opcua: the server's chunk size leaves no room for a message"));
  size_t perChunk = capacity - kSequenceHeader;
  // Rounds up with at least one chunk, so an empty body still goes as one final chunk; a
  // 10000-byte body at 4000 bytes per chunk makes 3.
  size_t chunks = std::max<size_t>(1, (body.size() + perChunk - 1) / perChunk);
  // A server limit of 0 means none; this check comes before any chunk is sealed or sent.
  if ((peerMaxMessage_ != 0 && body.size() > peerMaxMessage_) || (peerMaxChunks_ != 0 && chunks > peerMaxChunks_)) {
    // Nothing was sent: the channel stays usable.
    return StatusError(Sprintf("opcua: a request of %d bytes is more than the server takes", body.size()), 0x80B80000);
  }
  std::string out;
  for (size_t i = 0; i < chunks; i++) {
    // min keeps the offset inside the body for the empty one-chunk case.
    std::string_view part = body.substr(std::min(body.size(), i * perChunk), perChunk);
    std::string plain;
    plain.reserve(headerBytes + kSequenceHeader + part.size());
    plain.append(type, 3);
    plain.push_back(i + 1 == chunks ? 'F' : 'C');
    putU32(plain, 0);
    putU32(plain, channelId_);
    plain += security;
    // The number grows by one before each chunk, the first being 1; once it reaches kSequenceWrap
    // it restarts, so the next chunk carries 1.
    if (sendSequence_ >= kSequenceWrap) sendSequence_ = 0;
    putU32(plain, ++sendSequence_);
    putU32(plain, requestId);
    plain.append(part);
    auto sealed = asymmetric ? crypto_->SealAsymmetric(plain, headerBytes)
                             : crypto_->SealSymmetric(plain, headerBytes, tokenId_);
    if (!sealed.ok()) return fail(sealed.error());
    out += *sealed;
  }
  // Every chunk is sealed before a single write of all of them, so a sealing failure sends none of
  // the message, though it still breaks the channel.
  if (Error e = conn_->Write({reinterpret_cast<const uint8_t*>(out.data()), out.size()})) {
    return fail(Error::Wrap("opcua: " + e.text(), e));
  }
  return {};
}

Result<std::string> SecureChannel::receive(const char* type, uint32_t requestId) {
  std::string message;
  size_t count = 0;
  for (;;) {
    auto raw = readChunk();
    if (!raw.ok()) return fail(raw.error());
    std::string_view c = *raw;
    std::string_view t = c.substr(0, 3);
    if (t == "ERR") return fail(remoteError("the server closed the channel", c.substr(kMessageHeader)));
    if (t != type) return fail(Errorf("opcua: a %s chunk came where %s was expected", t, type));
    char chunkType = c[3];
    if (chunkType != 'F' && chunkType != 'C' && chunkType != 'A') {
      return fail(Errorf("opcua: unknown chunk type %q", std::string_view(&c[3], 1)));
    }
    // Checked before reading the channel id at 8 and the token id at 12.
    if (c.size() < kSymmetricHeader) return fail(Error::New("opcua: a chunk is too short for its headers"));
    uint32_t channel = readU32(c, 8);
    // channelId_ is 0 only until the first OpenSecureChannel answer is taken, so that answer may
    // carry any channel id.
    if (channelId_ != 0 && channel != channelId_) {
      return fail(Errorf("opcua: a chunk for channel %d came on channel %d", channel, channelId_));
    }
    size_t headerBytes;
    Result<std::string> opened = std::string();
    if (t == "OPN") {
      // The asymmetric security header holds three Strings, the policy URI, sender certificate and
      // receiver thumbprint; decoding them finds where it ends and the sequence header starts.
      Decoder d(c.substr(12));
      d.String();
      d.String();
      d.String();
      if (!d.ok()) return fail(Error::Wrap("opcua: the OpenSecureChannel answer's security header is broken", d.error()));
      headerBytes = c.size() - d.remaining();
      opened = crypto_->OpenAsymmetric(c, headerBytes);
    } else {
      headerBytes = kSymmetricHeader;
      uint32_t token = readU32(c, 12);
      // A chunk may carry the current token or, after a renewal, the previous one; a
      // previousTokenId_ of 0 means there is no previous token to accept.
      if (token != tokenId_ && (token != previousTokenId_ || previousTokenId_ == 0)) {
        return fail(StatusError(Sprintf("opcua: a chunk came with the unknown token %d", token), 0x80870000));
      }
      opened = crypto_->OpenSymmetric(c, headerBytes, token);
    }
    if (!opened.ok()) return fail(opened.error());
    std::string_view p = *opened;
    if (p.size() < headerBytes + kSequenceHeader) return fail(Error::New("opcua: a chunk is too short for its headers"));
    uint32_t seq = readU32(p, headerBytes), rid = readU32(p, headerBytes + 4);
    // After the first chunk, each sequence number must be one more than the last, except that
    // after a number at or above kSequenceWrap any number below 1024 is taken as the wrap.
    if (receiveSequence_ && seq != *receiveSequence_ + 1 && !(*receiveSequence_ >= kSequenceWrap && seq < 1024)) {
      return fail(StatusError(Sprintf("opcua: the server's sequence number went from %d to %d", *receiveSequence_, seq),
                              0x80880000));
    }
    // The first chunk ever received sets the starting number, whatever it is.
    receiveSequence_ = seq;
    if (rid != requestId) {
      return fail(Errorf("opcua: an answer to request %d came while waiting for %d", rid, requestId));
    }
    std::string_view body = p.substr(headerBytes + kSequenceHeader);
    // An aborting chunk's body holds the server's error code and reason, read as for ERR.
    if (chunkType == 'A') return fail(remoteError("the server aborted its answer", body));
    // Our own limits bound the joined answer, checked on each chunk before its body is appended.
    if (++count > settings_.limits.maxChunkCount || message.size() + body.size() > settings_.limits.maxMessageSize) {
      return fail(StatusError(Sprintf("opcua: the server's answer exceeds %d bytes in %d chunks",
                                      settings_.limits.maxMessageSize, settings_.limits.maxChunkCount),
                              0x80B90000));
    }
    message.append(body);
    if (chunkType == 'F') return message;
  }
}

Error SecureChannel::openToken(const Context& ctx, bool renew) {
  // Opens (renew false) or renews the token with a fresh client nonce; crypto_ gets the new token
  // and both nonces before any id here changes.
  std::string nonce = crypto_->NewNonce();
  RequestHeader h;
  h.timestamp = DateTimeNow();
  h.requestHandle = NextHandle();
  h.timeoutHint = 5000;
  std::string request = EncodeOpenSecureChannel(h, renew, crypto_->mode(), nonce, settings_.requestedLifetimeMs);
  uint32_t rid = ++requestId_;
  if (Error e = send("OPN", request, rid)) return fail(e);
  auto body = receive("OPN", rid);
  // receive has already marked the channel broken on its failures.
  if (!body.ok()) return body.error();
  auto r = DecodeOpenSecureChannel(*body);
  if (!r.ok()) return fail(r.error());
  if (r->token.channelId == 0 || (channelId_ != 0 && r->token.channelId != channelId_)) {
    return fail(Errorf("opcua: the server gave the channel id %d", r->token.channelId));
  }
  if (Error e = crypto_->SetToken(r->token.tokenId, nonce, r->serverNonce)) return fail(e);
  channelId_ = r->token.channelId;
  // On renewal the old token stays acceptable as previousTokenId_, so chunks still sealed with it
  // are read; a first open clears it.
  previousTokenId_ = renew ? tokenId_ : 0;
  tokenId_ = r->token.tokenId;
  // At least one second, so a revised lifetime of 0 does not make Exchange renew before every
  // request.
  lifetimeMs_ = std::max<uint32_t>(r->token.revisedLifetimeMs, 1000);
  tokenSince_ = std::chrono::steady_clock::now();
  if (renew) renewals_++;
  (void)ctx;
  return {};
}

Result<std::string> SecureChannel::Exchange(const Context& parent, std::string_view request, Duration timeout) {
  // A broken channel or an ended context fails before anything is sent.
  if (broken_) return StatusError("opcua: the connection is closed", kBadSecureChannelClosed);
  if (Error e = parent.Err()) return e;
  // The request's own time-out ends it the way the caller's deadline does.
  Context ctx = parent.WithTimeout(timeout);
  auto cancel = ctx.OnCancel([conn = conn_] { conn->Cancel(); });
  setDeadline(ctx, timeout);
  // A revised lifetime of 600000 ms renews once 450000 ms have passed since the current token was
  // opened.
  if (std::chrono::steady_clock::now() - tokenSince_ >= std::chrono::milliseconds(lifetimeMs_) * 3 / 4) {
    if (Error e = openToken(ctx, true)) return Error::Wrap("opcua: renewing the secure channel: " + e.text(), e);
  }
  uint32_t rid = ++requestId_;
  // send and receive have already marked the channel broken on failure; timedOut only adds the
  // context's error.
  if (Error e = send("MSG", request, rid)) return timedOut(ctx, e);
  auto body = receive("MSG", rid);
  if (!body.ok()) return timedOut(ctx, body.error());
  return body;
}

void SecureChannel::Close() {
  // Only a channel still in step sends CloseSecureChannel, with a one-second deadline and its
  // outcome ignored; either way the channel ends broken and its connection cancelled, so calling
  // Close again only cancels again.
  if (!broken_) {
    RequestHeader h;
    h.timestamp = DateTimeNow();
    h.requestHandle = NextHandle();
    conn_->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(1));
    (void)send("CLO", EncodeCloseSecureChannel(h), ++requestId_);
  }
  broken_ = true;
  conn_->Cancel();
}

}  // namespace tallywick::opcua
