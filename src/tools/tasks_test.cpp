/*
 * Runs task_write through a real Registry and checks what the model reads and what the emitter
 * receives. TasksFixture registers the tool and records each emitted list, so a test can tell a
 * rejected call from an accepted one by the recording as well as by the text.
 */
#include "tools/tasks.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tools/test_tools.h"

namespace quelt::tools {
namespace {

using protocol::TaskItem;

struct TasksFixture {
  std::shared_ptr<Registry> r = testing::NewTestRegistry();
  // One entry per emitter call. The handler's lambda copies the pointer, so Write can be const and
  // still record.
  std::shared_ptr<std::vector<std::vector<TaskItem>>> emitted =
      std::make_shared<std::vector<std::vector<TaskItem>>>();

  TasksFixture() { RegisterTasks(*r); }

  TextResult Write(const std::string& args) const {
    Context ctx = WithTaskEmit(Background(), [emitted = emitted](const std::vector<TaskItem>& t) {
      emitted->push_back(t);
    });
    // Execute goes through the registry rather than calling the handler, so failures come back in
    // the form the model sees.
    return r->Execute(ctx, "task_write", args);
  }
};

TEST(TaskWriteTest, RegistersAsReadOnlyCoreTool) {
  TasksFixture f;
  auto entry = f.r->toolSnapshot("task_write");
  ASSERT_NE(entry, nullptr);
  // CoreModule's name is "agent".
  EXPECT_EQ(entry->options.module.name, "agent");
  EXPECT_TRUE(entry->options.ReadOnly);
  EXPECT_FALSE(entry->options.Deferred);
  json::Value schema;
  ASSERT_TRUE(json::Unmarshal(entry->def.Function.Parameters.bytes, &schema).ok());
  // Compared as parsed values, so key order is free here, but the order inside "required" and
  // "enum" still counts.
  EXPECT_EQ(schema, json::Value::parse(R"({"type":"object","required":["tasks"],"properties":{
      "tasks":{"type":"array","description":"Complete todo list. Send the entire list every call.",
        "items":{"type":"object","required":["subject","status"],"properties":{
          "subject":{"type":"string","description":"One-line actionable title."},
          "description":{"type":"string","description":"Optional longer note."},
          "status":{"type":"string","enum":["pending","in_progress","completed"]}}}}}})"));
  // Proves that the escaped bytes in the description form one dash, directly followed by the line
  // break.
  EXPECT_NE(entry->def.Function.Description.find("current list every call \u2014\nthe runtime"),
            std::string::npos);
}

// The summary counts only completed items, hence 1/3, while the marks tell the other two apart.
TEST(TaskWriteTest, SummarisesAndEmitsTheTrimmedList) {
  TasksFixture f;
  TextResult out = f.Write(R"({"tasks":[
      {"subject":" A ","status":" completed ","description":"  note "},
      {"subject":"B","status":"in_progress"},
      {"subject":"C","status":"pending","description":"   "}]})");
  ASSERT_TRUE(out.err.ok()) << out.text;
  EXPECT_EQ(out.text,
            "Task list updated (1/3 completed):\n"
            "[x] 1. A\n"
            "[>] 2. B\n"
            "[ ] 3. C\n");
  ASSERT_EQ(f.emitted->size(), 1u);
  // The initialisers run subject, description, status. The blank description of C is trimmed to an
  // empty text.
  EXPECT_EQ(f.emitted->at(0),
            (std::vector<TaskItem>{
                {"A", "note", "completed"}, {"B", "", "in_progress"}, {"C", "", "pending"}}));
}

TEST(TaskWriteTest, EmptyListClears) {
  TasksFixture f;
  // An explicit empty list and a missing "tasks" key must behave alike.
  for (const std::string args : {R"({"tasks":[]})", "{}"}) {
    TextResult out = f.Write(args);
    EXPECT_TRUE(out.err.ok());
    EXPECT_EQ(out.text, "Task list cleared.");
  }
  // Clearing still emits, once per call, so a listener learns that the list is now empty.
  ASSERT_EQ(f.emitted->size(), 2u);
  EXPECT_TRUE(f.emitted->at(0).empty());
}

// All cases share one fixture, so the final check covers the whole table: a single emit from any
// row would fail it.
TEST(TaskWriteTest, RejectsBadListsWithoutEmitting) {
  TasksFixture f;
  const std::pair<std::string, std::string> cases[] = {
      {R"({"tasks":[{"subject":"a","status":"in_progress"},{"subject":"b","status":"in_progress"}]})",
       "at most one task may be in_progress at a time, got 2"},
      {R"({"tasks":[{"subject":"a","status":"Completed"}]})",
       R"(tasks[0].status "Completed" must be pending, in_progress, or completed)"},
      {R"({"tasks":[{"subject":"a","status":" done "}]})",
       R"(tasks[0].status " done " must be pending, in_progress, or completed)"},
      {R"({"tasks":[{"subject":"a","status":"pending"},{"subject":"b","status":"pending"},)"
       R"({"subject":"  ","status":"pending"}]})",
       "tasks[2].subject is required"},
      {R"({"tasks":"x"})",
       "invalid args: json: cannot unmarshal string into Go struct field taskWriteArg.tasks of "
       "type []taskItemArg"},
      {"not json", "invalid args: tool arguments are not a JSON object"},
  };
  for (const auto& [args, error] : cases) {
    SCOPED_TRACE(args);
    TextResult out = f.Write(args);
    EXPECT_EQ(out.err.Message(), error);
    // The error holds the bare message, while the text puts a marker line in front of it.
    EXPECT_EQ(out.text, "[tool_error]\n" + error);
  }
  EXPECT_TRUE(f.emitted->empty());
}

// The emitter is optional: without one the list is still checked and summarised as usual.
TEST(TaskWriteTest, WorksWithoutAnEmitter) {
  TasksFixture f;
  TextResult out =
      f.r->Execute(Background(), "task_write", R"({"tasks":[{"subject":"x","status":"pending"}]})");
  EXPECT_EQ(out.text, "Task list updated (0/1 completed):\n[ ] 1. x\n");
  // The null pointer becomes an empty function, WithTaskEmit returns the context unchanged, and
  // the lookup finds nothing.
  EXPECT_EQ(TaskEmitFromContext(WithTaskEmit(Background(), nullptr)), nullptr);
}

}  // namespace
}  // namespace quelt::tools
