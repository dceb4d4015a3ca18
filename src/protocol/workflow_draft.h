// Session workflow drafts: a small directed acyclic graph of named steps (input, preparation,
// analysis, output) that the user edits in the desktop app's workflow canvas and the agent
// follows. A session starts with one when it is created from an imported workflow, reads and
// replaces it under a revision, and gets it back in its workflow event.
//
// Drafts come from the user, so they are validated whole before they are accepted; the messages
// are shown to the user as they are. Characters are Unicode code points; byte limits count UTF-8
// bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace quelt::protocol {

// One step of a workflow. `Key` is unique within the draft and matches the node key pattern (a
// letter, then up to 63 letters, digits, "_" or "-"); `Category` is "input", "prep", "analysis"
// or "output"; `X` and `Y` are the canvas position when one was set.
struct WorkflowDraftNode {
  std::string Key;
  std::string Title;
  std::string Tool;
  std::string Category;
  std::string Note;
  std::optional<double> X;
  std::optional<double> Y;

  friend bool operator==(const WorkflowDraftNode&, const WorkflowDraftNode&) = default;
};
QUELT_JSON_RECORD(WorkflowDraftNode, (Key, "key"), (Title, "title"), (Tool, "tool"),
                  (Category, "category"), (Note, "note", kOmitEmpty), (X, "x", kOmitEmpty),
                  (Y, "y", kOmitEmpty));
QUELT_JSON_EXTERN(WorkflowDraftNode);

// A connection [from key, to key], written as a two-element array. Reading keeps the first two
// elements of an array and leaves missing ones empty.
struct WorkflowDraftEdge {
  std::string From;
  std::string To;

  static constexpr std::string_view kJSONTypeName = "[2]string";
  friend bool operator==(const WorkflowDraftEdge&, const WorkflowDraftEdge&) = default;
};
void EncodeJSON(json::Writer& w, const WorkflowDraftEdge& edge);
void DecodeJSON(json::Reader& r, WorkflowDraftEdge& edge);

// The graph of a workflow.
struct WorkflowDraft {
  std::string Name;                      // at most 60 characters, not blank
  std::string Domain;                    // at most 60 characters
  std::string Description;               // at most 500 characters
  std::vector<WorkflowDraftNode> Nodes;  // 1 to 100 steps
  std::vector<WorkflowDraftEdge> Edges;  // at most 400

  friend bool operator==(const WorkflowDraft&, const WorkflowDraft&) = default;
};
QUELT_JSON_RECORD(WorkflowDraft, (Name, "name"), (Domain, "domain"), (Description, "description"),
                  (Nodes, "nodes"), (Edges, "edges"));
QUELT_JSON_EXTERN(WorkflowDraft);

// Where a draft came from: a workflow of the user's own ("user") or a preset ("preset").
struct WorkflowDraftSource {
  std::string ID;               // 1 to 200 bytes
  std::string Name;             // at most 60 characters
  std::string Kind;             // "user" or "preset"
  std::string AccountUsername;  // at most 256 bytes
  std::string ReferencePath;    // path of the source document
  uint64_t Version = 0;

  friend bool operator==(const WorkflowDraftSource&, const WorkflowDraftSource&) = default;
};
QUELT_JSON_RECORD(WorkflowDraftSource, (ID, "id"), (Name, "name"), (Kind, "kind"),
                  (AccountUsername, "account_username"),
                  (ReferencePath, "reference_path", kOmitEmpty), (Version, "version", kOmitEmpty));
QUELT_JSON_EXTERN(WorkflowDraftSource);

// A workflow to start a session from: the graph, its origin and its document.
struct WorkflowDraftImport {
  WorkflowDraft Draft;
  WorkflowDraftSource Source;
  std::string Markdown;  // not blank, at most 1048576 bytes

  // The draft as ValidateWorkflowDraft checks it (its error unchanged), then "导入工作流来源无效"
  // for a bad source and "导入工作流 Markdown 无效" for a blank or over-long document.
  Error Validate() const;

  friend bool operator==(const WorkflowDraftImport&, const WorkflowDraftImport&) = default;
};
QUELT_JSON_RECORD(WorkflowDraftImport, (Draft, "draft"), (Source, "source"),
                  (Markdown, "markdown"));
QUELT_JSON_EXTERN(WorkflowDraftImport);

// The draft a session holds. `Revision` increases with every accepted replacement; `Source` is set
// when the draft was imported.
struct SessionWorkflowDraft {
  std::string ID;
  uint64_t Revision = 0;
  std::string UpdatedAt;
  WorkflowDraft Draft;
  std::optional<WorkflowDraftSource> Source;

  friend bool operator==(const SessionWorkflowDraft&, const SessionWorkflowDraft&) = default;
};
QUELT_JSON_RECORD(SessionWorkflowDraft, (ID, "id"), (Revision, "revision"),
                  (UpdatedAt, "updated_at"), (Draft, "draft"), (Source, "source", kOmitEmpty));
QUELT_JSON_EXTERN(SessionWorkflowDraft);

// Checks a draft whole and returns the first failure, in this order: over-long name, domain or
// description ("%s 过长" naming the JSON field), a blank name, the node count, the edge count,
// each node (key, title/tool/note, category, position), each edge, and cycles.
Error ValidateWorkflowDraft(const WorkflowDraft& draft);

// An independent copy of a session's draft, sharing no storage with it; an absent draft gives an
// absent copy.
std::optional<SessionWorkflowDraft> Clone(const SessionWorkflowDraft* draft);

}  // namespace quelt::protocol
