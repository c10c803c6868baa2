// The Agent: paired machines and meters, the pairing in progress, the
// notices of the setup page, and the main loop that pings, reads meters,
// checks in and sends queued readings late.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/signals.h"
#include "core/timefmt.h"
#include "link/client.h"
#include "agent/data.h"
#include "link/queue.h"
#include "link/saved.h"
#include "agent/snapshot.h"
#include "devices/opcua_identity.h"
#include "meters/counters_file.h"
#include "meters/evaluate_meter.h"
#include "sources/model.h"
#include "sources/reader.h"

namespace tallywick {

class LogixTagList;

inline constexpr int kMaxMachines = 50;
inline constexpr int kMaxMeters = 50;
inline constexpr int kMaxConnections = 20;

// How long the agent's periods are. Tests shrink them; production uses the
// defaults.
struct AgentTimings {
  Duration second = std::chrono::seconds(1);  // the unit of the service's interval and poll seconds
  Duration checkInEvery = std::chrono::minutes(10);
  Duration latePause = std::chrono::hours(1);
  Duration request = std::chrono::seconds(15);  // deadline of one request
  Duration lateRequest = std::chrono::seconds(30);
  Duration maxWait = std::chrono::hours(24);
  Duration lastErrorFor = std::chrono::hours(24);  // how long an error shows in the health report
  Duration meterLateEvery = std::chrono::seconds(60);  // between late sends of a meter's queue
};

struct AgentOptions {
  AgentTimings timings;
  Clock now = SystemNow;
  // Makes the API client for a server; replaceable for tests.
  std::function<Client(const std::string& server)> newClient = NewClient;
  // Overrides the host name (tests).
  std::optional<std::string> deviceName;
  // How the poll readers time their work; replaceable for tests.
  ReaderOptions reader;
};

// The run-time state of one paired machine; guarded by Agent::mu.
struct Machine {
  SavedMachine saved;
  std::string token;  // in memory only
  SystemTime lastPingAt{};
  bool lastPingOK = false;
  std::string notice;
  SteadyTime next{}, nextCheckIn{}, nextLate{};  // zero: due in the first pass
  std::shared_ptr<Queue<Reading>> queue;
  std::optional<Plan> plan;
  std::string sentStatus;
  std::optional<Reading> sent;
  bool held = false;
  bool pinging = false;  // a ping job is running; the status watcher leaves it be
  bool checkedIn = false;  // the first check-in of this run has ended, answered or not
  std::string pingFailure;  // the failure logged for the current run of failed pings
  std::string lateFailure;  // the same for late sends
  std::string lastErr;
  SystemTime lastErrAt{};
};

// The run-time state of one paired meter; guarded by Agent::mu.
struct Meter {
  SavedMeter saved;
  std::string token;  // in memory only
  std::shared_ptr<Queue<MeterReading>> queue;
  SteadyTime nextRead{}, nextLate{}, nextCheckIn{};  // zero: due in the first pass
  std::optional<bool> energy;  // the plan's flag; unknown until a check-in answers
  std::optional<MeterReading> last;  // the last reading made, sent or not
  SystemTime lastSentAt{};
  bool lastSentOK = false;
  std::string notice;
  std::string readNotice;  // the notice a reading left (can't read, problems); goes with the mapping
  std::string lastErr;
  SystemTime lastErrAt{};
  std::string sendFailure;  // the failure logged for the current run of failed sends
};

class Agent {
 public:
  // Loads the saved pairings and opens the queues.
  static Result<std::unique_ptr<Agent>> NewAgent(const std::string& dir, const std::string& server,
                                                 AgentOptions options = {});
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // The main loop; returns when `stop` ends. It runs the status watcher
  // beside it.
  void Run(const Context& stop);
  // Stops every reader.
  void Close();
  void SetLogPings(bool on) { logPings_ = on; }

  // Fires at every change the setup page shows: take Generation(), read a
  // Snapshot, then Wait for the generation to move.
  ChangeSignal& Changed() { return changed_; }
  View Snapshot();
  std::map<std::string, std::string> machineNames();
  std::map<std::string, std::string> meterNames();

  // Pairing by code.
  Error StartPairing(const Context& ctx, const std::string& kind);
  void CancelPairing();
  Error Unpair(const Context& ctx, const std::string& machine_id);
  // Always succeeds: the meter goes here even when the service can't be told.
  Error UnpairMeter(const Context& ctx, const std::string& meter_id);
  void setNotice(const std::string& text);

