import { beforeEach, describe, expect, it } from "vitest";
import { createFakeTransport, setTransport, type FakeTransport } from "../ipc";
import { filter_known_hosts, split_ca_paste } from "./knownHosts";
import { forward_actions } from "./forwards";
import {
  download_name,
  join_remote,
  parent_remote,
  permissions_text,
  size_text,
  sort_entries,
  transfer_status,
  transfers_reducer,
  type TransferRow,
} from "./remoteFiles";
import { joined_writes } from "./joinedWrites";
import { host_key_texts, match_text, SessionPane, terminal_key } from "./session";
import type { TabStatus } from "./tabs";
import type { ForwardEntry, KnownHost, Question } from "../api";

const tick = () => new Promise((r) => setTimeout(r, 0));

function deferred<T>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

class Recorder {
  out = "";
  parsed: (() => void)[] = [];
  statuses: TabStatus[] = [];
  question: Question | null = null;
  forwards: ForwardEntry[] = [];
  sink = {
    write: (d: string | Uint8Array, parsed?: () => void) => {
      this.out += typeof d === "string" ? d : new TextDecoder().decode(d);
      if (parsed) this.parsed.push(parsed);
    },
    size: () => ({ cols: 80, rows: 24 }),
    focus: () => {},
  };
  hooks = {
    onStatus: (s: TabStatus) => this.statuses.push(s),
    onChanged: () => {},
    onQuestion: (q: Question | null) => (this.question = q),
    onForwards: (f: ForwardEntry[]) => (this.forwards = f),
    onSession: () => {},
  };
}

