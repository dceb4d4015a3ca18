// The built-in skill that designs a saveable workflow with the user.
#include "skills/skill.h"

namespace quelt::skills {

// Returns the skill as SKILL.md text, which the loader's RegisterLocalBuiltins parses like a file
// read from disk. The front matter has to start right after the opening parenthesis, since a line
// break there would become part of the text. Its name matches the slug the loader passes.
std::string_view CreateWorkflowContent() {
  static constexpr std::string_view kText = R"skill(---
name: create-workflow
description: 创建工作流。根据当前对话、用户上传的材料和反馈，交互式生成和修改可保存的 Quelt 工作流。
---

# 创建工作流

你的任务是和用户一起设计一个可保存、可复用的工作流草稿。

## 交互

1. 先调用 `read_workflow_draft` 读取当前草稿和它的 revision。修改时保留未改动步骤的 key。
2. 根据当前对话和用户上传的材料，直接给出一版可编辑的初稿；只有在无法判断目标时，才用 `ask_user` 提问。
3. 用 `read_file` 阅读附件；PDF 先调用 `ensure_pdf_runtime`，再用 `read_pdf_text` 和 `render_pdf_pages` 阅读。上下文被压缩过时，用 `read_workflow_history` 分页查看更早的对话。
4. 用 `publish_workflow_draft` 发布完整草稿，并带上读到的 revision；如果提示版本冲突，重新读取草稿后再发布。
5. 发布后简要说明改了什么，并提醒用户可以在预览面板查看、手动编辑、保存，或导出为 Markdown。

## 草稿格式

- `publish_workflow_draft` 的参数是 `revision` 和 `draft`。
- 草稿包含 name、domain、description、nodes 和 edges。
- 每个节点包含 key、title、tool、category，以及可选的 note。category 只能是 input、prep、analysis 或 output。
- edges 是上游 key 和下游 key 组成的对；不能有环、重复节点、悬空的边或自环。
- 最多 100 个节点。name 和 domain 不超过 60 个字符，description 不超过 500，title 不超过 80，tool 不超过 128，note 不超过 1000。

## 范围

这个技能只负责设计工作流：除了准备 PDF 阅读环境，不安装任何依赖，不运行工作流中的分析，也不修改用户的材料。
)skill";
  // The view points at a string literal, so it stays valid for the whole run of the program.
  return kText;
}

}  // namespace quelt::skills
