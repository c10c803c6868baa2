// tallywick-devservice: a stand-in for the service's device API, so a person
// can run the agent and pair machines and meters by code on one computer.
//
//   tallywick-devservice [--port N] [--auto-pair-after N] [--machine-name TEXT]
//
// A pairing code is claimed as paired when it is typed on this console
// (then Enter), or by itself after N claim polls with --auto-pair-after.
// Paired machines are called "Machine 1", "Machine 2"... unless
// --machine-name gives the name they all get (e.g. one that tests the
// page's escaping).
// Every request that arrives is printed.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/context.h"
#include "core/format.h"
#include "core/json.h"
#include "core/timefmt.h"
#include "platform/platform.h"
#include "support/fake_service.h"

namespace tallywick {
namespace {

using testsupport::ErrorBody;
using testsupport::FakeAnswer;
using testsupport::FakeRequest;
using testsupport::FakeService;

constexpr char kUsage[] =
    "usage: tallywick-devservice [--port N] [--auto-pair-after N] [--machine-name TEXT]\n";

struct PendingPairing {
  std::string code, kind, deviceName;
  SystemTime expiresAt;
  int polls = 0;
  bool approved = false;
};

struct Device {
  std::string kind, id, name;
};

class DevService {
 public:
  DevService(int autoPairAfter, std::string machineName)
      : autoPairAfter_(autoPairAfter), machineName_(std::move(machineName)) {}

  void Install(FakeService& fake) {
    fake.Handle("/api/v1/devices/pairings", [this](const FakeRequest& r) { return startPairing(r); });
    fake.Handle("/api/v1/devices/pairings/claim", [this](const FakeRequest& r) { return claim(r); });
    fake.Handle("/api/v1/ping", [this](const FakeRequest& r) { return deviceCall(r, "ping", nullptr); });
    fake.Handle("/api/v1/devices/check-in", [this](const FakeRequest& r) {
      return deviceCall(r, "check-in", [](const Device& d, const Json&) { return checkInAnswer(d); });
    });
    fake.Handle("/api/v1/ping/late", [this](const FakeRequest& r) {
      return deviceCall(r, "late pings", [](const Device&, const Json& body) {
        Json a = {{"received", count(body, "pings")},
                  {"statusChanges", 0},
                  {"metricsRecorded", 0},
                  {"tooOld", 0},
                  {"rejected", Json::array()}};
        return a;
      });
    });
    fake.Handle("/api/v1/meters/readings", [this](const FakeRequest& r) {
      return deviceCall(r, "meter readings", [](const Device&, const Json& body) {
        size_t n = count(body, "readings");
        Json a = {{"received", n},
                  {"counted", n},
                  {"reset", 0},
                  {"jump", 0},
                  {"stale", 0},
                  {"tooOld", 0},
                  {"rejected", Json::array()}};
        return a;
      });
    });
    fake.Handle("/api/v1/devices/unpair", [this](const FakeRequest& r) { return unpair(r); });
  }

  // A code typed on the console.
  void Approve(std::string code) {
    for (char& c : code) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::lock_guard lock(mu_);
    for (auto& [secret, p] : pending_) {
      if (p.code == code) {
        p.approved = true;
        say("code %s approved: the agent pairs at its next poll", code);
        return;
      }
    }
    say("no pairing is waiting for the code %q", code);
  }

  template <class... A>
  static void say(std::string_view format, A&&... args) {
    static std::mutex out_mu;
    std::lock_guard lock(out_mu);
    std::string line = FormatLocal(SystemNow(), "%H:%M:%S") + " " + Sprintf(format, std::forward<A>(args)...);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }

 private:
  using Answerer = std::function<Json(const Device&, const Json&)>;

  static size_t count(const Json& body, const char* key) {
    auto it = body.find(key);
    return it != body.end() && it->is_array() ? it->size() : 0;
  }

