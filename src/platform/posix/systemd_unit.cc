#include "platform/posix/systemd_unit.h"

#include <cctype>

#include "core/format.h"
#include "core/text.h"

namespace tallywick::platform {
namespace {

// systemd expands "%x" specifiers in nearly every setting, so a literal
// percent sign is doubled.
std::string EscapeSpecifiers(const std::string& text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

// One word in double quotes, so a path with spaces stays one path.
std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : EscapeSpecifiers(text)) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string SystemdUnitName(const std::string& service_name) {
  std::string out;
  for (size_t i = 0; i < service_name.size(); i++) {
    unsigned char c = static_cast<unsigned char>(service_name[i]);
    if (std::isupper(c) && i > 0) out += '-';
    out += static_cast<char>(std::tolower(c));
  }
  return out + ".service";
}

Result<std::string> SystemdUnit(const ServiceEntry& entry, const RecoveryPolicy* recovery) {
  for (const std::string* text : {&entry.display_name, &entry.description, &entry.executable, &entry.data_dir}) {
    if (HasControl(*text)) return Errorf("%q cannot go into a unit file", *text);
  }
  if (entry.executable.empty() || entry.executable[0] != '/') {
    return Errorf("the service's program must be an absolute path, not %q", entry.executable);
  }
  if (entry.data_dir.empty() || entry.data_dir[0] != '/') {
    return Errorf("the service's data folder must be an absolute path, not %q", entry.data_dir);
  }

  std::string unit = "[Unit]\n";
  unit += "Description=" + EscapeSpecifiers(entry.display_name + ": " + entry.description) + "\n";
  // The agent copes with a network that comes later, but starting after it
  // saves a round of failed sends at boot.
  unit += "Wants=network-online.target\n";
  unit += "After=network-online.target\n";
  // systemd has one restart delay, not a rising series: restarts come after
  // the first delay, and the start limit is sized so that at that pace it is
  // never reached, so a failing agent keeps being retried.
  if (recovery && !recovery->restart_after.empty()) {
    const auto delay = recovery->restart_after.front().count();
    const auto window = recovery->restart_after.back().count();
    const auto burst = delay > 0 ? (window + delay - 1) / delay : 1;
    unit += Sprintf("StartLimitIntervalSec=%d\n", static_cast<long long>(window));
    unit += Sprintf("StartLimitBurst=%d\n", static_cast<long long>(burst < 1 ? 1 : burst));
  }
  unit += "\n[Service]\n";
  unit += "Type=notify\n";
  unit += "ExecStart=" + Quoted(entry.executable) + "\n";
  if (recovery && !recovery->restart_after.empty()) {
    unit += "Restart=on-failure\n";
    unit += Sprintf("RestartSec=%d\n", static_cast<long long>(recovery->restart_after.front().count()));
  }
  unit += "NoNewPrivileges=yes\n";
  unit += "ProtectSystem=strict\n";
  unit += "ProtectHome=yes\n";
  unit += "PrivateTmp=yes\n";
  unit += "ReadWritePaths=" + Quoted(entry.data_dir) + "\n";
  unit += "\n[Install]\n";
  unit += "WantedBy=multi-user.target\n";
  return unit;
}

}  // namespace tallywick::platform
