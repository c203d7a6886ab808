// The embedded page in headless Chromium against the test host: calls, errors, channels, events,
// dialogs and the token.
import assert from "node:assert/strict";
import net from "node:net";
import { after, before, describe, test } from "node:test";
import { startBrowser, startHost } from "./support.mjs";

// In the page: the test host's contract, spoken directly.
const helpers = ({ token }) => {
  window.__t = {
    async call(cmd, args = {}, auth = true) {
      const res = await fetch("/invoke/" + encodeURIComponent(cmd), {
        method: "POST",
        headers: auth ? { Authorization: "Bearer " + token } : {},
        body: JSON.stringify(args),
      });
      return { status: res.status, body: JSON.parse(await res.text()) };
    },
    socket() {
      const items = [];
      const ws = new WebSocket(location.origin.replace(/^http/, "ws") + "/ws?token=" + token);
      // Done with each message at once: the host holds a channel's output until its page says so.
      let received = 0;
      ws.onmessage = (ev) => {
        items.push(...JSON.parse(ev.data));
        ws.send(JSON.stringify({ taken: ++received }));
      };
      return new Promise((resolve, reject) => {
        ws.onopen = () => resolve({ ws, items });
        ws.onerror = () => reject(new Error("socket refused"));
      });
    },
    async until(check, ms = 10000) {
      for (const end = Date.now() + ms; Date.now() < end;) {
        if (check()) return true;
        await new Promise((r) => setTimeout(r, 20));
      }
      return false;
    },
  };
};