  // The data sources: copies for the pages, and the only ways to change them.
  tallywick::Sources Sources();
  std::shared_ptr<tallywick::Reader> Reader(const std::string& connection_id);
  // The cached tag list of a Logix connection, living as long as its
  // reader: a changed connection lists anew. Null for other types.
  std::shared_ptr<LogixTagList> TagList(const std::string& connection_id);
  struct MappingLookup {
    std::optional<tallywick::Mapping> mapping;
    std::shared_ptr<tallywick::Reader> reader;  // absent when the connection has no reader
  };
  MappingLookup Mapping(const std::string& machine_id);
  // The connection's ID (the new one for an added connection), or why not.
  Result<std::string> SaveConnection(const std::string& password, Connection connection);
  Error DeleteConnection(const std::string& id);
  Error SaveMapping(const std::string& machine_id, tallywick::Mapping mapping);
  Error DeleteMapping(const std::string& machine_id);
  struct MeterMappingLookup {
    std::optional<tallywick::MeterMapping> mapping;
    std::shared_ptr<tallywick::Reader> reader;  // absent when the connection has no reader
  };
  MeterMappingLookup MeterMapping(const std::string& meter_id);
  Error SaveMeterMapping(const std::string& meter_id, tallywick::MeterMapping mapping);
  // Keeps the counting state, so the same mapping saved again counts on.
  Error DeleteMeterMapping(const std::string& meter_id);
  // What `mapping` would send now for the meter, without changing what is
  // counted.
  MeterEvaluation previewMeter(const std::string& meter_id, const tallywick::MeterMapping& mapping,
                               const std::shared_ptr<tallywick::Reader>& reader);
  // Copy, change, check, save, then swap in and let the readers follow. A
  // failure at any step leaves the file and the running agent as they were.
  Error changeSources(const std::function<Error(tallywick::Sources&)>& change);
  // Trusts the OPC UA server certificate with this SHA-256 fingerprint for
  // the connection, through changeSources.
  Error TrustServer(const std::string& connection_id, const std::string& sha256);
  // The agent's OPC UA identity (made on first use), and where its
  // certificate file is, for the user to import on a server.
  Result<std::shared_ptr<const Identity>> OpcuaIdentity();
  std::string OpcuaCertPath() const;

  // The status watcher: brings a ping forward when a status changes or a
  // held machine's reader delivers again.
  void watchStatus(const Context& stop);
  void checkStatus();
  // A reader of this connection read values or health that differ from its
  // round before, or a machine it feeds came back from a ping.
  void dataRead(const std::string& connection_id);

  // The operations below are internal; public so the tests can drive them.
  Error adopt(const std::string& server, const std::string& code, const Claim& claim);
  Error adoptMeter(const std::string& server, const std::string& code, const Claim& claim);
  MeterCounter counter(const std::string& meter_id);
  static Duration interval(const SavedMachine& m, const AgentTimings& t);

 private:
  // DeleteMeterMapping without clearing the meter's notices: unpairing
  // calls it under mu, and drops the meter anyway.
  Error removeMeterMapping(const std::string& meter_id);

  struct Job {
    std::shared_ptr<Machine> m;
    std::string server, token;
    std::optional<Health> health;  // present for a check-in
    bool late = false;
  };

  // One meter job of a pass: a check-in when checkIn is present, else a
  // late send when late, else a reading.
  struct MeterJob {
    std::shared_ptr<Meter> mt;
    std::string token;
    bool late = false;
    std::optional<Health> checkIn;
  };
  // What a look at the meter's reader gave.
  struct MeterLook {
    std::optional<MeterReading> reading;
    std::string text;   // for the user when there is no reading; empty clears
    bool wait = false;  // the reader has not read the current points yet
    bool evaluated = false;  // counter holds the state to store
    MeterCounter counter;
  };

  Agent(std::string dir, std::string server, AgentOptions options);

  // Meters.
  static Result<std::shared_ptr<Meter>> loadMeter(const std::string& dir, const std::string& server,
                                                  const SavedMeter& saved);
  std::vector<MeterJob> dueMetersLocked(SteadyTime now, Duration& wait);
  void runMeterJob(const Context& stop, const MeterJob& job);
  int64_t meterEvery(const std::string& meter_id);
  MeterLook meterReading(const std::string& meter_id, double rateHours);
  void readMeter(const Context& stop, const MeterJob& job);
  void queueMeterReading(const std::shared_ptr<Meter>& mt, const MeterReading& r);
  void noteMeterSent(const std::shared_ptr<Meter>& mt, const std::string& token, const MeterResult* answer,
                     const Error& err);
  void sendMeterLate(const Context& stop, const MeterJob& job);
  void checkInMeter(const Context& stop, const MeterJob& job);
  void removeMeterLocked(const std::shared_ptr<Meter>& mt);
  bool meterPairedLocked(const std::shared_ptr<Meter>& mt, const std::string& token) const;
  MeterView meterViewLocked(const Meter& mt) const;
  Health meterHealthLocked(const Meter& mt, SystemTime now);
  void setCounter(const std::string& meter_id, const MeterCounter& c);
  void dropCounter(const std::string& meter_id);
  void writeCountersLocked();

