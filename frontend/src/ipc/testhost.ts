import type { Args, DeliveryItem, Transport } from "./types";

const WS_WAIT_MS = 5000;

// The test host: HTTP calls with the page's token, delivery items over one WebSocket.
export function testhostTransport(token: string, origin = window.location.origin): Transport {
  window.__scBridge = { ...(window.__scBridge ?? {}), shell: "testhost" };
  let sink: ((items: DeliveryItem[]) => void) | null = null;
  const early: DeliveryItem[][] = [];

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
      if (typeof ev.data !== "string") return;
      let items: DeliveryItem[];
      try {
        items = JSON.parse(ev.data) as DeliveryItem[];
      } catch {
        return;
      }
      if (!Array.isArray(items)) return;
      if (sink) sink(items);
      else early.push(items);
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
    onDeliver(s: (items: DeliveryItem[]) => void) {
      sink = s;
      for (const items of early.splice(0)) s(items);
    },
  };
}
