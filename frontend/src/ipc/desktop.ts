import type { Args, DeliveryItem, Transport } from "./types";

type Reply = { ok: true; result: unknown } | { ok: false; error: string };

// The WebKit shell: invocations go through the page script's call (the script-message handler
// with reply); the shell pushes delivery items by calling window.__scBridge.deliver.
export function desktopTransport(): Transport {
  const bridge = (window.__scBridge ??= { shell: "desktop" });
  return {
    kind: "desktop",
    async invoke(cmd: string, args: Args) {
      // The shell's page script makes the call: it holds the key the shell asks of every call.
      const call = window.__scBridge?.call;
      if (!call) throw "The desktop bridge is not available";
      const raw = await call(cmd, args);
      const reply = (typeof raw === "string" ? JSON.parse(raw) : raw) as Reply;
      if (reply.ok) return reply.result ?? null;
      throw reply.error;
    },
    onDeliver(sink: (items: DeliveryItem[]) => Promise<void> | undefined) {
      bridge.deliver = (items, id) => {
        const handled = sink(items);
        if (!handled || id === undefined) return true;
        void handled.then(() => window.__scBridge?.call?.("bridge:taken", { id })).catch(() => {});
        return false;
      };
      const early = bridge.pending;
      bridge.pending = undefined;
      if (early && early.length > 0) void sink(early);
    },
  };
}
