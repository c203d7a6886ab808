import { afterEach, describe, expect, it, vi } from "vitest";
import { agreement_version } from "./agreement";
import { keeps_key, next_focus_index, route_key, type KeyContext, type KeyPress } from "./keys";
import { close_tab, cycle_tab, tab_title, type SessionTab } from "./tabs";
import { THEMES, UI_ROLES, ANSI_ROLES, apply_theme, subscribe_theme, terminal_colors, theme_by_id } from "./themes";
import { relative_time } from "./time";
import { createToaster, type Toast } from "./toast";

describe("relative_time", () => {
  const now = Date.UTC(2026, 5, 15, 12, 0, 0);
  const sec = 1000;
  const min = 60 * sec;
  const hour = 60 * min;
  const day = 24 * hour;
  it.each([
    [29 * sec, "Just now"],
    [31 * sec, "Just now"],
    [59 * sec, "Just now"],
    [60 * sec, "1m ago"],
    [90 * sec, "2m ago"],
    [59 * min, "59m ago"],
    [59.6 * min, "1h ago"],
    [23.4 * hour, "23h ago"],
    [23.6 * hour, "1d ago"],
    [29 * day, "29d ago"],
  ])("%d ms ago reads %s", (ago, text) => {
    expect(relative_time(now - ago, "Never", now)).toBe(text);
  });
  it("writes a date from 30 days on and the none text for a missing time", () => {
    const t = now - 30 * day;
    expect(relative_time(t, "Never", now)).toBe(new Date(t).toLocaleDateString());
    expect(relative_time(0, "Never", now)).toBe("Never");
    expect(relative_time(null, "Not yet", now)).toBe("Not yet");
    expect(relative_time(undefined)).toBe("Never");
  });
});

describe("agreement_version", () => {
  it.each([
    ["Title\nVersion: 3.1\nbody", "3.1"],
    ["Version:4 (June)\nVersion: 5", "4"],
    ["Version:\t  2026-01\n", "2026-01"],
    ["Some text\n  Version: 9\n", "unknown"],
    ["No version here", "unknown"],
    ["Version:\n7\n", "unknown"],
    ["", "unknown"],
  ])("%j gives %s", (text, version) => {
    expect(agreement_version(text)).toBe(version);
  });
});

