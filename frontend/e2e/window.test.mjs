// The window by keyboard in headless Chromium against the test host, with real focus: Enter does what
// the focused control says, Escape closes the top dialog wherever the focus is, and no question is
// answered by accident.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { call, focusState, keyTo, startMainWindow } from "./support.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const shots = path.resolve(here, "../../build/screenshots");
mkdirSync(shots, { recursive: true });
const NO_BUS = { DBUS_SESSION_BUS_ADDRESS: "unix:path=/nonexistent/sc-e2e-bus" };

const list = (page) => page.getByRole("list", { name: "Connections" });
const row = (page, name) =>
  list(page)
    .getByRole("listitem")
    .filter({ has: page.getByText(name, { exact: true }) });
const sidebar = (page) => page.getByRole("navigation", { name: "Sidebar" });
// An entry's name is its label, then its count when it has one.
const entry = (page, label) =>
  sidebar(page).getByRole("button", { name: new RegExp(`^${label.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}( \\d+)?$`) });
const details = (page) => page.getByRole("complementary", { name: "Connection details" });
const sessionTabs = (page) => page.locator(".tab-strip .tab-title");
const focusedText = (page) => page.evaluate(() => document.activeElement?.textContent?.trim() ?? null);
const toast = (page) => page.getByRole("status").or(page.getByRole("alert"));
const editor = (page) => page.getByRole("complementary", { name: "New connection" });

