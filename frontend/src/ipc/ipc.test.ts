import { afterEach, describe, expect, it, vi } from "vitest";
import { Channel, createFakeTransport, hasShell, invoke, listen, setTransport, shellKind } from "./index";
import { desktopTransport } from "./desktop";
import { testhostTransport } from "./testhost";
import type { Args } from "./types";

const tick = () => new Promise((r) => setTimeout(r, 0));

afterEach(() => {
  vi.unstubAllGlobals();
  delete window.__scBridge;
  delete window.webkit;
});

describe("invoke over the fake transport", () => {
  it("passes results and rejects with the back end's text unchanged", async () => {
    const fake = createFakeTransport({
      echo: (args) => ({ b: 1, a: args.x }),
      nothing: () => undefined,
      fails: () => {
        throw "Wrong master password";
      },
      throwsError: () => {
        throw new Error("database error: disk full");
      },
    });
    setTransport(fake);
    expect(await invoke("echo", { x: "y" })).toEqual({ b: 1, a: "y" });
    expect(await invoke("nothing")).toBeNull();
    await expect(invoke("fails")).rejects.toBe("Wrong master password");
    await expect(invoke("throwsError")).rejects.toBe("database error: disk full");
    await expect(invoke("missing")).rejects.toBe("Unknown command missing");
    expect(shellKind()).toBeNull();
    expect(hasShell()).toBe(false);
  });

  it("sends a channel argument as its id marker", async () => {
    const fake = createFakeTransport({ ssh_open: () => "session" });
    setTransport(fake);
    const ch = new Channel();
    await invoke("ssh_open", { connectionId: "c1", channel: ch, size: null });
    expect(fake.calls).toEqual([
      { cmd: "ssh_open", args: { connectionId: "c1", channel: { __channel: ch.id }, size: null } },
    ]);
    ch.close();
  });
});

describe("channels", () => {
  it("delivers JSON and bytes in the order sent and ignores other channels", () => {
    const fake = createFakeTransport();
    setTransport(fake);
    const seen: unknown[] = [];
    const ch = new Channel<{ n: number }>(
      (m) => seen.push(m.n),
      (b) => seen.push(Array.from(b)),
    );
    fake.deliver([
      { channel: ch.id, kind: "json", data: { n: 1 } },
      { channel: "someone-else", kind: "json", data: { n: 99 } },
      { channel: ch.id, kind: "bytes", data: btoa("\x00\xff") },
    ]);
    fake.sendJson(ch.id, { n: 2 });
    fake.sendBytes(ch.id, new Uint8Array([7, 8]));
    expect(seen).toEqual([1, [0, 255], 2, [7, 8]]);

    for (let i = 0; i < 10000; i++) fake.sendJson(ch.id, { n: i });
    expect(seen.length).toBe(10004);
    expect(seen.slice(4).every((v, i) => v === i)).toBe(true);

    ch.close();
    fake.sendJson(ch.id, { n: -1 });
    expect(seen.length).toBe(10004);
  });

  it("holds messages that arrive before a handler is set", () => {
    const fake = createFakeTransport();
    setTransport(fake);
    const ch = new Channel<string>();
    fake.sendJson(ch.id, "a");
    fake.sendBytes(ch.id, new Uint8Array([1]));
    fake.sendJson(ch.id, "b");
    const json: string[] = [];
    const bytes: number[][] = [];
    ch.onmessage = (m) => json.push(m);
    ch.onbytes = (b) => bytes.push(Array.from(b));
    fake.sendJson(ch.id, "c");
    expect(json).toEqual(["a", "b", "c"]);
    expect(bytes).toEqual([[1]]);
    ch.close();
  });
});

