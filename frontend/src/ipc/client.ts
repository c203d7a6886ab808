import { desktopTransport } from "./desktop";
import { createFakeTransport } from "./fake";
import { testhostTransport } from "./testhost";
import type { Args, DeliveryItem, ShellKind, Transport } from "./types";

type JsonHandler<T> = (message: T) => void;
// A handler that is not done with the bytes when it returns gives a promise that settles once it is.
type BytesHandler = (bytes: Uint8Array) => unknown;

const channels = new Map<string, Channel<unknown>>();
const listeners = new Map<string, Set<(payload: unknown) => void>>();
let current: Transport | null = null;

// The engine's own decoder where it has one: much faster than atob and a copy loop.
const fromBase64 = (Uint8Array as unknown as { fromBase64?: (text: string) => Uint8Array }).fromBase64;

function decodeBase64(text: string): Uint8Array {
  if (fromBase64) return fromBase64(text);
  const bin = atob(text);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

// Hands each item to its listeners or channel; the promise settles once every channel handler that
// gave one is done.
function route(items: DeliveryItem[]): Promise<void> | undefined {
  let working: Promise<unknown>[] | undefined;
  for (const item of items) {
    if ("event" in item) {
      const set = listeners.get(item.event);
      if (!set) continue;
      for (const fn of [...set]) {
        try {
          fn(item.payload);
        } catch (e) {
          console.error(e);
        }
      }
      continue;
    }
    // Channels of other pages (the test host broadcasts) are not ours: ignore them.
    const ch = channels.get(item.channel);
    if (!ch) continue;
    try {
      if (item.kind === "bytes") {
        const bytes = typeof item.data === "string" ? decodeBase64(item.data) : item.data;
        const done = ch.receiveBytes(bytes);
        if (done) (working ??= []).push(done.catch((e) => console.error(e)));
      } else {
        ch.receiveJson(item.data);
      }
    } catch (e) {
      console.error(e);
    }
  }
  return working && Promise.all(working).then(() => undefined);
}

function pick(): Transport {
  if (typeof window === "undefined") return createFakeTransport();
  if (window.__scBridge?.shell === "desktop" || window.webkit?.messageHandlers?.ipc) {
    return desktopTransport();
  }
  const token = new URLSearchParams(window.location.search).get("token");
  if (token) return testhostTransport(token);
  return createFakeTransport();
}

function transport(): Transport {
  if (!current) {
    current = pick();
    current.onDeliver(route);
  }
  return current;
}

// Replaces the transport (the in-memory fake in tests, the mock back end in a plain browser).
export function setTransport(t: Transport): void {
  current = t;
  t.onDeliver(route);
}

// Which desktop shell hosts the page, or null (plain browser, tests).
export function shellKind(): ShellKind | null {
  const kind = transport().kind;
  return kind === "fake" ? null : kind;
}

// False when the desktop shell draws GL in software (slower than the engine's own drawing).
export function hasGpu(): boolean {
  return typeof window === "undefined" || window.__scBridge?.gpu !== false;
}

// The test host counts as a shell: its dialogs answer from the test's queue.
export function hasShell(): boolean {
  return shellKind() !== null;
}

// Calls a command; rejects with the back end's error text unchanged.
export function invoke<T = unknown>(cmd: string, args: Args = {}): Promise<T> {
  return transport().invoke(cmd, args) as Promise<T>;
}

// Subscribes to an app event; the returned function ends the subscription.
export function listen(event: string, handler: (payload: unknown) => void): () => void {
  transport();
  let set = listeners.get(event);
  if (!set) {
    set = new Set();
    listeners.set(event, set);
  }
  set.add(handler);
  return () => {
    set.delete(handler);
    if (set.size === 0 && listeners.get(event) === set) listeners.delete(event);
  };
}

// A per-call channel: pass it as an argument; messages arrive in the order sent.
// Messages that arrive before a handler is set are kept until one is.
export class Channel<T = unknown> {
  readonly id: string;
  private jsonHandler: JsonHandler<T> | null = null;
  private bytesHandler: BytesHandler | null = null;
  private heldJson: T[] = [];
  private heldBytes: Uint8Array[] = [];

  constructor(onMessage?: JsonHandler<T>, onBytes?: BytesHandler) {
    transport();
    this.id = crypto.randomUUID();
    channels.set(this.id, this as Channel<unknown>);
    if (onMessage) this.onmessage = onMessage;
    if (onBytes) this.onbytes = onBytes;
  }

  set onmessage(fn: JsonHandler<T> | null) {
    this.jsonHandler = fn;
    if (fn) for (const m of this.heldJson.splice(0)) fn(m);
  }

  set onbytes(fn: BytesHandler | null) {
    this.bytesHandler = fn;
    if (fn) for (const b of this.heldBytes.splice(0)) fn(b);
  }

  receiveJson(data: unknown): void {
    if (this.jsonHandler) this.jsonHandler(data as T);
    else this.heldJson.push(data as T);
  }

  receiveBytes(bytes: Uint8Array): Promise<unknown> | undefined {
    if (!this.bytesHandler) {
      this.heldBytes.push(bytes);
      return undefined;
    }
    const done = this.bytesHandler(bytes);
    return done instanceof Promise ? done : undefined;
  }

  // Stops delivery; later messages for this id are dropped.
  close(): void {
    channels.delete(this.id);
    this.heldJson = [];
    this.heldBytes = [];
  }

  toJSON(): { __channel: string } {
    return { __channel: this.id };
  }
}
