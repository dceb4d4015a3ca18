// tui_settings.json, notifications, /notify and /mouse.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "fileops/atomic_file.h"
#include "frontend/tui/model.h"

namespace quelt::tui {

namespace {

// Used only while the terminal has sent no focus report. The test is strict, so a wait of 9.9 s
// stays silent and one of exactly 10 s notifies.
constexpr auto notifyAfter = std::chrono::seconds(10);

// Resolves the "auto" setting from the terminal's program name. sendNotification and
// describeNotify both call it, so the method shown to the user is the one really sent.
std::string AutoMethod(const std::string& term_program) {
  return term_program == "Apple_Terminal" ? "bel" : "osc9";
}

std::string Lower(std::string_view s) { return ToLower(s); }

}  // namespace

// A missing file is normal and gives the defaults with no error; another read failure or bad
// content gives the defaults plus an error to show. In a readable object each value is taken on
// its own: one that is absent or of the wrong type leaves that field at its default and does not
// affect the rest.
std::pair<tuiSettings, Error> loadTUISettings(const std::string& path, const std::string& home) {
  tuiSettings s;
  Result<std::string> data = ReadFile(path);
  if (!data.ok()) {
    if (Is(data.err(), ErrNotExist)) return {s, Error()};
    return {s, data.err()};
  }
  // With exceptions turned off, broken text comes back as a discarded value, which has to be
  // tested before the document is searched.
  json::Value doc = json::Value::parse(*data, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    std::string why = doc.is_discarded() ? "invalid JSON" : "not an object";
    return {tuiSettings{}, Errorf(Text("%s is not valid JSON (%v); using the default settings"),
                                  shortPath(path, home), why)};
  }
  auto n = doc.find("notifications");
  if (n != doc.end() && n->is_object()) {
    if (auto e = n->find("enabled"); e != n->end() && e->is_boolean()) s.Notifications.Enabled = *e;
    if (auto m = n->find("method"); m != n->end() && m->is_string()) {
      s.Notifications.Method = m->get<std::string>();
    }
    if (auto w = n->find("when"); w != n->end() && w->is_string()) {
      s.Notifications.When = w->get<std::string>();
    }
  }
  if (auto m = doc.find("mouse"); m != doc.end() && m->is_boolean()) s.Mouse = m->get<bool>();
  // A reference, not a copy, so it follows the field. Unknown names such as "growl" become "auto"
  // here, which means later code only meets the four names compared below.
  const std::string& method = s.Notifications.Method;
  if (method != "auto" && method != "osc9" && method != "osc777" && method != "bel") {
    s.Notifications.Method = "auto";
  }
  // Everything except the exact word "always" falls back to the quieter choice.
  if (s.Notifications.When != "always") s.Notifications.When = "unfocused";
  return {s, Error()};
}

// Changes one top-level key by reading the file, replacing that key and writing everything back,
// so the other top-level keys survive. The value replaces the old one whole and nothing is merged
// inside it. An empty path means there is nowhere to save, which counts as success.
Error saveSetting(const std::string& path, const std::string& key, const json::Value& value) {
  if (path.empty()) return Error();
  json::Value doc = json::Value::object();
  // If the old file cannot be read or is not a JSON object, doc stays empty and the file written
  // below holds just this key.
  if (Result<std::string> data = ReadFile(path); data.ok()) {
    json::Value old = json::Value::parse(*data, nullptr, false);
    if (!old.is_discarded() && old.is_object()) doc = old;
  }
  doc[key] = value;
  Result<std::string> text = json::MarshalIndent(doc, "", "  ");
  if (!text.ok()) return text.err();
  // The directory may not exist yet on a first save, so it is made before the write.
  if (Error err = MkdirAll(filepath::Dir(path), 0755)) return err;
  // Written whole to a temporary file and renamed over the old one, so a crash mid-write
  // never leaves a cut file that would lose every setting at the next start.
  return fileops::WriteFileAtomic(path, *text + "\n", 0644);
}

// Builds the bytes that make the terminal notify. "auto" has to be resolved before the call,
// because a name other than "bel" or "osc777" gets the OSC 9 form.
std::string notifySequence(const std::string& method, const std::string& text) {
  std::string t = text;
  for (char& c : t) {
    // A BEL or ESC inside the text would end the sequence early, so control characters become
    // spaces: "done\t!" turns into "done !". The cast matters where char is signed: the bytes of
    // UTF-8 letters would be negative there, count as below 32 and be blanked.
    if (static_cast<unsigned char>(c) < 32 || c == 127) c = ' ';
  }
  if (method == "bel") return "\a";
  if (method == "osc777") {
    // Semicolons separate the fields of this sequence, so "a;b" is sent as "a,b" to stay in one
    // field.
    std::replace(t.begin(), t.end(), ';', ',');
    return "\x1b]777;notify;Quelt;" + t + "\a";
  }
  return "\x1b]9;" + t + "\a";
}

// Decides whether an event deserves a notification; waited is how long the user has been waiting.
// With When at "always" neither focus nor the wait is looked at.
void model::attention(const std::string& text, std::chrono::nanoseconds waited) {
  if (!notify || !notifyCfg.Enabled) return;
  if (notifyCfg.When != "always") {
    // Once focus is known it decides alone: a focused terminal is never notified, and one switched
    // away from is notified even after a wait of 0 s.
    if (focusKnown && focused) return;
    if (!focusKnown && waited < notifyAfter) return;
  }
  sendNotification(text);
}

// Sends without looking at Enabled, When or focus; attention makes those checks first. Without a
// notify callback it does nothing.
void model::sendNotification(const std::string& text) {
  if (!notify) return;
  std::string method = notifyCfg.Method == "auto" ? AutoMethod(termProgram) : notifyCfg.Method;
  notify(notifySequence(method, text));
}

std::string model::describeNotify() const {
  std::vector<std::string> lines = {
      Text("notifications: a turn finished, an approval or a question is waiting"),
      Sprintf(Text("  state   %s"), notifyCfg.Enabled ? Text("on") : Text("off")),
      Sprintf(Text("  method  %s"),
              notifyCfg.Method == "auto"
                  ? Sprintf(Text("auto (%s in this terminal)"), AutoMethod(termProgram))
                  : notifyCfg.Method),
      Sprintf(Text("  when    %s"),
              notifyCfg.When == "always"
                  ? Text("always, even while you look at it")
                  : Text("only when you have switched away from this terminal")),
      "",
      Text("  /notify on|off               turn them on or off"),
      Text("  /notify auto|osc9|osc777|bel how to notify (bel only rings)"),
      Text("  /notify unfocused|always     when to notify"),
      Text("  /notify test                 send one in 5 seconds"),
  };
  // With an empty path saveSetting writes nothing, so no file is named.
  if (!settingsPath.empty()) {
    lines.push_back("");
    lines.push_back(st.sep.Render(Sprintf(Text("  saved in %s"), shortPath(settingsPath, home))));
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

// Edits a copy of the settings and stores it only at the end, so the usage and test branches
// return with notifyCfg untouched. Only the first argument is read, in either case.
Cmd model::handleNotify(const std::vector<std::string>& args) {
  if (args.empty()) {
    appendTurn("system", describeNotify());
    return nullptr;
  }
  std::string a = Lower(args[0]);
  notifySettings c = notifyCfg;
  if (a == "on") {
    c.Enabled = true;
  } else if (a == "off") {
    c.Enabled = false;
  } else if (a == "auto" || a == "osc9" || a == "osc777" || a == "bel" || a == "bell") {
    // "bell" is accepted when typed but stored as "bel", the spelling that loadTUISettings and
    // notifySequence know.
    c.Method = a == "bell" ? "bel" : a;
    // Picking a method, or below a time to notify, also turns notifications on, so "/notify osc9"
    // after "/notify off" takes effect without a separate "on".
    c.Enabled = true;
  } else if (a == "unfocused" || a == "always") {
    c.When = a;
    c.Enabled = true;
  } else if (a == "test") {
    if (!notify) {
      appendTurn("system", Text("notifications cannot be shown in this terminal"));
      return nullptr;
    }
    appendTurn("system",
               Text("a test notification comes in 5 seconds; switch to another app to see it"));
    // The delay gives the user time to leave the terminal. The timer only yields a message;
    // nothing is sent from here.
    return termui::Tick(*clock, std::chrono::seconds(5),
                        [](Time) -> Msg { return notifyTestMsg{}; });
  } else {
    appendTurn("system",
               Text("usage: /notify [on|off|auto|osc9|osc777|bel|unfocused|always|test]"));
    return nullptr;
  }
  // Applied before saving, so the choice holds for this run even if the file cannot be written.
  notifyCfg = c;
  // All three fields are written, because saveSetting replaces the whole "notifications" value and
  // a field left out would return to its default at the next load.
  json::Value v = {{"enabled", c.Enabled}, {"method", c.Method}, {"when", c.When}};
  if (Error err = saveSetting(settingsPath, "notifications", v)) {
    appendTurn("error", Sprintf(Text("could not save the notification settings: %v"), err));
  }
  appendTurn("system", describeNotify());
  return nullptr;
}

// Without an argument it only reports the state. Otherwise it sets the flag, saves it, and returns
// the command that switches the terminal's mouse reporting to match; a failed save is reported but
// does not stop the switch.
Cmd model::handleMouse(const std::vector<std::string>& args) {
  if (args.empty()) {
    appendTurn("system",
               Sprintf(Text("mouse %s\n  /mouse on|off to change"),
                       mouse ? Text("on: the wheel scrolls the conversation; hold Option (or "
                                    "Shift) while dragging to select text, or use /raw")
                             : Text("off: drag to select text; scroll with PgUp / PgDn")));
    return nullptr;
  }
  std::string a = Lower(args[0]);
  if (a != "on" && a != "off") {
    appendTurn("system", Text("usage: /mouse [on|off]"));
    return nullptr;
  }
  mouse = a == "on";
  if (Error err = saveSetting(settingsPath, "mouse", json::Value(mouse))) {
    appendTurn("error", Sprintf(Text("could not save the setting: %v"), err));
  }
  if (mouse) {
    appendTurn("system", Text("mouse on: the wheel scrolls the conversation"));
    return termui::EnableMouseCellMotion();
  }
  appendTurn("system", Text("mouse off: drag to select text; scroll with PgUp / PgDn"));
  return termui::DisableMouse();
}

}  // namespace quelt::tui
