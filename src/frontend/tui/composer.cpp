// The composer's helpers: the remembered messages and their search, the editing of an earlier
// message, "@" file mentions with their index and popup, and the attachments of a message.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "frontend/tui/model.h"
#include "termui/text.h"

namespace quelt::tui {

namespace {

// Compared with a folder's own name at every depth of the walk, so "a/b/build" is left out too.
// Files with these names are still listed.
const std::set<std::string>& skippedDirs() {
  static const std::set<std::string> dirs = {".git",  ".venv",  "venv",       "node_modules",
                                             "build", "dist",   "vendor",     "target",
                                             ".next", ".cache", "__pycache__"};
  return dirs;
}

// Expects the extension with its dot. Case is ignored: ".PNG" counts as ".png".
bool IsImageExt(std::string_view ext) {
  static const std::set<std::string> exts = {".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp"};
  return exts.count(ToLower(ext)) > 0;
}

// Walks below dir in name order; false once the list is full.
bool WalkInto(const std::string& root, const std::string& dir, std::vector<std::string>& out,
              bool absolute) {
  Result<std::vector<DirEntry>> entries = ReadDir(dir);
  // A folder that cannot be read is passed over: true lets the walk go on with its siblings.
  if (!entries.ok()) return true;
  std::vector<DirEntry> list = std::move(entries).value();
  // Sorting fixes the order of the index, and with it which files get in before the limit ends the
  // walk.
  std::sort(list.begin(), list.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  for (const auto& e : list) {
    std::string full = filepath::Join(dir, e.name);
    if (e.IsDir()) {
      // Hidden folders are skipped but hidden files are kept: ".env" is listed, ".github/ci.yml"
      // is not.
      if (skippedDirs().count(e.name) || e.name[0] == '.') continue;
      if (!WalkInto(root, full, out, absolute)) return false;
      continue;
    }
    if (absolute) {
      out.push_back(full);
    } else {
      Result<std::string> rel = filepath::Rel(root, full);
      if (!rel.ok()) continue;
      out.push_back(*rel);
    }
    // Checked after each added file. The false is passed up through every level of the recursion,
    // so the whole walk stops at the limit.
    if (out.size() >= maxIndexedFiles) return false;
  }
  return true;
}

}  // namespace

// Reads one JSON string per line, oldest first. A file that cannot be opened gives an empty
// history, and a line that does not decode to a non-empty string is skipped.
std::vector<std::string> loadInputHistory(const std::string& path) {
  std::vector<std::string> out;
  // The "e" sets close-on-exec, so programs started meanwhile do not inherit the file.
  FILE* f = std::fopen(path.c_str(), "re");
  if (!f) return out;
  constexpr size_t maxLine = 4 << 20;
  std::string line;
  char buf[65536];
  bool done = false;
  while (!done) {
    line.clear();
    bool eol = false;
    // fgets hands over at most one byte less than the buffer, so a longer line is put together
    // from several pieces. A last line without a newline also ends here with done set, and is
    // still decoded below.
    while (!eol) {
      if (!std::fgets(buf, sizeof buf, f)) {
        done = true;
        break;
      }
      size_t n = std::strlen(buf);
      if (n > 0 && buf[n - 1] == '\n') {
        eol = true;
        --n;
      }
      line.append(buf, n);
      if (line.size() > maxLine) {
        // An over-long line ends the reading; what came before is kept.
        done = true;
        line.clear();
        break;
      }
    }
    if (line.empty()) continue;
    std::string s;
    if (json::Unmarshal(line, &s)) continue;
    if (s.empty()) continue;
    out.push_back(std::move(s));
  }
  std::fclose(f);
  // The newest entries are at the end, so the surplus goes from the front: with 1501 entries and a
  // limit of 1000, the first 501 are dropped.
  if (out.size() > maxInputHistory) {
    out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(maxInputHistory));
  }
  return out;
}

// Storing is best effort: an empty path turns it off, and a failure is not reported, since the
// message is already in inputHist for this run.
void appendInputHistory(const std::string& path, const std::string& text) {
  if (path.empty()) return;
  if (MkdirAll(filepath::Dir(path), 0755)) return;
  Result<std::string> enc = json::Marshal(text);
  if (!enc.ok()) return;
  // JSON writes a line break inside the message as \n, so each message stays on one line of the
  // file, as loadInputHistory needs.
  std::string line = *enc + "\n";
  // O_APPEND places the write at the current end of the file even if another process has added
  // lines. A newly created file is readable by its owner only.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // One write per line, so two chats appending at once never interleave within a line.
  ssize_t n = ::write(fd, line.data(), line.size());
  (void)n;
  ::close(fd);
}

void walkFiles(const std::string& dir, std::vector<std::string>& out, bool absolute) {
  // WalkInto checks the limit only after adding a file, so a list that is already full has to be
  // stopped here.
  if (out.size() >= maxIndexedFiles) return;
  WalkInto(dir, dir, out, absolute);
}

Cmd indexFilesCmd(std::string workdir, std::vector<std::string> extra) {
  // The folders are captured by value, so the command can run later without touching the model.
  // The root travels with the result, which lets onFileIndex tell an index of another folder from
  // one of the current one.
  return [workdir, extra](const Context&) -> Msg {
    fileIndexMsg m;
    m.root = workdir;
    walkFiles(workdir, m.files, false);
    for (const auto& d : extra) {
      if (m.files.size() >= maxIndexedFiles) break;
      // Files of the extra folders are stored with absolute paths, those of workdir with relative
      // ones. displayPath and atAttachments tell them apart by the leading slash.
      walkFiles(d, m.files, true);
    }
    return m;
  };
}

// Looks at the last word of the whole text, not at the cursor. "see @src" gives "src", "see @"
// gives an empty token that counts as found, and "see @src " gives none, because the space ends
// the mention.
std::pair<std::string, bool> currentAtToken(std::string_view value) {
  if (value.empty() || value.back() == ' ' || value.back() == '\n') return {"", false};
  std::vector<std::string> w = Words(value);
  if (w.empty()) return {"", false};
  const std::string& last = w.back();
  // Words returns no empty words, so the first character exists. The "@" must start the word:
  // "x@src" is not a mention.
  if (last[0] != '@') return {"", false};
  return {last.substr(1), true};
}

// Ranks the paths, lower being better: 0 when the base name starts with the query, 1 when it
// contains it, 2 when only the displayed path does. Other paths drop out. With an empty query all
// paths stay, with the equal score 3.
std::vector<std::string> matchFilesAs(
    const std::vector<std::string>& paths, std::string_view query,
    const std::function<std::string(const std::string&)>& display) {
  std::string q = ToLower(query);
  struct scored {
    size_t idx;
    int score;
  };
  std::vector<scored> hits;
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::string& p = paths[i];
    int score = 3;
    if (!q.empty()) {
      std::string base = ToLower(filepath::Base(p));
      if (base.starts_with(q)) {
        score = 0;
      } else if (base.find(q) != std::string::npos) {
        score = 1;
      } else if (ToLower(display(p)).find(q) != std::string::npos) {
        score = 2;
      } else {
        continue;
      }
    }
    hits.push_back({i, score});
  }
  // Within a score shorter paths come first. The stable sort keeps the index order for paths of
  // equal length.
  std::stable_sort(hits.begin(), hits.end(), [&](const scored& a, const scored& b) {
    if (a.score != b.score) return a.score < b.score;
    return paths[a.idx].size() < paths[b.idx].size();
  });
  std::vector<std::string> out;
  for (size_t i = 0; i < hits.size() && out.size() < maxFileMatches; ++i) {
    out.push_back(paths[hits[i].idx]);
  }
  return out;
}

