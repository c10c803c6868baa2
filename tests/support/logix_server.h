// A Logix-like EtherNet/IP server for tests: a controller with controller
// and program tags of every elementary type, arrays, nested structures, a
// STRING, a tag whose External Access is None, and the services a Logix
// controller offers to explicit messages (Forward Open, Read Tag and its
// fragmented form, Multiple Service Packet, the symbol and template
// listings). Listens on 127.0.0.1 at a free port. Its frame handling is
// written apart from the client's so that the two don't share a mistake.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tallywick::testsupport {

struct LogixServerOptions {
  int slot = 0;                       // the controller's slot; another slot is refused
  uint16_t maxConnectionSize = 4002;  // the largest connection granted
  bool largeForwardOpen = true;       // false: Large Forward Open is "service not supported"
  bool multipleService = true;        // false: batches are "service not supported"
  bool wrongSlotNotSupported = false; // answer a wrong slot with 0x08 rather than 0x01
  bool oneClient = false;             // serve one connection at a time
  int extraTags = 0;                  // DINT tags Extra0, Extra1, ... valued 1000 + n
  std::vector<std::string> extraNames;  // more controller DINT tags, valued 0, named as given
  bool listing = true;                // false: the tag listing is "service not supported"
  // Above zero: every so often Dint counts up by one and Real moves, as on
  // a running machine.
  int moveEveryMs = 0;
  int port = 0;                       // 0: a free port
};

// One stored tag.
struct LogixTagDef {
  std::string name;
  uint16_t type = 0;            // symbol type word
  std::vector<uint32_t> dims;   // array dimensions
  std::vector<uint8_t> data;    // all elements
  bool externalAccessNone = false;
};

class LogixServer {
 public:
  explicit LogixServer(LogixServerOptions options = {});
  ~LogixServer();
  LogixServer(const LogixServer&) = delete;
  LogixServer& operator=(const LogixServer&) = delete;

  int port() const { return port_; }
  std::string address() const;

  // Changes a tag's stored bytes (controller scope, or "Program:P.Tag").
  void SetBytes(const std::string& name, std::vector<uint8_t> data);
  void SetDint(const std::string& name, int32_t v);
  // Silent: requests are read but never answered.
  void SetSilent(bool silent);
  // Closes every open connection now.
  void DropConnections();

  // Connected requests served, Multiple Service Packets among them,
  // sessions registered, Forward Opens (classic and large) granted, Forward
  // Closes.
  int Requests() const { return requests_.load(); }
  int Batches() const { return batches_.load(); }
  int Sessions() const { return sessions_.load(); }
  int LargeOpens() const { return largeOpens_.load(); }
  int ClassicOpens() const { return classicOpens_.load(); }
  int Closes() const { return closes_.load(); }
  // The connection size of the last granted Forward Open.
  int GrantedSize() const { return granted_.load(); }

  struct Impl;

 private:
  void serve();
  void move();
  void serveConnection(int fd);

  LogixServerOptions options_;
  Impl* impl_;
  int listen_fd_ = -1;
  int stop_read_ = -1, stop_write_ = -1;
  int port_ = 0;
  std::atomic<bool> silent_{false};
  std::atomic<int> requests_{0}, batches_{0}, sessions_{0}, largeOpens_{0}, classicOpens_{0}, closes_{0},
      granted_{0};
  std::atomic<int> generation_{0};  // bumped by DropConnections
  std::mutex mu_;                   // tags, connection list
  std::vector<int> open_fds_;
  std::vector<std::thread> threads_;
  std::thread thread_;
  std::thread mover_;
  std::mutex moveMu_;
  std::condition_variable moveStop_;
  bool stopping_ = false;  // guarded by moveMu_
};

}  // namespace tallywick::testsupport
