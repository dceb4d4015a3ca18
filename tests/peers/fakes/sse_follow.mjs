// Follows an SSE route of the app server the way a browser console does: with the npm
// `eventsource` client, the token in the query (an event source cannot send headers). Appends
// the data of every message to OUT, one line each, and closes on the first "done" frame or
// "resync_required" frame; given an op id, on that run's "done" or finished run state (the live
// stream carries the agent's events, not the journal's closing line), since the
// journal frames carry no id and the client's own reconnection would ask for the same lines
// again. Exits 2 when the stream fails before that.
//   node sse_follow.mjs URL OUT [OP_ID]
import { appendFileSync, writeFileSync } from "node:fs";
import { EventSource } from "eventsource";

const [url, out, op] = process.argv.slice(2);
writeFileSync(out, "");
const es = new EventSource(url);
es.onmessage = (message) => {
  appendFileSync(out, message.data + "\n");
  let frame;
  try {
    frame = JSON.parse(message.data);
  } catch {
    return;
  }
  const run = frame.event === "run_state" && frame.data && frame.data.run;
  const finished =
    run &&
    ["completed", "cancelled", "failed"].includes(run.state) &&
    !run.execution_active &&
    !run.cleanup_pending;
  const ends =
    frame.event === "resync_required" ||
    (frame.event === "done" && (!op || frame.op_id === op)) ||
    (op && frame.op_id === op && finished);
  if (ends) {
    es.close();
    process.exit(0);
  }
};
es.onerror = () => {
  es.close();
  process.exit(2);
};