describe("events", () => {
  it("reaches every listener until it unsubscribes", () => {
    const fake = createFakeTransport();
    setTransport(fake);
    const a: unknown[] = [];
    const b: unknown[] = [];
    const stopA = listen("data-changed", (p) => a.push(p));
    const stopB = listen("data-changed", (p) => b.push(p));
    const stopNet = listen("network-changed", () => b.push("net"));
    fake.emit("data-changed");
    stopA();
    fake.emit("data-changed", { x: 1 });
    fake.emit("network-changed");
    fake.emit("unheard");
    expect(a).toEqual([null]);
    expect(b).toEqual([null, { x: 1 }, "net"]);
    stopB();
    stopNet();
  });

  it("a throwing listener does not stop the others", () => {
    const fake = createFakeTransport();
    setTransport(fake);
    const spy = vi.spyOn(console, "error").mockImplementation(() => {});
    const got: number[] = [];
    const s1 = listen("e", () => {
      throw new Error("boom");
    });
    const s2 = listen("e", () => got.push(1));
    fake.emit("e");
    expect(got).toEqual([1]);
    s1();
    s2();
    spy.mockRestore();
  });
});

describe("desktop transport", () => {
  it("parses string replies and takes pushes through the bridge object", async () => {
    const posted: string[] = [];
    window.__scBridge = {
      shell: "desktop",
      pending: [{ event: "data-changed", payload: null }],
      call: async (cmd: string, args: Args) => {
        posted.push(JSON.stringify({ cmd, args }));
        if (cmd === "bad") return JSON.stringify({ ok: false, error: 'Unknown OS "beos"' });
        return '{"ok":true,"result":{"z":1,"a":2}}';
      },
    };
    const events: string[] = [];
    const stop = listen("data-changed", () => events.push("early"));
    setTransport(desktopTransport());
    expect(events).toEqual(["early"]);
    expect(shellKind()).toBe("desktop");

    const result = await invoke<Record<string, number>>("get", { a: 1 });
    expect(Object.keys(result)).toEqual(["z", "a"]);
    expect(JSON.parse(posted[0])).toEqual({ cmd: "get", args: { a: 1 } });
    await expect(invoke("bad")).rejects.toBe('Unknown OS "beos"');

    expect(window.__scBridge.deliver!([{ event: "data-changed", payload: null }], 1)).toBe(true);
    expect(events).toEqual(["early", "early"]);
    stop();
  });

  it("says when channel handlers are done with a delivery, after a throwing one too", async () => {
    const posted: { cmd: string; args: Args }[] = [];
    window.__scBridge = {
      shell: "desktop",
      call: async (cmd: string, args: Args) => {
        posted.push({ cmd, args });
        return '{"ok":true,"result":null}';
      },
    };
    setTransport(desktopTransport());
    let finish!: () => void;
    const parsed: number[] = [];
    const slow = new Channel(undefined, (b) => new Promise<void>((r) => (finish = () => (parsed.push(b[0]), r()))));
    const quick: number[] = [];
    const plain = new Channel(undefined, (b) => quick.push(b[0]));
    const broken = new Channel(undefined, () => {
      throw new Error("handler fault");
    });
    vi.spyOn(console, "error").mockImplementation(() => {});
    const bytes = (id: string, v: number) => ({
      channel: id,
      kind: "bytes" as const,
      data: btoa(String.fromCharCode(v)),
    });

    expect(window.__scBridge.deliver!([bytes(plain.id, 1), bytes(broken.id, 2)], 7)).toBe(true);
    expect(window.__scBridge.deliver!([bytes(slow.id, 3), bytes(broken.id, 4), bytes(plain.id, 5)], 8)).toBe(false);
    expect(quick).toEqual([1, 5]);
    await tick();
    expect(posted).toEqual([]);
    finish();
    await tick();
    await tick();
    expect(parsed).toEqual([3]);
    expect(posted).toEqual([{ cmd: "bridge:taken", args: { id: 8 } }]);
    // Output the shell hands over as bytes reaches the handler as it is.
    const raw = new Uint8Array([6, 255]);
    let got: Uint8Array | null = null;
    const direct = new Channel(undefined, (b) => (got = b));
    expect(window.__scBridge.deliver!([{ channel: direct.id, kind: "bytes", data: raw }], 9)).toBe(true);
    expect(got).toBe(raw);
    for (const c of [slow, plain, broken, direct]) c.close();
  });
});

