// The approval panel: the registry's approval callback, the waiting list and its upkeep, the
// choices and keys, and the panel's drawing.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "frontend/tui/model.h"
#include "termui/text.h"
#include "tools/approval_batch.h"

namespace quelt::tui {

namespace {

// How long panelSettling stays true after panelShown is set. The comparison there is strict, so a
// panel shown at 0 ms is settling at 499 ms and settled at 500 ms.
constexpr auto panelGrace = std::chrono::milliseconds(500);
// Upper bound for the detail rows in renderApproval, however tall the terminal is. Longer requests
// end in a hint that points to the v key.
constexpr int maxApprovalDetailLines = 12;

// One row of the panel. The key is both the letter the user may press and the value
// handleApprovalKey acts on, so the drawing and the key handling must build their rows from the
// same list.
struct approvalChoice {
  std::string key;
  std::string label;
};

// Builds the rows in display order, and that order also fixes what the digit keys pick: 1 is "y",
// 2 is "a", 3 is "n". A new row belongs at the end unless the digits are meant to shift.
std::vector<approvalChoice> approvalChoices(const approvalRequestMsg& r) {
  std::vector<approvalChoice> c = {
      {"y", Text("Yes, proceed")},
      {"a", r.toolName == "exec" ? Text("Yes, and don't ask again for this command in this session")
                                 : Text("Yes, and don't ask again for this tool in this session")},
      {"n", Text("No, and tell Quelt what to do differently")},
  };
  // The batch row exists only when at least two calls of the step need approval, so a list has
  // three or four rows, and a cursor kept from one request can lie past the end of the next.
  if (r.batchSize > 1) {
    c.push_back({"b", Sprintf(Text("Yes, and allow all %d tool calls of this step"), r.batchSize)});
  }
  return c;
}

// Parsing runs with exceptions switched off, so malformed JSON gives a discarded value that fails
// the is_object test. Bad JSON, a missing command and a command that is not a string all end in
// the empty string.
std::string CommandOf(const std::string& args) {
  try {
    json::Value v = json::Value::parse(args, nullptr, false);
    if (v.is_object()) {
      auto it = v.find("command");
      if (it != v.end() && it->is_string()) return it->get<std::string>();
    }
  } catch (...) {
  }
  return "";
}

// A request without an attached context never counts as done; hasDone guards the look at done.
bool Done(const approvalRequestMsg& r) { return r.hasDone && r.done.Err(); }

}  // namespace

// The identity under which "don't ask again" is remembered. For exec it includes the command, so
// approving {"command":"ls"} stores "exec", a NUL and "ls", and another command still asks. Other
// tools are remembered by name alone, whatever their arguments. The NUL keeps the exec form apart
// from a plain tool name.
std::string approvalKey(const std::string& tool, const std::string& args) {
  if (tool == "exec") return std::string("exec") + '\0' + CommandOf(args);
  return tool;
}

// Gives the request as lines for both the panel and the v key. An exec call shows as "$ " and its
// command; without a usable command it falls through to the JSON view, so the user still sees what
// was sent.
std::vector<std::string> approvalText(const std::string& tool, const std::string& args) {
  std::string text;
  std::string cmd = tool == "exec" ? CommandOf(args) : "";
  if (!cmd.empty()) {
    text = "$ " + cmd;
  } else {
    // Starts as an error so that the raw arguments are shown when they do not parse.
    Result<std::string> pretty = Errorf("not json");
    try {
      json::Value v = json::Value::parse(args, nullptr, false);
      if (!v.is_discarded()) pretty = json::MarshalIndent(v, "", "  ");
    } catch (...) {
    }
    text = pretty.ok() ? *pretty : args;
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return termui::Lines(text);
}

// Builds the callback that blocks its caller until the panel answers. The request goes out through
// send, receiveApproval queues it or answers at once, and the reply comes back over the request's
// channel. No answer counts as a denial.
std::function<bool(const Context&, std::string_view, std::string_view)> newApprovalFunc(
    std::function<void(Msg)> send) {
  return [send](const Context& ctx, std::string_view name, std::string_view args) -> bool {
    if (ctx.Err()) return false;
    auto req = std::make_shared<approvalRequestMsg>();
    // Name and arguments arrive as views. The request needs its own copies, because it can still
    // sit in the approvals list after a cancelled wait has returned to the caller.
    req->toolName = std::string(name);
    req->args = std::string(args);
    req->done = ctx;
    req->hasDone = true;
    auto [batch, ok] = tools::ApprovalBatchContextFromContext(ctx);
    if (ok) {
      req->batchID = batch.BatchID;
      int n = 0;
      // Only calls that need approval count. A step of five calls, three of which need it, gives
      // batchSize 3, and that is the number the batch row shows.
      for (const auto& c : batch.ToolCalls) {
        if (c.ApprovalRequired) ++n;
      }
      req->batchSize = n;
    }
    Chan<bool> reply = req->reply;
    send(Msg(req));
    // Waiting on the same context means a cancelled turn releases the caller even if nobody
    // presses a key. Recv then yields no value, which becomes false.
    std::optional<bool> v = reply.Recv(ctx);
    return v.value_or(false);
  };
}

// Answers at once where the decision is already made, otherwise queues the request. The order
// matters: a request whose context has ended is refused even if its tool or batch was allowed
// earlier.
void model::receiveApproval(std::shared_ptr<approvalRequestMsg> req) {
  if (Done(*req)) {
    req->reply.TrySend(false);
    return;
  }
  if (allowed.count(approvalKey(req->toolName, req->args))) {
    req->reply.TrySend(true);
    return;
  }
  // An empty batchID means the call came without batch data, so it must not match an entry in
  // allowedBatches.
  if (!req->batchID.empty() && allowedBatches.count(req->batchID)) {
    req->reply.TrySend(true);
    return;
  }
  approvals.push_back(req);
  // The settling time starts only when this request becomes the visible head. Later arrivals queue
  // behind it and leave the clock alone.
  if (approvals.size() == 1) panelShown = clock->Now();
  popupActive = false;
  relayout();
}

// Drops requests whose context has ended. They need no reply, since the callback waits on that
// same context and its Recv ends with it.
void model::pruneInteractions() {
  size_t before = approvals.size();
  approvals.erase(
      std::remove_if(approvals.begin(), approvals.end(), [](const auto& r) { return Done(*r); }),
      approvals.end());
  if (approvals.size() != before) relayout();
}

// Denies everything still waiting. The replies go out before the list is emptied, so that no
// callback is left waiting for an answer.
void model::clearInteractions() {
  if (approvals.empty()) return;
  for (auto& r : approvals) r->reply.TrySend(false);
  approvals.clear();
  relayout();
}

bool model::panelSettling() const { return panelShown && clock->Since(*panelShown) < panelGrace; }

// Needs a non-empty approvals list. Moving and viewing return early; the other accepted keys are
// reduced to one choice letter, which is carried out at the end.
Cmd model::handleApprovalKey(const termui::KeyMsg& k) {
  std::string key = ToLower(k.name);
  const approvalRequestMsg& head = *approvals.front();
  std::vector<approvalChoice> choices = approvalChoices(head);
  int n = static_cast<int>(choices.size());
  std::string pick;
  if (key == "j" || key == "down") {
    // Both directions wrap. With four rows, down from 3 gives (3 + 1) % 4 = 0, and up from 0 gives
    // (0 + 4 - 1) % 4 = 3. Adding n keeps the left side from going negative.
    approvalCursor = (approvalCursor + 1) % n;
    return nullptr;
  }
  if (key == "k" || key == "up") {
    approvalCursor = (approvalCursor + n - 1) % n;
    return nullptr;
  }
  // Writes the whole request into the transcript, free of the panel's row limit, and leaves the
  // request pending.
  if (key == "v") {
    std::string body;
    for (const auto& l : approvalText(head.toolName, head.args)) {
      body += "\n" + st.approvalCmd.Render("  " + termui::CaretForm(l));
    }
    appendTurn("system", Sprintf(Text("Full request of %s (the approval is still waiting below):"),
                                 head.toolName) +
                             body);
    viewport.GotoBottom();
    return nullptr;
  }
  if (key == "enter") {
    // The cursor may stem from a request with more rows. Cursor 3 on a list of three is held at 2,
    // the same row that renderApproval highlights.
    pick = choices[static_cast<size_t>(std::min(approvalCursor, n - 1))].key;
  } else if (key == "esc") {
    pick = "n";
  } else if (key.size() == 1 && key[0] >= '1' && key[0] <= '9') {
    int i = key[0] - '1';
    // A digit beyond the list is ignored: "4" does nothing when there is no batch row.
    if (i >= n) return nullptr;
    pick = choices[static_cast<size_t>(i)].key;
  } else if (key == "y" || key == "a" || key == "n" || key == "b") {
    pick = key;
  } else {
    return nullptr;
  }
  if (pick == "b") {
    // The letter b is accepted before the list is consulted, so it has to be refused here when the
    // panel shows no batch row.
    if (head.batchSize <= 1) return nullptr;
    approvalCursor = 0;
    approveBatch();
    return nullptr;
  }
  approvalCursor = 0;
  return resolveApproval(pick != "n", pick == "a");
}

// Settles the head request. With always set, it also remembers the approval key and releases
// waiting requests that share it; a denial ends the whole turn through stopAfterDenial.
Cmd model::resolveApproval(bool approved, bool always) {
  // The shared pointer keeps the request alive after it leaves the list, since its name and
  // arguments are still needed for the messages.
  std::shared_ptr<approvalRequestMsg> head = approvals.front();
  approvals.erase(approvals.begin());
  head->reply.TrySend(approved);
  std::string form = formatToolCall(head->toolName, head->args);
  Cmd cmd;
  if (always && approved) {
    std::string key = approvalKey(head->toolName, head->args);
    allowed.insert(key);
    appendTurn("system", Sprintf(Text("  ✓ approved for this session: %s"), form));
    // These requests were queued before the key entered allowed, so receiveApproval could not pass
    // them. The predicate replies as it matches, which removes each one already answered.
    approvals.erase(std::remove_if(approvals.begin(), approvals.end(),
                                   [&](const auto& r) {
                                     if (approvalKey(r->toolName, r->args) != key) return false;
                                     r->reply.TrySend(true);
                                     return true;
                                   }),
                    approvals.end());
  } else if (!approved) {
    appendTurn("system", Sprintf(Text("  ✗ denied: %s"), form));
    cmd = stopAfterDenial();
  } else {
    appendTurn("system", Sprintf(Text("  ✓ approved: %s"), form));
  }
  // Another request has moved to the front, so the settling time starts again for it.
  if (!approvals.empty()) panelShown = clock->Now();
  relayout();
  return cmd;
}

// Approves the waiting requests of the head's batch and remembers the batch id, so that calls of
// the same step that arrive later pass in receiveApproval. Requests of other batches keep waiting.
void model::approveBatch() {
  std::string id = approvals.front()->batchID;
  if (id.empty()) return;
  // Read before the erase, which removes the head. The message gives both numbers: a batch of 5
  // with 2 queued reads "5 tool calls (2 waiting now)".
  int size = approvals.front()->batchSize;
  allowedBatches.insert(id);
  int count = 0;
  approvals.erase(std::remove_if(approvals.begin(), approvals.end(),
                                 [&](const auto& r) {
                                   if (r->batchID != id) return false;
                                   r->reply.TrySend(true);
                                   ++count;
                                   return true;
                                 }),
                  approvals.end());
  appendTurn(
      "system",
      Sprintf(Text("  ✓ approved the whole batch of %d tool calls (%d waiting now)"), size, count));
  if (!approvals.empty()) panelShown = clock->Now();
  relayout();
}

// One denial refuses every queued request too. They are answered first, so their callbacks are
// released before the turn is interrupted.
Cmd model::stopAfterDenial() {
  for (auto& r : approvals) r->reply.TrySend(false);
  approvals.clear();
  Cmd c = interruptTurn();
  flashMessage(Text("stopped this turn; tell Quelt what to do instead"));
  return c;
}

// Draws the head request in one of two layouts: a diff when approvalDiff yields lines, otherwise
// the wrapped request text. Both end in the same choice list.
std::string model::renderApproval(int w) const {
  const approvalRequestMsg& head = *approvals.front();
  std::vector<approvalChoice> choices = approvalChoices(head);
  std::string title = head.toolName == "exec" ? Text("Would you like to run the following command?")
                                              : Sprintf(Text("Allow %s?"), head.toolName);
  if (approvals.size() > 1) {
    title += Sprintf(Text("  (1 of %d pending)"), static_cast<int>(approvals.size()));
  }
  std::string out = st.activityLabel.Render(termui::Sanitize(title)) + "\n\n";
  int in = textarea.Height();
  std::string q = renderQueue();
  int fixed = q.empty() ? in + 8 : in + 9 + static_cast<int>(std::count(q.begin(), q.end(), '\n'));
  // Rows left for the details. With height 24, a one-line input, no queue and three choices, fixed
  // is 9 and room is 24 - 9 - 3 - 6 = 6. A height of 0 gives 12.
  int room = height == 0 ? 12 : height - fixed - static_cast<int>(choices.size()) - 6;
  // The lower bound of 2 leaves space for one row of content plus the "more lines" row.
  room = std::clamp(room, 2, maxApprovalDetailLines);
  if (std::shared_ptr<editDiff> d = approvalDiff(head.toolName, head.args);
      d && !d->lines.empty()) {
    // What the user decides on is shown byte for byte: controls in caret form.
    editDiff shown = *d;
    for (auto& l : shown.lines) l.text = termui::CaretForm(l.text);
    std::string path;
    json::Value v = json::Value::parse(head.args, nullptr, false);
    if (v.is_object() && v.contains("path") && v["path"].is_string()) path = v["path"];
    std::vector<std::string> files;
    for (const auto& l : shown.lines) {
      // Collects the file names from the 'F' rows, leaving out those that start with an arrow, so
      // that they do not raise the file count.
      if (l.op == 'F' && l.text.rfind("→ ", 0) != 0) files.push_back(l.text);
    }
    // Without a path argument the heading comes from the diff. A single file moves into the
    // heading and its 'F' rows are dropped to avoid showing it twice; otherwise the heading gives
    // the number of files.
    if (path.empty()) {
      if (files.size() == 1) {
        path = files[0];
        shown.lines.erase(std::remove_if(shown.lines.begin(), shown.lines.end(),
                                         [](const diffLine& l) { return l.op == 'F'; }),
                          shown.lines.end());
      } else {
        path = Sprintf(Text("%d files"), static_cast<int>(files.size()));
      }
    }
    out += "  " + truncate(termui::CaretForm(path), std::max(w - 14, 10)) + " " +
           st.sep.Render(Sprintf("(+%d −%d)", d->added, d->removed)) + "\n";
    out += renderEditDiff(&shown, w, std::max(room - 2, 1)) + "\n\n";
    int cur = std::min(approvalCursor, static_cast<int>(choices.size()) - 1);
    for (size_t i = 0; i < choices.size(); ++i) {
      std::string line = truncate(
          Sprintf("%d. %s (%s)", static_cast<int>(i) + 1, choices[i].label, choices[i].key),
          std::max(w - 2, 10));
      out += static_cast<int>(i) == cur ? "› " + st.activityLabel.Render(line) : "  " + line;
      out += "\n";
    }
    out += "\n" + st.sep.Render(Text("↑↓ move · enter confirm · v see all · esc deny"));
    return out;
  }
  std::vector<std::string> rows;
  for (const auto& l : approvalText(head.toolName, head.args)) {
    // Nothing is removed from what the user decides on: every control shows in caret form.
    for (const auto& r : termui::Lines(termui::Wrap(termui::CaretForm(l), std::max(w - 2, 10)))) {
      rows.push_back(r);
    }
  }
  int total = static_cast<int>(rows.size());
  // The last row is given up for the hint. With 20 rows and room 6, five rows are shown and the
  // hint says 20 - 6 + 1 = 15 more.
  if (total > room) {
    rows.resize(static_cast<size_t>(room - 1));
    rows.push_back(
        st.sep.Render(Sprintf(Text("… %d more lines · v to see all"), total - room + 1)));
    for (int i = 0; i < room - 1; ++i) out += "  " + st.approvalCmd.Render(rows[i]) + "\n";
    out += "  " + rows.back() + "\n";
  } else {
    for (const auto& r : rows) out += "  " + st.approvalCmd.Render(r) + "\n";
  }
  out += "\n";
  int cur = std::min(approvalCursor, static_cast<int>(choices.size()) - 1);
  for (size_t i = 0; i < choices.size(); ++i) {
    std::string line =
        truncate(Sprintf("%d. %s (%s)", static_cast<int>(i) + 1, choices[i].label, choices[i].key),
                 std::max(w - 2, 10));
    out += static_cast<int>(i) == cur ? "› " + st.activityLabel.Render(line) : "  " + line;
    out += "\n";
  }
  out += "\n" + st.sep.Render(Text("↑↓ move · enter confirm · v see all · esc deny"));
  return out;
}

// Picks the one panel to draw. A pending approval comes before an open question, and either hides
// the picker, browser, search, find and help panels, which are tried in that order.
std::string model::renderInteraction() const {
  if (approvals.empty() && !ask) {
    if (picker) {
      termui::Style frame = st.browse;
      frame.Width(std::max(width - 1, 10));
      return frame.Render(renderPicker(std::max(width - 4, 20)));
    }
    if (browser) {
      termui::Style frame = st.browse;
      frame.Width(std::max(width, 10));
      return frame.Render(renderBrowser(std::max(width - 4, 10)));
    }
    if (search) {
      termui::Style frame = st.panel;
      frame.Width(std::max(width - 1, 10));
      return frame.Render(renderSearch(width - 4));
    }
    if (find) {
      termui::Style frame = st.panel;
      frame.Width(std::max(width - 1, 10));
      return frame.Render(renderFind(width - 4));
    }
    if (helpOpen) {
      termui::Style frame = st.ask;
      frame.Width(std::max(width - 1, 10));
      return frame.Render(renderShortcuts(std::max(width - 4, 20)));
    }
    return "";
  }
  termui::Style frame = st.panel;
  frame.Width(std::max(width - 1, 10));
  return frame.Render(!approvals.empty() ? renderApproval(width - 4) : renderAsk(width - 4));
}

}  // namespace quelt::tui
