/*
 * Offers a SubAgentExecutor to the model as a tool. Registration fetches the agent types once,
 * sorts them and builds both the description and the schema's enum from that list, so the two
 * agree and stay as they were at registration. A call then decodes its arguments, refuses empty
 * ones, runs the executor and puts a header naming the type and outcome above the text. A failed
 * run returns text and error together. Calls share only the executor pointer; the handler takes no
 * lock, so the executor must cope with concurrent runs.
 */
#include "tools/spawn_agent.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "tools/registry.h"
#include "tools/subagent_outcome.h"
#include "tools/tool_modules.h"

namespace quelt::tools {
namespace {

constexpr std::string_view kSubagentGroup = "subagent";

// spawn_agent_test.cpp compares this text literally.
constexpr std::string_view kAgentTypeDescription = "The type of specialist agent to spawn";
// Sent in the schema, next to the parameter. The language rule and the colleague advice also
// stand, in other words, in kPromptGuide; change both places together.
constexpr std::string_view kTaskDescription =
    "Detailed task description for the sub-agent. Brief the agent like a colleague who just "
    "walked into the room — include what you're trying to accomplish, what you've already done, "
    "and enough context for judgment calls. This is a Chinese product: default user-visible "
    "instructions to Chinese unless the user explicitly requests another language. Preserve code, "
    "commands, paths, logs, errors, tool/API names, model names, and proper nouns.";

// Ends with a blank line so that the bullets from buildSpawnAgentPrompt follow the heading
// directly; kPromptGuide starts with the newline that closes the list.
constexpr std::string_view kPromptOpening =
    "Launch a specialist sub-agent to handle a small, bounded task autonomously. You own the "
    "overall planning and synthesis: split larger work into short assignments, each with a "
    "concrete deliverable. The sub-agent runs with the same core capabilities as you (same ReAct "
    "loop, same tool execution engine) but with a focused tool set and system prompt for its "
    "specialty.\n"
    "\n"
    "## Available agents\n"
    "\n";

// Everything after the list of types.
constexpr std::string_view kPromptGuide =
    "\n"
    "## When to use spawn_agent\n"
    "- **explore**: Searching across many files or the web, or gathering information that might "
    "produce large results. Keeps your context clean because the results come back as a "
    "summary.\n"
    "- **plan**: Delegating a bounded design question within your overall plan. The plan agent "
    "analyzes the relevant code and returns implementation guidance; you read it and make the "
    "final planning decision yourself.\n"
    "\n"
    "## When NOT to use spawn_agent\n"
    "- Do not delegate a whole-repository refactor, a complete system, or investigation plus "
    "implementation plus verification in one assignment\n"
    "- For reading a specific file — use read_file directly\n"
    "- For running a single command — use exec directly\n"
    "- For local edits to existing files — do it yourself with edit_file\n"
    "- For new files or intentional full rewrites — do it yourself with write_file\n"
    "- For simple single-file searches — use exec with grep/find directly\n"
    "- For verification — run the relevant tests/build checks or a focused reproduction script "
    "yourself\n"
    "\n"
    "## Usage notes\n"
    "- Always provide a detailed task description — the sub-agent needs full context\n"
    "- This is a Chinese product: default user-visible work to Chinese unless the user explicitly "
    "requests another language. Write the task in Chinese and ask the sub-agent to answer in "
    "Chinese. Keep code, commands, file paths, logs, error messages, tool names, API names, model "
    "names, and proper nouns unchanged\n"
    "- The sub-agent returns a summary when done. Its result is not visible to the user — relay "
    "the findings back to the user yourself\n"
    "- Nested delegation must further narrow the assigned scope; it does not make an oversized "
    "assignment suitable\n"
    "- A tool failure may include partial findings. Treat them as unfinished and unverified; use "
    "them to decide what remains to do\n"
    "- Sub-agents with inherit_context (plan) receive your full conversation history\n"
    "\n"
    "## Writing the task description\n"
    "Brief the agent like a smart colleague who just walked into the room: it has not seen this "
    "conversation. Explain what you are trying to accomplish and why, what you have already "
    "learned or ruled out, and enough of the surrounding context for it to make judgment calls.\n"
    "- For explore: say what you are looking for and why, with search terms or file patterns to "
    "try\n"
    "- For plan: give the goal, the constraints, and the existing code structure\n"
    "\n"
    "Terse command-style prompts produce shallow, generic work.\n"
    "\n"
    "**Never delegate understanding.** Do not write phrases such as \"based on your findings, fix "
    "the bug\": they push the synthesis onto the agent. Read its findings, decide yourself, and "
    "give it a concrete assignment.\n"
    "\n"
    "## Examples\n"
    "\n"
    "<example>\n"
    "task: \"找到处理 POST /api/orders 路由的函数以及该路由经过的中间件，报告它们的文件路径和"
    "这个路由的输入校验逻辑。只看这一个路由，其他路由由我处理。\"\n"
    "agent_type: explore\n"
    "</example>\n"
    "\n"
    "<example>\n"
    "task: \"在现有的鉴权中间件中规划一项请求频率检查：给出插入位置和超限时的失败响应。相关的"
    "配置项和测试改动由我负责，不在本次范围内。\"\n"
    "agent_type: plan\n"
    "</example>";

// Added to successful results only; a failed run's text goes out without it.
constexpr std::string_view kRelayNotice =
    "IMPORTANT: The user cannot see this tool result automatically. Relay the substantive "
    "findings to the user.";

// A missing key leaves its member empty, so leaving out "task" and sending "" end in the same
// refusal.
struct spawnAgentArgs {
  std::string AgentType;
  std::string Task;
};
// The keys must stay equal to the property names in spawnAgentSchema, since the model fills in the
// arguments from that schema.
QUELT_JSON_RECORD(spawnAgentArgs, (AgentType, "agent_type"), (Task, "task"));

json::RawMessage spawnAgentSchema(const std::vector<AgentInfo>& agents) {
  // Starts as an explicit array because a default JSON value is null: with no agents the enum
  // would otherwise be null instead of an empty list.
  json::Value names = json::Value::array();
  for (const AgentInfo& agent : agents) names.push_back(agent.Name);
  // The JSON library reads a brace list as an object only when every element is a pair that starts
  // with a string; a lone value added at one level would turn that level into an array.
  json::Value schema = {
      {"type", "object"},
      {"properties",
       {{"agent_type",
         {{"type", "string"}, {"description", kAgentTypeDescription}, {"enum", std::move(names)}}},
        {"task", {{"type", "string"}, {"description", kTaskDescription}}}}},
      {"required", json::Value::array({"agent_type", "task"})},
  };
  return json::RawMessage(json::Marshal(schema).value());
}

}  // namespace

std::string buildSpawnAgentPrompt(const std::vector<AgentInfo>& agents) {
  std::string prompt(kPromptOpening);
  for (const AgentInfo& agent : agents) {
    // The pair "plan" and "Designs implementation plans." becomes "- **plan**: Designs
    // implementation plans." A line break inside a description would end the bullet early.
    prompt += Sprintf("- **%s**: %s\n", agent.Name, agent.Description);
  }
  prompt += kPromptGuide;
  return prompt;
}

// The returned function shares ownership of the executor and so keeps it alive as long as the tool
// exists. It uses the pointer unchecked, so the executor must not be null; RegisterSpawnAgent
// returns early in that case.
ToolFunc spawnAgentHandler(std::shared_ptr<SubAgentExecutor> executor) {
  return [executor = std::move(executor)](const Context& ctx,
                                          const ToolArguments& arguments) -> TextResult {
    spawnAgentArgs args;
    // These checks come before the run, so a malformed call never starts a sub-agent.
    if (Error err = arguments.Decode(&args)) return {{}, Errorf("parse args: %w", err)};
    // Neither value is trimmed or checked against the enum: the runner refuses unknown types.
    if (args.AgentType.empty()) return {{}, NewError("agent_type is required")};
    // Checked after agent_type, so a call lacking both is told about agent_type first.
    if (args.Task.empty()) return {{}, NewError("task description is required")};

    // The call waits here until the sub-agent has ended; ctx is handed on so that the runner works
    // under the caller's context.
    SubAgentRunResult run = executor->Run(ctx, args.AgentType, args.Task);
    // Judged on the runner's own error. The wrapped error returned below gives the same outcome,
    // because matching looks through wrapping.
    const protocol::SubagentOutcome outcome = SubagentOutcome(run.err);
    if (!run.err) {
      return {Sprintf("[Sub-agent: %s — %s]\n\n%s\n\n%s", args.AgentType, outcome, kRelayNotice,
                      run.text),
              {}};
    }
    // The error wraps the runner's, so a caller can still tell partial findings apart.
    Error err = Errorf("sub-agent %s failed: %w", args.AgentType, run.err);
    // run.text may be moved only here: the success branch above still needs it and has already
    // returned.
    std::string text = std::move(run.text);
    // Trimming serves the test only; text that is not blank keeps its own spacing. For text such
    // as "  \n" the error message stands in, so the model learns the reason. When there are
    // findings, the reason is in the returned error and not in the text.
    if (TrimSpace(text).empty()) text = Sprintf("%s\n\n没有可交的部分结果", err.Message());
    // Returning both lets the model read partial findings while the caller still sees a failure.
    return {Sprintf("[Sub-agent: %s — %s]\n\n%s", args.AgentType, outcome, text), err};
  };
}

void RegisterSpawnAgent(Registry& registry, std::shared_ptr<SubAgentExecutor> executor) {
  if (!executor) return;
  std::vector<AgentInfo> agents = executor->ListAgents();
  // ListAgents promises no order, so sorting gives the same types the same description and enum
  // whatever order the runner lists them in.
  std::sort(agents.begin(), agents.end(),
            [](const AgentInfo& a, const AgentInfo& b) { return a.Name < b.Name; });
  // The order in which a call's arguments are evaluated is unspecified and one of them moves from
  // executor, so no other argument here may use it. The agents list is a separate vector, fetched
  // beforehand.
  registry.Module(CoreModule)
      .RegisterReadOnlyDeferred("spawn_agent", buildSpawnAgentPrompt(agents),
                                spawnAgentSchema(agents), spawnAgentHandler(std::move(executor)),
                                std::string(kSubagentGroup));
}

}  // namespace quelt::tools