describe("session pane", () => {
  let fake: FakeTransport;
  let channels: string[];
  let ids: number;

  beforeEach(() => {
    channels = [];
    ids = 0;
    fake = createFakeTransport({
      ssh_open: (a) => {
        channels.push((a.channel as { __channel: string }).__channel);
        return `S${++ids}`;
      },
      ssh_write: () => null,
      ssh_close: () => null,
      ssh_reply: () => null,
      ssh_resize: () => null,
    });
    setTransport(fake);
  });

  const sent = (cmd: string) => fake.calls.filter((c) => c.cmd === cmd).map((c) => c.args);

  async function connected() {
    const r = new Recorder();
    const pane = new SessionPane("c1", r.sink, r.hooks);
    await pane.connect();
    fake.sendJson(channels[0], { type: "connected" });
    return { r, pane };
  }

  it("passes the size, writes output bytes, status and banner lines", async () => {
    const { r } = await connected();
    expect(sent("ssh_open")[0]).toMatchObject({ connectionId: "c1", size: { cols: 80, rows: 24 } });
    fake.sendJson(channels[0], { type: "status", message: "Connecting to h" });
    fake.sendJson(channels[0], { type: "banner", message: "a\nb\r\nc" });
    fake.sendBytes(channels[0], new TextEncoder().encode("héllo"));
    expect(r.out).toBe("\x1b[90mConnecting to h\x1b[0m\r\na\r\nb\r\nchéllo");
    expect(r.statuses).toEqual(["connecting", "connected"]);
  });

  it("counts output as delivered once the terminal has parsed it, or once the pane is gone", async () => {
    const { r, pane } = await connected();
    let settled = 0;
    void fake.sendBytes(channels[0], new Uint8Array([65]))!.then(() => settled++);
    void fake.sendBytes(channels[0], new Uint8Array([66]))!.then(() => settled++);
    await tick();
    expect(settled).toBe(0);
    r.parsed[0]();
    await tick();
    expect(settled).toBe(1);
    pane.dispose();
    await tick();
    expect(settled).toBe(2);
  });

  it("drops a late closed of a superseded attempt", async () => {
    const { r, pane } = await connected();
    fake.sendJson(channels[0], { type: "closed", error: null, exitStatus: 0 });
    pane.input("\r");
    await tick();
    expect(channels).toHaveLength(2);
    fake.sendJson(channels[1], { type: "connected" });
    const before = r.out;
    // The old channel is closed; even a message routed to it changes nothing.
    fake.sendJson(channels[0], { type: "closed", error: "old", exitStatus: null });
    expect(r.out).toBe(before);
    expect(pane.currentStatus).toBe("connected");
    expect(pane.currentSession).toBe("S2");
  });

  it("closes the session whose id arrives after the tab went away", async () => {
    const open = deferred<string>();
    fake.handle("ssh_open", () => open.promise);
    const r = new Recorder();
    const pane = new SessionPane("c1", r.sink, r.hooks);
    const done = pane.connect();
    pane.dispose();
    open.resolve("LATE");
    await done;
    await tick();
    expect(sent("ssh_close")).toEqual([{ sessionId: "LATE" }]);
  });

  it("keys typed during a slow write go out in one second call", async () => {
    const { pane } = await connected();
    const first = deferred<null>();
    fake.handle("ssh_write", (a) => (a.data === "a" ? first.promise : null));
    pane.input("a");
    pane.input("b");
    pane.input("c");
    await tick();
    expect(sent("ssh_write").map((a) => a.data)).toEqual(["a"]);
    first.resolve(null);
    await tick();
    await tick();
    expect(sent("ssh_write")).toEqual([
      { sessionId: "S1", data: "a" },
      { sessionId: "S1", data: "bc" },
    ]);
  });

  it.each([
    [{ error: null, exitStatus: 0 }, "\r\n\x1b[90mConnection closed.\x1b[0m\r\n", "closed"],
    [{ error: null, exitStatus: null }, "\r\n\x1b[90mConnection closed.\x1b[0m\r\n", "closed"],
    [{ error: null, exitStatus: 130 }, "\r\n\x1b[90mConnection closed (exit status 130).\x1b[0m\r\n", "closed"],
    [{ error: "Connection reset", exitStatus: null }, "\r\n\x1b[31mConnection reset\x1b[0m\r\n", "error"],
  ])("closing lines for %j", async (closed, line, status) => {
    const { r, pane } = await connected();
    r.question = { type: "prompt", message: "Password", echo: false, saveLabel: null };
    r.out = "";
    fake.sendJson(channels[0], { type: "closed", ...closed });
    expect(r.out).toBe(line + "\x1b[90mPress Enter to reconnect.\x1b[0m\r\n");
    expect(pane.currentStatus).toBe(status);
    expect(r.question).toBeNull();
    expect(pane.currentSession).toBeNull();
  });

  it("only Enter reconnects after the end; an open failure asks for Enter too", async () => {
    const { pane } = await connected();
    fake.sendJson(channels[0], { type: "closed", error: null, exitStatus: 0 });
    for (const key of ["a", "\x1b[A", "\r\n", " "]) pane.input(key);
    await tick();
    expect(sent("ssh_open")).toHaveLength(1);
    expect(sent("ssh_write")).toHaveLength(0);

    fake.handle("ssh_open", () => Promise.reject("connection not found"));
    pane.input("\r");
    await tick();
    expect(sent("ssh_open")).toHaveLength(2);
    expect(pane.currentStatus).toBe("error");
  });

  it("answers the open question on its session", async () => {
    const { r, pane } = await connected();
    fake.sendJson(channels[0], { type: "prompt", message: "Password:", echo: false, saveLabel: "Save password" });
    expect(r.question).toMatchObject({ type: "prompt", saveLabel: "Save password" });
    pane.answer("secret", true);
    await tick();
    expect(r.question).toBeNull();
    expect(sent("ssh_reply")).toEqual([{ sessionId: "S1", value: "secret", save: true }]);
  });
});

