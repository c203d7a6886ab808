import type { Args, DeliveryItem, Transport } from "./types";

export type FakeHandler = (args: Args) => unknown | Promise<unknown>;

export interface FakeCall {
  cmd: string;
  args: Args;
}

// The in-memory back end: commands answered by handlers, pushes made by the test.
export interface FakeTransport extends Transport {
  readonly calls: FakeCall[];
  handle(cmd: string, handler: FakeHandler): void;
  emit(event: string, payload?: unknown): void;
  sendJson(channelId: string, data: unknown): void;
  // Settles once the channel's handler is done with the bytes, when it says it is not at once.
  sendBytes(channelId: string, bytes: Uint8Array): Promise<void> | undefined;
  // Delivers several items as one batch, as the shells do.
  deliver(items: DeliveryItem[]): Promise<void> | undefined;
}

function base64(bytes: Uint8Array): string {
  let s = "";
  for (const b of bytes) s += String.fromCharCode(b);
  return btoa(s);
}

export function createFakeTransport(handlers: Record<string, FakeHandler> = {}): FakeTransport {
  const table = new Map<string, FakeHandler>(Object.entries(handlers));
  const calls: FakeCall[] = [];
  let sink: ((items: DeliveryItem[]) => Promise<void> | undefined) | null = null;
  const queue: DeliveryItem[][] = [];

  const deliver = (items: DeliveryItem[]) => {
    if (sink) return sink(items);
    queue.push(items);
    return undefined;
  };

  return {
    kind: "fake",
    calls,
    async invoke(cmd: string, args: Args) {
      // Arguments cross the boundary as JSON, exactly as with the real transports.
      const wire = JSON.parse(JSON.stringify(args ?? {})) as Args;
      calls.push({ cmd, args: wire });
      const handler = table.get(cmd);
      if (!handler) throw `Unknown command ${cmd}`;
      try {
        const result = await handler(wire);
        return result === undefined ? null : JSON.parse(JSON.stringify(result));
      } catch (e) {
        throw typeof e === "string" ? e : e instanceof Error ? e.message : String(e);
      }
    },
    onDeliver(s: (items: DeliveryItem[]) => Promise<void> | undefined) {
      sink = s;
      for (const items of queue.splice(0)) void s(items);
    },
    handle(cmd: string, handler: FakeHandler) {
      table.set(cmd, handler);
    },
    emit(event: string, payload: unknown = null) {
      deliver([{ event, payload }]);
    },
    sendJson(channelId: string, data: unknown) {
      deliver([{ channel: channelId, kind: "json", data }]);
    },
    sendBytes(channelId: string, bytes: Uint8Array) {
      return deliver([{ channel: channelId, kind: "bytes", data: base64(bytes) }]);
    },
    deliver,
  };
}
