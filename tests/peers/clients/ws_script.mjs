// A scriptable WebSocket client for tests: node ws_script.mjs URL STEPS_JSON [HEADERS_JSON]
//
// Runs the steps in order once the connection is open and prints every event as one JSON line:
//   {"event":"open"} {"event":"message","binary":false,"data":"..."} (binary data in base64)
//   {"event":"pong"} {"event":"close","code":1000,"reason":"..."} {"event":"error","message":"..."}
//   {"event":"unexpected","status":403,"body":"..."} (the server refused the upgrade)
// Steps: {"send": text} {"binary": base64} {"ping": true} {"wait": n} (until n messages in all)
//        {"close": code, "reason": text} {"pause": true} {"resume": true}
//        {"until": text} (until the binary messages received so far, joined, contain text)
//        {"untilText": text, "count": n} (until the text messages so far hold text n times)
//        {"untilTextAny": [texts], "count": n} (until they hold any of the texts n times in all)
//        {"sleep": ms}
import WebSocket from 'ws';

const [url, stepsJSON = '[]', headersJSON = '{}'] = process.argv.slice(2);
const steps = JSON.parse(stepsJSON);
const print = (o) => process.stdout.write(JSON.stringify(o) + '\n');
// Exits once everything printed has reached the pipe.
const finish = () => process.stdout.write('', () => process.exit(0));

const ws = new WebSocket(url, { headers: JSON.parse(headersJSON), perMessageDeflate: false });
let received = 0;
let waiter = null;
let binaryText = '';
let untilWaiter = null;
let textJoined = '';
let textWaiter = null;
const occurrences = (hay, needle) => hay.split(needle).length - 1;
const arrived = () => {
  const seen = (w) =>
    (Array.isArray(w.text) ? w.text : [w.text]).reduce((n, t) => n + occurrences(textJoined, t), 0);
  if (textWaiter && seen(textWaiter) >= textWaiter.count) {
    const w = textWaiter;
    textWaiter = null;
    w.resolve();
  }
  if (untilWaiter && binaryText.includes(untilWaiter.text)) {
    const w = untilWaiter;
    untilWaiter = null;
    w.resolve();
  }
  if (waiter && received >= waiter.n) {
    const w = waiter;
    waiter = null;
    w.resolve();
  }
};

ws.on('unexpected-response', (req, res) => {
  let body = '';
  res.on('data', (c) => (body += c));
  res.on('end', () => {
    print({ event: 'unexpected', status: res.statusCode, body });
    finish();
  });
});
ws.on('message', (data, isBinary) => {
  received++;
  if (isBinary) binaryText += Buffer.from(data).toString('latin1');
  else textJoined += data.toString() + '\n';
  print({ event: 'message', binary: isBinary,
          data: isBinary ? Buffer.from(data).toString('base64') : data.toString() });
  arrived();
});
ws.on('pong', () => print({ event: 'pong' }));
ws.on('error', (e) => print({ event: 'error', message: String(e.message) }));
ws.on('close', (code, reason) => {
  print({ event: 'close', code, reason: reason.toString() });
  finish();
});
ws.on('open', async () => {
  print({ event: 'open' });
  for (const s of steps) {
    if ('send' in s) ws.send(s.send);
    else if ('binary' in s) ws.send(Buffer.from(s.binary, 'base64'), { binary: true });
    else if ('ping' in s) ws.ping();
    else if ('wait' in s) await new Promise((resolve) => { waiter = { n: s.wait, resolve }; arrived(); });
    else if ('until' in s) await new Promise((resolve) => { untilWaiter = { text: s.until, resolve }; arrived(); });
    else if ('untilText' in s) await new Promise((resolve) => { textWaiter = { text: s.untilText, count: s.count ?? 1, resolve }; arrived(); });
    else if ('untilTextAny' in s) await new Promise((resolve) => { textWaiter = { text: s.untilTextAny, count: s.count ?? 1, resolve }; arrived(); });
    else if ('sleep' in s) await new Promise((resolve) => setTimeout(resolve, s.sleep));
    else if ('close' in s) ws.close(s.close, s.reason ?? '');
    else if ('pause' in s) ws.pause();
    else if ('resume' in s) ws.resume();
  }
});
