// Injected into the top frame of every page of the window before its own scripts run, called with
// the window's key and whether its GL is drawn by a graphics processor. Every call carries the key,
// which no other frame has: the shell refuses calls without it.
(key, gpu) => {
  "use strict";
  const handler = window.webkit.messageHandlers.ipc;
  const bridge = (window.__scBridge = window.__scBridge || {});
  bridge.shell = "desktop";
  bridge.gpu = gpu;
  // Items that arrive before the page's client takes over wait here; the client replaces deliver.
  // Anything but false: the page has the items (false: it says so later, by "bridge:taken").
  bridge.pending = bridge.pending || [];
  bridge.deliver = function (items) {
    for (let i = 0; i < items.length; i++) bridge.pending.push(items[i]);
    return true;
  };
  // The shell's delivery: the items, and when they hold output its bytes as one base64 text,
  // decoded once; each output item names its bytes there by offset and size.
  const fromBase64 =
    (Uint8Array.fromBase64 && ((text) => Uint8Array.fromBase64(text))) ||
    ((text) => {
      const bin = atob(text);
      const out = new Uint8Array(bin.length);
      for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
      return out;
    });
  bridge.receive = (items, id, body) => {
    if (!body) return bridge.deliver(items, id);
    const bytes = fromBase64(body);
    return bridge.deliver(
      items.map((item) =>
        item.size === undefined
          ? item
          : { channel: item.channel, kind: "bytes", data: bytes.subarray(item.at, item.at + item.size) },
      ),
      id,
    );
  };
  // A call as the shell answers it: the reply's JSON text.
  bridge.call = (cmd, args) => handler.postMessage(JSON.stringify({ cmd, args: args || {}, key }));

  const invoke = (cmd, args) =>
    bridge.call(cmd, args).then((raw) => {
      const reply = JSON.parse(raw);
      if (reply.ok) return reply.result;
      throw reply.error;
    });

  window.alert = (message) => {
    invoke("plugin:dialog|message", { message: String(message === undefined ? "" : message) }).catch(() => {});
  };
  window.confirm = (message) =>
    invoke("plugin:dialog|ask", { message: String(message === undefined ? "" : message) }).then(
      (ok) => ok === true,
      () => false,
    );

  const external = new Set(["http:", "https:", "mailto:", "tel:"]);
  window.addEventListener("click", (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.altKey || event.metaKey) return;
    const path = event.composedPath ? event.composedPath() : [];
    const link = path.find((node) => node instanceof HTMLAnchorElement || node instanceof SVGAElement);
    if (!link) return;
    const href = link instanceof SVGAElement ? link.href.baseVal : link.href;
    const target = link instanceof SVGAElement ? link.target.baseVal : link.target;
    if (!(target === "_blank" || event.ctrlKey || event.shiftKey)) return;
    let url;
    try {
      url = new URL(href, window.location.href);
    } catch {
      return;
    }
    if (!external.has(url.protocol)) return;
    event.preventDefault();
    invoke("plugin:opener|open_url", { url: url.href }).catch((e) => console.error(e));
  });
  // The bridge object exists: deliveries held for this page may come now.
  bridge.call("bridge:ready", {}).catch(() => {});
}