  // Jobs.
  void ping(const Context& stop, const Job& job);
  void pingOnce(const Context& stop, const Job& job);
  void awaitFirstCheckIn(const Context& stop, const std::shared_ptr<Machine>& m);
  void checkIn(const Context& stop, const Job& job);
  void sendLate(const Context& stop, const Job& job);
  std::vector<Job> collectJobsLocked(SteadyTime now, Duration& wait);

  // Helpers that need mu held.
  void changedLocked() { changed_.Notify(); }
  Error saveLocked();
  void removeLocked(const std::shared_ptr<Machine>& m);
  Health healthLocked(const Machine& m, SystemTime now);
  // The machine is still in the list and still paired with this token; a
  // job's result is applied only then.
  bool pairedLocked(const std::shared_ptr<Machine>& m, const std::string& token) const;
  void noteLatestLocked(const std::string& version);
  // Logs the start and the end of a run of failed late sends; "" is success.
  void noteLateFailure(const std::shared_ptr<Machine>& m, const std::string& name, const std::string& failure);
  Error enqueue(const std::shared_ptr<Machine>& m, const Reading& r);

  void waitForApproval(Context ctx, Client client, Pairing p);

  // Sources.
  void initSources();
  void applySourcesLocked();
  // Hands the readers the points of the devices paired now; with mu held.
  void notePairedLocked();
  // Refuses a point that names a whole Logix array, as far as the kept tag
  // list of its connection tells.
  Error refuseWholeArrays(const tallywick::Sources& mapped, const std::string& connection_id);

  // Machine data of a ping.
  // statusOnly: the plan sends the status only, or it is not known yet.
  MachineData dataFor(const std::string& machine_id, bool statusOnly);
  void holdPing(const std::shared_ptr<Machine>& m, const std::string& token, const Hold& hold);
  void queueReading(const std::shared_ptr<Machine>& m, const std::string& token, const Reading& r);
  Duration intervalOf(const Machine& m) const { return interval(m.saved, options_.timings); }

  const std::string dir_;
  const std::string server_;
  const AgentOptions options_;
  // Shared with every reader, which may hold it a little past the agent.
  const std::shared_ptr<IdentityOnce> identity_;
  std::string deviceName_;
  const SteadyTime started_;
  bool logPings_ = false;

  // Guards the paired machines and meters (machines_, meters_ and each one's
  // run-time fields), the pairing in progress (pairing_ to poller_) and the
  // notices. No network or device I/O while it is held.
  std::mutex mu;
  std::vector<std::shared_ptr<Machine>> machines_;
  bool pairing_ = false;
  std::string pairKind_;
  std::string code_;
  SystemTime codeExpiry_{};
  std::string notice_;
  std::string latest_;
  std::optional<Context> cancelPair_;
  std::jthread poller_;  // the pairing poller; guarded by mu, joined when replaced or on destruction

  std::vector<std::shared_ptr<Meter>> meters_;

  // Guards sources_, readers_, tagLists_ and the fields below; never
  // held while taking mu.
  std::mutex srcMu;
  std::shared_ptr<const tallywick::Sources> sources_;
  // The machines and meters paired now, as of the last change of machines_
  // or meters_: only their mappings are read.
  std::set<std::string> pairedMachines_, pairedMeters_;
  bool closed_ = false;  // Close has run: no reader starts again
  std::map<std::string, std::shared_ptr<tallywick::Reader>> readers_;  // by connection ID
  std::map<std::string, std::shared_ptr<LogixTagList>> tagLists_;      // by connection ID, types that list tags

  // Guards counters_, the counting state of every meter by meter ID, and
  // the file that keeps it. Taken after mu and srcMu, never before.
  std::mutex cntMu;
  MeterCounters counters_;

  WakeSignal wake_;
  WakeSignal dataWake_;  // a reader's values or health changed, or a ping came back
  std::mutex readMu_;    // guards read_; taken last, alone
  std::set<std::string> read_;  // connections to look at again since the last status check
  ChangeSignal changed_;
};

}  // namespace tallywick
