/*
 * Client for an EtherNet/IP adapter speaking CIP. Connect opens a TCP link, registers a session,
 * and opens a connected path with a Large Forward Open, falling back to the classic one. Tag
 * reads, symbol listings and template reads travel over that path through requestLocked and
 * exchangeLocked, and fragmented replies are put back together. mu guards all state, and every
 * method ending in Locked expects it to be held. Any failed exchange drops the connection, so the
 * next call needs a new Connect. Reply sizes learned per tag decide how many tags ReadTags packs
 * into one Multiple Service request, and parsed templates are cached by instance.
 */
#include "protocols/cip/client.h"

#include <algorithm>
#include <random>

#include "core/format.h"

namespace tallywick::cip {

namespace {

// Our vendor id in Forward Open and Close: none registered, so the
// "unassigned" test range.
constexpr uint16_t kVendor = 0xFFFE;
// A Read Tag reply of a small elementary value: header, type, 8 bytes.
constexpr size_t kGuessReply = 4 + 2 + 8;
// Listings stop here, whatever the controller keeps sending.
constexpr size_t kMaxSymbols = 200000;
// Upper limit on one template's definition, checked before it is read.
constexpr uint32_t kMaxTemplateBytes = 262144;
// Members are listed three levels below a tag; the members of the third
// level are named by their own templates, which are resolved one level more.
constexpr int kTemplateDepth = 3;

// Shared by all clients; the mutex guards the single generator.
uint32_t Random32() {
  static std::mutex mu;
  static std::mt19937 gen{std::random_device{}()};
  std::lock_guard lock(mu);
  return static_cast<uint32_t>(gen());
}

// Which program-scope or system entries a listing leaves out: names with a
// scope ("Map:", "Task:") and hidden names.
bool Hidden(const std::string& name) {
  // Hidden means a name that starts with "__" or contains a colon anywhere.
  return name.rfind("__", 0) == 0 || name.find(':') != std::string::npos;
}

}  // namespace

Client::Client(std::string address) : Address(std::move(address)) {}

// Closes gracefully, using Close's default limit.
Client::~Client() { Close(); }

bool Client::Connected() const {
  std::lock_guard lock(mu);
  return conn != nullptr;
}

int Client::ConnectionSize() const {
  std::lock_guard lock(mu);
  return size;
}

int Client::Exchanges() const {
  std::lock_guard lock(mu);
  return exchanges;
}

// True once the controller refused Multiple Service in this session; Connect resets it.
bool Client::BatchRefused() const {
  std::lock_guard lock(mu);
  return noBatch;
}

void Client::Close(Duration limit) {
  std::lock_guard lock(mu);
  closeLocked(limit);
}

// Drops the connection without telling the adapter. size and otId at 0 mark that no connection is
// open.
void Client::dropLocked() {
  conn.reset();
  size = 0;
  otId = 0;
}

// Each step is bounded by limit. A failed Forward Close drops conn inside unconnectedLocked, and
// the second check catches that.
void Client::closeLocked(Duration limit) {
  if (!conn) return;
  Context ctx = Context::Background().WithTimeout(limit);
  if (otId != 0) {
    // Frees the connection in the controller now rather than at its
    // time-out; what it answers doesn't matter any more.
    (void)unconnectedLocked(ctx, BuildForwardClose(open));
  }
  if (conn) {
    // Unregister Session is only written, with no answer awaited; the deadline bounds the write.
    conn->SetDeadline(std::chrono::steady_clock::now() + limit);
    (void)conn->Write(BuildEncap(kUnRegisterSession, session, ++context, {}));
  }
  dropLocked();
}

Error Client::Connect(const Context& ctx) {
  std::lock_guard lock(mu);
  // Any previous connection is closed first, and what was learned in it (batch refusal, reply
  // sizes, templates) is reset.
  closeLocked(std::chrono::seconds(1));
  noBatch = false;
  replySizes.clear();
  templates.clear();
  exchanges = 0;
  // The route is checked before dialing, so a bad Route fails without touching the network.
  auto route = RoutePath(Route);
  if (!route.ok()) return route.error();
  auto dialed = dial(ctx.WithTimeout(Timeout), Address);
  if (!dialed.ok()) return dialed.error();
  conn = std::move(*dialed);
  // Register Session is sent with session 0, and exchangeLocked skips the session check for that
  // command.
  session = 0;
  auto reg = exchangeLocked(ctx, kRegisterSession, RegisterSessionData());
  if (!reg.ok()) return reg.error();
  // A zero session is treated as a failed registration.
  if (reg->session == 0) {
    dropLocked();
    return Error::New("cip: the adapter registered no session");
  }
  session = reg->session;

  open = {};
  open.route = std::move(*route);
  open.vendor = kVendor;
  // One originator serial per Connect, shared by both Forward Open attempts.
  open.originatorSerial = Random32();
  Error refused;
  for (bool large : {true, false}) {
    // A LargeSize of 0 skips the large attempt.
    if (large && LargeSize == 0) continue;
    open.large = large;
    // The classic connection size is capped at 511 bytes.
    open.size = large ? LargeSize : std::min<uint16_t>(ClassicSize, 511);
    open.serial = static_cast<uint16_t>(Random32());
    // OR-ing with 1 keeps the id odd, and therefore never 0.
    open.toConnectionId = Random32() | 1;
    auto reply = unconnectedLocked(ctx, BuildForwardOpen(open));
    // A transport failure ends Connect at once. Only a refusal inside a valid reply moves on to
    // the classic form.
    if (!reply.ok()) return reply.error();
    auto id = ParseForwardOpen(*reply);
    if (id.ok()) {
      otId = *id;
      size = open.size;
      sequence = static_cast<uint16_t>(Random32());
      // The deadline is cleared here; each exchange sets its own.
      conn->SetDeadline(std::nullopt);
      return {};
    }
    // A controller without the Large Forward Open refuses it: the classic
    // one is tried next. Both refused is the controller's last word.
    refused = id.error();
  }
  // Both attempts were refused, so the session is closed and the last refusal is returned.
  closeLocked(std::chrono::seconds(1));
  return refused;
}

Result<Encap> Client::exchangeLocked(const Context& ctx, uint16_t command, const Bytes& data) {
  if (Error e = ctx.Err()) return e;
  if (!conn) return Error::New("cip: not connected");
  TcpConn* c = conn.get();
  // The deadline is the earlier of Timeout from now and the context's own deadline.
  SteadyTime deadline = std::chrono::steady_clock::now() + Timeout;
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  c->SetDeadline(deadline);
  // Cancelling ctx cancels the socket so that a blocked read returns. abort.Reset below detaches
  // the hook before the result is returned.
  auto abort = ctx.OnCancel([c] { c->Cancel(); });
  // context is a running counter. Each request carries a new value, which the answer must echo.
  uint64_t sent = ++context;
  Result<Encap> got = [&]() -> Result<Encap> {
    if (Error e = c->Write(BuildEncap(command, session, sent, data))) return e;
    uint8_t header[kEncapHeader];
    if (Error e = c->ReadFull(header)) return e;
    auto len = EncapDataLength(header);
    if (!len.ok()) return len.error();
    // Oversized lengths are refused before the buffer is allocated.
    if (*len > kMaxEncapData) return Errorf("cip: the adapter announced %d bytes, more than any answer", *len);
    Bytes packet(header, header + kEncapHeader);
    packet.resize(kEncapHeader + *len);
    if (Error e = c->ReadFull(std::span(packet).subspan(kEncapHeader))) return e;
    auto encap = ParseEncap(packet);
    if (!encap.ok()) return encap.error();
    if (encap->command != command) {
      return Errorf("cip: the adapter answered command 0x%04x to 0x%04x", encap->command, command);
    }
    if (command != kRegisterSession && encap->session != session) {
      return Error::New("cip: the answer belongs to another session");
    }
    // Send Unit Data answers are not matched by context; requestLocked matches them by sequence
    // number instead.
    if (command != kSendUnitData && encap->context != sent) {
      return Error::New("cip: the answer belongs to another request");
    }
    return encap;
  }();
  abort.Reset();
  // After a failed exchange the stream can't be trusted: the next request
  // needs a new connection.
  if (!got.ok()) dropLocked();
  return got;
}

Result<Reply> Client::unconnectedLocked(const Context& ctx, const Bytes& request) {
  auto encap = exchangeLocked(ctx, kSendRRData, UnconnectedData(request));
  if (!encap.ok()) return encap.error();
  auto message = ParseUnconnectedData(encap->data);
  Result<Reply> reply = message.ok() ? ParseReply(*message) : Result<Reply>(message.error());
  // request[0] is the service code, and the reply must answer that same service.
  if (reply.ok() && reply->service != request[0]) reply = Error::New("cip: the reply is for another service");
  if (!reply.ok()) dropLocked();
  return reply;
}

Result<Reply> Client::requestLocked(const Context& ctx, const Bytes& request) {
  if (!conn) return Error::New("cip: not connected");
  // Room must be left for the 16-bit sequence number sent with the request. For example, a
  // 511-byte connection takes requests of up to 509 bytes.
  if (request.size() + 2 > static_cast<size_t>(size)) {
    return Errorf("cip: a request of %d bytes doesn't fit the connection of %d", request.size(), size);
  }
  // The sequence wraps at 65535; Connect starts it at a random value.
  uint16_t seq = ++sequence;
  // Counted before the exchange, so failed exchanges count too.
  exchanges++;
  auto encap = exchangeLocked(ctx, kSendUnitData, ConnectedData(otId, seq, request));
  if (!encap.ok()) return encap.error();
  auto message = ParseConnectedData(encap->data, open.toConnectionId, seq);
  Result<Reply> reply = message.ok() ? ParseReply(*message) : Result<Reply>(message.error());
  if (reply.ok() && reply->service != request[0]) reply = Error::New("cip: the reply is for another service");
  if (!reply.ok()) dropLocked();
  return reply;
}

Result<TagValue> Client::ReadTag(const Context& ctx, const std::string& name) {
  // The name is parsed before locking, so a bad name never touches the connection.
  auto path = ParseTagName(name);
  if (!path.ok()) return path.error();
  std::lock_guard lock(mu);
  return readOneLocked(ctx, name, *path);
}

Result<TagValue> Client::readOneLocked(const Context& ctx, const std::string& name, const TagPath& path) {
  auto reply = requestLocked(ctx, ReadTagRequest(path));
  if (!reply.ok()) return reply.error();
  std::optional<TypedData> whole;
  while (true) {
    // kStatusPartial means more data follows. The loop then asks for the next fragment at the byte
    // offset gathered so far.
    if (reply->status != kStatusOK && reply->status != kStatusPartial) {
      return NewStatusError(Sprintf("reading %s", name), reply->status, reply->extended);
    }
    auto part = SplitTypedData(reply->data);
    if (!part.ok()) return part.error();
    // An empty partial fragment would leave the offset unchanged and repeat the same request, so
    // it fails.
    if (reply->status == kStatusPartial && part->data.empty()) {
      return Errorf("cip: the controller sent an empty fragment of %s", name);
    }
    if (!whole) {
      whole = std::move(*part);
    } else {
      if (part->type != whole->type || part->handle != whole->handle) {
        return Errorf("cip: the fragments of %s differ in type", name);
      }
      whole->data.insert(whole->data.end(), part->data.begin(), part->data.end());
    }
    if (reply->status == kStatusOK) break;
    // Limits how much a fragmented read may gather.
    if (whole->data.size() > kMaxValueBytes) {
      return Errorf("cip: %s is larger than %d bytes; structured tag types that large are not read", name,
                    kMaxValueBytes);
    }
    reply = requestLocked(ctx, ReadFragmentRequest(path, static_cast<uint32_t>(whole->data.size())));
    if (!reply.ok()) return reply.error();
  }
  // A structure's type takes 4 bytes (type plus handle) and an elementary type takes 2. The size
  // cached is 4 header bytes plus the type plus the data; a 4-byte value, for example, gives 4 + 2
  // + 4 = 10.
  size_t header = whole->type == kTypeStruct ? 4 : 2;
  replySizes[name] = 4 + header + whole->data.size();
  return DecodeValue(*whole, path.bit);
}

// Every name is parsed first, so one bad name fails before any request is sent. Tags are read in
// batches, in order. out is keyed by name, so a duplicate name is read twice but kept once.
Result<std::map<std::string, TagValue>> Client::ReadTags(const Context& ctx, std::span<const std::string> names) {
  std::vector<TagPath> paths;
  for (const std::string& n : names) {
    auto p = ParseTagName(n);
    if (!p.ok()) return p.error();
    paths.push_back(std::move(*p));
  }
  std::lock_guard lock(mu);
  std::map<std::string, TagValue> out;
  // Usable payload per message is the connection size minus the 2-byte sequence. It is 0 when no
  // connection is open, which leaves batches of one that fail as not connected.
  size_t limit = size > 2 ? static_cast<size_t>(size) - 2 : 0;
  size_t from = 0;
  while (from < names.size()) {
    // As many tags as fit the connection both ways, by the size each
    // answer had before (or a small guess).
    size_t to = from, requestBytes = 0, replyBytes = 0;
    while (to < names.size()) {
      size_t req = ReadTagRequest(paths[to]).size();
      auto known = replySizes.find(names[to]);
      size_t rep = known != replySizes.end() ? known->second : kGuessReply;
      // The first tag of a batch always goes in. Another joins only if noBatch is unset and both
      // the Multiple Service request and the estimated reply stay within limit. The reply estimate
      // is 4 header bytes, 2 for the count, 2 per offset, plus the known or guessed reply sizes.
      // For example, three tags at 14 bytes each give 4 + 2 + 6 + 42 = 54.
      size_t n = to - from + 1;
      if (n > 1 && (noBatch || MultipleServiceSize(n, requestBytes + req) > limit ||
                    4 + 2 + 2 * n + replyBytes + rep > limit)) {
        break;
      }
      requestBytes += req;
      replyBytes += rep;
      to++;
    }
    // A failed batch ends the call, and values read so far are discarded.
    Error err = readBatchLocked(ctx, names.subspan(from, to - from), std::span(paths).subspan(from, to - from), out);
    if (err) return err;
    from = to;
  }
  return out;
}

Error Client::readBatchLocked(const Context& ctx, std::span<const std::string> names, std::span<const TagPath> paths,
                              std::map<std::string, TagValue>& out) {
  // Reads one tag with fragments. Used for single-tag batches, for refused batches and for replies
  // too large to share the batch answer.
  auto alone = [&](size_t i) -> Error {
    auto v = readOneLocked(ctx, names[i], paths[i]);
    if (!v.ok()) return v.error();
    out[names[i]] = std::move(*v);
    return {};
  };
  if (names.size() == 1) return alone(0);
  std::vector<Bytes> requests;
  for (const TagPath& p : paths) requests.push_back(ReadTagRequest(p));
  auto outer = requestLocked(ctx, BuildMultipleService(requests));
  if (!outer.ok()) return outer.error();
  // Either status on the outer reply means Multiple Service is not accepted.
  if (outer->status == kStatusNotSupported || outer->status == kStatusPathDestination) {
    // No batches from this controller: each tag alone, for the whole session.
    noBatch = true;
    for (size_t i = 0; i < names.size(); i++) {
      if (Error e = alone(i)) return e;
    }
    return {};
  }
  auto replies = ParseMultipleService(*outer, requests.size());
  if (!replies.ok()) {
    // A status error leaves the stream in step, so the connection is kept; any other parse failure
    // drops it.
    if (replies.error().As<StatusError>() == nullptr) dropLocked();
    return replies.error();
  }
  for (size_t i = 0; i < names.size(); i++) {
    const Reply& r = (*replies)[i];
    if (r.service != kReadTag) {
      dropLocked();
      return Error::New("cip: the batch answer holds a reply to another service");
    }
    if (r.status == kStatusPartial || r.status == kStatusReplyTooLarge) {
      // Too big to share the reply: on its own, in fragments.
      if (Error e = alone(i)) return e;
      continue;
    }
    if (r.status != kStatusOK) return NewStatusError(Sprintf("reading %s", names[i]), r.status, r.extended);
    auto typed = SplitTypedData(r.data);
    if (!typed.ok()) return typed.error();
    auto v = DecodeValue(*typed, paths[i].bit);
    if (!v.ok()) return v.error();
    // Cached as 4 plus the typed data, the same form readOneLocked stores.
    replySizes[names[i]] = 4 + r.data.size();
    out[names[i]] = std::move(*v);
  }
  return {};
}

Result<std::vector<Symbol>> Client::ListSymbols(const Context& ctx, const std::string& program) {
  std::lock_guard lock(mu);
  std::vector<Symbol> all;
  // Instances start at 1. Each further page asks from one past the last instance received.
  uint32_t start = 1;
  while (true) {
    auto reply = requestLocked(ctx, SymbolListRequest(program, start));
    if (!reply.ok()) return reply.error();
    if (reply->status != kStatusOK && reply->status != kStatusPartial) {
      return NewStatusError(program.empty() ? "listing the controller's tags" : "listing program " + program + "'s tags",
                            reply->status, reply->extended);
    }
    auto page = ParseSymbolList(reply->data);
    if (!page.ok()) return page.error();
    // Instance ids must rise strictly across pages, which also stops a controller that repeats a
    // page from looping forever.
    if (!all.empty() && !page->empty() && page->front().instance <= all.back().instance) {
      return Error::New("cip: the tag list doesn't go forward");
    }
    for (Symbol& s : *page) all.push_back(std::move(s));
    if (reply->status == kStatusOK) break;
    if (page->empty()) return Error::New("cip: the controller sent an empty part of its tag list");
    // Limits the listing while pages keep coming.
    if (all.size() > kMaxSymbols) return Errorf("cip: the controller lists more than %d tags", kMaxSymbols);
    start = all.back().instance + 1;
  }
  std::vector<Symbol> out;
  for (Symbol& s : all) {
    // At controller scope, "Program:Name" entries without a dot are kept even though they contain
    // a colon, and no template is looked up for them.
    bool programEntry = program.empty() && s.name.size() > 8 && s.name.compare(0, 8, "Program:") == 0 &&
                        s.name.find('.') == std::string::npos;
    if (Hidden(s.name) && !programEntry) continue;
    // A TemplateOf result of 0 means the type has no template.
    if (uint16_t t = TemplateOf(s.type); t != 0 && !programEntry) {
      // Depth 1 is the tag's own template; its members are resolved downwards from there.
      auto tmpl = templateLocked(ctx, t, 1);
      // A template the controller won't give leaves the tag a plain
      // structure; only a lost connection fails the listing.
      if (!tmpl.ok() && !tmpl.error().As<StatusError>()) return tmpl.error();
      if (tmpl.ok()) s.tmpl = *tmpl;
    }
    // Program tags get the fully scoped name; for example, tag Count in program Main becomes
    // "Program:Main.Count".
    if (!program.empty()) s.name = "Program:" + program + "." + s.name;
    out.push_back(std::move(s));
  }
  return out;
}

Result<std::shared_ptr<const Template>> Client::templateLocked(const Context& ctx, uint16_t instance, int depth) {
  std::shared_ptr<const Template> raw;
  // The cache holds templates without resolved members and lasts for one session.
  if (auto it = templates.find(instance); it != templates.end()) {
    raw = it->second;
  } else {
    auto reply = requestLocked(ctx, TemplateInfoRequest(instance));
    if (!reply.ok()) return reply.error();
    if (Error e = ReplyError(*reply, Sprintf("reading template %d", instance))) return e;
    auto info = ParseTemplateInfo(reply->data);
    if (!info.ok()) return info.error();
    uint32_t total = TemplateBytes(*info);
    if (total > kMaxTemplateBytes) return Errorf("cip: template %d is too large (%d bytes)", instance, total);
    Bytes buf;
    while (buf.size() < total) {
      // Read in pieces of at most 0xFFFF bytes, the most the request's 16-bit length holds, each
      // starting at the offset already held in buf.
      uint32_t want = std::min<uint32_t>(total - static_cast<uint32_t>(buf.size()), 0xFFFF);
      auto part = requestLocked(ctx, TemplateReadRequest(instance, static_cast<uint32_t>(buf.size()),
                                                         static_cast<uint16_t>(want)));
      if (!part.ok()) return part.error();
      if (part->status != kStatusOK && part->status != kStatusPartial) {
        return NewStatusError(Sprintf("reading template %d", instance), part->status, part->extended);
      }
      if (part->data.empty() && part->status == kStatusPartial) {
        return Errorf("cip: the controller sent an empty part of template %d", instance);
      }
      buf.insert(buf.end(), part->data.begin(), part->data.end());
      // A status of OK ends the read.
      if (part->status == kStatusOK) break;
    }
    auto parsed = ParseTemplate(buf, info->memberCount);
    if (!parsed.ok()) return parsed.error();
    parsed->instance = instance;
    raw = std::make_shared<const Template>(std::move(*parsed));
    templates[instance] = raw;
  }
  // Depths 1 to 3 resolve their members one level deeper, so a template reached at depth 4 comes
  // back plain, with its members' templates unset.
  if (depth > kTemplateDepth) return raw;
  // Members' templates, resolved on a copy so the cache keeps the plain one.
  auto full = std::make_shared<Template>(*raw);
  for (Member& m : full->members) {
    if (uint16_t t = TemplateOf(m.type); t != 0) {
      auto sub = templateLocked(ctx, t, depth + 1);
      // As in the listing, a refused member template leaves that member plain; any other error
      // fails the whole resolution.
      if (!sub.ok() && !sub.error().As<StatusError>()) return sub.error();
      if (sub.ok()) m.tmpl = *sub;
    }
  }
  return std::shared_ptr<const Template>(full);
}

}  // namespace tallywick::cip