  static Json checkInAnswer(const Device& d) {
    if (d.kind == "meter") {
      return {{"meterId", d.id},  {"meterName", d.name},         {"utility", "electricity"},  {"unit", "kWh"},
              {"rateUnit", "kW"}, {"rateHoursInTotal", 1}, {"plan", {{"energy", true}}}};
    }
    return {{"machineId", d.id},
            {"machineName", d.name},
            {"intervalSeconds", 10},
            {"plan", {{"metrics", true}, {"minPingIntervalSeconds", 10}}}};
  }

  std::string random(const char* alphabet, int n) {
    std::uniform_int_distribution<size_t> pick(0, std::strlen(alphabet) - 1);
    std::string out;
    for (int i = 0; i < n; i++) out.push_back(alphabet[pick(rng_)]);
    return out;
  }

  FakeAnswer answer(int status, const Json& body) {
    std::string id = "dev-" + std::to_string(++requests_);
    FakeAnswer a{.status = status, .headers = {{"X-Request-Id", id}}};
    if (!body.is_null()) a.body = *EncodeJson(body);
    return a;
  }

  FakeAnswer refuse(int status, const std::string& code, const std::string& message) {
    FakeAnswer a = answer(status, nullptr);
    a.body = ErrorBody(code, message, a.headers[0].second);
    return a;
  }

  static std::string bearer(const FakeRequest& r) {
    std::string h = r.Header("Authorization");
    return h.starts_with("Bearer ") ? h.substr(7) : "";
  }

  FakeAnswer startPairing(const FakeRequest& r) {
    auto body = DecodeJson(r.body);
    if (!body.ok() || !body->is_object()) return refuse(400, "bad_request", "the body is not a JSON object");
    std::string name, kind;
    (void)ReadField(*body, "deviceName", name);
    (void)ReadField(*body, "kind", kind);
    if (kind != "meter") kind = "machine";
    std::lock_guard lock(mu_);
    PendingPairing p{.code = random("ABCDEFGHJKLMNPQRSTUVWXYZ", 3) + "-" + random("23456789", 3),
                     .kind = kind,
                     .deviceName = name,
                     .expiresAt = SystemNow() + std::chrono::minutes(10)};
    std::string secret = random("0123456789abcdef", 32);
    pending_[secret] = p;
    say("pairing code %s for a %s on %q; type it here and press Enter%s", p.code, kind, name,
        autoPairAfter_ > 0 ? Sprintf(" (or wait for %d polls)", autoPairAfter_) : std::string());
    return answer(200, {{"code", p.code},
                        {"secret", secret},
                        {"expiresAt", FormatRFC3339(p.expiresAt)},
                        {"pollSeconds", 2}});
  }

  FakeAnswer claim(const FakeRequest& r) {
    std::lock_guard lock(mu_);
    auto it = pending_.find(bearer(r));
    if (it == pending_.end()) return answer(200, {{"result", "expired"}});
    PendingPairing& p = it->second;
    if (SystemNow() > p.expiresAt) {
      say("code %s expired", p.code);
      pending_.erase(it);
      return answer(200, {{"result", "expired"}});
    }
    p.polls++;
    if (autoPairAfter_ > 0 && p.polls >= autoPairAfter_) p.approved = true;
    if (!p.approved) return answer(200, {{"result", "pending"}});

    int n = ++paired_[p.kind];
    Device d{.kind = p.kind};
    d.id = Sprintf("%s-%d", p.kind, n);
    d.name = Sprintf("%s %d", p.kind == "meter" ? "Meter" : "Machine", n);
    if (p.kind == "machine" && !machineName_.empty()) d.name = machineName_;
    std::string token = random("0123456789abcdef", 40);
    devices_[token] = d;
    say("code %s paired as %s (%s)", p.code, d.name, d.id);
    pending_.erase(it);
    Json a = {{"result", "paired"}, {"kind", d.kind}, {"token", token}};
    if (d.kind == "meter") {
      a["meterId"] = d.id;
      a["meterName"] = d.name;
      a["utility"] = "electricity";
      a["unit"] = "kWh";
      a["rateUnit"] = "kW";
    } else {
      a["machineId"] = d.id;
      a["machineName"] = d.name;
      a["intervalSeconds"] = 10;
    }
    return answer(200, a);
  }