describe("host-key texts", () => {
  const q = (over: object) => ({
    type: "hostKey" as const,
    host: "h",
    port: 22,
    keyType: "ssh-ed25519",
    fingerprint: "SHA256:x",
    knownFingerprints: [],
    ...over,
  });
  it.each([
    [q({}), "Trust this host?", "This is the first connection to h.", "ED25519 key", "Trust and connect"],
    [
      q({ port: 2222, keyType: "ecdsa-sha2-nistp256" }),
      "Trust this host?",
      "to h:2222.",
      "ECDSA-SHA2-NISTP256 key",
      "Trust and connect",
    ],
    [
      q({ knownFingerprints: ["SHA256:old"], keyType: "ssh-rsa" }),
      "Host key changed",
      "The key presented by h doesn't",
      "New RSA key",
      "Replace key and connect",
    ],
  ])("%#", (question, title, text, keyLabel, confirm) => {
    const t = host_key_texts(question);
    expect(t.title).toBe(title);
    expect(t.text).toContain(text);
    expect(t.keyLabel).toBe(keyLabel);
    expect(t.confirm).toBe(confirm);
  });
});

describe("terminal keys", () => {
  const press = (key: string, mods: { ctrl?: boolean; meta?: boolean; shift?: boolean } = {}) => ({
    type: "keydown",
    key,
    ctrlKey: !!mods.ctrl,
    metaKey: !!mods.meta,
    shiftKey: !!mods.shift,
    altKey: false,
  });
  const linux = { mac: false, hasSelection: false, fontSize: 13 };
  it.each([
    ["Ctrl+C without a selection is the interrupt", press("c", { ctrl: true }), linux, null],
    [
      "Ctrl+C with a selection copies and clears",
      press("c", { ctrl: true }),
      { ...linux, hasSelection: true },
      { kind: "copy", clear: true },
    ],
    ["Ctrl+Shift+C copies and keeps", press("C", { ctrl: true, shift: true }), linux, { kind: "copy", clear: false }],
    ["Cmd+C copies on macOS", press("c", { meta: true }), { ...linux, mac: true }, { kind: "copy", clear: true }],
    [
      "Ctrl+C on macOS goes to the shell",
      press("c", { ctrl: true }),
      { ...linux, mac: true, hasSelection: true },
      null,
    ],
    ["Ctrl+V is the web view's paste", press("v", { ctrl: true }), linux, { kind: "pass" }],
    ["Ctrl+Shift+V too", press("V", { ctrl: true, shift: true }), linux, { kind: "pass" }],
    ["Ctrl+Shift+K reaches the window", press("K", { ctrl: true, shift: true }), linux, { kind: "pass" }],
    ["Ctrl+Tab reaches the window", press("Tab", { ctrl: true }), linux, { kind: "pass" }],
    ["Ctrl+Shift+F finds", press("F", { ctrl: true, shift: true }), linux, { kind: "find" }],
    ["Ctrl+Shift+E toggles the panel", press("E", { ctrl: true, shift: true }), linux, { kind: "togglePanel" }],
    ["Ctrl+= zooms in", press("=", { ctrl: true }), linux, { kind: "zoom", size: 14 }],
    ["zoom in stops at 28", press("+", { ctrl: true }), { ...linux, fontSize: 28 }, { kind: "zoom", size: 28 }],
    ["zoom out stops at 8", press("-", { ctrl: true }), { ...linux, fontSize: 8 }, { kind: "zoom", size: 8 }],
    ["Ctrl+0 resets", press("0", { ctrl: true }), { ...linux, fontSize: 20 }, { kind: "zoom", size: 13 }],
    ["plain keys stay with the terminal", press("a"), linux, null],
    ["F6 goes to the open side panel", press("F6"), { ...linux, panelOpen: true }, { kind: "pass" }],
    ["F6 is the shell's without a panel", press("F6"), linux, null],
    ["Shift+F6 is the shell's", press("F6", { shift: true }), { ...linux, panelOpen: true }, null],
  ])("%s", (_name, e, c, want) => {
    expect(terminal_key(e, c)).toEqual(want);
  });
  it("ignores key-up", () => {
    expect(terminal_key({ ...press("c", { ctrl: true, shift: true }), type: "keyup" }, linux)).toBeNull();
  });
});

