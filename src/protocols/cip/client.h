// A CIP client for Logix controllers over EtherNet/IP: one TCP connection
// with a registered session and a class 3 connection opened by Forward Open
// through the route path, kept for later reads until Close or a failed
// exchange. Only the connected messages of this one session; no I/O data.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "platform/tcp_conn.h"
#include "protocols/cip/frame.h"
#include "protocols/cip/tags.h"

namespace tallywick::cip {

using Dial = std::function<Result<std::unique_ptr<TcpConn>>(const Context&, const std::string&)>;

// Connection sizes we ask for: the Large Forward Open's, and the classic
// one's when the controller only takes that.
constexpr uint16_t kLargeSize = 4002;
constexpr uint16_t kClassicSize = 504;
// Above this a value is not read, however it is fragmented.
constexpr size_t kMaxValueBytes = 65536;

class Client {
 public:
  explicit Client(std::string address);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Set before Connect.
  std::string Address;   // "host:port"
  std::string Route = "1,0";
  Duration Timeout = std::chrono::seconds(5);  // limit for each exchange
  uint16_t LargeSize = kLargeSize;             // 0: classic Forward Open only
  uint16_t ClassicSize = kClassicSize;
  cip::Dial dial = DialTCP;

  // Registers a session and opens the connection, bounded by the context
  // (and Timeout per step). Closes an open one first.
  Error Connect(const Context& ctx);
  bool Connected() const;
  // The connection size the controller granted; 0 when not connected.
  int ConnectionSize() const;

  // Reads the tags in as few exchanges as the connection size allows, each
  // value decoded; fails as a whole when any tag fails. A controller that
  // refuses batches has its tags read one by one for the rest of the session.
  Result<std::map<std::string, TagValue>> ReadTags(const Context& ctx, std::span<const std::string> names);
  // Reads one tag, in fragments when it is larger than one reply.
  Result<TagValue> ReadTag(const Context& ctx, const std::string& name);

  // Lists the controller-scope symbols (`program` empty) or one program's,
  // with the templates of their structures resolved (members three levels
  // down). Controller-scope entries "Program:<name>" come back as well.
  Result<std::vector<Symbol>> ListSymbols(const Context& ctx, const std::string& program);

  // Closes the connection (Forward Close, session end) within `limit`.
  void Close(Duration limit = std::chrono::seconds(1));

  // Connected exchanges since Connect: what a batch cost.
  int Exchanges() const;
  // True once the controller refused a batch in this session.
  bool BatchRefused() const;

 private:
  // All below run with mu held.
  Result<Encap> exchangeLocked(const Context& ctx, uint16_t command, const Bytes& data);
  Result<Reply> unconnectedLocked(const Context& ctx, const Bytes& request);
  Result<Reply> requestLocked(const Context& ctx, const Bytes& request);
  Result<TagValue> readOneLocked(const Context& ctx, const std::string& name, const TagPath& path);
  Error readBatchLocked(const Context& ctx, std::span<const std::string> names, std::span<const TagPath> paths,
                        std::map<std::string, TagValue>& out);
  Result<std::shared_ptr<const Template>> templateLocked(const Context& ctx, uint16_t instance, int depth);
  void dropLocked();
  void closeLocked(Duration limit);

  mutable std::mutex mu;
  std::unique_ptr<TcpConn> conn;
  uint32_t session = 0;
  uint64_t context = 0;
  OpenParams open;
  uint32_t otId = 0;  // the target's id for our requests
  uint16_t sequence = 0;
  int size = 0;
  int exchanges = 0;
  bool noBatch = false;
  std::map<std::string, size_t> replySizes;  // by tag name, to pack batches
  std::map<uint16_t, std::shared_ptr<const Template>> templates;
};

}  // namespace tallywick::cip
