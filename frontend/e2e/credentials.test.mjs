// Credentials through the test host: a password is stored sealed, listed without its secret and
// revealed on request.
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { startBrowser, startHost } from "./support.mjs";

describe("credentials", () => {
  let host;
  let browser;
  let page;

  before(async () => {
    host = await startHost();
    browser = await startBrowser();
    page = browser.page;
    await page.goto(`${host.url}?token=${host.token}`);
    await page.evaluate(
      ({ token }) => {
        window.__call = async (cmd, args = {}) => {
          const res = await fetch("/invoke/" + encodeURIComponent(cmd), {
            method: "POST",
            headers: { Authorization: "Bearer " + token },
            body: JSON.stringify(args),
          });
          return { status: res.status, body: JSON.parse(await res.text()) };
        };
      },
      { token: host.token },
    );
  });

  after(async () => {
    await browser?.stop();
    await host?.stop();
  });

  test("a password credential is listed without its secret, revealed, and never stored in the clear", async () => {
    const password = "tr0ub4dor-and-3-horses";
    const r = await page.evaluate(async (password) => {
      const status = await window.__call("key_status");
      if (status.body?.state === "needsSetup") await window.__call("setup_identity", { password: null });
      const created = await window.__call("create_credential", {
        input: { name: "db-admin", credType: "PASSWORD", password },
      });
      const list = await window.__call("list_credentials", {});
      const revealed = await window.__call("reveal_credential", { id: created.body?.id });
      return { created, list, revealed };
    }, password);
    assert.equal(r.created.status, 200, JSON.stringify(r.created.body));
    assert.equal(r.list.status, 200);
    assert.equal(r.list.body.length, 1);
    assert.equal(r.list.body[0].hasSecret, true);
    assert.equal(r.list.body[0].name, "db-admin");
    assert.ok(!JSON.stringify(r.list.body).includes(password));
    assert.deepEqual(r.revealed, { status: 200, body: { password } });

    const file = path.join(host.home, "data", "com.spindlecrest.app", "spindlecrest.db");
    let bytes = readFileSync(file);
    if (existsSync(file + "-wal")) bytes = Buffer.concat([bytes, readFileSync(file + "-wal")]);
    assert.ok(bytes.length > 0);
    assert.equal(bytes.indexOf(Buffer.from(password)), -1);
  });
});
