#include "setup_page/pages/connections.h"

#include <algorithm>
#include <tuple>

#include "core/format.h"
#include "core/text.h"
#include "setup_page/describe.h"
#include "setup_page/helpers.h"
#include "setup_page/pieces.h"
#include "setup_page/point_form.h"

namespace tallywick {
namespace {

std::string joinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

constexpr std::string_view kPollMessage = "read every must be a number of milliseconds";

std::string article(const std::string& type) {
  if (type == "opcua") return "an " + typeName(type);
  return "a " + typeName(type);
}

struct FieldRow {
  StaticText label;
  StaticText name;
  std::string connectionForm::*value;
  int maxLength;  // 0: none
  StaticText hint;
  bool numeric;
};

// The refusal beside the field it is about.
void fieldError(Html& h, std::string_view name, const connectionsData& data) {
  if (!data.Error.empty() && connectionErrorField(data.Error) == name) {
    h.Elem("span", {Attr("class", "bad field-error")}, data.Error);
  }
}

void field(Html& h, const FieldRow& f, const connectionsData& data) {
  const connectionForm& form = data.Form;
  const bool invalid = !data.Error.empty() && connectionErrorField(data.Error) == f.name.view();
  h.Open("label").Elem("span", f.label.view());
  h.Void("input", {Attr("name", f.name.view()), Attr("value", form.*f.value), Attr("required", "required"),
                   Attr::If(invalid, Attr("aria-invalid", "true")),
                   Attr::If(f.maxLength > 0, Attr("maxlength", std::to_string(f.maxLength))),
                   Attr::If(!f.hint.view().empty(), Attr("placeholder", f.hint.view())),
                   Attr::If(f.numeric, Attr("inputmode", "numeric"))});
  h.Close("label");
  // Outside the label, so that the field's name stays its label alone.
  fieldError(h, f.name.view(), data);
}

void typeHelp(Html& h, const std::string& type) {
  std::string_view text;
  if (type == "opcua") {
    text =
        "The address is the server's endpoint: KEPServerEX uses port 49320, Ignition 62541, most PLCs and "
        "other servers 4840. Encrypted is right for almost every server. A blank user name signs in "
        "anonymously; a password is stored encrypted on this PC, like the ping tokens.";
  } else if (type == "logix") {
    text =
        "The IP address is the controller's own Ethernet port or the Ethernet module in its chassis. The "
        "slot counts from 0 on the left (CompactLogix is always 0). EtherNet/IP uses port 44818. Tags "
        "whose External Access is None cannot be read.";
  } else if (type == "s7") {
    text =
        "For S7-300, S7-400, S7-1200 and S7-1500. Rack is almost always 0; slot is 1 for S7-1200 and "
        "S7-1500, 2 for S7-300 and the CPU's slot on an S7-400. S7 uses port 102. S7-1200 and S7-1500 "
        "first need PUT/GET access permitted and optimized block access switched off in each data block "
        "read, downloaded to the PLC.";
  } else {
    text =
        "Modbus TCP uses port 502. The unit id is 1 for most devices; behind a serial gateway it picks "
        "the device.";
  }
  h.Elem("p", {Attr("class", "help")}, text);
}

void drawRows(Html& h, const connectionsData& data) {
  h.Open("table").Open("thead").Open("tr");
  h.Elem("th", "Name").Elem("th", "Address").Elem("th", "State");
  h.Elem("th", {Attr("class", "narrow-hide")}, "Machines").Elem("th", "");
  h.Close("tr").Close("thead").Open("tbody");
  for (const auto& r : data.Rows) {
    h.Open("tr", {Attr("id", "c-" + r.Conn.ID)});
    h.Open("td").Elem("div", r.Conn.Name).Elem("div", {Attr("class", "sub")}, connectionText(r.Conn));
    h.Close("td");
    h.Elem("td", connectionAddress(r.Conn));
    h.Elem("td", {Attr::If(!r.StateOK, Attr("class", "bad"))}, r.State);
    h.Elem("td", {Attr("class", "narrow-hide")},
           r.Machines.empty() ? std::string("none") : joinNames(r.Machines));
    h.Open("td");
    h.Elem("a", {Attr("class", "button"), Attr("href", Url("/connection").Query("id", r.Conn.ID))},
           "Read data");
    h.Text(" ");
    h.Elem("a", {Attr("class", "button"), Attr("href", Url("/connections").Query("edit", r.Conn.ID))},
           "Edit");
    h.Close("td").Close("tr");
  }
  h.Close("tbody").Close("table");
}

void drawForm(Html& h, const pageData& d, const connectionsData& data) {
  const connectionForm& f = data.Form;
  const bool adding = f.ID.empty();
  h.Open("section", {Attr("id", "connection-form")});
  if (adding) {
    h.Elem("h1", "Add " + article(f.Type) + " connection");
    h.Open("p").Text("Type: ");
    bool first = true;
    for (const option& k : kinds()) {
      if (!first) h.Text(" · ");
      first = false;
      if (k.Value == f.Type) {
        h.Elem("b", k.Label);
      } else {
        h.Elem("a", {Attr("href", Url("/connections").Query("add", k.Value))}, k.Label);
      }
    }
    h.Close("p");
  } else {
    h.Elem("h1", "Edit " + f.Name);
  }
  typeHelp(h, f.Type);
  h.Open("form", {Attr("method", "post"), Attr("action", Url("/connections/save")), Attr("class", "fields")});
  csrfField(h, d.CSRF);
  h.Void("input", {Attr("type", "hidden"), Attr("name", "id"), Attr("value", f.ID)});
  h.Void("input", {Attr("type", "hidden"), Attr("name", "type"), Attr("value", f.Type)});
  using F = connectionForm;
  if (f.Type == "opcua") {
    field(h, {"Name", "name", &F::Name, 60, "KEPServer", false}, data);
    field(h, {"Address", "endpoint", &F::Endpoint, 300, "opc.tcp://10.0.0.5:4840", false}, data);
    field(h, {"Read every (ms)", "pollMs", &F::PollMS, 0, "", true}, data);
    h.Open("label").Elem("span", "Security");
    drawSelect(h, sel("security", "Security", securities(), f.Security, ""));
    h.Close("label");
    h.Open("label").Elem("span", "User name");
    h.Void("input", {Attr("name", "user"), Attr("value", f.User), Attr("maxlength", "100"),
                     Attr("placeholder", "blank for anonymous"), Attr("autocomplete", "off")});
    h.Close("label");
    fieldError(h, "user", data);
    h.Open("label").Elem("span", "Password");
    h.Void("input", {Attr("type", "password"), Attr("name", "password"), Attr("value", ""),
                     Attr("autocomplete", "new-password"),
                     Attr::If(f.HasPassword, Attr("placeholder", "saved; type to change"))});
    h.Close("label");
    fieldError(h, "password", data);
  } else {
    field(
        h,
        {"Name", "name", &F::Name, 60, f.Type == "logix" ? StaticText("Line 1 PLC") : StaticText(""), false},
        data);
    field(h, {"IP address or host name", "host", &F::Host, 253, "10.0.0.5", false}, data);
    field(h, {"Port", "port", &F::Port, 0, "", true}, data);
    if (f.Type == "s7") field(h, {"Rack", "rack", &F::Rack, 0, "", true}, data);
    if (f.Type == "s7" || f.Type == "logix") field(h, {"Slot", "slot", &F::Slot, 0, "", true}, data);
    if (f.Type != "s7" && f.Type != "logix") field(h, {"Unit id", "unit", &F::Unit, 0, "", true}, data);
    field(h, {"Read every (ms)", "pollMs", &F::PollMS, 0, "", true}, data);
  }
  h.Open("div", {Attr("class", "actions")});
  h.Elem("button", {Attr("type", "submit")}, "Save");
  if (!data.Rows.empty()) h.Text(" ").Elem("a", {Attr("href", Url("/connections"))}, "Cancel");
  h.Close("div").Close("form");
  if (!adding) postButton(h, Url("/connections/delete"), d.CSRF, {{"id", f.ID}}, "Delete this connection");
  h.Close("section");
}

}  // namespace

std::string connectionErrorField(const std::string& error) {
  // The first words of each check's message, and the field it checks.
  static const std::pair<std::string_view, std::string_view> kStarts[] = {
      {"give the connection a name", "name"},
      {"the port ", "port"},
      {"the unit id", "unit"},
      {"the rack ", "rack"},
      {"the slot ", "slot"},
      {"read every", "pollMs"},
      {"the endpoint", "endpoint"},
      {"pick the security", "security"},
  };
  for (const auto& [start, field] : kStarts) {
    if (error.starts_with(start)) return std::string(field);
  }
  if (error.ends_with("is not an IP address or host name")) return "host";
  return "";
}

Result<Connection> connectionForm::connection() const {
  Connection c;
  c.ID = ID;
  c.Name = Name;
  c.Type = Type;
  std::vector<std::pair<int64_t*, std::pair<const std::string*, std::string_view>>> numbers;
  if (Type == "s7") {
    c.Host = Host;
    numbers = {{&c.Port, {&Port, "the port must be a number (S7 uses 102)"}},
               {&c.Rack, {&Rack, "the rack must be a number (almost always 0)"}},
               {&c.Slot, {&Slot, "the slot must be a number (S7-1200 and S7-1500 use 1)"}}};
  } else if (Type == "logix") {
    c.Host = Host;
    numbers = {{&c.Port, {&Port, "the port must be a number (EtherNet/IP uses 44818)"}},
               {&c.Slot, {&Slot, "the slot must be a number (CompactLogix is 0)"}}};
  } else if (Type == "opcua") {
    c.Endpoint = Endpoint;
    c.Security = Security;
    c.User = User;
  } else {
    // A type this agent does not know keeps its name, so that the check of
    // the whole connection refuses it instead of saving a Modbus one.
    c.Host = Host;
    numbers = {{&c.Port, {&Port, "the port must be a number (Modbus uses 502)"}},
               {&c.Unit, {&Unit, "the unit id must be a number from 0 to 255"}}};
  }
  numbers.push_back({&c.PollMS, {&PollMS, kPollMessage}});
  for (const auto& [out, in] : numbers) {
    auto v = decimalInteger(*in.first);
    if (!v) return Error::New(std::string(in.second));
    *out = *v;
  }
  return c;
}

connectionForm newConnectionForm(const std::string& type) {
  connectionForm f;
  f.PollMS = "1000";
  if (type == "s7") {
    f.Type = "s7", f.Port = "102", f.Rack = "0", f.Slot = "1";
  } else if (type == "logix") {
    f.Type = "logix", f.Port = "44818", f.Slot = "0";
  } else if (type == "opcua") {
    f.Type = "opcua", f.Endpoint = "opc.tcp://", f.Security = "encrypt";
  } else {
    f.Type = "modbus", f.Port = "502", f.Unit = "1";
  }
  return f;
}

connectionForm formFromConnection(const Connection& c) {
  connectionForm f;
  f.ID = c.ID;
  f.Name = c.Name;
  f.Type = c.Type;
  f.PollMS = std::to_string(c.PollMS);
  if (c.Type == "s7") {
    f.Host = c.Host, f.Port = std::to_string(c.Port), f.Rack = std::to_string(c.Rack);
    f.Slot = std::to_string(c.Slot);
  } else if (c.Type == "logix") {
    f.Host = c.Host, f.Port = std::to_string(c.Port), f.Slot = std::to_string(c.Slot);
  } else if (c.Type == "opcua") {
    f.Endpoint = c.Endpoint, f.Security = c.Security, f.User = c.User;
    f.HasPassword = !c.Password.empty();
  } else {
    f.Type = "modbus";
    f.Host = c.Host, f.Port = std::to_string(c.Port), f.Unit = std::to_string(c.Unit);
  }
  return f;
}

connectionForm readConnectionForm(const Values& posted) {
  connectionForm f;
  f.ID = posted.Get("id");
  f.Name = posted.Get("name");
  f.Type = posted.Get("type");
  f.Host = posted.Get("host");
  f.Port = posted.Get("port");
  f.Unit = posted.Get("unit");
  f.PollMS = posted.Get("pollMs");
  f.Slot = posted.Get("slot");
  f.Rack = posted.Get("rack");
  f.Endpoint = posted.Get("endpoint");
  f.Security = posted.Get("security");
  f.User = posted.Get("user");
  return f;
}

std::vector<std::string> readersOf(const Sources& sources, const std::string& id,
                                   const std::map<std::string, std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& user : sources.usedBy(id)) {
    auto it = names.find(user);
    out.push_back(it != names.end() ? it->second : "an unpaired device (" + user + ")");
  }
  std::sort(out.begin(), out.end());
  return out;
}

