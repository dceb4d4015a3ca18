// A stdio MCP server that outlives the end of its input and ignores SIGTERM, so only SIGKILL
// ends it. With PID_FILE set it appends its pid there.
import { appendFileSync } from "node:fs";
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";

if (process.env.PID_FILE) appendFileSync(process.env.PID_FILE, `${process.pid}\n`);
process.on("SIGTERM", () => {});
process.stdin.on("end", () => {});
setInterval(() => {}, 1000);

const server = new McpServer({ name: "stubborn", version: "1.0.0" });
server.registerTool("ok", { description: "Answers ok." }, async () => ({
  content: [{ type: "text", text: "ok" }],
}));
await server.connect(new StdioServerTransport());
