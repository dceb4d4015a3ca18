// /mention (a file of the working folder into the composer as an "@path" word) and /recap (a
// read-only summary turn).
#include "base/format.h"
#include "frontend/tui/model.h"

namespace quelt::tui {

namespace {

// Far below maxIndexedFiles, so in a large folder the files past this count, in index order, get
// no row in the picker.
constexpr size_t maxMentionItems = 2000;

}  // namespace

std::string recapPrompt() {
  return Text(
      "Summarize this conversation so far for me. Cover: what I asked for, what has been done "
      "(with the files changed and commands run), the decisions made and why, what is still open "
      "or failed, and the next steps. Use short headed sections and bullet points; quote file "
      "paths exactly. Do not use any tools and do not change anything.");
}

// Opens the picker at once when an index exists. Otherwise the request is remembered in
// mentionPending, and the picker opens when the index arrives as a fileIndexMsg. The flag is set
// before the check of indexing, so a run already under way also serves this request and no second
// one starts.
Cmd model::handleMention() {
  if (workdir.empty()) {
    appendTurn("system", Text("/mention needs a working folder"));
    return nullptr;
  }
  if (!files.empty()) {
    openMentionPicker();
    return nullptr;
  }
  mentionPending = true;
  flashMessage(Text("indexing the folder's files…"));
  if (indexing) return nullptr;
  indexing = true;
  return indexFilesCmd(workdir, extraFolders);
}

void model::openMentionPicker() {
  // Cleared before the empty check, so the request is settled even when the folder has no files.
  mentionPending = false;
  if (files.empty()) {
    appendTurn("system", Sprintf(Text("no files in %s"), shortPath(workdir, home)));
    return;
  }
  std::vector<pickerItem> items;
  for (size_t i = 0; i < files.size() && i < maxMentionItems; ++i) {
    std::string shown = displayPath(files[i]);
    // "docs/notes.txt" becomes label "notes.txt" with detail "docs"; a name without a slash has an
    // empty detail. The value keeps the path as indexed.
    size_t slash = shown.rfind('/');
    if (slash == std::string::npos) {
      items.push_back({shown, "", files[i]});
    } else {
      items.push_back({shown.substr(slash + 1), shown.substr(0, slash), files[i]});
    }
  }
  // The callback holds its own copy of the draft and rebuilds the whole input from it, so the
  // mention lands at the end of the draft, wherever the cursor was.
  std::string saved = textarea.Value();
  openPicker(Text("Mention a file"), std::move(items), 0,
             [saved](model& m, const pickerItem& it) -> Cmd {
               std::string text = saved;
               if (!text.empty() && text.back() != ' ' && text.back() != '\n') text += ' ';
               text += "@" + it.value + " ";
               m.textarea.SetValue(text);
               m.textarea.MoveToEnd();
               m.growInput();
               return nullptr;
             });
  // Must follow openPicker, which creates the picker. Without it, lists of nine files or fewer
  // would not be searchable.
  picker->search = true;
  std::string place = shortPath(workdir, home);
  if (!extraFolders.empty()) {
    place += Sprintf(Text(" and %d more project folders"), extraFolders.size());
  }
  picker->subtitle =
      Sprintf(Text("Files in %s. Type to search; the file goes with your next message."), place);
}

void model::handleRecap() {
  if (refuseWhileInflight("/recap")) return;
  if (turnCount == 0) {
    appendTurn("system", Text("nothing to recap yet: send a message first"));
    return;
  }
  // The transcript shows the short command, while the full prompt goes only to the agent.
  turn t{"you", "/recap"};
  t.attachments.push_back(Text("read-only"));
  history.push_back(std::move(t));
  refreshViewport();
  // Has to be set before the submit that uses it; the session's own permission stays unchanged.
  nextPermission = "readonly";
  submitTurnWith(recapPrompt(), false, {});
}

}  // namespace quelt::tui
