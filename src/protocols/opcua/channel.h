// The opc.tcp transport and secure channel: Hello/Acknowledge, chunking and
// reassembly within the sizes both sides agreed, OpenSecureChannel and its
// renewal, CloseSecureChannel. Chunks are sealed and opened by a
// ChannelCrypto, so every security policy goes through the same code. One
// exchange at a time: the caller serialises them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "platform/tcp_conn.h"
#include "protocols/opcua/channel_crypto.h"
#include "protocols/opcua/messages.h"

namespace tallywick::opcua {

// "host:port" of an opc.tcp URL (port 4840 when absent), or an error.
Result<std::string> EndpointAddress(std::string_view endpointUrl);

// What we tell the server we accept; answers past them are refused.
struct ChannelLimits {
  uint32_t receiveBufferSize = 65536;
  uint32_t sendBufferSize = 65536;
  uint32_t maxMessageSize = 16 << 20;
  uint32_t maxChunkCount = 512;
};

// Opens the TCP connection to "host:port" within the context.
using DialFn = std::function<Result<std::unique_ptr<TcpConn>>(const Context&, const std::string&)>;

struct ChannelSettings {
  std::string endpointUrl;
  Duration dialTimeout = std::chrono::seconds(5);
  // Bounds Hello and OpenSecureChannel even under a context without deadline.
  Duration requestTimeout = std::chrono::seconds(5);
  uint32_t requestedLifetimeMs = 3'600'000;
  ChannelLimits limits;
  DialFn dial = DialTCP;
};

class SecureChannel {
 public:
  // Connects, says Hello and opens the channel, bounded by the context.
  static Result<std::unique_ptr<SecureChannel>> Open(const Context& ctx, ChannelSettings settings,
                                                     std::unique_ptr<ChannelCrypto> crypto);
  ~SecureChannel();
  SecureChannel(const SecureChannel&) = delete;
  SecureChannel& operator=(const SecureChannel&) = delete;

  // Sends one encoded request and gives the answer's body (from its type id
  // on). Renews the token first when 75% of its lifetime has passed. Any
  // failure but a service fault leaves the channel broken.
  Result<std::string> Exchange(const Context& ctx, std::string_view request, Duration timeout);

  // Says CloseSecureChannel (when the channel still works) and closes the
  // connection.
  void Close();
  // Closes the connection at once; the running and every later exchange fail.
  // Safe from any thread while the channel exists.
  void Cancel();

  bool broken() const { return broken_; }
  ChannelCrypto& crypto() { return *crypto_; }
  uint32_t channelId() const { return channelId_; }
  uint32_t tokenId() const { return tokenId_; }
  // How many times the token was renewed.
  int renewals() const { return renewals_; }
  // A fresh request handle for a request header.
  uint32_t NextHandle() { return ++handle_; }

 private:
  SecureChannel(ChannelSettings settings, std::unique_ptr<ChannelCrypto> crypto, std::shared_ptr<TcpConn> conn);

  Error hello(const Context& ctx);
  Error openToken(const Context& ctx, bool renew);
  // Writes one message in as many chunks as it takes.
  Error send(const char* type, std::string_view body, uint32_t requestId);
  // Reads chunks until the whole message for `requestId` is there.
  Result<std::string> receive(const char* type, uint32_t requestId);
  // Reads one raw chunk (header included).
  Result<std::string> readChunk();
  Error fail(Error e);
  // `e`, with the context's own error as its cause once the context is done,
  // so callers can tell a deadline or a cancel from a broken connection.
  Error timedOut(const Context& ctx, Error e);
  void setDeadline(const Context& ctx, Duration timeout);

  ChannelSettings settings_;
  std::unique_ptr<ChannelCrypto> crypto_;
  std::shared_ptr<TcpConn> conn_;
  std::atomic<bool> broken_{false};

  // What the server accepts (from its Acknowledge).
  uint32_t sendChunkSize_ = 8192;
  uint32_t peerMaxMessage_ = 0;  // 0: no limit
  uint32_t peerMaxChunks_ = 0;   // 0: no limit

  uint32_t channelId_ = 0;
  uint32_t tokenId_ = 0;
  uint32_t previousTokenId_ = 0;
  uint32_t lifetimeMs_ = 0;
  SteadyTime tokenSince_;
  std::atomic<int> renewals_{0};  // read by any thread

  uint32_t sendSequence_ = 0;
  std::optional<uint32_t> receiveSequence_;
  uint32_t requestId_ = 0;
  uint32_t handle_ = 0;
};

}  // namespace tallywick::opcua