describe("the window by keyboard", () => {
  let env;
  before(async () => {
    env = await startMainWindow(NO_BUS);
    const { host } = env;
    const prod = (await call(host, "create_tag", { input: { key: "env", value: "prod" } })).id;
    // Port 9 on loopback: a session opened by mistake fails at once, but its tab shows.
    for (const name of ["alpha", "beta"]) {
      await call(host, "create_connection", { input: { name, host: "127.0.0.1", port: 9, tagIds: [prod] } });
    }
    await env.page.reload();
    await list(env.page).waitFor();
  });
  after(async () => {
    await env?.browser.stop();
    await env?.host.stop();
  });

  // A connection focused in the list, as a click leaves it, with no session tab open.
  const focusAlpha = async (page) => {
    await entry(page, "All connections").click();
    await row(page, "alpha").click();
    await details(page).getByText("alpha", { exact: true }).first().waitFor();
  };

  test("Enter on a focused button, sidebar entry or tag entry activates it and opens no session", async () => {
    const { page } = env;
    await focusAlpha(page);
    await page.getByRole("button", { name: "New", exact: true }).focus();
    await page.keyboard.press("Enter");
    await page.getByRole("complementary", { name: "New connection" }).waitFor();
    await page.keyboard.press("Escape");

    await focusAlpha(page);
    await entry(page, "Favorites").click();
    await row(page, "alpha").waitFor({ state: "detached" });
    await entry(page, "All connections").focus();
    await page.keyboard.press("Enter");
    await page.getByRole("heading", { name: "All connections" }).waitFor();

    await focusAlpha(page);
    await sidebar(page).getByRole("button", { name: /env/ }).focus();
    await page.keyboard.press("Enter");
    await page.getByRole("heading", { name: "All env" }).waitFor();
    await sidebar(page).getByRole("button", { name: /^prod/ }).focus();
    await page.keyboard.press("Enter");
    await page.getByRole("heading", { name: "env:prod" }).waitFor();

    assert.deepEqual(await sessionTabs(page).allInnerTexts(), []);
    // Enter on the list itself still connects the focused connection.
    await focusAlpha(page);
    await page.keyboard.press("Enter");
    await page.getByRole("tab", { name: "alpha" }).waitFor();
    await page.getByRole("button", { name: "Close tab (Ctrl+Shift+W)" }).click();
  });

  test("the palette's Enter shows the connection and opens no session", async () => {
    const { page } = env;
    await entry(page, "All connections").click();
    await page.keyboard.press("Control+k");
    const palette = page.getByRole("dialog", { name: "Command palette" });
    await palette.getByPlaceholder("Search connections, tags, or actions…").fill("beta");
    await palette.getByRole("option").first().getByText("beta", { exact: true }).waitFor();
    await page.keyboard.press("Enter");
    await palette.waitFor({ state: "detached" });
    await details(page).getByText("beta", { exact: true }).first().waitFor();
    assert.deepEqual(await sessionTabs(page).allInnerTexts(), []);
  });

  test("a destructive question opens on Cancel, and Enter on Cancel deletes nothing", async () => {
    const { page, host } = env;
    await call(host, "create_smart_view", { input: { name: "prod boxes", query: "env:prod" } });
    await call(host, "create_credential", { input: { name: "db-admin", credType: "PASSWORD", password: "s3cret-pw" } });
    await page.reload();
    await list(page).waitFor();

    // The smart view's question: Enter at once, then Tab to Cancel and Enter.
    await sidebar(page).getByRole("button", { name: "Delete smart view prod boxes", exact: true }).click();
    let question = page.getByRole("dialog", { name: "Delete smart view?" });
    await question.waitFor();
    assert.equal(await focusedText(page), "Cancel");
    await page.keyboard.press("Enter");
    await question.waitFor({ state: "detached" });
    assert.ok((await call(host, "list_smart_views", {})).some((v) => v.name === "prod boxes"));

    await entry(page, "Credentials").click();
    // A credential row opens by keyboard too.
    await page
      .getByRole("region", { name: "Credentials" })
      .getByRole("listitem")
      .filter({ hasText: "db-admin" })
      .focus();
    await page.keyboard.press("Enter");
    await page.getByRole("complementary", { name: "Edit credential" }).getByRole("button", { name: "Delete" }).click();
    question = page.getByRole("dialog", { name: "Delete credential?" });
    await question.waitFor();
    assert.equal(await focusedText(page), "Cancel");
    await page.keyboard.press("Tab");
    assert.equal(await focusedText(page), "Delete");
    await page.keyboard.press("Shift+Tab");
    assert.equal(await focusedText(page), "Cancel");
    await page.keyboard.press("Enter");
    await question.waitFor({ state: "detached" });
    assert.deepEqual(
      (await call(host, "list_credentials", {})).map((c) => c.name),
      ["db-admin"],
    );
    // Tab to the confirm button and Enter: that one deletes.
    await page.getByRole("complementary", { name: "Edit credential" }).getByRole("button", { name: "Delete" }).click();
    await question.waitFor();
    await page.keyboard.press("Tab");
    await page.keyboard.press("Enter");
    await question.waitFor({ state: "detached" });
    // The question closes before the deletion is done: its row leaving the list says it is.
    await page
      .getByRole("region", { name: "Credentials" })
      .getByRole("listitem")
      .filter({ hasText: "db-admin" })
      .waitFor({ state: "detached" });
    assert.deepEqual(await call(host, "list_credentials", {}), []);
    await entry(page, "All connections").click();
  });

  test("many tabs scroll inside their strip, the active one stays in view, and the window never moves", async () => {
    const { page } = env;
    await entry(page, "All connections").click();
    for (let i = 0; i < 16; i++) {
      if (i > 0) await page.getByRole("tab", { name: "Connections" }).click();
      await row(page, "alpha").click();
      await page.keyboard.press("Enter");
    }
    await page.getByRole("tab", { name: "alpha (16)" }).waitFor();
    const layout = () =>
      page.evaluate(() => {
        const strip = document.querySelector(".tab-strip").getBoundingClientRect();
        const active = document.querySelector(".tab-strip .tab.active").getBoundingClientRect();
        return {
          pageWidth: document.documentElement.scrollWidth,
          windowWidth: window.innerWidth,
          frameScroll: [window.scrollX, document.querySelector(".main-window").scrollLeft],
          activeInView: active.left >= strip.left - 1 && active.right <= strip.right + 1,
          stripScrolls: document.querySelector(".tab-strip").scrollWidth > strip.width,
        };
      });
    let now = await layout();
    assert.equal(now.pageWidth, now.windowWidth);
    assert.deepEqual(now.frameScroll, [0, 0]);
    assert.ok(now.activeInView && now.stripScrolls, JSON.stringify(now));
    // A sideways swipe over the strip scrolls the strip alone.
    const box = await page.locator(".tab-strip").boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.wheel(400, 0);
    await page.mouse.wheel(-1200, 0);
    // Wheel scrolling runs smoothly: wait for the strip to arrive at its start.
    await page.waitForFunction(() => document.querySelector(".tab-strip").scrollLeft === 0);
    now = await layout();
    assert.deepEqual(now.frameScroll, [0, 0]);
    assert.equal(now.pageWidth, now.windowWidth);
    // Ctrl+Tab to the last tab brings it into view again.
    await page.keyboard.press("Control+Shift+Tab");
    await page.keyboard.press("Control+Shift+Tab");
    assert.equal((await layout()).activeInView, true);
    // Ctrl+Tab on from the end wraps to the page's own tab, and that one comes into view too.
    for (let i = 0; i < 3; i++) await page.keyboard.press("Control+Tab");
    await page.getByRole("tab", { name: "Connections", selected: true }).waitFor();
    assert.equal((await layout()).activeInView, true);
    for (let i = 0; i < 16; i++) await page.getByRole("button", { name: "Close tab (Ctrl+Shift+W)" }).first().click();
    await page.locator(".tab-strip").waitFor({ state: "detached" });
  });

  test("Escape closes the tags dialog after a row action took the focus away, and the focus goes back", async () => {
    const { page, host } = env;
    await entry(page, "Tags…").click();
    const dialog = page.getByRole("dialog", { name: "Manage tags" });
    await dialog.getByRole("button", { name: "Rename key or change its color" }).click();
    await dialog.getByLabel("Key", { exact: true }).fill("stage");
    await page.keyboard.press("Enter");
    await dialog.getByText("stage", { exact: true }).waitFor();
    // The field went with the row's form: the focus stays on the dialog, not on the page.
    await page.waitForFunction(() => document.activeElement?.getAttribute("aria-label") === "Manage tags");
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    assert.equal(await focusedText(page), "Tags…");
    assert.ok((await call(host, "list_tags", {})).every((t) => t.key === "stage"));
  });

  test("a tab closed or a credential deleted from the keyboard leaves the focus on what is left, not on the page", async () => {
    const { page, host } = env;
    const closeKey = "Close tab (Ctrl+Shift+W)";
    const open = async () => {
      if (await page.locator(".tab-strip").count()) await page.getByRole("tab", { name: "Connections" }).click();
      await row(page, "alpha").click();
      await page.keyboard.press("Enter");
      await page.locator(".terminal-tab:not([hidden])").waitFor();
    };
    const focused = async () => {
      const f = await focusState(page);
      const role = await page.evaluate(() => document.activeElement?.getAttribute("role") ?? null);
      return { ...f, role };
    };
    const cases = [
      {
        what: "a tab in the background, by its button",
        async run() {
          await open();
          await open();
          await page.getByRole("tab", { name: "Connections" }).click();
          await keyTo(page, closeKey, { where: "window" });
          await page.keyboard.press("Enter");
          await page.waitForFunction(() => document.querySelectorAll(".tab-strip .tab-title").length === 1);
        },
        at: { where: "window", name: "Connections", visible: true, role: "tab" },
      },
      {
        what: "the last tab, by its button",
        async run() {
          await keyTo(page, closeKey, { where: "window" });
          await page.keyboard.press("Enter");
          await page.locator(".tab-strip").waitFor({ state: "detached" });
        },
        at: { where: "window", name: "Connections", visible: true, role: "list" },
      },
      {
        what: "the last tab, by its key from the terminal",
        async run() {
          await open();
          await page.waitForFunction(() => document.activeElement?.closest("[data-terminal]"));
          await page.keyboard.press("Control+Shift+W");
          await page.locator(".tab-strip").waitFor({ state: "detached" });
        },
        at: { where: "window", name: "Connections", visible: true, role: "list" },
      },
      {
        what: "a credential deleted from its editor",
        async run() {
          await call(host, "create_credential", { input: { name: "going", credType: "PASSWORD", password: "pw-1" } });
          await call(host, "create_credential", { input: { name: "staying", credType: "PASSWORD", password: "pw-2" } });
          await page.reload();
          await entry(page, "Credentials").focus();
          await page.keyboard.press("Enter");
          await page.getByRole("region", { name: "Credentials" }).waitFor();
          await entry(page, "Credentials").focus();
          await keyTo(page, /^going/);
          await page.keyboard.press("Enter");
          const edit = page.getByRole("complementary", { name: "Edit credential" });
          await edit.waitFor();
          await keyTo(page, "Delete");
          await page.keyboard.press("Enter");
          await keyTo(page, "Delete", { where: "dialog" });
          await page.keyboard.press("Enter");
          await edit.waitFor({ state: "detached" });
        },
        at: { where: "window", name: /^staying/, visible: true, role: "listitem" },
      },
    ];
    const fits = (f, at) => Object.entries(at).every(([k, v]) => (v instanceof RegExp ? v.test(f[k]) : f[k] === v));
    const wrong = [];
    for (const c of cases) {
      await c.run();
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      const f = await focused();
      if (!fits(f, c.at)) wrong.push(`${c.what}: ${JSON.stringify(f)}`);
    }
    assert.deepEqual(wrong, []);
    assert.ok(!(await call(host, "list_credentials", {})).some((c) => c.name === "going"));
    await entry(page, "All connections").click();
  });

  test("a focused select keeps only the keys that move its choice: Ctrl+Z, / and the list's keys still act", async () => {
    const { page, host } = env;
    await call(host, "create_connection", { input: { name: "gamma", host: "127.0.0.1", port: 9 } });
    await page.reload();
    await row(page, "gamma").click();
    await page.keyboard.press("Delete");
    await toast(page).getByText("Deleted gamma").waitFor();
    await row(page, "gamma").waitFor({ state: "detached" });
    // The next Tab stop is the grouping select; the undo still reaches the window from there.
    const grouping = page.getByLabel("Group by");
    await grouping.focus();
    await page.keyboard.press("Control+z");
    await toast(page).getByText("Restored gamma").waitFor();
    await row(page, "gamma").waitFor();
    await grouping.focus();
    await page.keyboard.press("j");
    await list(page).locator(".conn-row.focused").waitFor();
    await grouping.focus();
    await page.keyboard.press("/");
    assert.equal(
      await page.evaluate(() => document.activeElement?.getAttribute("placeholder")),
      "Filter…  try  env:prod  role:db  -tag:legacy  user:root",
    );
    await page.keyboard.press("Escape");
  });

  test("Escape keeps a single selection and closes its details; several are cleared, from the bulk tag field too", async () => {
    const { page } = env;
    await entry(page, "All connections").click();
    await focusAlpha(page);
    await page.keyboard.press("Escape");
    await details(page).waitFor({ state: "detached" });
    assert.equal(await row(page, "alpha").getAttribute("aria-selected"), "true");

    // Two selected, T, a tag taken with Enter: its list closes, and one Escape closes the panel.
    await focusAlpha(page);
    await page.keyboard.press("Shift+J");
    await page.getByRole("heading", { name: "2 selected" }).waitFor();
    await page.keyboard.press("t");
    await page.keyboard.type("team:ops");
    await page.keyboard.press("Enter");
    const bulk = page.getByRole("complementary", { name: "Selection" });
    await bulk.locator(".tag-row", { hasText: "team:ops" }).waitFor();
    assert.equal(await bulk.locator(".suggestions").count(), 0);
    await page.keyboard.press("Escape");
    await bulk.waitFor({ state: "detached" });
    assert.equal(await list(page).locator('.conn-row[aria-selected="true"]').count(), 0);
  });

  test("in Tags, Enter after Escape closed the list takes the highlighted entry", async () => {
    const { page } = env;
    await entry(page, "All connections").click();
    await page.keyboard.press("Control+n");
    await editor(page).waitFor();
    const tags = editor(page).getByLabel("Add tags… e.g. env:prod, role:db");
    await tags.focus();
    await page.keyboard.type("role:w");
    await editor(page).locator(".tag-picker .suggestions li", { hasText: "role:w" }).waitFor();
    await page.keyboard.press("Escape");
    await editor(page).locator(".tag-picker .suggestions").waitFor({ state: "detached" });
    await editor(page).waitFor();
    await page.keyboard.press("Enter");
    await editor(page).locator('.tag-picker > .tag-chip[title="role:w"]').waitFor();
    assert.equal(await tags.inputValue(), "");
    // With the list closed, the next Escape is the editor's.
    await page.keyboard.press("Escape");
    await editor(page).waitFor({ state: "detached" });
  });

  test("Ctrl+Enter with the focus in Tags creates the connection with its tags, one still being created too", async () => {
    const { page, host } = env;
    await entry(page, "All connections").click();
    await page.keyboard.press("Control+n");
    await editor(page).waitFor();
    await page.keyboard.type("10.0.0.7");
    await editor(page).getByLabel("Add tags… e.g. env:prod, role:db").focus();
    // The new tag's creation is held until Ctrl+Enter has been pressed.
    let release;
    const held = new Promise((r) => (release = r));
    await page.route("**/invoke/create_tag", async (route) => {
      await held;
      await route.fallback();
    });
    await page.keyboard.type("site:new");
    await editor(page).locator(".tag-picker .suggestions li", { hasText: "site:new" }).waitFor();
    await page.keyboard.press("Enter");
    await page.keyboard.press("Control+Enter");
    release();
    await toast(page).getByText("Connection created").waitFor();
    await page.unroute("**/invoke/create_tag");
    const made = (await call(host, "list_connections", {})).find((c) => c.host === "10.0.0.7");
    assert.ok(made, "the connection was not created");
    const tagged = (await call(host, "list_tags", {})).filter((t) => made.tagIds.includes(t.id));
    assert.deepEqual(
      tagged.map((t) => `${t.key}:${t.value}`),
      ["site:new"],
    );
  });

  test("the details show the credential's own kind icon", async () => {
    const { page, host } = env;
    const cred = await call(host, "create_credential", {
      input: { name: "pw-only", credType: "PASSWORD", password: "s3cret-pw" },
    });
    await call(host, "create_connection", {
      input: { name: "delta", host: "127.0.0.1", port: 9, credentialId: cred.id },
    });
    await page.reload();
    await entry(page, "All connections").click();
    await row(page, "delta").click();
    const shown = details(page).locator("dd", { hasText: "pw-only" });
    await shown.waitFor();
    assert.equal(await shown.locator("svg.lucide-square-asterisk").count(), 1);
    assert.equal(await shown.locator("svg.lucide-key-round").count(), 0);
  });

  test("settings by keyboard: the arrows move in the theme grid, Enter chooses and keeps the focus", async () => {
    const { page, host } = env;
    await entry(page, "All connections").focus();
    await page.keyboard.press("Control+,");
    const dialog = page.getByRole("dialog", { name: "Settings" });
    await dialog.waitFor();
    const themes = await dialog.locator("[data-theme-id]").evaluateAll((all) => all.map((b) => b.dataset.themeId));
    const focusedTheme = () => page.evaluate(() => document.activeElement?.dataset?.themeId ?? null);
    await page.waitForFunction(() => document.activeElement?.dataset?.themeId !== undefined);
    const first = await focusedTheme();
    assert.ok((await focusState(page)).visible);
    await page.keyboard.press("ArrowRight");
    const right = themes[themes.indexOf(first) + 1];
    assert.ok(right, `the current theme ${first} is the last`);
    assert.equal(await focusedTheme(), right);
    await page.keyboard.press("Enter");
    for (let i = 0; i < 100 && (await call(host, "get_settings")).theme !== right; i++) {
      await new Promise((r) => setTimeout(r, 50));
    }
    assert.equal((await call(host, "get_settings")).theme, right);
    // The chosen swatch still has the focus once the choice is saved, and shows it.
    await page.waitForFunction(() => !document.activeElement?.hasAttribute("disabled"));
    assert.equal(await focusedTheme(), right);
    assert.ok((await focusState(page)).visible);
    await page.keyboard.press("ArrowLeft");
    assert.equal(await focusedTheme(), first);
    await page.keyboard.press("Enter");
    for (let i = 0; i < 100 && (await call(host, "get_settings")).theme !== first; i++) {
      await new Promise((r) => setTimeout(r, 50));
    }
    await page.screenshot({ path: path.join(shots, "keys-settings.png") });

    // Tab on to the switch: Space turns it off and back on, and the focus stays on it.
    const detect = "Detect each server's operating system";
    const before = (await call(host, "get_settings")).osDetection;
    await keyTo(page, detect, { where: "dialog" });
    await page.keyboard.press(" ");
    for (let i = 0; i < 100 && (await call(host, "get_settings")).osDetection === before; i++) {
      await new Promise((r) => setTimeout(r, 50));
    }
    assert.equal((await call(host, "get_settings")).osDetection, !before);
    await page.waitForFunction(() => !document.activeElement?.hasAttribute("disabled"));
    assert.equal((await focusState(page)).name, detect);
    await page.keyboard.press(" ");
    for (let i = 0; i < 100 && (await call(host, "get_settings")).osDetection !== before; i++) {
      await new Promise((r) => setTimeout(r, 50));
    }
    await keyTo(page, "Close (Esc)", { where: "dialog" });
    await page.keyboard.press("Enter");
    await dialog.waitFor({ state: "detached" });
  });

  test("the credentials page and the authority form by keyboard: every stop shows where the focus is", async () => {
    const { page, host } = env;
    await call(host, "create_credential", { input: { name: "walk-pw", credType: "PASSWORD", password: "pw-by-keys" } });
    await page.reload();
    await entry(page, "Credentials").focus();
    await page.keyboard.press("Enter");
    await page.getByRole("region", { name: "Credentials" }).waitFor();
    await keyTo(page, "New credential");
    await page.keyboard.press("Enter");
    const created = page.getByRole("complementary", { name: "New credential" });
    await created.waitFor();
    assert.equal((await focusState(page)).name, "Name");
    await page.keyboard.press("Escape");
    await created.waitFor({ state: "detached" });
    await entry(page, "Credentials").focus();
    await keyTo(page, /^walk-pw/);
    await page.keyboard.press("Enter");
    const edit = page.getByRole("complementary", { name: "Edit credential" });
    await edit.waitFor();
    await keyTo(page, "Delete");
    await page.screenshot({ path: path.join(shots, "keys-credentials.png") });
    await page.keyboard.press("Enter");
    const question = page.getByRole("dialog", { name: "Delete credential?" });
    await question.waitFor();
    assert.deepEqual(await focusState(page), { where: "dialog", name: "Cancel", visible: true });
    await page.keyboard.press("Enter");
    await question.waitFor({ state: "detached" });
    await keyTo(page, "Save");
    await page.keyboard.press("Enter");
    await edit.waitFor({ state: "detached" });
    assert.ok((await call(host, "list_credentials", {})).some((c) => c.name === "walk-pw"));

    // Known hosts: the authority form takes the focus in its Hosts field, and gives it back on Escape.
    await entry(page, "Known hosts…").focus();
    await page.keyboard.press("Enter");
    const known = page.getByRole("dialog", { name: "Known hosts" });
    await known.waitFor();
    await keyTo(page, "Certificate authority", { where: "dialog" });
    await page.keyboard.press("Enter");
    assert.deepEqual(await focusState(page), { where: "dialog", name: "Hosts", visible: true });
    await page.keyboard.type("*.corp");
    await keyTo(page, "CA public key", { where: "dialog" });
    await page.keyboard.press("Escape");
    assert.deepEqual(await focusState(page), { where: "dialog", name: "Certificate authority", visible: true });
    await page.keyboard.press("Escape");
    await known.waitFor({ state: "detached" });
    await entry(page, "All connections").click();
  });

  test("Tab and Shift+Tab wrap around the window: the focus never rests on the page, where nothing shows it", async () => {
    const { page } = env;
    for (const key of ["Shift+Tab", "Tab"]) {
      await entry(page, "All connections").focus();
      const names = [];
      for (let i = 0; i < 80; i++) {
        await page.keyboard.press(key);
        const f = await focusState(page);
        assert.ok(f.visible && f.where === "window", `${key} ${i}: ${JSON.stringify(f)}`);
        names.push(f.name);
      }
      // A stop met twice: the walk went round the window and past its wrap.
      assert.ok(new Set(names).size < names.length, names.join(" → "));
    }
  });
});
