/*
 * Builds the Connections tab and handles its four routes: listing connections, drawing the add or
 * edit form, saving a connection, and deleting a connection or an unpaired device's mapping. A
 * connection's fields move through three forms: a Connection, the connectionForm that holds each
 * field as posted text, and the HTML fields drawn from the ConnectionType's field list. formText
 * ties each field name to its member of the form, and the field's own text or number member ties
 * it to the Connection. When a save fails, the page is drawn again from fresh rows with the
 * refused form and the error text, which connectionErrorField places beside the field it names.
 */
#include "setup_page/pages/connections.h"

#include <algorithm>
#include <set>
#include <tuple>

#include "core/format.h"
#include "core/text.h"
#include "setup_page/html/describe.h"
#include "setup_page/html/helpers.h"
#include "setup_page/html/pieces.h"
#include "setup_page/pages/confirm_steps.h"
#include "setup_page/html/point_form.h"
#include <httplib.h>

namespace tallywick {
namespace {

// Joins with ", " and adds no separator before the first name, so {"A","B"} gives "A, B" and an
// empty list gives "".
std::string joinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

std::string unpairedName(const std::string& id) { return "an unpaired device (" + id + ")"; }

// Picks up the article and label of the resolved type for the "Add … connection" heading.
std::string article(const std::string& type) {
  const ConnectionType& t = connectionTypeOrFirst(type);
  return std::string(t.article) + " " + std::string(t.label);
}

using FormText = std::string connectionForm::*;

// Where the form keeps the posted text of a field; null for a name it has
// no place for.
FormText formText(std::string_view name) {
  using F = connectionForm;
  // A linear search over eleven entries; "id" and "type" are absent because they travel as hidden
  // inputs, not as drawn fields.
  static const std::pair<std::string_view, FormText> kTexts[] = {
      {"name", &F::Name}, {"host", &F::Host},         {"port", &F::Port},         {"unit", &F::Unit},
      {"pollMs", &F::PollMS}, {"slot", &F::Slot},     {"rack", &F::Rack},         {"endpoint", &F::Endpoint},
      {"security", &F::Security}, {"user", &F::User}, {"password", &F::Password},
  };
  for (const auto& [n, member] : kTexts) {
    if (n == name) return member;
  }
  return nullptr;
}

// The refusal beside the field it is about.
void fieldError(Html& h, std::string_view name, const connectionsData& data) {
  // An empty error never matches, even for a field whose name is "".
  if (!data.Error.empty() && connectionErrorField(data.Error) == name) {
    h.Elem("span", {Attr("class", "bad field-error")}, data.Error);
  }
}

void field(Html& h, const ConnectionField& f, const connectionsData& data) {
  const connectionForm& form = data.Form;
  auto member = formText(f.name);
  // A field with no place in the form is drawn with an empty value.
  const std::string value = member ? form.*member : std::string();
  // Only the field that the error names is marked aria-invalid, so at most one field is flagged
  // per render.
  const bool invalid = !data.Error.empty() && connectionErrorField(data.Error) == f.name;
  using K = ConnectionField::Kind;
  // The field and its refusal in one column, so that the refusal sits under
  // the field and wraps to its width.
  h.Open("div", {Attr("class", "field")});
  h.Open("label").Elem("span", f.label);
  switch (f.kind) {
    case K::kText:
    case K::kNumber:
      // Text and number fields are both required; a number field only hints a numeric keypad and
      // still posts text, which connection() parses.
      h.Void("input", {Attr("name", f.name), Attr("value", value), Attr("required", "required"),
                       Attr::If(invalid, Attr("aria-invalid", "true")),
                       Attr::If(f.maxLength > 0, Attr("maxlength", std::to_string(f.maxLength))),
                       Attr::If(!f.hint.empty(), Attr("placeholder", f.hint)),
                       Attr::If(f.kind == K::kNumber, Attr("inputmode", "numeric"))});
      break;
    case K::kSecurity:
      // Returns early, closing the label and the div itself, so no field error is drawn beside the
      // security select.
      drawSelect(h, sel(std::string(f.name), std::string(f.label), securities(), value, ""));
      h.Close("label").Close("div");
      return;
    case K::kUser:
      h.Void("input", {Attr("name", f.name), Attr("value", value), Attr("maxlength", std::to_string(f.maxLength)),
                       Attr("placeholder", f.hint), Attr("autocomplete", "off")});
      break;
    case K::kPassword:
      // The password box is always drawn empty; HasPassword only decides whether the hint appears
      // as its placeholder.
      h.Void("input", {Attr("type", "password"), Attr("name", f.name), Attr("value", ""),
                       Attr("autocomplete", "new-password"),
                       Attr::If(form.HasPassword, Attr("placeholder", f.hint))});
      break;
  }
  h.Close("label");
  // Outside the label, so that the field's name stays its label alone.
  fieldError(h, f.name, data);
  h.Close("div");
}

void typeHelp(Html& h, const std::string& type) {
  h.Elem("p", {Attr("class", "help")}, connectionTypeOrFirst(type).help);
}

void drawRows(Html& h, const pageData& d, const connectionsData& data) {
  h.Open("table").Open("thead").Open("tr");
  h.Elem("th", "Name").Elem("th", "Address").Elem("th", "State");
  h.Elem("th", {Attr("class", "narrow-hide")}, "Read by").Elem("th", "");
  h.Close("tr").Close("thead").Open("tbody");
  for (const auto& r : data.Rows) {
    h.Open("tr", {Attr("id", "c-" + r.Conn.ID)});
    // The sub line under the name comes from connectionText.
    h.Open("td").Elem("div", r.Conn.Name).Elem("div", {Attr("class", "sub")}, connectionText(r.Conn));
    h.Close("td");
    h.Open("td").Elem("div", connectionAddress(r.Conn));
    // The same device added twice is read twice: say so beside both.
    std::vector<std::string> same;
    // Compares every row with every other row: two connections with the same type and the same
    // connectionAddress each list the other's name, while a match on address alone with a
    // different type is not flagged.
    for (const auto& other : data.Rows) {
      if (other.Conn.ID != r.Conn.ID && other.Conn.Type == r.Conn.Type &&
          connectionAddress(other.Conn) == connectionAddress(r.Conn)) {
        same.push_back(other.Conn.Name);
      }
    }
    if (!same.empty()) h.Elem("div", {Attr("class", "sub bad")}, "Same address as " + joinNames(same));
    h.Close("td");
    // The cell gets the "bad" class only when the reader's state is not OK; a row with no reader
    // has StateOK true and an empty State.
    h.Elem("td", {Attr::If(!r.StateOK, Attr("class", "bad"))}, r.State);
    h.Elem("td", {Attr("class", "narrow-hide")},
           r.Machines.empty() ? std::string("none") : joinNames(r.Machines));
    h.Open("td");
    h.Elem("a", {Attr("class", "button"), Attr("href", Url("/connection").Query("id", r.Conn.ID))},
           "Read data");
    h.Text(" ");
    h.Elem("a", {Attr("class", "button"), Attr("href", Url("/connections").Query("edit", r.Conn.ID))},
           "Edit");
    // A device that is not paired has no page of its own to stop it from
    // there, and its mapping keeps the connection from being deleted.
    for (const unpairedMapping& u : r.Unpaired) {
      h.Text(" ");
      // One unmap button is drawn for each unpaired mapping, each posting its kind, device and
      // name through a confirmation step.
      confirmButton(h, unmapUnpairedStep(u.Kind, u.Device, u.Name), d.CSRF);
    }
    h.Close("td").Close("tr");
  }
  h.Close("tbody").Close("table");
}

void drawForm(Html& h, const pageData& d, const connectionsData& data) {
  const connectionForm& f = data.Form;
  // An empty ID means the form adds a new connection; any ID means it edits that stored
  // connection.
  const bool adding = f.ID.empty();
  h.Open("section", {Attr("id", "connection-form")});
  if (adding) {
    h.Elem("h1", "Add " + article(f.Type) + " connection");
    h.Open("div", {Attr("class", "kinds"), Attr("role", "group"), Attr("aria-label", "Connection type")});
    // Each type is a link that reloads the page with add=<type>, so switching type draws that
    // type's fields with their initial values and drops whatever was typed.
    for (const option& k : kinds()) {
      h.Elem("a",
             {Attr("href", Url("/connections").Query("add", k.Value)),
              Attr::If(k.Value == f.Type, Attr("aria-current", "true"))},
             k.Label);
    }
    h.Close("div");
  } else {
    h.Elem("h1", "Edit " + f.Name);
  }
  typeHelp(h, f.Type);
  h.Open("form", {Attr("method", "post"), Attr("action", Url("/connections/save")), Attr("class", "fields")});
  csrfField(h, d.CSRF);
  // The hidden id and type come back in the post; readConnectionForm reads them so that
  // saveConnection knows which connection and which field list the post is for.
  h.Void("input", {Attr("type", "hidden"), Attr("name", "id"), Attr("value", f.ID)});
  h.Void("input", {Attr("type", "hidden"), Attr("name", "type"), Attr("value", f.Type)});
  for (const ConnectionField& field_row : connectionTypeOrFirst(f.Type).fields) field(h, field_row, data);
  h.Open("div", {Attr("class", "actions")});
  h.Elem("button", {Attr("type", "submit")}, "Save");
  // Cancel is drawn only when there are rows, because with none the form is shown anyway.
  if (!data.Rows.empty()) h.Text(" ").Elem("a", {Attr("href", Url("/connections"))}, "Cancel");
  h.Close("div").Close("form");
  // The delete button sits outside the save form, so it posts on its own with its own confirmation
  // step.
  if (!adding) confirmButton(h, deleteConnectionStep(f.ID, f.Name), d.CSRF);
  h.Close("section");
}

}  // namespace

// Matches on the start of the message. The table is searched in order and the first hit wins, so a
// message starting "the port " maps to "port". Host messages are recognised by their ending
// instead, because they begin with the host text itself.
std::string connectionErrorField(const std::string& error) {
  // The first words of each check's message, and the field it checks.
  static const std::pair<std::string_view, std::string_view> kStarts[] = {
      {"give the connection a name", "name"},
      {"the name ", "name"},
      {"the user name", "user"},
      {"a connection named", "name"},
      {"the port ", "port"},
      {"the unit id", "unit"},
      {"the rack ", "rack"},
      {"the slot ", "slot"},
      {"read every", "pollMs"},
      {"the endpoint", "endpoint"},
      {"the address looks like opc.tcp", "endpoint"},
      {"give the password", "password"},
      {"pick the security", "security"},
  };
  for (const auto& [start, field] : kStarts) {
    if (error.starts_with(start)) return std::string(field);
  }
  if (error.ends_with("is not an IP address or host name")) return "host";
  return "";
}

Result<Connection> connectionForm::connection() const {
  // A line break in a name would start a forged line in the log, and other
  // controls show as nothing or as garbage on the page.
  const std::pair<const std::string*, const char*> texts[] = {
      {&Name, "the name"}, {&Endpoint, "the endpoint"}, {&User, "the user name"}};
  for (const auto& [text, what] : texts) {
    // Checks the name, the endpoint and the user name in that order and refuses on the first one
    // that holds a control character, before any field is copied.
    if (HasControl(*text)) return Errorf("%s can't hold line breaks, tabs or other control characters", what);
  }
  Connection c;
  c.ID = ID;
  c.Name = Name;
  // A type this agent does not know keeps its name, so that the check of
  // the whole connection refuses it instead of saving one of the first
  // type's.
  c.Type = Type;
  const ConnectionType& t = connectionTypeOrFirst(Type);
  for (const ConnectionField& f : t.fields) {
    auto member = formText(f.name);
    // The text fields are copied first, and the password is left out because saveConnection passes
    // the posted password to SaveConnection separately.
    if (!member || f.kind == ConnectionField::Kind::kPassword) continue;  // the password goes its own way
    if (f.text) c.*f.text = this->*member;
  }
  for (const ConnectionField& f : t.fields) {
    auto member = formText(f.name);
    if (!member || !f.number) continue;
    // Parses the number fields after the text fields; the first field that is not a decimal
    // integer returns that field's own notNumber message, and the later fields are not parsed.
    auto v = decimalInteger(this->*member);
    if (!v) return Error::New(std::string(f.notNumber));
    c.*f.number = *v;
  }
  return c;
}

connectionForm newConnectionForm(const std::string& type) {
  const ConnectionType& t = connectionTypeOrFirst(type);
  connectionForm f;
  // Stores the resolved type's id, so an unknown or empty type gives the form of the type that
  // connectionTypeOrFirst falls back to.
  f.Type = t.id;
  for (const ConnectionField& field_row : t.fields) {
    // Each field starts from its type's initial text, which may be empty.
    if (auto member = formText(field_row.name)) f.*member = field_row.initial;
  }
  return f;
}

connectionForm formFromConnection(const Connection& c) {
  const ConnectionType& t = connectionTypeOrFirst(c.Type);
  connectionForm f;
  f.ID = c.ID;
  f.Name = c.Name;
  f.Type = t.id;
  for (const ConnectionField& field_row : t.fields) {
    auto member = formText(field_row.name);
    if (!member) continue;
    if (field_row.kind == ConnectionField::Kind::kPassword) {
      f.HasPassword = !c.Password.empty();  // never the password itself, even sealed
    } else if (field_row.text) {
      // A field is copied as text if the type gives it a text member, otherwise as a number
      // printed in decimal; a field with neither stays empty.
      f.*member = c.*field_row.text;
    } else if (field_row.number) {
      f.*member = std::to_string(c.*field_row.number);
    }
  }
  return f;
}

connectionForm readConnectionForm(const Values& posted) {
  connectionForm f;
  // Every other member, including HasPassword, keeps its default; a missing key yields whatever
  // Values::Get returns for it.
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
    // A user with no entry in names is shown as "an unpaired device (<id>)". The list is then
    // sorted, so those entries are ordered alphabetically among the named ones.
    out.push_back(it != names.end() ? it->second : unpairedName(user));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<unpairedMapping> unpairedMappings(const Sources& sources, const std::string& id, const View& v) {
  // The IDs of the paired machines and meters go into sets, so that each mapping's device is
  // checked against them by lookup.
  std::set<std::string> machines, meters;
  for (const auto& m : v.Machines) machines.insert(m.ID);
  for (const auto& m : v.Meters) meters.insert(m.ID);
  std::vector<unpairedMapping> out;
  for (const auto& [device, m] : sources.Mappings) {
    // Machine mappings are collected before meter mappings, and within each kind they follow the
    // iteration order of the Sources maps.
    if (m.Connection == id && !machines.count(device)) out.push_back({"machine", device, unpairedName(device)});
  }
  for (const auto& [device, m] : sources.Meters) {
    if (m.Connection == id && !meters.count(device)) out.push_back({"meter", device, unpairedName(device)});
  }
  return out;
}

connectionRow connectionRowFor(const Connection& c, const std::optional<ReaderState>& reader,
                               std::vector<std::string> machines) {
  connectionRow r{.Conn = c, .Machines = std::move(machines)};
  r.Conn.Password.clear();  // the page has no use for it, even sealed
  // With no reader, State stays empty and StateOK stays true.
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
  // The notice is always written out and only hidden when there is no error, so the element with
  // id "error" is present on every render.
  h.Elem("p",
         {Attr("id", "error"), Attr("class", "notice"), Attr("role", "alert"),
          Attr::Flag("hidden", data.Error.empty())},
         data.Error);
  if (!data.Rows.empty()) drawRows(h, d, data);
  // The Add button is shown only while no form is open.
  if (!data.Show) {
    h.Open("form", {Attr("method", "get"), Attr("action", Url("/connections"))});
    h.Void("input", {Attr("type", "hidden"), Attr("name", "add"), Attr("value", "1")});
    h.Elem("button", {Attr("type", "submit")}, "Add a connection");
    h.Close("form");
  }
  h.Close("section");
  if (data.Show) drawForm(h, d, data);
}

namespace {

// The handlers of the Connections tab.
class ConnectionsPage {
 public:
  ConnectionsPage(Agent& agent, PageDataFor page) : agent_(agent), page_(std::move(page)) {}

  // Every row, no form.
  connectionsData connectionsDataFor(const pageData& d) {
    connectionsData data;
    // Takes one Sources snapshot for all rows, so the rows, their readers and their unpaired
    // mappings come from the same copy.
    const Sources sources = agent_.Sources();
    const auto names = deviceNames(d);
    for (const Connection& c : sources.Connections) {
      std::optional<ReaderState> state;
      // Only connections with a running reader get a state.
      if (auto r = agent_.Reader(c.ID)) state = r->State();
      data.Rows.push_back(connectionRowFor(c, state, readersOf(sources, c.ID, names)));
      data.Rows.back().Unpaired = unpairedMappings(sources, c.ID, d);
    }
    return data;
  }

  void renderConnections(httplib::Response& res, int status, pageData d, connectionsData data) {
    // The data is moved into the drawing lambda, so the caller's copy is no longer usable after
    // this call.
    render(res, status, std::move(d),
           [data = std::move(data)](Html& h, const pageData& p) { drawConnections(h, p, data); });
  }

  void showConnections(const PageRequest& req, httplib::Response& res) {
    pageData d = page_("connections");
    connectionsData data = connectionsDataFor(d);
    const std::string edit = req.form.query.Get("edit");
    // The form opens only for an id that matches a row. If the row exists but sources.connection
    // finds nothing in the second snapshot, Show is still set and the default form is drawn.
    if (!edit.empty()) {
      for (const auto& row : data.Rows) {
        if (row.Conn.ID != edit) continue;
        const Sources sources = agent_.Sources();
        if (const Connection* c = sources.connection(edit)) data.Form = formFromConnection(*c);
        data.Show = true;
      }
    } else if (req.form.query.Find("add") || data.Rows.empty()) {
      data.Form = newConnectionForm(req.form.query.Get("add"));
      data.Show = true;
    }
    renderConnections(res, 200, std::move(d), std::move(data));
  }

  void saveConnection(const PageRequest& req, httplib::Response& res) {
    connectionForm form = readConnectionForm(req.form.post);
    const Sources sources = agent_.Sources();
    // HasPassword is restored only when the stored connection has a password and the trimmed
    // posted user equals the stored one; a changed user name drops the hint for a kept password.
    if (const Connection* stored = sources.connection(form.ID)) {
      form.HasPassword = !stored->Password.empty() && TrimSpace(form.User) == stored->User;
    }
    Error err;
    // First the form is parsed into a Connection, then the agent saves it. On success the browser
    // goes to the connection's Read data page; either error falls through to the re-rendered form
    // with status 422.
    if (auto c = form.connection(); !c.ok()) {
      err = c.error();
    } else if (auto id = agent_.SaveConnection(req.form.PostValue("password"), *c); !id.ok()) {
      err = id.error();
    } else {
      redirect(res, Url("/connection").Query("id", *id));
      return;
    }
    pageData d = page_("connections");
    connectionsData data = connectionsDataFor(d);
    // The form comes back with a type it can be saved with: an unknown one
    // is drawn as the type its fields were read for.
    form.Type = connectionTypeOrFirst(form.Type).id;
    data.Form = std::move(form);
    data.Show = true;
    data.Error = err.text();
    renderConnections(res, 422, std::move(d), std::move(data));
  }

  void deleteConnection(const PageRequest& req, httplib::Response& res) {
    const std::string id = req.form.PostValue("id");
    // An unconfirmed post asks for confirmation only when the connection exists; an unknown id
    // goes straight to DeleteConnection, and its error is shown on the list.
    if (!confirmedPost(req.form)) {
      const Sources sources = agent_.Sources();
      const Connection* c = sources.connection(id);
      if (c) return askFirst(res, page_("connections"), deleteConnectionStep(id, c->Name));
    }
    answerDelete(res, agent_.DeleteConnection(id));
  }

  // Lets go of the mapping of a machine or meter that is not paired here.
  // One paired again meanwhile keeps it: what it reads is changed on its
  // own page.
  void deleteUnpairedMapping(const PageRequest& req, httplib::Response& res) {
    const std::string kind = req.form.PostValue("kind");
    const std::string device = req.form.PostValue("device");
    // Asks for confirmation only for a known kind; an unconfirmed post with any other kind falls
    // through to the "pick a machine or a meter" error.
    if (!confirmedPost(req.form) && (kind == "machine" || kind == "meter")) {
      return askFirst(res, page_("connections"), unmapUnpairedStep(kind, device, unpairedName(device)));
    }
    Error err;
    if (kind == "machine") {
      // Checks whether the device is now paired just before deleting, so a device paired again
      // since the page was drawn keeps its mapping and the list shows why.
      err = agent_.machineNames().count(device) ? Error::New("that machine is paired again; change what it reads on its page")
                                                : agent_.DeleteMapping(device);
    } else if (kind == "meter") {
      err = agent_.meterNames().count(device) ? Error::New("that meter is paired again; change what it reads on its page")
                                              : agent_.DeleteMeterMapping(device);
    } else {
      err = Error::New("pick a machine or a meter");
    }
    answerDelete(res, err);
  }

 private:
  // Back to the list, or the list again with why not.
  void answerDelete(httplib::Response& res, const Error& err) {
    // A falsy Error means success and redirects to the list; otherwise the list is drawn again
    // with the error text and status 422.
    if (!err) {
      redirect(res, Url("/connections"));
      return;
    }
    pageData d = page_("connections");
    connectionsData data = connectionsDataFor(d);
    data.Error = err.text();
    renderConnections(res, 422, std::move(d), std::move(data));
  }

  Agent& agent_;
  const PageDataFor page_;
};

}  // namespace

void addConnectionsPage(Router& routes, Agent& agent, PageDataFor page) {
  // One shared page object serves all four routes, and each route holds a reference to it through
  // routeTo.
  auto p = std::make_shared<ConnectionsPage>(agent, std::move(page));
  routes.Get("/connections", routeTo(p, &ConnectionsPage::showConnections));
  routes.Post("/connections/save", routeTo(p, &ConnectionsPage::saveConnection));
  routes.Post("/connections/delete", routeTo(p, &ConnectionsPage::deleteConnection));
  routes.Post("/connections/unmap", routeTo(p, &ConnectionsPage::deleteUnpairedMapping));
}

}  // namespace tallywick