protocol::Attachment attachmentFor(const std::string& path) {
  protocol::Attachment a;
  std::string base = filepath::Base(path);
  size_t dot = base.rfind('.');
  // Judged by the name alone, from its last dot; the content is not read. "a.PNG" becomes an
  // image, a name without a dot a file.
  a.Kind = dot != std::string::npos && IsImageExt(base.substr(dot)) ? "image" : "file";
  a.Path = path;
  a.Name = base;
  return a;
}

// Returns the mentioned files in the order of their first mention. Words that lead to a folder or
// to nothing are left as plain text without a report.
std::vector<protocol::Attachment> atAttachments(std::string_view text, const std::string& workdir,
                                                const std::string& home) {
  std::vector<protocol::Attachment> out;
  std::set<std::string> seen;
  for (const auto& w : Words(text)) {
    if (w.size() < 2 || w[0] != '@') continue;
    std::string p = w.substr(1);
    // Punctuation at the end is taken as part of the sentence: "@notes.txt," names notes.txt.
    while (!p.empty() && std::string_view(",.;:!?)").find(p.back()) != std::string_view::npos) {
      p.pop_back();
    }
    if (p.empty()) continue;
    if (p.starts_with("~/") && !home.empty()) {
      p = filepath::Join(home, p.substr(2));
    } else if (p[0] != '/') {
      p = filepath::Join(workdir, p);
    } else {
      p = filepath::Clean(p);
    }
    Result<FileInfo> fi = Stat(p);
    // Compared after the path is resolved, so "@./notes.txt" and "@notes.txt" give one attachment.
    if (!fi.ok() || fi->IsDir() || seen.count(p)) continue;
    seen.insert(p);
    out.push_back(attachmentFor(p));
  }
  return out;
}