describe("find bar count", () => {
  it.each([
    ["", { index: 0, count: 3 }, ""],
    ["x", null, ""],
    ["x", { index: -1, count: 0 }, "No results"],
    ["x", { index: 0, count: 3 }, "1 of 3"],
    ["x", { index: -1, count: 1000 }, "1000+ matches"],
  ])("%s with %j reads %s", (text, results, want) => {
    expect(match_text(text, results)).toBe(want);
  });
});

describe("known hosts", () => {
  const rows: KnownHost[] = [
    {
      id: "1",
      teamId: "p",
      host: "web",
      port: 22,
      keyType: "ssh-ed25519",
      fingerprint: "SHA256:AbCdEf",
      isCertAuthority: false,
      createdAt: 0,
    },
    {
      id: "2",
      teamId: "p",
      host: "*.corp,!db.corp",
      port: 0,
      keyType: "ssh-ed25519",
      fingerprint: "SHA256:zzz",
      isCertAuthority: true,
      createdAt: 0,
    },
  ];
  it.each([
    ["cdE", ["1"]],
    ["  WEB:22 ", ["1"]],
    ["!db", ["2"]],
    ["", ["1", "2"]],
    ["nothing", []],
  ])("filter %j", (filter, want) => {
    expect(filter_known_hosts(rows, filter).map((r) => r.id)).toEqual(want);
  });
  it.each([
    [
      "@cert-authority *.corp,!db.corp ssh-ed25519 AAAAC3 ca@corp\n",
      { patterns: "*.corp,!db.corp", key: "ssh-ed25519 AAAAC3 ca@corp" },
    ],
    ["ssh-ed25519 AAAAC3 ca", { patterns: null, key: "ssh-ed25519 AAAAC3 ca" }],
    ["@cert-authority onlyone", { patterns: null, key: "@cert-authority onlyone" }],
  ])("CA paste %j", (text, want) => {
    expect(split_ca_paste(text)).toEqual(want);
  });
});

describe("remote files", () => {
  it("joins and takes parents", () => {
    expect(join_remote("/", "a")).toBe("/a");
    expect(join_remote("/home/u", "a")).toBe("/home/u/a");
    expect(join_remote("/home/u/", "a")).toBe("/home/u/a");
    expect(parent_remote("/home/u")).toBe("/home");
    expect(parent_remote("/home/u/")).toBe("/home");
    expect(parent_remote("/home")).toBe("/");
    expect(parent_remote("/")).toBe("/");
  });
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [10137, "9.9 KB"],
    [10240, "10 KB"],
    [5 * 1024 ** 3, "5.0 GB"],
    [2048 * 1024 ** 4, "2048 TB"],
  ])("size %d is %s", (n, text) => {
    expect(size_text(n)).toBe(text);
  });
  it("permissions and download names", () => {
    expect(permissions_text(0o755)).toBe("rwxr-xr-x");
    expect(permissions_text(0o4640)).toBe("rw-r-----");
    expect(["a.txt", "../../etc/passwd", "", ".", "..", "x\\y"].map(download_name)).toEqual([
      "a.txt",
      "passwd",
      "download",
      "download",
      "download",
      "y",
    ]);
  });

  it("lists folders first, then names with their numbers in order", () => {
    const entry = (name: string, kind: "file" | "dir" | "symlink") => ({
      name,
      path: "/" + name,
      kind,
      size: 0,
      modified: null,
      permissions: null,
    });
    const names = ["10251", "b.txt", "1102", "zeta", "10", "A.txt", "1", "Alpha", "link", "2"];
    const kinds: Record<string, "dir" | "symlink"> = { zeta: "dir", Alpha: "dir", "10": "dir", link: "symlink" };
    const sorted = sort_entries(names.map((n) => entry(n, kinds[n] ?? "file"))).map((e) => e.name);
    expect(sorted).toEqual(["10", "Alpha", "zeta", "1", "2", "1102", "10251", "A.txt", "b.txt", "link"]);
  });

  const row = (key: string): TransferRow => ({
    key,
    id: key,
    name: key,
    direction: "upload",
    remotePath: "/" + key,
    transferred: 0,
    total: 0,
    state: "running",
    message: null,
  });
  it("transfer rows follow their own key and finish once", () => {
    let rows = transfers_reducer([], { kind: "start", row: row("k1") });
    rows = transfers_reducer(rows, { kind: "start", row: row("k2") });
    rows = transfers_reducer(rows, {
      kind: "event",
      key: "k1",
      event: { type: "progress", transferred: 50, total: 200 },
    });
    expect(transfer_status(rows[1])).toBe("25%");
    rows = transfers_reducer(rows, { kind: "started", key: "k1", id: "T1" });
    rows = transfers_reducer(rows, { kind: "event", key: "k1", event: { type: "done", transferred: 200 } });
    rows = transfers_reducer(rows, { kind: "event", key: "k1", event: { type: "failed", message: "late" } });
    rows = transfers_reducer(rows, { kind: "startFailed", key: "k2", message: "session not found" });
    expect(rows.map((r) => [r.key, r.id, r.state, r.message, transfer_status(r)])).toEqual([
      ["k2", "k2", "failed", "session not found", "failed"],
      ["k1", "T1", "done", null, "200 B"],
    ]);
    rows = transfers_reducer([row("k3"), ...rows], { kind: "clearFinished" });
    expect(rows.map((r) => r.key)).toEqual(["k3"]);
  });
});

