/*
 * Pins down which drafts and imports are accepted, the exact error text when they are not, the
 * JSON form of the records, and the independence of a clone. The validation tests are tables: each
 * row applies its change to a freshly built valid value and compares the resulting message, with
 * an empty string standing for success. Rows that break two rules at once fix the order of the
 * checks. The JSON tests compare whole strings, so member order and omitted members count as well.
 */
#include "protocol/workflow_draft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace quelt::protocol {
namespace {

// A failed marshal records a test failure and yields an empty string, so the caller's comparison
// still runs.
template <class T>
std::string JSON(const T& v) {
  Result<std::string> out = json::Marshal(v);
  EXPECT_TRUE(out.ok()) << out.err().Message();
  return out.ok() ? *out : std::string();
}

// Takes a string rather than a char so that multi-byte characters can be repeated: 60 times "名" is
// 60 runes but 180 bytes, which tells a rune limit from a byte limit.
std::string Repeat(std::string_view unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out.append(unit);
  return out;
}

// Leaves the note empty and the position unset, both of which are valid, so a row fails only
// through its own change.
WorkflowDraftNode Node(std::string key, std::string category = "analysis") {
  return {
      .Key = std::move(key), .Title = "Step", .Tool = "python", .Category = std::move(category)};
}

// input -> prep -> analysis -> output, plus input -> analysis.
WorkflowDraft ValidDraft() {
  // Two routes lead from `in` to `run`, so the valid case also shows that a node with several
  // incoming edges is not mistaken for a cycle.
  return {.Name = "RNA-seq",
          .Domain = "genomics",
          .Description = "Align and count",
          .Nodes = {Node("in", "input"), Node("prep", "prep"), Node("run"), Node("out", "output")},
          .Edges = {{"in", "prep"}, {"prep", "run"}, {"run", "out"}, {"in", "run"}}};
}

std::string ErrorText(const Error& err) { return err ? err.Message() : ""; }

TEST(WorkflowDraftTest, ValidateInCheckOrder) {
  struct Case {
    std::string name;
    std::function<void(WorkflowDraft&)> change;
    std::string want;  // "" when valid
  };
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {"valid", [](WorkflowDraft&) {}, ""},
      {"name of 60 characters", [](WorkflowDraft& d) { d.Name = Repeat("名", 60); }, ""},
      {"name of 61 characters", [](WorkflowDraft& d) { d.Name = Repeat("名", 61); }, "name 过长"},
      {"domain of 61", [](WorkflowDraft& d) { d.Domain = Repeat("d", 61); }, "domain 过长"},
      {"description of 500", [](WorkflowDraft& d) { d.Description = Repeat("é", 500); }, ""},
      {"long description before blank name",
       [](WorkflowDraft& d) {
         // The length loop covers all three texts before the blank check, so the description is
         // reported although the name is faulty too.
         d.Name = "";
         d.Description = Repeat("x", 501);
       },
       "description 过长"},
      {"long name before long domain",
       [](WorkflowDraft& d) {
         // The length table lists the name before the domain, and its first entry over the limit
         // ends the check.
         d.Name = Repeat("n", 61);
         d.Domain = Repeat("d", 61);
       },
       "name 过长"},
      {"blank name", [](WorkflowDraft& d) { d.Name = " \t\u3000"; }, "请填写工作流名称"},
      {"blank name before no nodes",
       [](WorkflowDraft& d) {
         // The base edges now point at removed nodes, but the name check returns before nodes or
         // edges are looked at.
         d.Name = "";
         d.Nodes.clear();
       },
       "请填写工作流名称"},
      {"no nodes",
       [](WorkflowDraft& d) {
         d.Nodes.clear();
         d.Edges.clear();
       },
       "工作流需要 1 到 100 个节点"},
      {"100 nodes",
       [](WorkflowDraft& d) {
         // The base edges name nodes that are removed here, so keeping them would fail the edge
         // check. The 100 new nodes have no edges, which the cycle search accepts because each is
         // ready from the start.
         d.Edges.clear();
         d.Nodes.clear();
         for (int i = 0; i < 100; ++i) d.Nodes.push_back(Node("n" + std::to_string(i)));
       },
       ""},
      {"101 nodes",
       [](WorkflowDraft& d) {
         d.Edges.clear();
         d.Nodes.clear();
         for (int i = 0; i < 101; ++i) d.Nodes.push_back(Node("n" + std::to_string(i)));
       },
       "工作流需要 1 到 100 个节点"},
      {"401 edges before bad node",
       [](WorkflowDraft& d) {
         // This key breaks the pattern, yet the edge count is tested before any node is examined.
         d.Nodes[0].Key = "1bad";
         // The pair is repeated 401 times, but the count limit is hit before the duplicate check
         // runs.
         d.Edges.assign(401, {"in", "prep"});
       },
       "工作流连线过多"},
      {
          "key of 64",
          [](WorkflowDraft& d) {
            // One letter plus 21 groups of three gives 1 + 63 = 64 characters, the longest key
            // allowed, using "_", "-" and a digit.
            d.Nodes[0].Key = "k" + Repeat("_-9", 21);
            // The base edges still name `in`, the key just replaced, so they must go for the draft
            // to be valid.
            d.Edges.clear();
          },
          "",
      },
      {"key of 65",
       [](WorkflowDraft& d) {
         // 1 + 64 = 65 characters, one more than the pattern takes.
         d.Nodes[0].Key = "k" + Repeat("a", 64);
         d.Edges.clear();
       },
       "节点 key 无效或重复 \"k" + Repeat("a", 64) + "\""},
      {"key starting with a digit", [](WorkflowDraft& d) { d.Nodes[1].Key = "9a"; },
       R"(节点 key 无效或重复 "9a")"},
      {"key starting with _", [](WorkflowDraft& d) { d.Nodes[1].Key = "_a"; },
       R"(节点 key 无效或重复 "_a")"},
      {"key with a line feed", [](WorkflowDraft& d) { d.Nodes[1].Key = "a\n"; },
       R"(节点 key 无效或重复 "a\n")"},
      {"empty key", [](WorkflowDraft& d) { d.Nodes[1].Key = ""; }, R"(节点 key 无效或重复 "")"},
      {"repeated key", [](WorkflowDraft& d) { d.Nodes[3].Key = "prep"; },
       R"(节点 key 无效或重复 "prep")"},
      {"blank title", [](WorkflowDraft& d) { d.Nodes[2].Title = "  "; },
       "节点 run 的名称或说明无效"},
      {"title of 80", [](WorkflowDraft& d) { d.Nodes[2].Title = Repeat("题", 80); }, ""},
      {"title of 81", [](WorkflowDraft& d) { d.Nodes[2].Title = Repeat("题", 81); },
       "节点 run 的名称或说明无效"},
      {"title with carriage return", [](WorkflowDraft& d) { d.Nodes[2].Title = "a\rb"; },
       "节点 run 的名称或说明无效"},
      {"tool of 129", [](WorkflowDraft& d) { d.Nodes[2].Tool = Repeat("t", 129); },
       "节点 run 的名称或说明无效"},
      {"note of 1000", [](WorkflowDraft& d) { d.Nodes[2].Note = Repeat("注", 1000); }, ""},
      {"note of 1001", [](WorkflowDraft& d) { d.Nodes[2].Note = Repeat("注", 1001); },
       "节点 run 的名称或说明无效"},
      {"category", [](WorkflowDraft& d) { d.Nodes[2].Category = "Analysis"; }, "节点 run 类别无效"},
      {"title before category",
       [](WorkflowDraft& d) {
         // Both faults are in one node, where the title is tested before the category.
         d.Nodes[2].Category = "x";
         d.Nodes[2].Title = "";
       },
       "节点 run 的名称或说明无效"},
      {"X at the bound",
       [](WorkflowDraft& d) {
         // The absolute value is compared, so both ends of the range are accepted.
         d.Nodes[0].X = 1000000;
         d.Nodes[0].Y = -1000000;
       },
       ""},
      {"X beyond", [](WorkflowDraft& d) { d.Nodes[0].X = 1000000.5; }, "节点位置无效"},
      {"Y below", [](WorkflowDraft& d) { d.Nodes[0].Y = -1000000.5; }, "节点位置无效"},
      {"X infinite", [inf](WorkflowDraft& d) { d.Nodes[0].X = inf; }, "节点位置无效"},
      {"Y not a number", [](WorkflowDraft& d) { d.Nodes[0].Y = std::nan(""); }, "节点位置无效"},
      {"nodes checked in order",
       [](WorkflowDraft& d) {
         // The faults are in different nodes. Node 1 goes through all its checks, position last,
         // before node 2 is examined, so the position error wins over the category error.
         d.Nodes[1].X = 2e6;
         d.Nodes[2].Category = "";
       },
       "节点位置无效"},
      {"edge to unknown",
       [](WorkflowDraft& d) {
         d.Edges.push_back({"run", "nowhere"});
       },
       "工作流存在无效或重复连线"},
      {"self edge",
       [](WorkflowDraft& d) {
         // A self edge is also a cycle, but the edge pass comes first and decides the message.
         d.Edges.push_back({"run", "run"});
       },
       "工作流存在无效或重复连线"},
      {"repeated edge",
       [](WorkflowDraft& d) {
         // This pair is already the first base edge, so the set of seen pairs refuses it.
         d.Edges.push_back({"in", "prep"});
       },
       "工作流存在无效或重复连线"},
      {"two-node cycle",
       [](WorkflowDraft& d) {
         // The two directions are distinct pairs, so the edge pass accepts them. `run` and `out`
         // have no edges left and are visited, but `in` and `prep` wait for each other: 2 of 4
         // nodes.
         d.Edges = {{"in", "prep"}, {"prep", "in"}};
       },
       "工作流不能包含循环"},
      {"long cycle",
       [](WorkflowDraft& d) {
         // Closes the loop prep -> run -> out -> prep. Only `in` starts without incoming edges,
         // and removing its two edges frees no other node.
         d.Edges.push_back({"out", "prep"});
       },
       "工作流不能包含循环"},
      {"bad edge before cycle",
       [](WorkflowDraft& d) {
         // `in` and `prep` form a cycle, but the self edge on `out` is reported because the cycle
         // search waits until every edge has passed.
         d.Edges = {{"in", "prep"}, {"prep", "in"}, {"out", "out"}};
       },
       "工作流存在无效或重复连线"},
  };
  for (const Case& c : cases) {
    // A new draft for each row keeps one row's change from leaking into the next.
    WorkflowDraft d = ValidDraft();
    c.change(d);
    EXPECT_EQ(ErrorText(ValidateWorkflowDraft(d)), c.want) << c.name;
  }
}

