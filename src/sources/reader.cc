#include "sources/reader.h"

#include <algorithm>
#include <cctype>

#include "core/format.h"
#include "core/log.h"
#include "protocols/modbus/decode.h"

namespace tallywick {
namespace {

ModbusArea ToModbusArea(const Area& area) {
  if (area.value == "coil") return ModbusArea::kCoil;
  if (area.value == "discrete") return ModbusArea::kDiscrete;
  if (area.value == "input") return ModbusArea::kInput;
  return ModbusArea::kHolding;
}

ModbusType ToModbusType(const DataType& type) {
  static const std::pair<const char*, ModbusType> types[] = {
      {"uint16", ModbusType::kUint16}, {"int16", ModbusType::kInt16},     {"uint32", ModbusType::kUint32},
      {"int32", ModbusType::kInt32},   {"float32", ModbusType::kFloat32}, {"uint64", ModbusType::kUint64},
      {"int64", ModbusType::kInt64},   {"float64", ModbusType::kFloat64}, {"bool", ModbusType::kBool}};
  for (const auto& [name, t] : types) {
    if (type.value == name) return t;
  }
  return ModbusType::kUint64;
}

constexpr const char* kNotReadYet = "not read yet";

// Exceptions 10 and 11 come from a gateway whose serial device is off or
// unplugged: nothing is known about the machine, so the round fails.
bool gatewayLostDevice(const Error& err) {
  const ModbusError* e = err.As<ModbusError>();
  return e && (e->Code == 10 || e->Code == 11);
}

// Any other exception refuses only the addresses asked for.
bool refusedAddresses(const Error& err) { return err.As<ModbusError>() && !gatewayLostDevice(err); }

}  // namespace

Duration nextWait(Duration poll, bool ok, Duration& backoff, Duration second) {
  if (ok) {
    backoff = Duration::zero();
    return poll;
  }
  backoff = std::clamp(2 * backoff, second, 30 * second);
  return std::max(poll, backoff);
}

Reader::Reader(std::vector<Point> points, std::function<void()> notify, IdentityGetter ident,
               const Connection& connection, ReaderOptions options)
    : conn_(connection),
      options_(std::move(options)),
      notify_(std::move(notify)),
      ident_(std::move(ident)),
      client_(std::make_unique<ModbusClient>(connection.address(), static_cast<uint8_t>(connection.Unit),
                                             options_.clientTimeout)),
      ctx_(Context::Background().WithCancel()),
      points_(std::move(points)) {
  client_->dial = options_.dial;
}

std::shared_ptr<Reader> Reader::startReader(std::vector<Point> points, std::function<void()> notify,
                                            IdentityGetter ident, const Connection& connection,
                                            ReaderOptions options) {
  std::shared_ptr<Reader> r(
      new Reader(std::move(points), std::move(notify), std::move(ident), connection, std::move(options)));
  r->task_ = std::jthread([raw = r.get()] { raw->run(raw->ctx_); });
  return r;
}

Reader::~Reader() { Stop(); }

void Reader::Stop() {
  std::call_once(stopped_, [this] {
    ctx_.Cancel();
    if (task_.joinable()) task_.join();
    client_->Close();
  });
}

void Reader::setPoints(std::vector<Point> points) {
  {
    std::lock_guard lock(mu);
    points_ = std::move(points);
    gen_++;
  }
  wake();
}

std::function<void()> Reader::AddWatch(Watch watch) {
  uint64_t id;
  {
    std::lock_guard lock(mu);
    id = ++nextWatch_;
    watches_[id] = std::move(watch);
  }
  wake();
  return [weak = weak_from_this(), id] {
    if (auto r = weak.lock()) {
      std::lock_guard lock(r->mu);
      r->watches_.erase(id);
    }
  };
}

bool Reader::Fresh() const {
  std::lock_guard lock(mu);
  return readGen_ == gen_ && readAt_ != SystemTime{};
}

uint64_t Reader::Mark() const {
  std::lock_guard lock(mu);
  return started_;
}

bool Reader::ReadSince(uint64_t mark) const {
  std::lock_guard lock(mu);
  return finished_ > mark;
}

ReaderState Reader::State() const {
  std::lock_guard lock(mu);
  return {
      !points_.empty() || !watches_.empty(), ok_, readAt_, took_, failedAt_, lastErr_, pending_, rejected_};
}

tallywick::Value Reader::Value(const Point& point) const {
  std::lock_guard lock(mu);
  auto missing = [&](const std::string& refusal) {
    tallywick::Value v;
    v.Err = !refusal.empty() ? refusal : !lastErr_.empty() ? lastErr_ : kNotReadYet;
    return v;
  };
  if (!point.Node.empty()) {
    auto it = nodes_.find(nodeKey(point.Node));
    return it != nodes_.end() ? it->second : missing("");
  }
  const auto area_raw = raw_.find(point.Area.value);
  const auto area_refused = refused_.find(point.Area.value);
  std::vector<uint16_t> registers;
  for (int64_t i = 0; i < point.Type.words(); i++) {
    const int64_t address = point.Offset + i;
    if (area_raw != raw_.end()) {
      if (auto it = area_raw->second.find(address); it != area_raw->second.end()) {
        registers.push_back(it->second);
        continue;
      }
    }
    std::string refusal;
    if (area_refused != refused_.end()) {
      if (auto it = area_refused->second.find(address); it != area_refused->second.end())
        refusal = it->second;
    }
    return missing(refusal);
  }
  tallywick::Value v;
  v.OK = true;
  v.V = decode(ToModbusType(point.Type), registers, point.LowFirst);
  return v;
}

std::optional<uint16_t> Reader::Raw(const Area& area, int64_t address) const {
  std::lock_guard lock(mu);
  auto a = raw_.find(area.value);
  if (a == raw_.end()) return std::nullopt;
  auto it = a->second.find(address);
  if (it == a->second.end()) return std::nullopt;
  return it->second;
}

std::string Reader::nodeKey(const std::string& node) const {
  if (conn_.Type == "logix") {
    std::string key = node;
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return key;
  }
  return node;
}

void Reader::run(const Context& ctx) {
  Duration backoff = Duration::zero();
  while (!ctx.Done()) {
    // The file is trusted on load, so a hand-edited interval below what the
    // checks allow (0, say) must not make the reader spin or hammer the device.
    const Duration poll = std::max<Duration>(options_.second * kMinPollMS / 1000, std::chrono::milliseconds(conn_.PollMS));
    const bool ok = round(ctx);
    if (notify_ && !ctx.Done()) notify_();
    const Duration wait = nextWait(poll, ok, backoff, options_.second);
    poke_.Wait(ctx, std::chrono::steady_clock::now() + wait);
  }
}

bool Reader::round(const Context& ctx) {
  std::vector<Point> points;
  std::vector<Watch> watches;
  uint64_t gen, number;
  {
    std::lock_guard lock(mu);
    points = points_;
    gen = gen_;
    number = ++started_;
    for (const auto& [id, w] : watches_) watches.push_back(w);
  }
  if (named(conn_.Type)) return roundNamed(ctx, points, watches, gen, number);
  return roundModbus(ctx, points, watches, gen, number);
}

bool Reader::roundModbus(const Context& ctx, const std::vector<Point>& points,
                         const std::vector<Watch>& watches, uint64_t gen, uint64_t number) {
  const std::vector<Block> blocks = plan(points, watches);
  if (blocks.empty()) {
    client_->Close();
    finishEmpty(gen, number);
    return true;
  }

  const SteadyTime start = std::chrono::steady_clock::now();
  std::map<std::string, std::map<int64_t, uint16_t>> raw;
  std::map<std::string, std::map<int64_t, std::string>> refused;
  Error failure;
  for (const Block& b : blocks) {
    if (failure) break;
    Context rc = ctx.WithTimeout(options_.requestLimit);
    const ModbusArea area = ToModbusArea(b.area);
    const int offset = static_cast<int>(b.offset), count = static_cast<int>(b.count);
    Error err;
    if (b.area.bits()) {
      auto bits = client_->ReadBits(rc, area, offset, count);
      if (bits.ok()) {
        for (size_t i = 0; i < bits->size(); i++) raw[b.area.value][b.offset + i] = (*bits)[i] ? 1 : 0;
      }
      err = bits.error();
    } else {
      auto regs = client_->ReadRegisters(rc, area, offset, count);
      if (regs.ok()) {
        for (size_t i = 0; i < regs->size(); i++) raw[b.area.value][b.offset + i] = (*regs)[i];
      }
      err = regs.error();
    }
    if (!err) continue;
    if (refusedAddresses(err)) {
      // The device refused these addresses; the link itself is fine.
      for (int64_t a = b.offset; a < b.offset + b.count; a++) refused[b.area.value][a] = err.text();
    } else if (gatewayLostDevice(err)) {
      failure = Errorf("the gateway answered but the device behind it did not; check the device and its "
                       "serial line: %w", err);
    } else {
      failure = err;
    }
  }
  if (ctx.Done()) return true;

  std::lock_guard lock(mu);
  raw_ = std::move(raw);
  refused_ = std::move(refused);
  return finishLocked(gen, number, start, failure);
}

bool Reader::roundNamed(const Context& ctx, const std::vector<Point>& points,
                        const std::vector<Watch>& watches, uint64_t gen, uint64_t number) {
  std::vector<std::string> names;
  for (const Point& p : points) {
    if (!p.Node.empty() && std::find(names.begin(), names.end(), p.Node) == names.end())
      names.push_back(p.Node);
  }
  for (const Watch& w : watches) {
    for (const std::string& n : w.Nodes) {
      if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
    }
  }
  if (names.empty() && watches.empty()) {
    finishEmpty(gen, number);
    return true;
  }
  const SteadyTime start = std::chrono::steady_clock::now();
  // This build has no client for these devices yet; every round says so.
  Error failure = Errorf("this version of the agent can't read %s connections yet; update the agent",
                         typeName(conn_.Type));
  if (ctx.Done()) return true;
  std::lock_guard lock(mu);
  nodes_.clear();
  return finishLocked(gen, number, start, failure);
}

bool Reader::finishLocked(uint64_t gen, uint64_t number, SteadyTime start, const Error& failure) {
  readGen_ = gen;
  finished_ = number;
  readAt_ = options_.now();
  took_ = std::chrono::steady_clock::now() - start;
  const bool log = ok_ || failedAt_ == SystemTime{};
  ok_ = !failure;
  if (failure) {
    if (failedAt_ == SystemTime{}) failedAt_ = readAt_;
    lastErr_ = failure.text();
    if (log) Logf("can't read %s: %v", conn_.Name, failure);
  } else {
    failedAt_ = {};
    lastErr_.clear();
  }
  changed_.Notify();
  return ok_;
}

void Reader::finishEmpty(uint64_t gen, uint64_t number) {
  std::lock_guard lock(mu);
  raw_.clear();
  refused_.clear();
  nodes_.clear();
  pending_.reset();
  rejected_ = false;
  if (gen != readGen_ || readAt_ == SystemTime{}) changed_.Notify();
  readGen_ = gen;
  finished_ = number;
  readAt_ = options_.now();
  took_ = Duration::zero();
  ok_ = true;
  failedAt_ = {};
  lastErr_.clear();
}

}  // namespace tallywick