// --- model ------------------------------------------------------------------------------------

void model::rememberInput(const std::string& text) {
  // Comes before the check for a repeat, so browsing starts from the newest entry again even when
  // nothing is added.
  histIdx = -1;
  // Only a direct repeat is dropped: ls, ls, pwd, ls is kept as ls, pwd, ls.
  if (!inputHist.empty() && inputHist.back() == text) return;
  inputHist.push_back(text);
  if (inputHist.size() > maxInputHistory) {
    inputHist.erase(inputHist.begin(),
                    inputHist.end() - static_cast<std::ptrdiff_t>(maxInputHistory));
  }
  // The file only grows here; loadInputHistory applies the limit when it reads it back.
  appendInputHistory(histPath, text);
}

// Moves to an older entry for a negative dir, otherwise to a newer one. A histIdx of -1 stands for
// the draft, 0 for the oldest entry. False means there was nowhere to go and the text is
// unchanged.
bool model::historyStep(int dir) {
  if (inputHist.empty()) return false;
  int n = static_cast<int>(inputHist.size());
  if (dir < 0) {
    if (histIdx == -1) {
      // Saved only on leaving the draft, so further steps do not overwrite it with a history
      // entry.
      histDraft = textarea.Value();
      histIdx = n - 1;
    } else if (histIdx > 0) {
      --histIdx;
    } else {
      return false;
    }
    textarea.SetValue(inputHist[static_cast<size_t>(histIdx)]);
    return true;
  }
  if (histIdx == -1) return false;
  if (histIdx < n - 1) {
    ++histIdx;
    textarea.SetValue(inputHist[static_cast<size_t>(histIdx)]);
  } else {
    // One step past the newest entry brings back the saved draft.
    histIdx = -1;
    textarea.SetValue(histDraft);
  }
  return true;
}

void model::openSearch() {
  if (inputHist.empty()) return;
  search = searchState{"", -1, textarea.Value()};
  // Starting past the last index takes in the whole history. The empty query matches everything,
  // so the newest entry shows at once.
  updateSearch(static_cast<int>(inputHist.size()));
  relayout();
}

// Finds the newest entry with an index below before that contains the query, ignoring case. A
// match of -1 means none.
void model::updateSearch(int before) {
  if (!search) return;
  search->match = -1;
  std::string q = ToLower(search->query);
  int end = std::min(before, static_cast<int>(inputHist.size()));
  for (int i = end - 1; i >= 0; --i) {
    if (ToLower(inputHist[static_cast<size_t>(i)]).find(q) != std::string::npos) {
      search->match = i;
      return;
    }
  }
}

void model::handleSearchKey(const termui::KeyMsg& k) {
  const std::string& key = k.name;
  int all = static_cast<int>(inputHist.size());
  if (key == "esc" || key == "ctrl+g") {
    textarea.SetValue(search->draft);
    search.reset();
  } else if (key == "enter" || key == "tab" || key == "right") {
    if (search->match >= 0) textarea.SetValue(inputHist[static_cast<size_t>(search->match)]);
    search.reset();
  } else if (key == "ctrl+r" || key == "up") {
    if (search->match > 0) {
      // updateSearch clears the match first, so the old one is put back when there is nothing
      // older.
      int prev = search->match;
      updateSearch(prev);
      if (search->match < 0) search->match = prev;
    }
  } else if (key == "backspace") {
    if (!search->query.empty()) {
      // Removes one whole character, which may be several bytes. The search then restarts from the
      // newest entry, as the shorter query may match entries that were passed before.
      utf8::Decoded last = utf8::DecodeLastRune(search->query, search->query.size());
      search->query.resize(search->query.size() - static_cast<size_t>(last.size));
      updateSearch(all);
    }
  } else if (!k.runes.empty() || key == "space") {
    search->query += k.runes.empty() ? " " : k.runes;
    updateSearch(all);
  }
  growInput();
  relayout();
}

// The caller must make sure that search is set; it is read here without a check.
std::string model::renderSearch(int w) const {
  std::string found = st.sep.Render(Text("(no match)"));
  if (search->match >= 0) {
    // The room for the match shrinks as the query grows, but not below 10: at w = 80 and a query
    // of 2 characters it is 54.
    int q = static_cast<int>(utf8::RuneCount(search->query));
    found =
        truncate(oneLine(inputHist[static_cast<size_t>(search->match)]), std::max(10, w - q - 24));
  }
  return st.askTitle.Render(Text("history search: ")) + termui::Sanitize(search->query) + "▏  " +
         st.sep.Render("→ ") + termui::Sanitize(found) + "\n" +
         st.sep.Render(Text("type to filter · Ctrl+R older · Enter use · Esc cancel"));
}