TEST(WorkflowDraftTest, ValidateImport) {
  struct Case {
    std::string name;
    std::function<void(WorkflowDraftImport&)> change;
    std::string want;
  };
  // The source ID, account name and Markdown are limited in bytes, the source name in runes. 129
  // times "ü" is only 129 characters but 258 bytes, so that row fails under a byte count alone,
  // while 60 times "名" passes as a name despite its 180 bytes.
  const std::vector<Case> cases = {
      {"valid", [](WorkflowDraftImport&) {}, ""},
      {"preset", [](WorkflowDraftImport& i) { i.Source.Kind = "preset"; }, ""},
      {"draft error first",
       [](WorkflowDraftImport& i) {
         // The draft is checked first and its error is passed on unchanged, so the empty kind goes
         // unreported.
         i.Draft.Name = "";
         i.Source.Kind = "";
       },
       "请填写工作流名称"},
      {"kind", [](WorkflowDraftImport& i) { i.Source.Kind = "team"; }, "导入工作流来源无效"},
      {"empty id", [](WorkflowDraftImport& i) { i.Source.ID = ""; }, "导入工作流来源无效"},
      {"id of 200 bytes", [](WorkflowDraftImport& i) { i.Source.ID = Repeat("i", 200); }, ""},
      {"id of 201 bytes", [](WorkflowDraftImport& i) { i.Source.ID = Repeat("i", 201); },
       "导入工作流来源无效"},
      {"name of 60 characters", [](WorkflowDraftImport& i) { i.Source.Name = Repeat("名", 60); },
       ""},
      {"name of 61", [](WorkflowDraftImport& i) { i.Source.Name = Repeat("名", 61); },
       "导入工作流来源无效"},
      {"user of 256 bytes",
       [](WorkflowDraftImport& i) { i.Source.AccountUsername = Repeat("u", 256); }, ""},
      {"user of 258 bytes",
       [](WorkflowDraftImport& i) { i.Source.AccountUsername = Repeat("ü", 129); },
       "导入工作流来源无效"},
      {"source before markdown",
       [](WorkflowDraftImport& i) {
         // Both parts are invalid; the source is checked before the document.
         i.Source.Kind = "";
         i.Markdown = "";
       },
       "导入工作流来源无效"},
      {"blank markdown", [](WorkflowDraftImport& i) { i.Markdown = " \n\t"; },
       "导入工作流 Markdown 无效"},
      {"markdown of 1 MiB", [](WorkflowDraftImport& i) { i.Markdown = Repeat("m", 1048576); }, ""},
      {"markdown over 1 MiB", [](WorkflowDraftImport& i) { i.Markdown = Repeat("m", 1048577); },
       "导入工作流 Markdown 无效"},
  };
  for (const Case& c : cases) {
    WorkflowDraftImport imp{
        .Draft = ValidDraft(),
        .Source = {.ID = "wf-1", .Name = "RNA", .Kind = "user", .AccountUsername = "ana"},
        .Markdown = "# RNA-seq\n"};
    c.change(imp);
    EXPECT_EQ(ErrorText(imp.Validate()), c.want) << c.name;
  }
}

