// The event channel and a terminal from real pages: Chromium (Debian's, driven by npm
// playwright-core), with three page names resolved to the loopback address so that the pages
// have origins that are not loopback. Prints one JSON line:
//   {"hello": first channel frame of the FIRST page, "second": {code, reason} of the SECOND
//    page's channel presenting a ticket the first page obtained, "terminal": {ready, lines},
//    "refused": {error, code} of the REFUSED page's channel upgrade, as the browser recorded it}
// The first page obtains its tickets with fetch and the token header (preflighted); the terminal
// page passes the token in the query. A page cannot see a refused upgrade, so its answer is read
// through a CDP Network session.
//   PAGE_PORT=N node events_browser.mjs TARGET TOKEN CWD FIRST SECOND REFUSED
import { createServer } from "node:http";
import { chromium } from "playwright-core";

const [target, token, cwd, first, second, refused] = process.argv.slice(2);
const wsTarget = target.replace(/^http/, "ws");
const pages = createServer((req, res) => {
  res.writeHead(200, { "Content-Type": "text/html" });
  res.end("<!doctype html><title>page</title>");
});
await new Promise((ok) => pages.listen(Number(process.env.PAGE_PORT || 0), "127.0.0.1", ok));
const port = pages.address().port;
const rules = [first, second, refused].map((n) => `MAP ${n} 127.0.0.1`).join(", ");
const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
  args: [`--host-resolver-rules=${rules}`, "--no-sandbox"],
});

async function openPage(name) {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(`http://${name}:${port}/`);
  return { context, page };
}

// In the page: opens the channel, presents the ticket and reports the first frame or the close.
const presentTicket = async ([url, ticket]) =>
  new Promise((resolve) => {
    const ws = new WebSocket(url);
    ws.onopen = () => ws.send(JSON.stringify({ type: "auth", ticket }));
    ws.onmessage = (e) => {
      resolve({ frame: JSON.parse(e.data) });
      ws.close(1000);
    };
    ws.onclose = (e) => resolve({ code: e.code, reason: e.reason });
  });

const out = {};
try {
  {
    const { context, page } = await openPage(first);
    const tickets = await page.evaluate(
      async ([url, tok]) => {
        const got = [];
        for (let i = 0; i < 2; i++) {
          const r = await fetch(url, {
            method: "POST",
            headers: { "X-Quelt-API-Token": tok, "Content-Type": "application/json" },
            body: "{}",
          });
          got.push((await r.json()).ticket);
        }
        return got;
      },
      [`${target}/api/events/ticket`, token],
    );
    out.tickets = tickets.length;
    out.hello = (await page.evaluate(presentTicket, [`${wsTarget}/api/events/channel`, tickets[0]]))
      .frame;
    await context.close();

    const other = await openPage(second);
    out.second = await other.page.evaluate(presentTicket, [
      `${wsTarget}/api/events/channel`,
      tickets[1],
    ]);
    await other.context.close();
  }
  {
    const { context, page } = await openPage(first);
    const query = new URLSearchParams({ cwd, terminal_protocol: "1", quelt_api_token: token });
    out.terminal = await page.evaluate(
      async (url) =>
        new Promise((resolve) => {
          const ws = new WebSocket(url);
          ws.binaryType = "arraybuffer";
          let ready = null;
          let text = "";
          const decoder = new TextDecoder();
          // The screen's lines without their escape sequences.
          const lines = () =>
            text
              .replace(/\x1b\[[0-9;?]*[A-Za-z]|\x1b\][^\x07]*\x07/g, "")
              .split(/\r?\n/)
              .map((l) => l.replace(/\r/g, ""));
          ws.onmessage = (e) => {
            if (typeof e.data === "string") {
              ready = ready ?? e.data;
              ws.send(JSON.stringify({ type: "input", data: "echo hi\n" }));
              return;
            }
            text += decoder.decode(e.data, { stream: true });
            if (lines().includes("hi")) {
              resolve({ ready, lines: lines() });
              ws.close(1000);
            }
          };
          ws.onclose = (e) => resolve({ ready, lines: lines(), code: e.code });
        }),
      `${wsTarget}/api/terminal/ws?${query}`,
    );
    await context.close();
  }
  {
    const { context, page } = await openPage(refused);
    const cdp = await context.newCDPSession(page);
    await cdp.send("Network.enable");
    const record = {};
    cdp.on("Network.webSocketHandshakeResponseReceived", (e) => {
      record.status = e.response.status;
    });
    cdp.on("Network.webSocketFrameError", (e) => {
      record.error = e.errorMessage;
    });
    const closed = new Promise((resolve) => cdp.on("Network.webSocketClosed", resolve));
    record.code = await page.evaluate(
      (url) =>
        new Promise((resolve) => {
          const ws = new WebSocket(url);
          ws.onclose = (e) => resolve(e.code);
        }),
      `${wsTarget}/api/events/channel`,
    );
    await closed;
    out.refused = record;
    await context.close();
  }
} finally {
  await browser.close();
  pages.close();
}
process.stdout.write(JSON.stringify(out) + "\n");