// Opens the user's message counted from the end, 0 being the latest. Entries of role "you" and
// "steer" both count. With too few messages it returns false and changes nothing.
bool model::beginEdit(int fromEnd) {
  int count = 0;
  for (size_t i = history.size(); i-- > 0;) {
    const turn& t = history[i];
    if (t.role != "you" && t.role != "steer") continue;
    if (count++ != fromEnd) continue;
    // Moving to another message during an edit keeps the draft from before the first one, so
    // cancelEdit gives back what the user had typed.
    std::string draft = edit ? edit->draft : textarea.Value();
    edit = editState{fromEnd, i, draft};
    textarea.SetValue(t.content);
    growInput();
    refreshViewport();
    return true;
  }
  return false;
}

void model::cancelEdit() {
  if (!edit) return;
  textarea.SetValue(edit->draft);
  edit.reset();
  growInput();
  refreshViewport();
}

std::string model::displayPath(const std::string& path) const {
  if (path.empty() || path[0] != '/') return path;
  for (const auto& f : extraFolders) {
    Result<std::string> rel = filepath::Rel(f, path);
    // A relative path that starts with ".." leads out of the folder: seen from /srv/lib,
    // /srv/library/x is "../library/x" and keeps its full path.
    if (!rel.ok() || rel->starts_with("..")) continue;
    return filepath::Base(f) + "/" + *rel;
  }
  return path;
}

bool model::overlayOpen() const {
  return anyPanelOpen() || browser.has_value() || search.has_value() || helpOpen ||
         find.has_value();
}

// Recomputes the matches for the mention at the end of the text. The index is built only when a
// mention first needs it; the returned command does that work, and is empty when no indexing has
// to start.
Cmd model::updateFilePopup() {
  Cmd start;
  std::vector<std::string> matches;
  auto [token, found] = currentAtToken(textarea.Value());
  if (found && !overlayOpen()) {
    if (files.empty() && !indexing && !workdir.empty()) {
      indexing = true;
      start = indexFilesCmd(workdir, extraFolders);
    }
    matches = matchFilesAs(files, token, [this](const std::string& p) { return displayPath(p); });
  }
  // The popup has one row per match, so the layout is redone only when their number changes.
  bool changed = matches.size() != fileMatches.size();
  fileMatches = std::move(matches);
  if (fileCursor >= static_cast<int>(fileMatches.size())) fileCursor = 0;
  if (changed) relayout();
  return start;
}

void model::onFileIndex(const fileIndexMsg& m) {
  // Cleared even for an index of another folder, whose files are dropped, so that updateFilePopup
  // can start a new one.
  indexing = false;
  if (m.root == workdir) files = m.files;
  if (mentionPending && !overlayOpen() && !picker) openMentionPicker();
}

void model::acceptFileMatch() {
  if (fileMatches.empty()) return;
  std::string value = textarea.Value();
  auto [token, found] = currentAtToken(value);
  std::string ending = "@" + token;
  // Replaces the typed token with the chosen path: "fix @src/mo" is cut to "fix " and becomes "fix
  // @src/model.txt ". The space at the end closes the mention. The stored path goes in, not the
  // displayed one, as atAttachments has to resolve it.
  if (value.ends_with(ending)) value.resize(value.size() - ending.size());
  value += "@" + fileMatches[static_cast<size_t>(fileCursor)] + " ";
  textarea.SetValue(value);
  fileMatches.clear();
  fileCursor = 0;
  growInput();
  relayout();
}

std::string model::renderFilePopup() const {
  std::vector<std::string> rows;
  for (size_t i = 0; i < fileMatches.size(); ++i) {
    std::string text =
        termui::Sanitize(truncate(displayPath(fileMatches[i]), std::max(10, width - 6)));
    if (static_cast<int>(i) == fileCursor) {
      rows.push_back(st.activityLabel.Render("› " + text));
    } else {
      rows.push_back("  " + st.sep.Render(text));
    }
  }
  std::string out;
  for (size_t i = 0; i < rows.size(); ++i) out += (i ? "\n" : "") + rows[i];
  return st.flat.Render(out);
}

// Split at runs of white space, as a shell reads words.
std::vector<std::string> Words(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(static_cast<unsigned char>(s[i]))) ++i;
    size_t j = i;
    while (j < s.size() && !IsSpace(static_cast<unsigned char>(s[j]))) ++j;
    // Leading and trailing white space yields no word, which is what lets callers read a word's
    // first character unchecked.
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace quelt::tui