describe("forward row buttons", () => {
  const f = (kind: "local" | "remote" | "dynamic", bindHost = "") => ({
    kind,
    bindHost,
    bindPort: 8080,
    destHost: "db",
    destPort: 5432,
  });
  it.each([
    [
      f("local"),
      "active",
      true,
      { copy: "localhost:8080", open: "http://localhost:8080", toggle: "Stop", remove: false },
    ],
    [f("local", "0.0.0.0"), "stopped", false, { copy: null, open: null, toggle: "Start", remove: true }],
    [f("dynamic", "*"), "active", false, { copy: "localhost:8080", open: null, toggle: "Stop", remove: true }],
    [f("remote"), "active", false, { copy: null, open: null, toggle: "Stop", remove: true }],
    [f("local", "::1"), "starting", true, { copy: null, open: null, toggle: "Stop", remove: false }],
    [
      f("local", "::1"),
      "active",
      true,
      { copy: "[::1]:8080", open: "http://[::1]:8080", toggle: "Stop", remove: false },
    ],
    [f("local"), "failed", true, { copy: null, open: null, toggle: "Start", remove: false }],
  ] as const)("%j %s", (forward, state, saved, want) => {
    expect(forward_actions({ forward, state, saved })).toEqual(want);
  });
});

describe("joined_writes", () => {
  // A terminal that parses when told to; each write is kept with its callback.
  function terminal() {
    const writes: { data: string | Uint8Array; done: () => void }[] = [];
    return { writes, write: (data: string | Uint8Array, done: () => void) => writes.push({ data, done }) };
  }
  const bytes = (n: number, fill = 1) => new Uint8Array(n).fill(fill);

  it("joins what arrives during a write into one, keeping text pieces apart and in order", () => {
    const t = terminal();
    const write = joined_writes(t.write);
    const parsed: string[] = [];
    write(Uint8Array.of(1), () => parsed.push("a"));
    write(Uint8Array.of(2, 3), () => parsed.push("b"));
    write(Uint8Array.of(4), () => parsed.push("c"));
    write("text", () => parsed.push("d"));
    write(Uint8Array.of(5));
    expect(t.writes.map((w) => w.data)).toEqual([Uint8Array.of(1)]);
    t.writes[0].done();
    expect(parsed).toEqual(["a"]);
    expect(t.writes[1].data).toEqual(Uint8Array.of(2, 3, 4));
    t.writes[1].done();
    expect(parsed).toEqual(["a", "b", "c"]);
    expect(t.writes[2].data).toBe("text");
    t.writes[2].done();
    expect(t.writes[3].data).toEqual(Uint8Array.of(5));
    t.writes[3].done();
    expect(parsed).toEqual(["a", "b", "c", "d"]);
    // Idle again: the next piece goes at once.
    write(Uint8Array.of(6));
    expect(t.writes).toHaveLength(5);
  });

  it("sizes joined writes by the rate the last large one was parsed", () => {
    let clock = 0;
    const t = terminal();
    const write = joined_writes(t.write, () => clock);
    const KiB = 1024;
    const sizes = () => t.writes.map((w) => w.data.length);
    // At first up to 1 MiB is joined.
    write(bytes(1));
    for (let i = 0; i < 16; i++) write(bytes(128 * KiB));
    clock += 50;
    t.writes[0].done(); // too small to measure
    expect(sizes()).toEqual([1, 1024 * KiB]);
    // 1 MiB in 1 s would be 100 KiB in 100 ms: held at the least, 1 MiB.
    clock += 1000;
    t.writes[1].done();
    expect(sizes()[2]).toBe(1024 * KiB);
    // 1 MiB in 20 ms: 5 MiB in 100 ms.
    for (let i = 0; i < 60; i++) write(bytes(128 * KiB));
    clock += 20;
    t.writes[2].done();
    expect(sizes()[3]).toBe(40 * 128 * KiB);
    // 5 MiB in 1 ms: no more than 8 MiB at once.
    for (let i = 0; i < 80; i++) write(bytes(128 * KiB));
    clock += 1;
    t.writes[3].done();
    expect(sizes()[4]).toBe(8 * 1024 * KiB);
  });

  // Each step: pieces of 512 KiB arrive, a key may be typed, then the write in flight (if any) is parsed
  // (20 MiB a second: a write takes 2 MiB, 100 ms, and in a flood 3 MiB, 150 ms). The sizes of the
  // writes, in 512 KiB pieces.
  it.each([
    {
      what: "a backlog once is no flood: one write's worth at a time",
      steps: [{ arrive: 9 }, { arrive: 0 }, { arrive: 0 }, { arrive: 0 }],
      writes: [1, 4, 4],
    },
    {
      what: "a backlog twice in a row is a flood: what waits, up to 0.15 s's worth",
      steps: [{ arrive: 5 }, { arrive: 12 }, { arrive: 30 }, { arrive: 0 }, { arrive: 0 }, { arrive: 0 }],
      writes: [1, 4, 4, 6, 6, 6, 6],
    },
    {
      what: "a key ends the flood until a backlog is seen twice again",
      steps: [{ arrive: 5 }, { arrive: 12 }, { arrive: 30, typed: true }, { arrive: 0 }, { arrive: 0 }],
      writes: [1, 4, 4, 4, 6, 6],
    },
    {
      what: "a flood ends once the terminal has caught up",
      steps: [
        { arrive: 5 },
        { arrive: 12 },
        { arrive: 0 },
        { arrive: 0 },
        { arrive: 0 },
        { arrive: 9 },
        { arrive: 0 },
        { arrive: 0 },
      ],
      writes: [1, 4, 4, 6, 2, 1, 4, 4],
    },
  ])("$what", ({ steps, writes }) => {
    let clock = 0;
    const t = terminal();
    const write = joined_writes(t.write, () => clock);
    const piece = 512 * 1024;
    let parsed = 0;
    for (const step of steps) {
      for (let i = 0; i < step.arrive; i++) write(bytes(piece));
      if ("typed" in step && step.typed) write.typed();
      if (parsed < t.writes.length) {
        clock += (1000 * t.writes[parsed].data.length) / (20 * 1024 * 1024);
        t.writes[parsed++].done();
      }
    }
    expect(t.writes.map((w) => w.data.length / piece)).toEqual(writes);
  });
});