connectionRow connectionRowFor(const Connection& c, const std::optional<ReaderState>& reader,
                               std::vector<std::string> machines) {
  connectionRow r{.Conn = c, .Machines = std::move(machines)};
  r.Conn.Password.clear();  // the page has no use for it, even sealed
  if (reader) std::tie(r.State, r.StateOK) = readerText(c.PollMS, *reader);
  return r;
}

void drawConnections(Html& h, const pageData& d, const connectionsData& data) {
  h.Open("section");
  h.Elem("p", {Attr("class", "label")}, "Connections");
  h.Elem("h1", "Devices this PC reads from");
  h.Elem("p", {Attr("class", "help")},
         "A connection is a PLC or I/O module on the plant network. Add it here, find its values under Read "
         "data, then map them to a machine on the Machines page. The agent reads Modbus TCP, OPC UA, "
         "ControlLogix and Siemens S7 devices, and only ever reads: it never writes to a device.");
  h.Elem("p",
         {Attr("id", "error"), Attr("class", "notice"), Attr("role", "alert"),
          Attr::Flag("hidden", data.Error.empty())},
         data.Error);
  if (!data.Rows.empty()) drawRows(h, data);
  if (!data.Show) {
    h.Open("form", {Attr("method", "get"), Attr("action", Url("/connections"))});
    h.Void("input", {Attr("type", "hidden"), Attr("name", "add"), Attr("value", "1")});
    h.Elem("button", {Attr("type", "submit")}, "Add a connection");
    h.Close("form");
  }
  h.Close("section");
  if (data.Show) drawForm(h, d, data);
}

}  // namespace tallywick