TEST(WorkflowDraftTest, Members) {
  // An empty vector is written as null, while empty strings stay in the output.
  EXPECT_EQ(JSON(WorkflowDraft{}),
            R"({"name":"","domain":"","description":"","nodes":null,"edges":null})");
  // Only the reference path and the version are left out at their zero values.
  EXPECT_EQ(JSON(WorkflowDraftSource{}), R"({"id":"","name":"","kind":"","account_username":""})");
  // Revision 0 is written, unlike a zero source version, and an absent source leaves no member at
  // all.
  EXPECT_EQ(JSON(SessionWorkflowDraft{}),
            R"({"id":"","revision":0,"updated_at":"","draft":{"name":"","domain":"",)"
            R"("description":"","nodes":null,"edges":null}})");

  // `X` is 0.0 rather than unset and must appear as "x":0, because omission depends on the
  // optional being empty and not on the number. The second node leaves its note and position out
  // altogether.
  SessionWorkflowDraft full{
      .ID = "wd",
      .Revision = 3,
      .UpdatedAt = "2026-01-02T03:04:05Z",
      .Draft = {.Name = "n",
                .Domain = "d",
                .Description = "x",
                .Nodes = {{.Key = "a",
                           .Title = "A",
                           .Tool = "",
                           .Category = "input",
                           .Note = "note",
                           .X = 0.0,
                           .Y = -12.5},
                          {.Key = "b", .Title = "B", .Tool = "r", .Category = "output"}},
                .Edges = {{"a", "b"}}},
      .Source = WorkflowDraftSource{.ID = "s",
                                    .Name = "S",
                                    .Kind = "preset",
                                    .AccountUsername = "u",
                                    .ReferencePath = "wf/s.md",
                                    .Version = 7}};
  const std::string want =
      R"({"id":"wd","revision":3,"updated_at":"2026-01-02T03:04:05Z","draft":{"name":"n",)"
      R"("domain":"d","description":"x","nodes":[{"key":"a","title":"A","tool":"",)"
      R"("category":"input","note":"note","x":0,"y":-12.5},{"key":"b","title":"B",)"
      R"("tool":"r","category":"output"}],"edges":[["a","b"]]},"source":{"id":"s",)"
      R"("name":"S","kind":"preset","account_username":"u","reference_path":"wf/s.md",)"
      R"("version":7}})";
  EXPECT_EQ(JSON(full), want);
  SessionWorkflowDraft back;
  // `Unmarshal` returns an error that is true on failure; the assertion ends the test before a
  // partly filled value is compared.
  ASSERT_FALSE(json::Unmarshal(want, &back));
  // Equality covers every member, so a position read back as unset instead of 0 would fail here.
  EXPECT_EQ(back, full);

  // The draft and source are plain members, so they are written in full even when empty.
  EXPECT_EQ(JSON(WorkflowDraftImport{.Markdown = "m"}),
            R"({"draft":{"name":"","domain":"","description":"","nodes":null,"edges":null},)"
            R"("source":{"id":"","name":"","kind":"","account_username":""},"markdown":"m"})");
}

