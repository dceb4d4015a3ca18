// The ask-user panel: the registry's question callback, the open question set, its keys and its
// drawing.
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "frontend/tui/model.h"
#include "termui/text.h"

namespace quelt::tui {

namespace {

// Size of the window that renderAsk scrolls over longer option lists.
constexpr int maxAskVisibleOptions = 8;

// AllowOther is optional, and leaving it unset means a free answer is allowed; only an explicit
// false removes the row.
bool HasOther(const protocol::AskUserQuestion& q) { return !q.AllowOther || *q.AllowOther; }

// Counts the options plus the free-answer row, which comes last. Three options with a free answer
// give four rows, and row 3 is the free one.
int Rows(const protocol::AskUserQuestion& q) {
  return static_cast<int>(q.Options.size()) + (HasOther(q) ? 1 : 0);
}

bool IsOtherRow(const protocol::AskUserQuestion& q, int row) {
  return HasOther(q) && row == static_cast<int>(q.Options.size());
}

// Supplies an error even when the context is still live, as happens when a request is refused for
// having no questions.
Error CancelledError(const Context& ctx) { return ctx.Err() ? ctx.Err() : Canceled; }

}  // namespace

// Encodes a multi-select answer as a JSON array. Walking the options keeps their order, whatever
// order they were ticked in: ticking Blue, then Red, out of Red, Green, Blue and typing teal gives
// ["Red","Blue","teal"]. No value means nothing was chosen.
std::optional<std::string> askState::multiAnswer() const {
  const protocol::AskUserQuestion& q = req->questions[static_cast<size_t>(qIdx)];
  std::vector<std::string> items;
  for (size_t i = 0; i < q.Options.size(); ++i) {
    if (selected.count(static_cast<int>(i))) items.push_back(q.Options[i].Label);
  }
  std::string other(TrimSpace(otherText));
  if (!other.empty()) items.push_back(other);
  if (items.empty()) return std::nullopt;
  Result<std::string> json = json::Marshal(items);
  if (!json.ok()) return std::nullopt;
  return *json;
}

std::function<Result<std::map<std::string, std::string>>(
    const Context&, const std::vector<protocol::AskUserQuestion>&)>
newAskUserFunc(std::function<void(Msg)> send) {
  // Blocks the caller until the question set is answered, dismissed or cancelled. An error in the
  // reply is passed on as the result; a reply with neither error nor answers becomes an empty map.
  return [send](const Context& ctx, const std::vector<protocol::AskUserQuestion>& questions)
             -> Result<std::map<std::string, std::string>> {
    if (ctx.Err()) return ctx.Err();
    auto req = std::make_shared<askUserRequestMsg>();
    req->questions = questions;
    req->done = ctx;
    req->hasDone = true;
    Chan<askUserReply> reply = req->reply;
    send(Msg(req));
    std::optional<askUserReply> r = reply.Recv(ctx);
    if (!r) return ctx.Err() ? ctx.Err() : Canceled;
    if (r->err) return r->err;
    return r->answers.value_or(std::map<std::string, std::string>{});
  };
}

// Opens the set or refuses it at once. An ended context or an empty list is refused first, because
// the other ask methods index questions with qIdx and need at least one entry.
void model::receiveAskUser(std::shared_ptr<askUserRequestMsg> req) {
  if ((req->hasDone && req->done.Err()) || req->questions.empty()) {
    req->reply.TrySend(askUserReply{std::nullopt, CancelledError(req->done)});
    return;
  }
  // Questions are not queued as approvals are: while one set is open, a second gets an error and
  // the first stays untouched.
  if (ask) {
    req->reply.TrySend(askUserReply{std::nullopt, Errorf("another question is already open")});
    return;
  }
  askState s;
  s.req = req;
  ask = s;
  panelShown = clock->Now();
  popupActive = false;
  relayout();
}

// Borrows the chat input for the free answer. The user's unsent text is parked in draft and must
// be put back by leaveOtherMode or endAsk.
void model::enterOtherMode() {
  ask->otherMode = true;
  ask->draft = textarea.Value();
  const auto& q = ask->req->questions[static_cast<size_t>(ask->qIdx)];
  // A multi-select question brings back the text entered earlier for editing; a single choice
  // starts empty.
  textarea.SetValue(q.MultiSelect ? ask->otherText : "");
  relayout();
}

// Reads the typed answer before the draft overwrites the input, then returns it trimmed. Callers
// decide whether to use it.
std::string model::leaveOtherMode() {
  std::string text(TrimSpace(textarea.Value()));
  ask->otherMode = false;
  textarea.SetValue(ask->draft);
  growInput();
  relayout();
  return text;
}

// Stores the answer under the question's text and moves on. With two questions, the first answer
// takes qIdx from 0 to 1 and redraws; the second takes it to 2 and ends the set.
void model::answerAsk(const std::string& answer) {
  const auto& q = ask->req->questions[static_cast<size_t>(ask->qIdx)];
  ask->answers[q.Question] = answer;
  ++ask->qIdx;
  // Cursor, ticks and free text belong to one question and must not carry over to the next.
  ask->cursor = 0;
  ask->selected.clear();
  ask->otherText.clear();
  ask->otherMode = false;
  if (ask->qIdx < static_cast<int>(ask->req->questions.size())) {
    relayout();
    return;
  }
  // The answers are passed by value, so they outlive the reset of ask inside endAsk.
  endAsk(ask->answers, Error());
}

// Closes the set exactly once. The state is moved out and ask reset first, so the panel is already
// closed when the reply goes out. Pass either answers or an error; with an error the answers are
// not sent.
void model::endAsk(std::optional<std::map<std::string, std::string>> answers, Error err) {
  askState s = std::move(*ask);
  ask.reset();
  // Gives back the parked chat text if the set ends while the user is still typing a free answer.
  if (s.otherMode) textarea.SetValue(s.draft);
  s.req->reply.TrySend(askUserReply{err ? std::nullopt : answers, err});
  if (err) {
    if (Is(err, errAskUserDismissed)) appendTurn("system", Text("  ? question dismissed"));
  } else if (answers) {
    for (const auto& q : s.req->questions) {
      auto it = answers->find(q.Question);
      appendTurn("system", Sprintf(Text("  ? %s → %s"), q.Question,
                                   it == answers->end() ? std::string() : it->second));
    }
  }
  relayout();
}

// While a free answer is being typed, keys other than Esc and Enter go to the text input;
// otherwise they move, tick or answer.
Cmd model::handleAskKey(const termui::KeyMsg& k) {
  const auto& q = ask->req->questions[static_cast<size_t>(ask->qIdx)];
  const std::string& key = k.name;
  if (ask->otherMode) {
    if (key == "esc") {
      // The returned text is dropped, so Esc keeps any free answer stored before.
      leaveOtherMode();
      return nullptr;
    }
    if (key == "enter") {
      std::string text = leaveOtherMode();
      if (q.MultiSelect) {
        // Even an empty text is stored, which lets the user clear an earlier free answer. For a
        // single choice, an empty text leaves the question open.
        ask->otherText = text;
      } else if (!text.empty()) {
        answerAsk(text);
      }
      return nullptr;
    }
    textarea.Update(k);
    growInput();
    return nullptr;
  }
  int rows = Rows(q);
  // This reference points into ask, which answerAsk resets after the last question, so cur must
  // not be used after that call.
  int& cur = ask->cursor;
  if (key == "j" || key == "down") {
    cur = (cur + 1) % rows;
  } else if (key == "k" || key == "up") {
    cur = (cur + rows - 1) % rows;
  } else if (key == "space") {
    if (IsOtherRow(q, cur)) {
      enterOtherMode();
    } else if (q.MultiSelect) {
      // erase returns how many entries it removed, so zero means the row was not ticked and gets
      // ticked now.
      if (!ask->selected.erase(cur)) ask->selected.insert(cur);
    }
  } else if (key == "enter") {
    if (q.MultiSelect && !IsOtherRow(q, cur)) {
      // With nothing chosen there is no value, and Enter leaves the question open.
      if (auto a = ask->multiAnswer()) answerAsk(*a);
    } else if (IsOtherRow(q, cur)) {
      enterOtherMode();
    } else {
      answerAsk(q.Options[static_cast<size_t>(cur)].Label);
    }
  } else if (key.size() == 1 && key[0] >= '1' && key[0] <= '9') {
    // Digits count from 1 and reach only the first nine rows. They pick at once in a single choice
    // and toggle in a multi-select.
    int row = key[0] - '1';
    if (row < rows) {
      cur = row;
      if (IsOtherRow(q, row)) {
        enterOtherMode();
      } else if (!q.MultiSelect) {
        answerAsk(q.Options[static_cast<size_t>(row)].Label);
      } else if (!ask->selected.erase(row)) {
        ask->selected.insert(row);
      }
    }
  } else if (key == "esc") {
    endAsk(std::nullopt, errAskUserDismissed);
    return nullptr;
  }
  relayout();
  return nullptr;
}

std::string model::renderAsk(int w) const {
  const auto& q = ask->req->questions[static_cast<size_t>(ask->qIdx)];
  std::string title = q.Header.empty() ? Text("Question") : q.Header;
  if (ask->req->questions.size() > 1) {
    title += Sprintf(" (%d/%d)", ask->qIdx + 1, static_cast<int>(ask->req->questions.size()));
  }
  std::string out = st.activityLabel.Render(termui::Sanitize(title)) + "\n";
  std::string text = termui::Sanitize(q.Question);
  out += (w >= 10 ? termui::Wrap(text, w) : text) + "\n\n";
  int rows = Rows(q);
  int start = 0, end = rows;
  if (rows > maxAskVisibleOptions) {
    // Keeps up to four rows above the cursor. With 12 rows, cursor 6 gives start 2 and end 10,
    // with two more on either side; cursor 11 is held at start 4, so the window ends with the last
    // row.
    start = std::min(std::max(ask->cursor - 4, 0), rows - maxAskVisibleOptions);
    end = start + maxAskVisibleOptions;
  }
  if (start > 0) out += st.sep.Render(Sprintf(Text("  ↑ %d more"), start)) + "\n";
  for (int i = start; i < end; ++i) {
    bool other = IsOtherRow(q, i);
    std::string marker = i == ask->cursor ? "› " : "  ";
    std::string box;
    if (q.MultiSelect) {
      // The free row has no entry in selected; it counts as ticked when its trimmed text is not
      // empty, the same test multiAnswer uses.
      bool ticked =
          other ? !std::string(TrimSpace(ask->otherText)).empty() : ask->selected.count(i) > 0;
      box = ticked ? "[x] " : "[ ] ";
    }
    std::string label;
    if (other) {
      label = ask->otherText.empty() ? Text("Other (type your own answer)")
                                     : Text("Other: ") + ask->otherText;
    } else {
      const auto& o = q.Options[static_cast<size_t>(i)];
      label = o.Label;
      if (!o.Description.empty()) label += " — " + o.Description;
    }
    std::string line =
        truncate(Sprintf("%s%s%d. %s", marker, box, i + 1, termui::Sanitize(label)), w);
    out += (i == ask->cursor ? st.activityLabel.Render(line) : line) + "\n";
  }
  if (end < rows) out += st.sep.Render(Sprintf(Text("  ↓ %d more"), rows - end)) + "\n";
  std::string hint = ask->otherMode ? Text("type your answer below · Enter confirm · Esc back")
                     : q.MultiSelect
                         ? Text("↑↓ move · Space toggle · Enter confirm · Esc dismiss")
                         : Text("↑↓ move · Enter select · 1-9 quick pick · Esc dismiss");
  out += "\n" + st.sep.Render(hint);
  return out;
}

}  // namespace quelt::tui
