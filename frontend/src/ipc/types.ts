// Messages between the page and the back end, as both real transports carry them.

export type Args = Record<string, unknown>;

export type DeliveryItem =
  | { channel: string; kind: "json"; data: unknown }
  // Output: base64 text (the test host's socket), or the bytes themselves (the desktop shell).
  | { channel: string; kind: "bytes"; data: string | Uint8Array }
  | { event: string; payload: unknown };

export type ShellKind = "desktop" | "testhost";

export interface Transport {
  // "desktop" and "testhost" are real shells; "fake" is the in-memory one.
  readonly kind: ShellKind | "fake";
  // Resolves with the result or rejects with the back end's error text (a string).
  invoke(cmd: string, args: Args): Promise<unknown>;
  // Delivery items from the back end, in the order they were sent. The sink's promise, when it
  // gives one, settles once the items' handlers have finished with them (a terminal has parsed its
  // output); a transport that can tells the back end then, which holds the channel's output back
  // meanwhile.
  onDeliver(sink: (items: DeliveryItem[]) => Promise<void> | undefined): void;
}

export interface ScBridge {
  shell?: ShellKind;
  // False when the desktop shell's GL is a software rasterizer.
  gpu?: boolean;
  // False when the page says later, by "bridge:taken" {id}, that it is done with the items.
  deliver?: (items: DeliveryItem[], id?: number) => boolean;
  // Items the shell could not hand over before the page was ready.
  pending?: DeliveryItem[];
  // The desktop page script's call: the reply as the shell's JSON text.
  call?: (cmd: string, args: Args) => Promise<unknown>;
}

declare global {
  interface Window {
    __scBridge?: ScBridge;
    webkit?: { messageHandlers?: { ipc?: { postMessage(text: string): Promise<unknown> } } };
  }
}
