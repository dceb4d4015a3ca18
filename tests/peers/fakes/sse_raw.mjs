// Reads one SSE response whole (a POST body when given) and parses it with the npm
// `eventsource-parser`, then prints {"raw": the bytes as received, "events": the data of every
// event, "comments": every comment} as one JSON line, so a test can check that the stream is
// exactly the frames it carries. Stops at the first "done" frame.
//   node sse_raw.mjs URL TOKEN [BODY]
import { createParser } from "eventsource-parser";

const [url, token, body] = process.argv.slice(2);
const events = [];
const comments = [];
let done = false;
const parser = createParser({
  onEvent: (e) => {
    events.push(e.data);
    try {
      if (JSON.parse(e.data).event === "done") done = true;
    } catch {}
  },
  onComment: (c) => comments.push(c),
});
const res = await fetch(url, {
  method: body === undefined ? "GET" : "POST",
  headers: { "X-Quelt-API-Token": token },
  body,
});
const decoder = new TextDecoder();
let raw = "";
for await (const chunk of res.body) {
  const text = decoder.decode(chunk, { stream: true });
  raw += text;
  parser.feed(text);
  if (done) break;
}
process.stdout.write(JSON.stringify({ status: res.status, raw, events, comments }) + "\n");
process.exit(0);
