import type { Args, DeliveryItem, Transport } from "./types";

const WS_WAIT_MS = 5000;

type Sink = (items: DeliveryItem[]) => Promise<void> | undefined;

// The test host: HTTP calls with the page's token, delivery items over one WebSocket. The page
// answers each message on the socket with {"taken": n} (n counts from 1) once its handlers are done
// with it; the host holds the channels' output back meanwhile.
export function testhostTransport(token: string, origin = window.location.origin): Transport {
  window.__scBridge = { ...(window.__scBridge ?? {}), shell: "testhost" };
  let sink: Sink | null = null;
  let socket: WebSocket | null = null;
  let received = 0;
  const early: { items: DeliveryItem[]; n: number }[] = [];

  const taken = (n: number) => {
    try {
      socket?.send(JSON.stringify({ taken: n }));
    } catch {
      // The socket has gone; so has what it held.
    }
  };
  const handle = (s: Sink, items: DeliveryItem[], n: number) => {
    const done = s(items);
    if (!done) {
      taken(n);
      return;
    }
    const settled = () => taken(n);
    void done.then(settled, settled);
  };

  const wsUrl = origin.replace(/^http/, "ws") + "/ws?token=" + encodeURIComponent(token);
  // Calls wait for the socket so that a call's channel messages are never missed.
  const ready = new Promise<void>((resolve) => {
    let ws: WebSocket;
    try {
      ws = new WebSocket(wsUrl);
    } catch {
      resolve();
      return;
    }
    socket = ws;
    const timer = setTimeout(resolve, WS_WAIT_MS);
    ws.onopen = () => {
      clearTimeout(timer);
      resolve();
    };
    ws.onerror = () => {
      clearTimeout(timer);
      resolve();
    };
    ws.onmessage = (ev: MessageEvent) => {
      const n = ++received;
      let items: unknown = null;
      try {
        if (typeof ev.data === "string") items = JSON.parse(ev.data);
      } catch {
        // not JSON: nothing to hand on
      }
      if (!Array.isArray(items)) {
        taken(n);
        return;
      }
      if (sink) handle(sink, items as DeliveryItem[], n);
      else early.push({ items: items as DeliveryItem[], n });
    };
  });

  return {
    kind: "testhost",
    async invoke(cmd: string, args: Args) {
      await ready;
      const res = await fetch(origin + "/invoke/" + encodeURIComponent(cmd), {
        method: "POST",
        headers: { Authorization: "Bearer " + token, "Content-Type": "application/json" },
        body: JSON.stringify(args),
      });
      const text = await res.text();
      if (res.ok) return text === "" ? null : JSON.parse(text);
      let message: unknown = text;
      try {
        message = JSON.parse(text);
      } catch {
        // not JSON: the body itself is the text
      }
      throw typeof message === "string" ? message : text || `HTTP ${res.status}`;
    },
    onDeliver(s: Sink) {
      sink = s;
      for (const { items, n } of early.splice(0)) handle(s, items, n);
    },
  };
}
