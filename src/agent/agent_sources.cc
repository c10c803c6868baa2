// The agent's data sources and their poll readers: loaded at start, changed
// only through changeSources, and the readers kept in step with them.
#include <algorithm>
#include <set>

#include "core/format.h"
#include "core/log.h"
#include "core/random_hex.h"
#include "core/text.h"
#include "agent/agent.h"
#include "devices/logix_tags.h"
#include "devices/logix_value.h"
#include "devices/rounds.h"
#include "platform/platform.h"
#include "platform/protect.h"
#include "sources/connection_type.h"
#include "sources/sources_file.h"

namespace tallywick {

void Agent::initSources() {
  tallywick::Sources loaded;
  if (auto s = loadSources(dir_); s.ok()) {
    loaded = std::move(*s);
  } else {
    Logf("could not read %s, starting without data sources: %v", kSourcesFile, s.error());
  }
  // Mappings of devices not paired now stay: a device paired again (after
  // a move to another PC, say) reads what it read before, and no later save
  // drops what the user made. They are not read meanwhile (see
  // applySourcesLocked).
  std::lock_guard lock(srcMu);
  sources_ = std::make_shared<const tallywick::Sources>(std::move(loaded));
  readers_.clear();
  tagLists_.clear();
  applySourcesLocked();
}

void Agent::notePairedLocked() {
  std::set<std::string> machines, meters;
  for (const auto& m : machines_) machines.insert(m->saved.MachineID);
  for (const auto& mt : meters_) meters.insert(mt->saved.MeterID);
  // Taking srcMu under mu is the allowed order.
  std::lock_guard lock(srcMu);
  if (machines == pairedMachines_ && meters == pairedMeters_) return;
  pairedMachines_ = std::move(machines);
  pairedMeters_ = std::move(meters);
  if (sources_) applySourcesLocked();  // none before the first load
}

void Agent::applySourcesLocked() {
  if (closed_) return;  // a change or pairing that ends after Close starts no reader
  // A device that is not paired sends nothing, so reading for it would only
  // keep a device busy and a failure on the page; its mapping stays for
  // when it is paired again.
  tallywick::Sources read = *sources_;
  std::erase_if(read.Mappings, [&](const auto& m) { return !pairedMachines_.count(m.first); });
  std::erase_if(read.Meters, [&](const auto& m) { return !pairedMeters_.count(m.first); });
  std::set<std::string> ids;
  for (const Connection& c : sources_->Connections) {
    ids.insert(c.ID);
    std::vector<Point> points = read.points(c.ID);
    auto it = readers_.find(c.ID);
    if (it != readers_.end() && it->second->conn() == c) {
      it->second->setPoints(std::move(points));
      continue;
    }
    if (it != readers_.end()) it->second->Stop();
    // A listing in flight on the old list finishes for its own page; the
    // new reader's pages list the changed connection afresh.
    tagLists_.erase(c.ID);
    if (const ConnectionType* t = connectionType(c.Type); t && t->listsTags) tagLists_[c.ID] = std::make_shared<LogixTagList>(c);
    IdentityGetter ident = [id = identity_] { return id->get(); };
    ReaderOptions ro = options_.reader;
    if (!ro.newRound) ro.newRound = newRounds({.opcua = {.ident = ident}});
    readers_[c.ID] = Reader::startReader(
        std::move(points), [this, id = c.ID] { dataRead(id); }, std::move(ident), c, std::move(ro));
  }
  for (auto it = readers_.begin(); it != readers_.end();) {
    if (ids.count(it->first)) {
      ++it;
      continue;
    }
    it->second->Stop();
    tagLists_.erase(it->first);
    it = readers_.erase(it);
  }
}

Error Agent::changeSources(const std::function<Error(tallywick::Sources&)>& change) {
  {
    std::lock_guard lock(srcMu);
    tallywick::Sources copy = sources_->clone();
    if (Error e = change(copy)) return e;
    if (Error e = saveSources(dir_, copy)) return Errorf("could not save %s: %w", kSourcesFile, e);
    sources_ = std::make_shared<const tallywick::Sources>(std::move(copy));
    applySourcesLocked();
  }
  changed_.Notify();  // the pages show what each machine reads from
  return {};
}

tallywick::Sources Agent::Sources() {
  std::lock_guard lock(srcMu);
  return sources_->clone();
}

std::shared_ptr<tallywick::Reader> Agent::Reader(const std::string& connection_id) {
  std::lock_guard lock(srcMu);
  auto it = readers_.find(connection_id);
  return it == readers_.end() ? nullptr : it->second;
}

std::shared_ptr<LogixTagList> Agent::TagList(const std::string& connection_id) {
  std::lock_guard lock(srcMu);
  auto it = tagLists_.find(connection_id);
  return it == tagLists_.end() ? nullptr : it->second;
}

Agent::MappingLookup Agent::Mapping(const std::string& machine_id) {
  std::lock_guard lock(srcMu);
  auto it = sources_->Mappings.find(machine_id);
  if (it == sources_->Mappings.end()) return {};
  MappingLookup found{it->second, nullptr};
  if (auto r = readers_.find(it->second.Connection); r != readers_.end()) found.reader = r->second;
  return found;
}

Result<std::string> Agent::SaveConnection(const std::string& password, Connection c) {
  c.Name = TrimSpace(c.Name);
  c.Host = TrimSpace(c.Host);
  c.Endpoint = TrimSpace(c.Endpoint);
  c.User = TrimSpace(c.User);
  // Neither is ever taken from the form.
  c.Password.clear();
  c.ServerCert.clear();

  const ConnectionType* type = connectionType(c.Type);
  const bool keepsPassword = type && type->keepsPassword;
  if (keepsPassword && !c.User.empty() && !password.empty()) {
    auto sealed = protect(password);
    if (!sealed.ok()) return Errorf("could not protect the password: %w", sealed.error());
    c.Password = *sealed;
  }
  if (keepsPassword && !c.ID.empty()) {
    std::lock_guard lock(srcMu);
    if (const Connection* stored = sources_->connection(c.ID)) {
      if (password.empty() && !c.User.empty() && c.User == stored->User) c.Password = stored->Password;
    }
  }
  if (Error e = c.validate()) return e;

  std::string id = c.ID;
  Error err = changeSources([&](tallywick::Sources& s) -> Error {
    // Two connections of one name can't be told apart on any page.
    const std::string name = AsciiLower(c.Name);
    for (const Connection& other : s.Connections) {
      if (other.ID != c.ID && AsciiLower(other.Name) == name) {
        return Errorf("a connection named %q already exists; give this one another name", other.Name);
      }
    }
    if (!c.ID.empty()) {
      Connection* stored = s.connection(c.ID);
      if (!stored) return Error::New("that connection no longer exists");
      if (stored->Type != c.Type) return Error::New("a connection keeps its type; add a new one instead");
      // Taken here, under the change, so a trust given meanwhile is kept; a
      // new endpoint must be trusted again.
      if (c.Endpoint == stored->Endpoint) c.ServerCert = stored->ServerCert;
      *stored = c;
      return {};
    }
    if (s.Connections.size() >= kMaxConnections)
      return Errorf("at most %d connections per agent", kMaxConnections);
    Connection added = c;
    added.ID = "c" + randomHex(4);
    id = added.ID;
    s.Connections.push_back(std::move(added));
    return {};
  });
  if (err) return err;
  return id;
}

Error Agent::DeleteConnection(const std::string& id) {
  std::map<std::string, std::string> names = machineNames();
  for (auto& [id, name] : meterNames()) names[id] = name;  // a meter's name wins
  return changeSources([&](tallywick::Sources& s) -> Error {
    std::vector<std::string> users = s.usedBy(id);
    if (!users.empty()) {
      std::string joined;
      for (const std::string& u : users) {
        if (!joined.empty()) joined += ", ";
        auto it = names.find(u);
        joined += it != names.end() ? it->second : "an unpaired device (" + u + ")";
      }
      return Errorf("%s reads from this connection. Stop reading data for it first", joined);
    }
    std::erase_if(s.Connections, [&](const Connection& c) { return c.ID == id; });
    return {};
  });
}

Error Agent::refuseWholeArrays(const tallywick::Sources& mapped, const std::string& connection_id) {
  std::shared_ptr<LogixTagList> list = TagList(connection_id);
  if (!list) return {};
  // Arrays are told by the controller's tag list: listed now when no page
  // has listed it yet. A controller that can't be listed (mapped ahead,
  // switched off) leaves nothing to tell arrays by, and the mapping stands.
  auto tags = list->Tags(Context::Background().WithTimeout(std::chrono::seconds(10)), false);
  if (!tags.ok()) return {};
  for (const Point& p : mapped.points(connection_id)) {
    if (namesArray(*tags, p.Node)) return Errorf("%s: %s", p.Node, kLogixListText);
  }
  return {};
}

Error Agent::SaveMapping(const std::string& machine_id, tallywick::Mapping mapping) {
  if (!machineNames().count(machine_id)) return Error::New("that machine is no longer paired here");
  tallywick::Sources mapped;
  mapped.Mappings[machine_id] = mapping;
  if (Error e = refuseWholeArrays(mapped, mapping.Connection)) return e;
  return changeSources([&](tallywick::Sources& s) -> Error {
    if (Error e = mapping.validate(s)) return e;
    s.Mappings[machine_id] = std::move(mapping);
    return {};
  });
}

Error Agent::DeleteMapping(const std::string& machine_id) {
  {
    std::lock_guard lock(srcMu);
    if (!sources_->Mappings.count(machine_id)) return {};
  }
  return changeSources([&](tallywick::Sources& s) -> Error {
    s.Mappings.erase(machine_id);
    return {};
  });
}

Error Agent::TrustServer(const std::string& connection_id, const std::string& sha256) {
  return changeSources([&](tallywick::Sources& s) -> Error {
    Connection* c = s.connection(connection_id);
    const ConnectionType* type = c ? connectionType(c->Type) : nullptr;
    if (!type || !type->trustsServers) return Error::New("that connection no longer exists");
    c->ServerCert = sha256;
    return {};
  });
}

Result<std::shared_ptr<const Identity>> Agent::OpcuaIdentity() { return identity_->get(); }

std::string Agent::OpcuaCertPath() const { return platform::JoinPath(dir_, std::string(kIdentityCertFile)); }

void Agent::Close() {
  std::lock_guard lock(srcMu);
  closed_ = true;
  for (auto& [id, r] : readers_) r->Stop();
  readers_.clear();
  tagLists_.clear();
}

}  // namespace tallywick