  FakeAnswer deviceCall(const FakeRequest& r, const char* what, const Answerer& answerer) {
    Device d;
    {
      std::lock_guard lock(mu_);
      auto it = devices_.find(bearer(r));
      if (it == devices_.end()) {
        say("%s with an unknown token: answered 401", what);
        return refuse(401, "unauthorized", "unknown device token");
      }
      d = it->second;
    }
    say("%s from %s: %s", what, d.name, r.body.empty() ? std::string("(no data)") : r.body);
    Json body = Json::object();
    if (!r.body.empty()) {
      auto parsed = DecodeJson(r.body);
      if (!parsed.ok() || !parsed->is_object())
        return refuse(400, "bad_request", "the body is not a JSON object");
      body = *parsed;
    }
    std::lock_guard lock(mu_);
    if (!answerer) return answer(204, nullptr);
    return answer(200, answerer(d, body));
  }

  FakeAnswer unpair(const FakeRequest& r) {
    std::lock_guard lock(mu_);
    auto it = devices_.find(bearer(r));
    if (it == devices_.end()) return refuse(401, "unauthorized", "unknown device token");
    say("%s unpaired", it->second.name);
    devices_.erase(it);
    return answer(204, nullptr);
  }

  const int autoPairAfter_;
  const std::string machineName_;
  std::mutex mu_;
  std::mt19937_64 rng_{std::random_device{}()};
  std::map<std::string, PendingPairing> pending_;  // by secret
  std::map<std::string, Device> devices_;          // by token
  std::map<std::string, int> paired_;              // by kind
  std::atomic<uint64_t> requests_{0};
};

bool ParseCount(const char* text, int& out) {
  try {
    size_t used = 0;
    long v = std::stol(text, &used);
    if (used != std::strlen(text) || v < 0 || v > 65535) return false;
    out = static_cast<int>(v);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

int Main(int argc, char** argv) {
  int port = 0, autoPairAfter = 0;
  std::string machineName;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--machine-name" && i + 1 < argc && argv[i + 1][0] != '\0') {
      machineName = argv[++i];
      continue;
    }
    int* target = a == "--port" ? &port : a == "--auto-pair-after" ? &autoPairAfter : nullptr;
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (!target || i + 1 >= argc || !ParseCount(argv[++i], *target)) {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }

  std::unique_ptr<FakeService> fake;
  try {
    fake = std::make_unique<FakeService>(port);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  DevService service(autoPairAfter, machineName);
  service.Install(*fake);

  std::printf("Tallywick development service on %s\n", fake->URL().c_str());
  std::printf("Put this into the agent's config.json:  \"server\": \"%s\"\n", fake->URL().c_str());
  std::printf("Type a pairing code and press Enter to pair it%s. Ctrl+C stops.\n",
              autoPairAfter > 0 ? Sprintf(", or wait for %d polls", autoPairAfter).c_str() : "");
  std::fflush(stdout);

  // The console reader blocks in a read; it is left behind when we stop.
  std::thread([&service] {
    std::string line;
    while (std::getline(std::cin, line)) {
      size_t b = line.find_first_not_of(" \t\r");
      size_t e = line.find_last_not_of(" \t\r");
      if (b != std::string::npos) service.Approve(line.substr(b, e - b + 1));
    }
  }).detach();

  Context stop = Context::Background().WithCancel();
  platform::InterruptWatch watch(stop);
  while (stop.SleepFor(std::chrono::hours(1))) {
  }
  fake.reset();
  std::printf("stopped\n");
  // Leave without unwinding: the console reader may still be using `service`.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace
}  // namespace tallywick

int main(int argc, char** argv) { return tallywick::Main(argc, argv); }