describe("themes", () => {
  it("has the seven themes with every role", () => {
    expect(THEMES.map((t) => t.id)).toEqual([
      "midnight",
      "daylight",
      "solarized-dark",
      "solarized-light",
      "dracula",
      "nord",
      "gruvbox-dark",
    ]);
    for (const t of THEMES) {
      expect(Object.keys(t.ui).sort()).toEqual([...UI_ROLES].sort());
      expect(Object.keys(t.ansi).sort()).toEqual([...ANSI_ROLES].sort());
      for (const c of [...Object.values(t.ui), ...Object.values(t.ansi)]) expect(c).toMatch(/^#[0-9a-f]{6}$/);
    }
  });
  it.each([
    ["nord", "nord"],
    ["", "midnight"],
    [null, "midnight"],
    [undefined, "midnight"],
    ["NORD", "midnight"],
    ["sepia", "midnight"],
  ])("theme_by_id(%j) is %s", (id, want) => {
    expect(theme_by_id(id).id).toBe(want);
  });
  it("terminal_colors adds the background, cursor and selection", () => {
    const c = terminal_colors(theme_by_id("midnight"));
    expect(c.background).toBe("#0a0d13");
    expect(c.cursor).toBe("#818cf8");
    expect(c.cursorAccent).toBe("#0a0d13");
    expect(c.selectionBackground).toBe("#6366f155");
    expect(c.brightWhite).toBe("#f9fafb");
    expect(c.foreground).toBe("#e6e9f0");
  });
  it("apply_theme sets the variables, the scheme and storage, and tells subscribers", () => {
    const seen: string[] = [];
    const stop = subscribe_theme((t) => seen.push(t.id));
    apply_theme("solarized-light");
    const root = document.documentElement.style;
    expect(root.getPropertyValue("--color-canvas")).toBe("#fdf6e3");
    expect(root.getPropertyValue("--color-line-strong")).toBe("#d3caae");
    expect(root.getPropertyValue("--tag-ink-mix")).toBe("40%");
    expect(root.colorScheme).toBe("light");
    apply_theme("");
    expect(root.getPropertyValue("--color-accent")).toBe("#818cf8");
    expect(root.getPropertyValue("--tag-ink-mix")).toBe("0%");
    expect(localStorage.getItem("spindlecrest.theme")).toBe("midnight");
    stop();
    apply_theme("nord");
    expect(seen).toEqual(["solarized-light", "midnight"]);
  });
});

describe("route_key", () => {
  const base: KeyContext = {
    inTerminal: false,
    controlKeepsKey: false,
    handled: false,
    listFocused: true,
    paletteOpen: false,
    dialogOpen: false,
    tabCount: 0,
    terminalActive: false,
    undoPending: false,
    connectionsPageShown: true,
  };
  const press = (key: string, mods: Partial<KeyPress> = {}): KeyPress => ({
    key,
    ctrlKey: false,
    metaKey: false,
    shiftKey: false,
    altKey: false,
    ...mods,
  });
  const cases: [string, KeyPress, Partial<KeyContext>, string | null][] = [
    ["Ctrl+K toggles the palette", press("k", { ctrlKey: true }), {}, "togglePalette"],
    ["Cmd+K too", press("k", { metaKey: true }), {}, "togglePalette"],
    [
      "Ctrl+Shift+K in a terminal",
      press("K", { ctrlKey: true, shiftKey: true }),
      { inTerminal: true },
      "togglePalette",
    ],
    ["Ctrl+Shift+K outside a terminal too", press("K", { ctrlKey: true, shiftKey: true }), {}, "togglePalette"],
    ["plain Ctrl+K in a terminal is the terminal's", press("k", { ctrlKey: true }), { inTerminal: true }, null],
    ["Ctrl+Tab with tabs", press("Tab", { ctrlKey: true }), { tabCount: 2 }, "cycleTab:1"],
    ["Ctrl+Shift+Tab goes back", press("Tab", { ctrlKey: true, shiftKey: true }), { tabCount: 1 }, "cycleTab:-1"],
    ["Ctrl+Tab without tabs", press("Tab", { ctrlKey: true }), {}, null],
    ["Cmd+Tab is not Ctrl+Tab", press("Tab", { metaKey: true }), { tabCount: 2 }, null],
    [
      "Ctrl+Shift+W closes the active tab",
      press("W", { ctrlKey: true, shiftKey: true }),
      { tabCount: 1, terminalActive: true, inTerminal: true },
      "closeActiveTab",
    ],
    ["Ctrl+Shift+W on the page", press("W", { ctrlKey: true, shiftKey: true }), { tabCount: 1 }, null],
    [
      "a terminal keeps other keys",
      press(",", { ctrlKey: true }),
      { inTerminal: true, tabCount: 1, terminalActive: true },
      null,
    ],
    ["Ctrl+, opens settings", press(",", { ctrlKey: true }), {}, "openSettings"],
    ["Ctrl+, with a dialog open", press(",", { ctrlKey: true }), { dialogOpen: true }, null],
    ["Ctrl+N even with a dialog open", press("n", { ctrlKey: true }), { dialogOpen: true }, "newConnection"],
    ["? opens the shortcuts", press("?", { shiftKey: true }), {}, "openShortcuts"],
    ["? with a dialog open", press("?", { shiftKey: true }), { dialogOpen: true }, null],
    ["? with the palette open", press("?"), { paletteOpen: true }, null],
    ["Alt stops single keys", press("j", { altKey: true }), {}, null],
    ["j in a text field types", press("j"), { controlKeepsKey: true }, null],
    ["Ctrl+Z with undo pending", press("z", { ctrlKey: true }), { undoPending: true }, "undo"],
    ["Ctrl+Z with nothing to undo", press("z", { ctrlKey: true }), {}, null],
    ["Ctrl+A selects all", press("a", { ctrlKey: true }), {}, "selectAll"],
    ["other Ctrl keys do nothing", press("j", { ctrlKey: true }), {}, null],
    ["list keys need the connections page", press("j"), { connectionsPageShown: false }, null],
    ["list keys not under a terminal", press("j"), { tabCount: 1, terminalActive: true }, null],
    ["/ focuses the filter", press("/"), {}, "focusFilter"],
    ["j moves down", press("j"), {}, "move:1"],
    ["J moves down", press("J", { shiftKey: true }), {}, "move:1:extend"],
    ["ArrowUp moves up", press("ArrowUp"), {}, "move:-1"],
    ["Shift+ArrowDown extends", press("ArrowDown", { shiftKey: true }), {}, "move:1:extend"],
    ["x toggles", press("x"), {}, "toggleSelection"],
    ["Enter connects", press("Enter"), {}, "connect"],
    ["Enter on a focused control is the control's", press("Enter"), { listFocused: false }, null],
    ["Shift+Enter on a focused control too", press("Enter", { shiftKey: true }), { listFocused: false }, null],
    ["other list keys still apply off the list", press("j"), { listFocused: false }, "move:1"],
    ["a key the focused control handled goes no further", press("Enter"), { handled: true }, null],
    ["a handled Escape too", press("Escape"), { handled: true }, null],
    ["Ctrl+K even when handled", press("k", { ctrlKey: true }), { handled: true }, "togglePalette"],
    ["Shift+Enter opens the system terminal", press("Enter", { shiftKey: true }), {}, "connect:system"],
    ["e edits", press("e"), {}, "edit"],
    ["t tags", press("t"), {}, "tag"],
    ["f favourites", press("f"), {}, "favorite"],
    ["Delete deletes", press("Delete"), {}, "delete"],
    ["Escape", press("Escape"), {}, "escape"],
    ["an unbound key", press("q"), {}, null],
  ];
  const label = (a: ReturnType<typeof route_key>): string | null => {
    if (!a) return null;
    if (a.kind === "cycleTab") return `cycleTab:${a.step}`;
    if (a.kind === "move") return `move:${a.step}${a.extend ? ":extend" : ""}`;
    if (a.kind === "connect") return a.system ? "connect:system" : "connect";
    return a.kind;
  };
  it.each(cases)("%s", (_name, e, ctx, want) => {
    expect(label(route_key(e, { ...base, ...ctx }))).toBe(want);
  });

  // Which keys a focused control keeps from the window: a text field all, a select only its own.
  it.each([
    ["input", "text", "j", {}, true],
    ["input", "search", "Delete", {}, true],
    ["input", "checkbox", "j", {}, false],
    ["textarea", "", "/", {}, true],
    ["select", "", "ArrowDown", {}, true],
    ["select", "", " ", {}, true],
    ["select", "", "Enter", {}, true],
    ["select", "", "/", {}, false],
    ["select", "", "j", {}, false],
    ["select", "", "Delete", {}, false],
    ["select", "", "Escape", {}, false],
    ["select", "", "z", { ctrlKey: true }, false],
    ["button", "", "j", {}, false],
  ])("a focused %s %s keeps %j: %s", (tag, type, key, mods, want) => {
    const el = document.createElement(tag);
    if (type) el.setAttribute("type", type);
    expect(keeps_key(el, press(key, mods))).toBe(want);
  });

  it.each([
    [null, 1, 5, 0],
    [null, -1, 5, 0],
    [0, -1, 5, 0],
    [4, 1, 5, 4],
    [2, 1, 5, 3],
    [null, 1, 0, null],
  ] as const)("next_focus_index(%j, %d, %d) is %j", (cur, step, count, want) => {
    expect(next_focus_index(cur, step, count)).toBe(want);
  });
});

describe("session tabs", () => {
  const tab = (id: string, connectionId = "c1", title = id): SessionTab => ({
    id,
    connectionId,
    title,
    status: "connecting",
  });
  it("titles a second tab of a connection with its number", () => {
    const first = [tab("a", "c1", "web-01")];
    expect(tab_title([], "c1", "web-01")).toBe("web-01");
    expect(tab_title(first, "c1", "web-01")).toBe("web-01 (2)");
    const two = [...first, tab("b", "c1", "web-01 (2)")];
    const after = close_tab(two, "b", "a").tabs;
    expect(tab_title(after, "c1", "web-01")).toBe("web-01 (2)");
    expect(tab_title(two, "c2", "db")).toBe("db");
  });
  it.each([
    ["the active middle tab gives way to the next", ["a", "b", "c"], "b", "b", "c"],
    ["the active last tab gives way to the new last", ["a", "b", "c"], "c", "c", "b"],
    ["the only tab returns to the page", ["a"], "a", "a", null],
    ["an inactive tab leaves the active one", ["a", "b"], "a", "b", "a"],
    ["closing on the page stays on the page", ["a", "b"], null, "a", null],
  ] as const)("closing: %s", (_n, ids, active, closing, want) => {
    const r = close_tab(
      ids.map((i) => tab(i)),
      active,
      closing,
    );
    expect(r.active).toBe(want);
    expect(r.tabs.map((t) => t.id)).toEqual(ids.filter((i) => i !== closing));
  });
  it("Ctrl+Tab cycles page, tab 1, tab 2, page and back", () => {
    const tabs = [tab("a"), tab("b")];
    const forward: (string | null)[] = [];
    let at: string | null = null;
    for (let i = 0; i < 3; i++) forward.push((at = cycle_tab(tabs, at, 1)));
    expect(forward).toEqual(["a", "b", null]);
    expect(cycle_tab(tabs, null, -1)).toBe("b");
  });
});

describe("toasts", () => {
  afterEach(() => vi.useRealTimers());
  it("hide after 3.5 s, 7 s with an action, and a new one restarts the time", () => {
    vi.useFakeTimers();
    let shown: Toast | null = null;
    const t = createToaster((x) => (shown = x));
    t.show({ text: "one", error: false });
    vi.advanceTimersByTime(3000);
    t.show({ text: "two", error: false });
    vi.advanceTimersByTime(3499);
    expect(shown).toEqual({ text: "two", error: false });
    vi.advanceTimersByTime(1);
    expect(shown).toBeNull();

    t.show({ text: "deleted", error: false, action: { label: "Undo", run: () => {} } });
    vi.advanceTimersByTime(6999);
    expect(shown!.text).toBe("deleted");
    vi.advanceTimersByTime(1);
    expect(shown).toBeNull();

    t.show({ text: "x", error: true });
    t.hide();
    expect(shown).toBeNull();
  });
});
