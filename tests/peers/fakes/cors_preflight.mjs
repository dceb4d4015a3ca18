// A real preflighted cross-origin fetch from Chromium (Debian's, driven by npm playwright-core).
// Two page names resolve to the loopback address, so the pages have origins that are not
// loopback; each page sends GET <target>/api/health with the X-Quelt-API-Token header, which
// needs a preflight. A page cannot see a refused preflight, so the preflight's status, headers
// and body are read through a CDP Network session. Prints one JSON line:
//   {"<origin>": {"preflight": {status, headers, body}, "fetch": {status, body} | {error}}, ...}
// The page server listens on PAGE_PORT (any free port when unset), so the test can list the
// origin it allows before the server starts.
//   PAGE_PORT=N node cors_preflight.mjs TARGET TOKEN NAME...
import { createServer } from "node:http";
import { chromium } from "playwright-core";

const [target, token, ...names] = process.argv.slice(2);
const pages = createServer((req, res) => {
  res.writeHead(200, { "Content-Type": "text/html" });
  res.end("<!doctype html><title>page</title>");
});
await new Promise((ok) => pages.listen(Number(process.env.PAGE_PORT || 0), "127.0.0.1", ok));
const port = pages.address().port;
const rules = names.map((n) => `MAP ${n} 127.0.0.1`).join(", ");
const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
  args: [`--host-resolver-rules=${rules}`, "--no-sandbox"],
});
const out = {};
try {
  for (const name of names) {
    const origin = `http://${name}:${port}`;
    const context = await browser.newContext();
    const page = await context.newPage();
    const cdp = await context.newCDPSession(page);
    const preflight = {};
    await cdp.send("Network.enable");
    // The body of a preflight is not kept for Network.getResponseBody; the Fetch domain holds
    // the response while it is read.
    await cdp.send("Fetch.enable", {
      patterns: [{ urlPattern: "*/api/health*", requestStage: "Response" }],
    });
    cdp.on("Fetch.requestPaused", async (e) => {
      if (e.request.method === "OPTIONS") {
        try {
          const got = await cdp.send("Fetch.getResponseBody", { requestId: e.requestId });
          preflight.body = got.base64Encoded
            ? Buffer.from(got.body, "base64").toString("utf8")
            : got.body;
        } catch (err) {
          preflight.bodyError = String(err);
        }
      }
      await cdp.send("Fetch.continueRequest", { requestId: e.requestId }).catch(() => {});
    });
    const seen = new Promise((resolve) => {
      cdp.on("Network.responseReceived", async (e) => {
        if (e.type !== "Preflight") return;
        preflight.status = e.response.status;
        preflight.headers = e.response.headers;
        preflight.requestId = e.requestId;
      });
      cdp.on("Network.loadingFinished", (e) => {
        if (e.requestId === preflight.requestId) resolve();
      });
      cdp.on("Network.loadingFailed", (e) => {
        if (e.requestId === preflight.requestId) resolve();
      });
    });
    await page.goto(`${origin}/`);
    const fetched = await page.evaluate(
      async ([url, tok]) => {
        try {
          const r = await fetch(url, { headers: { "X-Quelt-API-Token": tok } });
          return { status: r.status, body: await r.text() };
        } catch (err) {
          return { error: String(err) };
        }
      },
      [`${target}/api/health`, token],
    );
    await Promise.race([seen, new Promise((ok) => setTimeout(ok, 10000))]);
    delete preflight.requestId;
    out[origin] = { preflight, fetch: fetched };
    await context.close();
  }
} finally {
  await browser.close();
  pages.close();
}
process.stdout.write(JSON.stringify(out) + "\n");
