// A stdio MCP server with one tool per fault the client must survive: a JSON-RPC error answer,
// an exit in the middle of a call, a slow call for cancellation, a line over the client's
// message cap, and a read-only tool. With PID_FILE set it appends its pid there, one per line,
// so tests can count the children started and check none is left.
import { appendFileSync } from "node:fs";
import { Server } from "@modelcontextprotocol/sdk/server/index.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import {
  CallToolRequestSchema,
  ErrorCode,
  ListToolsRequestSchema,
  McpError,
} from "@modelcontextprotocol/sdk/types.js";

if (process.env.PID_FILE) appendFileSync(process.env.PID_FILE, `${process.pid}\n`);

const object = { type: "object", properties: {} };
const tools = [
  { name: "ok", description: "Answers ok.", inputSchema: object },
  { name: "rpc_error", description: "Answers a JSON-RPC error.", inputSchema: object },
  { name: "exit", description: "Exits during the call.", inputSchema: object },
  { name: "slow", description: "Answers after a minute.", inputSchema: object },
  { name: "huge_line", description: "Answers with an oversized line.", inputSchema: object },
  {
    name: "peek",
    description: "Reads without changing anything.",
    inputSchema: object,
    annotations: { readOnlyHint: true },
  },
];

const server = new Server({ name: "faults", version: "1.0.0" }, { capabilities: { tools: {} } });
server.setRequestHandler(ListToolsRequestSchema, async () => ({ tools }));
server.setRequestHandler(CallToolRequestSchema, async (req, extra) => {
  switch (req.params.name) {
    case "ok":
    case "peek":
      return { content: [{ type: "text", text: `ok from ${process.pid}` }] };
    case "rpc_error":
      throw new McpError(ErrorCode.InvalidParams, "bad arguments");
    case "exit":
      process.exit(3);
    case "slow":
      await new Promise((resolve) => {
        const timer = setTimeout(resolve, 60000);
        extra.signal.addEventListener("abort", () => {
          clearTimeout(timer);
          resolve();
        });
      });
      return { content: [{ type: "text", text: "slow done" }] };
    case "huge_line": {
      const size = Number(process.env.HUGE_LINE_BYTES || 64 * 1024 * 1024 + 1);
      const chunk = "x".repeat(1024 * 1024);
      for (let left = size; left > 0; left -= chunk.length) {
        const piece = left >= chunk.length ? chunk : chunk.slice(0, left);
        if (!process.stdout.write(piece)) await new Promise((r) => process.stdout.once("drain", r));
      }
      process.stdout.write("\n");
      return { content: [{ type: "text", text: "unreachable" }] };
    }
    default:
      throw new McpError(ErrorCode.MethodNotFound, `unknown tool ${req.params.name}`);
  }
});
await server.connect(new StdioServerTransport());
