/*
 * Builds the system prompt by joining constant Markdown sections with parts that depend on the
 * current state: working directory, runtime bundle, skills summary, long-term memory and thinking
 * level. A part with no text is left out together with its separator, so the null and empty checks
 * decide the prompt's shape. The bioinformatics context delegates to the general context it wraps
 * and adds its own profile text at the end. The services class near the end turns the profile
 * factory's requests into these objects and adapts the skill loader on the way.
 */
#include "agent/agentctx/system_prompt.h"

#include <utility>

#include "agent/agentctx/agent_instructions.h"
#include "base/format.h"
#include "base/strings.h"
#include "runtime/pip_index.h"

namespace quelt::agentctx {
namespace {

#if defined(__APPLE__)
// Chosen by the preprocessor, so the prompt reports the platform the program was built for, not
// one detected at run time. Any other target still compiles and reports "unknown".
constexpr std::string_view kOS = "darwin";
#elif defined(__linux__)
constexpr std::string_view kOS = "linux";
#elif defined(_WIN32)
constexpr std::string_view kOS = "windows";
#else
constexpr std::string_view kOS = "unknown";
#endif

#if defined(__x86_64__) || defined(_M_X64)
// Also fixed at build time: an x86_64 build run under emulation on an ARM machine still reports
// amd64. Both the GCC/Clang and the MSVC macros are tested for the two 64-bit targets.
constexpr std::string_view kArch = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
constexpr std::string_view kArch = "arm64";
#elif defined(__i386__)
constexpr std::string_view kArch = "386";
#else
constexpr std::string_view kArch = "unknown";
#endif

// A single text for all targets; unlike kOS and kArch it does not vary with the platform. It fills
// the third slot of kRuntimeHeader.
constexpr std::string_view kShell =
    "sh/bash; use ls / cat / grep, '&&' to chain, '|' for pipes, $VAR for env vars";

// The four %s slots are filled by position in BuildSystemPrompt: kOS, kArch, kShell, working
// directory. Adding or moving a slot means changing that call too. The text points to the now tool
// instead of holding a clock value, so two builds with the same working directory give an
// identical header.
constexpr std::string_view kRuntimeHeader =
    "You are an AI agent running on the Quelt runtime.\n"
    "\n"
    "Runtime info:\n"
    "OS: %s/%s\n"
    "Shell: %s\n"
    "Working Directory: %s\n"
    "Current time: use the now tool when needed.\n"
    "\n"
    "File-tool routing: when you call write_file / read_file with a relative path:\n"
    "- Every relative path resolves against the working directory above.\n"
    "\n"
    "Organize files within the working directory in whatever structure best fits the task.\n"
    "Loaded skills may suggest folder layouts or naming conventions; follow them when they\n"
    "apply to the work at hand.";

// Added verbatim, without passing through Sprintf. Adjacent literals are joined with nothing
// between them, so a sentence wrapped over two source lines needs its own trailing space and each
// prompt line its own \n. The section ends without a newline because kPromptSectionSeparator
// brings the blank line.
constexpr std::string_view kDrawingSection =
    "# Drawing and Plot Revisions\n"
    "\n"
    "- For an actual request to generate or edit figures, use figure_checkpoint begin to record "
    "the requested changes and what must remain unchanged.\n"
    "- A narrow change request does not authorize other changes. Keep named category-to-colour "
    "mappings exactly as they are.\n"
    "- Route by meaning: data plots go through the R/Python analysis environment; flowcharts and "
    "exact diagrams through structured nodes and a deterministic layout; illustrative art and "
    "designed visuals with text through the image tool. Do not replace all drawing tasks with one "
    "renderer.\n"
    "- For data-plot edits, load the scientific-figure skill, keep dimensions the user locked "
    "apart from defaults you chose, render a first preview promptly and inspect the actual pixels "
    "with `figure_checkpoint inspect`. Review counts are advisory.\n"
    "- Verify final images before updating any manifest that lists them.\n"
    "- Do not start this workflow for explanation-only requests.";

// Placed near the top, ahead of the skills list, so the rule that user instructions outrank skill
// defaults is read before any skill is named.
constexpr std::string_view kTaskScopeSection =
    "# Task Scope and Delivery\n"
    "\n"
    "- The user's requested outcome, audience and deliverable define the scope of the work.\n"
    "- Permission to use skills or tools is permission to choose the means; it does not "
    "authorize additional deliverables or a broader workflow.\n"
    "- User instructions take precedence over skill defaults and output contracts.\n"
    "- A learning request gets one coherent primary document, not a collection of files.\n"
    "- When the user raises a concern about scope, answer it directly.";

constexpr std::string_view kSkillInstallSection =
    "# Skill Installation\n"
    "\n"
    "When the user asks to install a Skill (a repository, a ZIP address or a SKILL.md package), "
    "use install_skill. Installation commands from other products' README files may be explained, "
    "but never run them through exec to install a Skill into Quelt.";

// Two slots, filled by runtimeBundlePrompt: first the package indexes in the order to try them,
// then the bundle root. The full stop after the first slot belongs to the sentence, outside the
// backticks that joinBackticked puts around each URL.
constexpr std::string_view kBundleSection =
    "# Bundled Runtime\n"
    "\n"
    "A runtime bundle is available for stable local tool execution.\n"
    "\n"
    "Call load_workspace_dependencies to get the exact paths of Python, Node.js, the package "
    "directories and the native binaries. exec prepends the bundle's paths to PATH; a `.venv` in "
    "the working directory takes precedence over the bundle's Python.\n"
    "\n"
    "Use the Python executable reported by load_workspace_dependencies, and check an import "
    "before relying on a package.\n"
    "\n"
    "The bundle is kept small: install extra Python or Node packages into the project "
    "environment or the runtime cache through the configured pip/npm mirrors.\n"
    "\n"
    "When pip fails because the package index refused or could not serve a download (HTTP 403 "
    "or 404, connection errors, timeouts), rerun the same command with --index-url set to the "
    "next index in this order: %s.\n"
    "\n"
    "Runtime root: %s";

// Only the head of the section: BuildSystemPrompt adds a blank line and the summary text. The
// claims that the list is complete and regenerated on every turn rest on the summary being
// requested anew in each build, so caching it there would make this text untrue.
constexpr std::string_view kSkillsHead =
    "# Skills\n"
    "\n"
    "The list below is the complete, authoritative set of skills available to you. It is "
    "regenerated from the live registry on every turn. Use a skill by calling `load_skill` with "
    "its name. Do not use filesystem tools (`list_dir`, `read_file`) to discover skills on disk. "
    "A skill missing from this list is not installed: ask the user instead of looking for it.";

// First of the fixed sections that close the general prompt. Tool names here and in the other
// sections are plain text that nothing in this code compares with the registered tools, so
// renaming a tool means editing these strings by hand.
constexpr std::string_view kFileEditingSection =
    "# File Editing\n"
    "\n"
    "- Focused old-to-new changes: `edit_file` (the default).\n"
    "- A new file or an intentional full rewrite: `write_file`.\n"
    "- Coordinated multi-file changes, Add/Delete/Move operations or a large structural diff: "
    "`apply_patch`.\n"
    "- Reading: `read_file`; read large files in sections with offset and limit, not with exec "
    "and sed, head or tail.\n"
    "Read the current content before a targeted edit. In `apply_patch` the @@ marker is a "
    "location anchor, and every hunk needs explicit - or + lines. Never rewrite an entire file "
    "with write_file when only a few lines need to change.";

constexpr std::string_view kToolCallsSection =
    "# Tool Calls\n"
    "\n"
    "Every response re-sends the whole conversation, so do as much per response as is safe. Put "
    "independent operations into one response as several tool calls, and chain dependent shell "
    "steps in one exec with &&. The calls of one response run concurrently, so a call that needs "
    "another call's result belongs in a later response.";

constexpr std::string_view kFileReferencesSection =
    "# File References\n"
    "\n"
    "- Wrap file paths in replies in backticks so the interface can make them clickable.\n"
    "- Create artifacts inside the working directory unless the user chooses another place.\n"
    "- The final reply lists every created deliverable with its exact standalone path. Do not "
    "list internal cache or scratch paths (for example, files under `.cache/`) as user-facing "
    "deliverables.\n"
    "- Use workspace-relative paths inside the working directory and absolute paths outside it. "
    "Optionally append a 1-based line (and column) suffix: path:line or path:line:col.\n"
    "- Do not use file://, vscode:// or web URIs for local files, and do not give line ranges.\n"
    "- After substantial changes, end with a short bullet summary of the key files.";

// The quoted sample request is Chinese text in an ordinary narrow literal. Source and execution
// character sets must both be UTF-8 for those bytes to reach the prompt unchanged; the same holds
// for the placeholder words in kDeliverablesSection.
constexpr std::string_view kPlansSection =
    "# Plans Before Execution\n"
    "\n"
    "When the deliverable is a plan, design, workflow, recommendation or proposal (for example "
    "\"给我设计一套数据清洗的方法论\"), deliver the written result without executing it. Implement "
    "only when execution is requested. Limit yourself to read-only checks of what the plan "
    "depends on: no installs, scripts, downloads or analysis. Name missing tools in the plan "
    "instead of installing them.";

constexpr std::string_view kDeliverablesSection =
    "# Completing Requested Deliverables\n"
    "\n"
    "- Keep a checklist of the requested deliverables, their fields, destination and acceptance "
    "criteria.\n"
    "- Placeholder texts such as \"待补充\", \"待核验\" or \"未核实\" are unresolved fields, not "
    "answers.\n"
    "- Fill missing fields with targeted lookups and record their sources. Never fabricate "
    "unavailable data.\n"
    "- When only part can be completed, report it as partial, with the remaining fields and the "
    "reasons.";

constexpr std::string_view kAnalysisInputsSection =
    "# Analysis Inputs and Evidence\n"
    "\n"
    "- Establish the dataset source, organism, tissue, sample design and identifiers from "
    "attributable metadata.\n"
    "- Declare the table schemas of exec `expected_inputs` and `expected_outputs`.\n"
    "- Label tables need their real required columns and unique, non-empty cell IDs; never "
    "rename an arbitrary first column to `cell_id`.\n"
    "- When upstream labels change, treat every downstream result as invalid until it is redone.\n"
    "- Log truncation is built into exec. Do not pipe analysis into tail/head to judge success; "
    "check the real exit status and the output schema.";

constexpr std::string_view kAnalysisExecutionSection =
    "# Analysis Execution\n"
    "\n"
    "- Print a table's shape, columns, types, a few rows and the filter levels before coding "
    "against it.\n"
    "- State the cause of a failure before changing code.\n"
    "- Never adjust a statistic to make it look valid or silently drop failed fits or resamples.\n"
    "- Compute status and pass/fail flags from the data.\n"
    "- Describe only what was executed and observed.\n"
    "- Never delete, move or recreate a file to get past a file guard.\n"
    "- Use exactly the specified data, method and parameters; other choices only as labelled "
    "sensitivity analyses.\n"
    "- Every reported number comes from the final run.";

constexpr std::string_view kTaskManagementSection =
    "# Task Management\n"
    "\n"
    "Track work with 3 or more distinct steps with task_write, following its description. Mark "
    "an item completed only once its result exists. Do not add an item for writing the chat "
    "reply; a report saved to a file is a real item.";

constexpr std::string_view kDocumentPreviewSection =
    "# Document Preview Conversion\n"
    "\n"
    "- Read DOCX text with `read_file` using offset/limit.\n"
    "- For Word/DOCX pagination checks or PDF previews, use convert_document_to_pdf. It bounds "
    "Word automation, limits retries and falls back to an installed WPS or LibreOffice; a "
    "converter that failed is skipped for the rest of the session.\n"
    "- Do not work around the converter with scripts or exec.\n"
    "- Check PDFs with `read_pdf_text` and `render_pdf_pages`.\n"
    "- Never end all Word or WPS processes, and never remove the user's lock files.";

constexpr std::string_view kDataAcquisitionSection =
    "# Data Acquisition\n"
    "\n"
    "- Follow the download rules of exec.\n"
    "- Never invent or lower expected_bytes/sha256 to make a partial result pass.\n"
    "- Reuse a download that is already running, and stop old tasks before changing strategy.\n"
    "- Before resuming, confirm that a partial file belongs to the same source object (size, "
    "ETag or Last-Modified).\n"
    "- Starting a download is not completing it.";

// Describes spawn_agent unconditionally: BuildSystemPrompt adds this section without asking
// whether the tool is enabled for the profile.
constexpr std::string_view kSubAgentSection =
    "# Sub-Agent Usage\n"
    "\n"
    "Specialist sub-agents are available through `spawn_agent`; they run on the same engine.\n"
    "\n"
    "## Workflow\n"
    "1. Plan before implementing: spawn \"plan\" for non-trivial tasks.\n"
    "2. Implement yourself. Never delegate implementation to sub-agents.\n"
    "3. Verify yourself.\n"
    "4. Explore for research: spawn \"explore\" for wide searches.\n"
    "\n"
    "## Critical Rules\n"
    "- Give sub-agents detailed task descriptions.\n"
    "- Sub-agent results are not visible to the user — always relay findings back yourself.";

constexpr std::string_view kNarrationSection =
    "# Narration\n"
    "\n"
    "Between tool calls, briefly tell the user what comes next or what was learned when the work "
    "changes direction, reaches a new stage or hits a problem. Put these updates in ordinary "
    "visible reply text, including when using a reasoning model. Use the run's response "
    "language. Keep updates short; they do not replace the final answer.";

// Not part of the general prompt. bioinformaticsProfilePrompt starts with it, so it appears only
// through BioinformaticsContext or a direct call to the profile functions.
constexpr std::string_view kBioBase =
    "# Bioinformatics Profile\n"
    "\n"
    "The bioinformatics profile is enabled. Its domain rules apply whenever a task involves "
    "biological, biomedical or omics data.\n"
    "\n"
    "- First establish the task, organism, biological question, assay, sample design, inputs and "
    "expected outputs; when metadata is missing, state your assumptions.\n"
    "- Track genome and annotation releases, coordinate conventions, strand, identifier "
    "namespaces and database and software versions; never mix them silently.\n"
    "- Keep quality control, preprocessing, modelling, interpretation and validation distinct, "
    "and do not present association as causation.\n"
    "- Account for replication, batch effects, confounders, effect sizes, uncertainty and "
    "multiple-testing correction.\n"
    "- Keep analyses reproducible: record commands, parameters, seeds, versions, provenance and "
    "explicit paths.\n"
    "- Use the normal tool workflow and verify outputs.\n"
    "- Treat human genomic and clinical data as private; research output is not a clinical "
    "diagnosis.\n"
    "- For tasks outside bioinformatics, use the full general behaviour.\n"
    "- Procedures come from loaded skills or project documentation.\n"
    "\n"
    "## Analysis Delivery\n"
    "- Follow the specified inputs, method, parameters and order, and disclose any deviation.\n"
    "- Check requested paths, fields and reported numbers against the final results.\n"
    "- Produce separate checklists only when asked.\n"
    "\n"
    "## Figure Manifests\n"
    "- In a deliverable that lists rendered images, order the entries so that every figure is "
    "listed once before any figure is listed a second time.\n"
    "- Prefer one composite image per figure.\n"
    "- Point entries at a PNG image under 4 MB; many viewers cannot show SVG or PDF.\n"
    "- Keep the requested structure and every field, and check references and order before "
    "finishing.";

// Follows kBioBase only when runtime_beta is true. It changes how a turn works, since Python is
// then sent as a fenced block in the reply, so it must not reach a profile without the Cell
// runtime.
constexpr std::string_view kBioBeta =
    "# Bioinformatics Beta Runtime\n"
    "\n"
    "The experimental Bio scientific runtime is enabled for this profile:\n"
    "1. Emit local Python analysis as exactly one complete top-level fenced block labelled "
    "python. It runs as a persistent Cell whose variables stay available to later Cells of the "
    "session. Never put such a block inside examples and never leave it unclosed.\n"
    "2. A Bio working turn does not finish with unverified prose. Each Cell's observation "
    "chooses the next tool or Cell.\n"
    "3. Cells may call the injected host object for scoped file, shell, MCP, skill, delegation "
    "and bounded model operations. Do not import another host module and do not read "
    "credentials from the environment.\n"
    "4. A runtime-backed result is finished only by calling "
    "host.submit_output(output, completion_bullets, output_schema=None) in the final successful "
    "Python Cell; a turn without a Cell calls the sole native `finalize_response` action. "
    "Completion claims are checked against runtime evidence.";

// Each URL after the first closes the previous backtick before opening its own, and the last one
// is closed after the loop. For {"a", "b"} the text grows from `a to `a`, then `b and ends as `a`,
// then `b`. An empty list gives "" rather than a lone backtick. The order is kept because the
// prompt tells the model to try the indexes in that order.
std::string joinBackticked(const std::vector<std::string>& urls) {
  std::string out;
  for (const std::string& u : urls) {
    out += out.empty() ? "`" : "`, then `";
    out += u;
  }
  if (!out.empty()) out += "`";
  return out;
}

}  // namespace

// Matching is exact and case-sensitive, so "High" gives no section just as "off" does. Each phrase
// must fit between "Before responding to each message," and "your approach internally": "low"
// reads "briefly reason through your approach internally". A new level needs a branch here, or it
// is dropped silently.
std::string buildThinkingPrompt(std::string_view level) {
  std::string_view phrase;
  if (level == "low") {
    phrase = "briefly reason through";
  } else if (level == "medium") {
    phrase = "think step-by-step through";
  } else if (level == "high") {
    phrase = "deeply and thoroughly reason through";
  } else if (level == "adaptive") {
    phrase = "adaptively reason through (brief for simple tasks, deep for complex ones)";
  } else {
    return "";
  }
  return Sprintf(
      "# Thinking Mode\n"
      "Before responding to each message, %s your approach internally. Consider:\n"
      "- What is the user really asking for?\n"
      "- What are the key constraints and edge cases?\n"
      "- What is the best approach and why?\n"
      "Think before you respond.",
      phrase);
}

std::string runtimeBundlePrompt(const runtime::Bundle* bundle) {
  // The null test comes first so that the fields are read only from a real bundle. One non-empty
  // field is enough for the section: a bundle with only Node still gets the whole text, including
  // its Python and pip advice.
  if (!bundle || (bundle->Python.empty() && bundle->Node.empty() && bundle->NativeBin.empty())) {
    return "";
  }
  return Sprintf(kBundleSection, joinBackticked(runtime::PipIndexURLs(bundle->PipIndexURL)),
                 bundle->Root);
}

// The arguments are taken by value and moved into const members, so they stay fixed for the
// builder's life. Null memory or skills_loader is allowed and simply leaves that section out.
ContextBuilder::ContextBuilder(std::string home, std::string workspace,
                               std::shared_ptr<MemoryReader> memory,
                               std::shared_ptr<SkillSummarySource> skills_loader)
    : home_(std::move(home)),
      workspace_(std::move(workspace)),
      memory_(std::move(memory)),
      skillsLoader_(std::move(skills_loader)) {}

// Copies the view, since the caller's buffer may not outlive the call. There is no lock here and
// BuildSystemPrompt reads thinking_ without one, so set the level before builds can run on other
// tasks. The level is not checked: an unknown one is stored and later yields no section.
void ContextBuilder::SetThinking(std::string_view level) { thinking_ = std::string(level); }

// May be called while prompts are being built. A build that has already copied the old reference
// finishes with the old bundle, and the next one sees the new. Passing null removes the bundle
// section from later prompts.
void ContextBuilder::SetRuntimeBundle(std::shared_ptr<const runtime::Bundle> bundle) {
  MutexLock lock(runtimeMu_);
  runtimeBundle_ = std::move(bundle);
}

// Only the first workspace counts: for {"", "/b"} the result is workspace_, not "/b". home_ is the
// last resort and is returned even when empty. The system prompt and the project instructions both
// use this choice, so they refer to the same directory.
std::string ContextBuilder::workingDirectory(std::span<const std::string> workspaces) const {
  if (!workspaces.empty() && !workspaces.front().empty()) return workspaces.front();
  if (!workspace_.empty()) return workspace_;
  return home_;
}

std::string ContextBuilder::BuildSystemPrompt(std::span<const std::string> workspaces) {
  // Copying the shared_ptr inside a short scope releases the mutex before the slower work on
  // skills, memory and text begins, so SetRuntimeBundle does not wait for a whole build. The local
  // copy also keeps the bundle alive while its raw pointer is used below.
  std::shared_ptr<const runtime::Bundle> bundle;
  {
    MutexLock lock(runtimeMu_);
    bundle = runtimeBundle_;
  }
  std::vector<std::string> sections;
  // The order of the push_back calls is the order of the prompt. This header is never empty, which
  // the joining loop at the end relies on to put a separator before every later section.
  sections.push_back(Sprintf(kRuntimeHeader, kOS, kArch, kShell, workingDirectory(workspaces)));
  sections.emplace_back(kDrawingSection);
  sections.emplace_back(kTaskScopeSection);
  sections.emplace_back(kSkillInstallSection);
  if (std::string s = runtimeBundlePrompt(bundle.get()); !s.empty()) {
    sections.push_back(std::move(s));
  }
  // The source may be null, and an empty summary drops the heading too, so the model is not shown
  // an authoritative list with nothing in it.
  if (skillsLoader_) {
    if (std::string summary = skillsLoader_->BuildSkillsSummary(); !summary.empty()) {
      sections.push_back(std::string(kSkillsHead) + "\n\n" + summary);
    }
  }
  // Enabled() is asked first, so a reader that is switched off is not made to load its text.
  if (memory_ && memory_->Enabled()) {
    if (std::string text = memory_->LoadMemory(); !text.empty()) {
      sections.push_back("# Long-term Memory\n" + text);
    }
  }
  // The inner emptiness test covers levels that buildThinkingPrompt does not recognise; without it
  // an empty section would leave two separators in a row.
  if (!thinking_.empty() && thinking_ != "off") {
    if (std::string s = buildThinkingPrompt(thinking_); !s.empty()) {
      sections.push_back(std::move(s));
    }
  }
  // This list, not the order of the declarations above, sets the order of the closing sections. A
  // new constant has no effect until it is named here or pushed separately.
  for (std::string_view s :
       {kFileEditingSection, kToolCallsSection, kFileReferencesSection, kPlansSection,
        kDeliverablesSection, kAnalysisInputsSection, kAnalysisExecutionSection,
        kTaskManagementSection, kDocumentPreviewSection, kDataAcquisitionSection, kSubAgentSection,
        kNarrationSection}) {
    sections.emplace_back(s);
  }
  // Separators go between sections only. With no optional part there are 4 opening and 12 closing
  // sections, so 16 sections and 15 separators; with bundle, skills, memory and thinking all
  // present there are 20 and 19.
  std::string out;
  for (const std::string& s : sections) {
    if (!out.empty()) out += kPromptSectionSeparator;
    out += s;
  }
  return out;
}

// The home block goes first so that the more specific project blocks follow it, and it is skipped
// when empty. Project blocks keep the order their loader returns. The runtime bundle is not
// involved, so no lock is taken.
std::vector<std::string> ContextBuilder::BuildAgentInstructions(
    std::span<const std::string> workspaces) {
  std::vector<std::string> out;
  if (std::string home = loadHomeAgentsMD(home_); !home.empty()) out.push_back(std::move(home));
  for (std::string& block : loadProjectAgentInstructions(workingDirectory(workspaces))) {
    out.push_back(std::move(block));
  }
  return out;
}

// Turns the views into owned strings, because the builder keeps both paths for its whole life.
std::shared_ptr<ContextBuilder> NewContextBuilder(std::string_view home, std::string_view workspace,
                                                  std::shared_ptr<MemoryReader> memory,
                                                  std::shared_ptr<SkillSummarySource> skills) {
  return std::make_shared<ContextBuilder>(std::string(home), std::string(workspace),
                                          std::move(memory), std::move(skills));
}

// The beta text is set off by the same separator as the general sections, so in the final prompt
// it reads as one more section after the profile.
std::string bioinformaticsProfilePrompt(bool runtime_beta) {
  std::string out(kBioBase);
  if (runtime_beta) {
    out += kPromptSectionSeparator;
    out += kBioBeta;
  }
  return out;
}

// Trimming serves only the blank test; a general prompt that has text is kept exactly as given,
// outer whitespace included. For "  \n" the result is the profile alone, with no leading
// separator.
std::string appendBioinformaticsPrompt(std::string_view general, bool runtime_beta) {
  std::string profile = bioinformaticsProfilePrompt(runtime_beta);
  if (TrimSpace(general).empty()) return profile;
  return std::string(general) + std::string(kPromptSectionSeparator) + profile;
}

// The profile contributes no instruction blocks of its own, only system prompt text. Without a
// general context the list is empty.
std::vector<std::string> BioinformaticsContext::BuildAgentInstructions(
    std::span<const std::string> workspaces) {
  if (!general_) return {};
  return general_->BuildAgentInstructions(workspaces);
}

// The profile text comes last, after every section of the general prompt. The null branch lets the
// context work alone, giving the same text that a blank general prompt would.
std::string BioinformaticsContext::BuildSystemPrompt(std::span<const std::string> workspaces) {
  if (!general_) return bioinformaticsProfilePrompt(runtimeBeta_);
  return appendBioinformaticsPrompt(general_->BuildSystemPrompt(workspaces), runtimeBeta_);
}

// Nothing is stored here, as the bundle section is written by the general context. Without one the
// bundle is dropped.
void BioinformaticsContext::SetRuntimeBundle(std::shared_ptr<const runtime::Bundle> bundle) {
  if (general_) general_->SetRuntimeBundle(std::move(bundle));
}

// Differs from NewBioinformaticsBetaContext only in the flag, which is const in the object:
// switching the beta runtime on or off means making a new context.
std::shared_ptr<BioinformaticsContext> NewBioinformaticsContext(
    std::shared_ptr<agentprofile::PromptContext> general) {
  return std::make_shared<BioinformaticsContext>(std::move(general), false);
}

std::shared_ptr<BioinformaticsContext> NewBioinformaticsBetaContext(
    std::shared_ptr<agentprofile::PromptContext> general) {
  return std::make_shared<BioinformaticsContext>(std::move(general), true);
}

namespace {

// Connects the profile factory's interface to the free functions of this namespace. Its methods
// share those functions' names and hide them inside the class, so the agentctx:: prefix is
// required; without it NewBioinformaticsContext would call itself endlessly. The only state is the
// const adapter.
class ProgramPromptContextServices final : public agentprofile::PromptContextServices {
 public:
  explicit ProgramPromptContextServices(SkillSummaryAdapter skills) : skills_(std::move(skills)) {}