describe("test host", () => {
  let host;
  let browser;
  let page;

  before(async () => {
    host = await startHost();
    browser = await startBrowser();
    page = browser.page;
    const res = await page.goto(`${host.url}?token=${host.token}`);
    assert.equal(res.status(), 200);
    await page.evaluate(helpers, { token: host.token });
  });

  after(async () => {
    await browser?.stop();
    await host?.stop();
  });

  test("serves the front-end, which renders and calls the back end", async () => {
    await page.waitForFunction(() => document.getElementById("root")?.innerText.trim().length > 0, null, {
      timeout: 10000,
    });
    assert.equal(await page.evaluate(() => window.__scBridge?.shell), "testhost");
  });

  test("invoke answers results, and error texts reach the page unchanged", async () => {
    const r = await page.evaluate(async () => [
      await window.__t.call("test_echo", { value: { b: 1, a: [true, "ü"] } }),
      await window.__t.call("log_message", { level: "info", message: "from the browser test" }),
      await window.__t.call("test_fail", { text: 'This invite expired. Ask for a new one. "quoted" ü' }),
      await window.__t.call("Test_echo", { value: 1 }),
      await window.__t.call("log_message", { level: "info" }),
    ]);
    assert.deepEqual(r[0], { status: 200, body: { b: 1, a: [true, "ü"] } });
    assert.deepEqual(r[1], { status: 200, body: null });
    assert.deepEqual(r[2], { status: 400, body: 'This invite expired. Ask for a new one. "quoted" ü' });
    assert.deepEqual(r[3], { status: 400, body: "Command Test_echo not found" });
    assert.deepEqual(r[4], { status: 400, body: "command log_message missing required key message" });
  });

  test("a channel delivers 10,000 messages and then bytes, in order", async () => {
    const r = await page.evaluate(async () => {
      const { ws, items } = await window.__t.socket();
      const id = crypto.randomUUID();
      const answer = await window.__t.call("test_stream", {
        count: 10000,
        bytes: 1000,
        chunk: 300,
        channel: { __channel: id },
      });
      await window.__t.until(() => items.some((i) => i.channel === id && i.data === "done"));
      ws.close();
      const mine = items.filter((i) => i.channel === id);
      const seqs = mine.filter((i) => i.kind === "json" && i.data?.seq !== undefined).map((i) => i.data.seq);
      // Chunks that waited together arrive joined: the bytes, in order, are what counts.
      const bytes = [
        ...mine
          .filter((i) => i.kind === "bytes")
          .map((i) => atob(i.data))
          .join(""),
      ].map((c) => c.charCodeAt(0));
      const bytesInOrder = bytes.every((b, i) => b === i % 251);
      return {
        answer,
        count: seqs.length,
        inOrder: seqs.every((s, i) => s === i),
        bytes: bytes.length,
        bytesInOrder,
        last: mine.at(-1).data,
      };
    });
    assert.deepEqual(r.answer, { status: 200, body: 10000 });
    assert.equal(r.count, 10000);
    assert.equal(r.inOrder, true);
    assert.equal(r.bytes, 1000);
    assert.equal(r.bytesInOrder, true);
    assert.equal(r.last, "done");
  });

  test("the change notifier's events reach a listener with a null payload", async () => {
    const r = await page.evaluate(async () => {
      const { ws, items } = await window.__t.socket();
      await window.__t.call("test_notify", { data: true });
      await window.__t.call("test_notify", { data: false });
      await window.__t.until(() => items.filter((i) => i.event).length >= 2);
      ws.close();
      return items.filter((i) => i.event);
    });
    assert.deepEqual(r, [
      { event: "data-changed", payload: null },
      { event: "network-changed", payload: null },
    ]);
  });

  test("dialogs are answered from the queue, then null and false", async () => {
    const r = await page.evaluate(
      async ({ token }) => {
        const queued = await fetch("/dialog-answers", {
          method: "POST",
          headers: { Authorization: "Bearer " + token },
          body: JSON.stringify([true, ["/tmp/a", "/tmp/b"]]),
        });
        return [
          queued.status,
          await window.__t.call("plugin:dialog|ask", { message: "Remove?" }),
          await window.__t.call("plugin:dialog|open", { multiple: true }),
          await window.__t.call("plugin:dialog|ask", { message: "Again?" }),
          await window.__t.call("plugin:dialog|save", {}),
          await window.__t.call("plugin:opener|open_url", { url: "file:///etc/passwd" }),
        ];
      },
      { token: host.token },
    );
    assert.equal(r[0], 200);
    assert.deepEqual(r.slice(1), [
      { status: 200, body: true },
      { status: 200, body: ["/tmp/a", "/tmp/b"] },
      { status: 200, body: false },
      { status: 200, body: null },
      { status: 400, body: "the opener may not open file:///etc/passwd" },
    ]);
  });

  test("without the token: 401, nothing runs, no page and no socket", async () => {
    const r = await page.evaluate(async () => {
      const before = await window.__t.call("test_stream", { count: 0, channel: { __channel: "x" } });
      const denied = await window.__t.call("test_notify", { data: true }, false);
      const wrong = await fetch("/invoke/log_message", {
        method: "POST",
        headers: { Authorization: "Bearer " + "0".repeat(64) },
        body: "{}",
      });
      const socket = await new Promise((resolve) => {
        const ws = new WebSocket(location.origin.replace(/^http/, "ws") + "/ws?token=wrong");
        ws.onopen = () => resolve("open");
        ws.onerror = () => resolve("refused");
      });
      return { before: before.status, denied, wrong: wrong.status, socket };
    });
    assert.equal(r.before, 200);
    assert.deepEqual(r.denied, { status: 401, body: "missing or wrong token" });
    assert.equal(r.wrong, 401);
    assert.equal(r.socket, "refused");

    // A HEAD request gets the page's headers and no body.
    const head = await new Promise((resolve, reject) => {
      const url = new URL(host.url);
      const socket = net.connect(Number(url.port), url.hostname, () => {
        socket.write(`HEAD /?token=${host.token} HTTP/1.1\r\nHost: ${url.host}\r\nConnection: close\r\n\r\n`);
      });
      let raw = "";
      socket.setEncoding("latin1");
      socket.on("data", (d) => (raw += d));
      socket.on("end", () => resolve(raw));
      socket.on("error", reject);
      socket.setTimeout(10000, () => reject(new Error("no answer to HEAD")));
    });
    const [headers, body] = head.split("\r\n\r\n");
    assert.match(headers, /^HTTP\/1\.1 200/);
    assert.match(headers, /\r\nContent-Length: [1-9]\d*/i);
    assert.equal(body, "");

    // A fresh browser without the cookie gets no page.
    const res = await fetch(host.url);
    assert.equal(res.status, 401);
    const res2 = await fetch(host.url + "invoke/log_message", {
      method: "POST",
      body: '{"level":"info","message":"x"}',
    });
    assert.equal(res2.status, 401);
  });
});
