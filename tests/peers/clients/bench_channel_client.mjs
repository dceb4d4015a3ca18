// The npm ws client of the event channel and terminal benchmarks. Prints one JSON line.
//   node bench_channel_client.mjs bursts WS_BASE TICKET OP_ID...
//     one channel, one subscription per op id to its finished run's replay; counts the frames,
//     the seconds from the first "subscribed" to the last "end", and the largest lead, in frames
//     delivered, of one still open subscription over another.
//   node bench_channel_client.mjs terminal WS_BASE TOKEN CWD COMMAND
//     a terminal WebSocket that runs COMMAND and exits; the binary bytes received and the
//     seconds from sending the command to the close.
//   node bench_channel_client.mjs stall WS_BASE MS TICKET OP_ID...
//     one channel subscribing once per op id whose client then stops reading for MS
//     milliseconds and reads on; how each subscription ended ("end", "gap", or "closed" when the
//     channel ended first) and the channel's close code.
//   node bench_channel_client.mjs follow WS_BASE TICKET OP_ID
//     one subscription to a running run; prints "d" on a line of its own the moment each chunk
//     holding a text_delta arrives, and "end" at the subscription's end.
//   node bench_channel_client.mjs open WS_BASE TOKEN CWD COUNT
//     COUNT terminals opened one after another: milliseconds from the upgrade request to
//     {"type":"terminal_ready"}, each.
import WebSocket from "ws";

const [mode, base, ...rest] = process.argv.slice(2);
// The ticket is bound to the origin it was issued for: the server's own.
const channelOptions = { perMessageDeflate: false, headers: { Origin: base.replace(/^ws/, "http") } };
const print = (o) => process.stdout.write(JSON.stringify(o) + "\n", () => process.exit(0));

if (mode === "bursts") {
  const [ticket, ...ops] = rest;
  const ws = new WebSocket(`${base}/api/events/channel`, channelOptions);
  const count = new Map();
  let frames = 0;
  let first = 0;
  let open = ops.length;
  let lead = 0;
  let since = null;
  ws.on("open", () => ws.send(JSON.stringify({ type: "auth", ticket })));
  ws.on("message", (data) => {
    const f = JSON.parse(data.toString());
    if (f.type === "hello") {
      ops.forEach((op, i) =>
        ws.send(JSON.stringify({
          type: "subscribe",
          subscription_id: `s${i}`,
          source: { kind: "local", path: `/api/chat/events?op_id=${op}&after_sequence=0` },
        })),
      );
      return;
    }
    if (!f.subscription_id) return;
    frames++;
    if (f.type === "subscribed" && !first) first = process.hrtime.bigint();
    count.set(f.subscription_id, (count.get(f.subscription_id) ?? 0) + 1);
    if (f.type === "end" || f.type === "gap" || f.type === "error") {
      if (f.type !== "end") console.error(JSON.stringify(f));
      count.delete(f.subscription_id);
      since = null;
      if (--open === 0) {
        const s = Number(process.hrtime.bigint() - first) / 1e9;
        ws.close(1000);
        print({ frames, seconds: s, lead });
      }
      return;
    }
    // Subscriptions start and end one after another; between two such changes every open
    // subscription has frames waiting, so the frames each received since the last change differ
    // by at most one pass when the turns are fair.
    if (!since || since.size !== count.size) since = new Map(count);
    const v = [...count].map(([id, n]) => n - (since.get(id) ?? n));
    lead = Math.max(lead, Math.max(...v) - Math.min(...v));
  });
} else if (mode === "stall") {
  const [ms, ticket, ...ops] = rest;
  const ws = new WebSocket(`${base}/api/events/channel`, channelOptions);
  const ended = {};
  ws.on("open", () => ws.send(JSON.stringify({ type: "auth", ticket })));
  ws.on("message", (data) => {
    const f = JSON.parse(data.toString());
    if (f.type === "hello") {
      ops.forEach((op, i) =>
        ws.send(JSON.stringify({
          type: "subscribe",
          subscription_id: `s${i}`,
          source: { kind: "local", path: `/api/chat/events?op_id=${op}&after_sequence=0` },
        })),
      );
      ws.pause();
      setTimeout(() => ws.resume(), Number(ms));
    } else if (f.type === "end" || f.type === "gap" || f.type === "error") {
      ended[f.subscription_id] = f.type;
      if (Object.keys(ended).length === ops.length) ws.close(1000);
    }
  });
  ws.on("close", (code) => {
    const how = { end: 0, gap: 0, error: 0, closed: 0 };
    ops.forEach((_, i) => how[ended[`s${i}`] ?? "closed"]++);
    print({ ...how, code });
  });
  ws.on("error", () => {});
} else if (mode === "follow") {
  const [ticket, op] = rest;
  const ws = new WebSocket(`${base}/api/events/channel`, channelOptions);
  ws.on("open", () => ws.send(JSON.stringify({ type: "auth", ticket })));
  ws.on("message", (data) => {
    const f = JSON.parse(data.toString());
    if (f.type === "hello") {
      ws.send(JSON.stringify({
        type: "subscribe",
        subscription_id: "run",
        source: { kind: "local", path: `/api/chat/events?op_id=${op}&after_sequence=0` },
      }));
    } else if (f.type === "chunk" && f.data.includes('"event":"text_delta"')) {
      process.stdout.write("d\n");
    } else if (f.type === "end" || f.type === "gap" || f.type === "error") {
      ws.close(1000);
      print({ end: f.type });
    }
  });
} else if (mode === "terminal") {
  const [token, cwd, command] = rest;
  const q = new URLSearchParams({ cwd, terminal_protocol: "1", cols: "200", rows: "50" });
  const ws = new WebSocket(`${base}/api/terminal/ws?${q}`, {
    headers: { "X-Quelt-API-Token": token },
    perMessageDeflate: false,
  });
  let bytes = 0;
  let t0 = 0n;
  ws.on("message", (data, binary) => {
    if (!binary) {
      t0 = process.hrtime.bigint();
      ws.send(JSON.stringify({ type: "input", data: command + "; exit\n" }));
      return;
    }
    bytes += data.length;
  });
  ws.on("close", (code) =>
    print({ bytes, seconds: Number(process.hrtime.bigint() - t0) / 1e9, code }));
} else if (mode === "open") {
  const [token, cwd, n] = rest;
  const q = new URLSearchParams({ cwd, terminal_protocol: "1" });
  const ms = [];
  for (let i = 0; i < Number(n); i++) {
    await new Promise((resolve) => {
      const t0 = process.hrtime.bigint();
      const ws = new WebSocket(`${base}/api/terminal/ws?${q}`, {
        headers: { "X-Quelt-API-Token": token },
        perMessageDeflate: false,
      });
      ws.on("message", (data, binary) => {
        if (binary) return;
        ms.push(Number(process.hrtime.bigint() - t0) / 1e6);
        ws.close(1000);
      });
      ws.on("close", resolve);
      ws.on("error", resolve);
    });
  }
  print({ ms });
}