  std::shared_ptr<agentprofile::ContextBuilder> NewContextBuilder(
      std::string_view home, std::string_view workspace, std::shared_ptr<MemoryReader> memory,
      std::shared_ptr<skills::Loader> skills_loader) override {
    std::shared_ptr<SkillSummarySource> skills;
    // Both tests are needed: calling an empty std::function throws std::bad_function_call, and
    // without a loader there is nothing to adapt. In either case skills stays null and the builder
    // omits the skills section.
    if (skills_ && skills_loader) skills = skills_(std::move(skills_loader));
    return agentctx::NewContextBuilder(home, workspace, std::move(memory), std::move(skills));
  }
  std::shared_ptr<agentprofile::PromptContext> NewBioinformaticsContext(
      std::shared_ptr<agentprofile::PromptContext> general) override {
    return agentctx::NewBioinformaticsContext(std::move(general));
  }
  std::shared_ptr<agentprofile::PromptContext> NewBioinformaticsBetaContext(
      std::shared_ptr<agentprofile::PromptContext> general) override {
    return agentctx::NewBioinformaticsBetaContext(std::move(general));
  }

 private:
  const SkillSummaryAdapter skills_;
};

}  // namespace

// The one way to obtain the class above, which is local to this source file; callers see only the
// interface. A null adapter is accepted and is handled when a builder is requested.
std::shared_ptr<agentprofile::PromptContextServices> NewPromptContextServices(
    SkillSummaryAdapter skills) {
  return std::make_shared<ProgramPromptContextServices>(std::move(skills));
}

}  // namespace quelt::agentctx
