// Where NewRegistry registers the built-in tool families.
#pragma once

namespace quelt::tools {

class Registry;

// Registers the built-in tool families of every registry, in this order: exec, the file tools,
// review_docx, edit_file, apply_patch, load_workspace_dependencies, the research tools,
// assemble_image_pptx, understand_image, the PDF tools, convert_document_to_pdf, the schedule
// tools, the literature tools, now, figure_checkpoint, get_context_remaining and the in-app
// browser tools. Each family's registration is called from here as the family lands; the
// conversation-control tools, MCP tools and cloud connectors are registered later by their owners.
void registerBuiltinToolFamilies(Registry& registry);

}  // namespace quelt::tools