class FakeSocket {
  static last: FakeSocket | null = null;
  onopen: (() => void) | null = null;
  onerror: (() => void) | null = null;
  onmessage: ((ev: { data: unknown }) => void) | null = null;
  sent: unknown[] = [];
  constructor(public url: string) {
    FakeSocket.last = this;
    setTimeout(() => this.onopen?.(), 0);
  }
  send(text: string) {
    this.sent.push(JSON.parse(text));
  }
}

describe("test host transport", () => {
  it("posts with the token, decodes both answers and reads the socket", async () => {
    const requests: { url: string; init: RequestInit }[] = [];
    vi.stubGlobal("WebSocket", FakeSocket);
    vi.stubGlobal("fetch", async (url: string, init: RequestInit) => {
      requests.push({ url, init });
      if (url.endsWith("/invoke/fails"))
        return new Response(JSON.stringify("Display name is required"), { status: 400 });
      if (url.endsWith("/invoke/unit")) return new Response("null", { status: 200 });
      return new Response('{"b":2,"a":1}', { status: 200 });
    });
    setTransport(testhostTransport("tok en", "http://127.0.0.1:4000"));
    expect(shellKind()).toBe("testhost");
    expect(FakeSocket.last!.url).toBe("ws://127.0.0.1:4000/ws?token=tok%20en");

    const result = await invoke<object>("plugin:dialog|ask", { message: "Sure?" });
    expect(Object.keys(result)).toEqual(["b", "a"]);
    expect(requests[0].url).toBe("http://127.0.0.1:4000/invoke/plugin%3Adialog%7Cask");
    expect((requests[0].init.headers as Record<string, string>).Authorization).toBe("Bearer tok en");
    expect(requests[0].init.body).toBe('{"message":"Sure?"}');
    expect(await invoke("unit")).toBeNull();
    await expect(invoke("fails")).rejects.toBe("Display name is required");

    const seen: unknown[] = [];
    const ch = new Channel((m) => seen.push(m));
    FakeSocket.last!.onmessage!({
      data: JSON.stringify([
        { channel: ch.id, kind: "json", data: 1 },
        { channel: "other", kind: "json", data: 2 },
      ]),
    });
    FakeSocket.last!.onmessage!({ data: "not json" });
    await tick();
    expect(seen).toEqual([1]);
    ch.close();
  });

  it("says which message it is done with once its channel handlers are, in any order", async () => {
    vi.stubGlobal("WebSocket", FakeSocket);
    setTransport(testhostTransport("t", "http://127.0.0.1:4000"));
    const socket = FakeSocket.last!;
    const finish: (() => void)[] = [];
    const slow = new Channel(undefined, () => new Promise<void>((r) => finish.push(r)));
    const plain = new Channel(undefined, () => {});
    const bytes = (id: string) => ({ channel: id, kind: "bytes", data: btoa("x") });
    const message = (items: unknown) => socket.onmessage!({ data: JSON.stringify(items) });

    message([bytes(slow.id), bytes(plain.id)]);
    message([bytes(slow.id)]);
    message([bytes(plain.id), { event: "data-changed", payload: null }]);
    socket.onmessage!({ data: "not json" });
    await tick();
    // Handled at once: the third and the unreadable fourth.
    expect(socket.sent).toEqual([{ taken: 3 }, { taken: 4 }]);
    finish[1]();
    await tick();
    expect(socket.sent).toEqual([{ taken: 3 }, { taken: 4 }, { taken: 2 }]);
    finish[0]();
    await tick();
    expect(socket.sent).toEqual([{ taken: 3 }, { taken: 4 }, { taken: 2 }, { taken: 1 }]);
    slow.close();
    plain.close();
  });
});