TEST(WorkflowDraftTest, EdgesReadAsPairs) {
  struct Case {
    std::string in;
    std::vector<WorkflowDraftEdge> want;
    bool type_error;
  };
  // Extra elements are dropped and missing ones become empty, neither with an error. A value of
  // the wrong type is an error but does not stop the read: [1,"b"] still gives an edge with an
  // empty start and "b" as its end.
  const std::vector<Case> cases = {
      {R"({"edges":[["a","b"]]})", {{"a", "b"}}, false},
      {R"({"edges":[["a","b","c"]]})", {{"a", "b"}}, false},
      {R"({"edges":[["a"],[]]})", {{"a", ""}, {"", ""}}, false},
      {R"({"edges":null})", {}, false},
      {R"({"edges":["ab"]})", {{}}, true},
      {R"({"edges":[[1,"b"]]})", {{"", "b"}}, true},
  };
  for (const Case& c : cases) {
    WorkflowDraft d;
    Error err = json::Unmarshal(c.in, &d);
    EXPECT_EQ(static_cast<bool>(err), c.type_error) << c.in << ": " << ErrorText(err);
    // Compared after an error too, since the draft keeps what was read.
    EXPECT_EQ(d.Edges, c.want) << c.in;
  }
  WorkflowDraft d;
  // The message names the path to the field and the edge's `kJSONTypeName`, not a C++ type.
  EXPECT_EQ(ErrorText(json::Unmarshal(R"({"edges":[{"from":"a"}]})", &d)),
            "json: cannot unmarshal object into Go struct field WorkflowDraft.edges of type "
            "[2]string");
}

TEST(WorkflowDraftTest, CloneSharesNothing) {
  EXPECT_FALSE(Clone(nullptr).has_value());
  SessionWorkflowDraft source{.ID = "wd",
                              .Revision = 1,
                              .Draft = ValidDraft(),
                              .Source = WorkflowDraftSource{.ID = "s", .Kind = "user"}};
  // Gives the optional position a value, so that the copy's can be dereferenced and changed below.
  source.Draft.Nodes[0].X = 5;
  std::optional<SessionWorkflowDraft> copy = Clone(&source);
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(*copy, source);
  // A baseline for the source, since the clone itself is about to change.
  const SessionWorkflowDraft before = source;
  // The changes touch a string inside a vector, an optional number, an edge and the optional
  // source, so storage shared at any of these places would show up in `source`.
  copy->Draft.Nodes[0].Title = "changed";
  *copy->Draft.Nodes[0].X = 9;
  copy->Draft.Edges[0].To = "out";
  copy->Source->ID = "other";
  EXPECT_EQ(source, before);
}

}  // namespace
}  // namespace quelt::protocol
