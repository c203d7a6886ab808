// xterm.js 6.0 brings its scroll bar up to date (size and position) on every line the buffer
// scrolls: for output of many short lines that costs about as much as parsing them. The bar is only
// seen once per frame, so the updates a write makes are joined into one, run with the frame's
// other refresh work, from the buffer's state at that moment. The calls xterm.js itself queues for
// a frame (they pass a position) go through as they come. Without those internals (another
// version) nothing changes.
import type { Terminal } from "@xterm/xterm";

interface Viewport {
  _sync?: (...args: unknown[]) => void;
}

interface Core {
  _viewport?: Viewport;
  _renderService?: { addRefreshCallback?: (callback: () => void) => number };
}

// Joins the scroll bar's per-line updates into one per frame. Call after `open`.
export function scroll_bar_per_frame(term: Terminal): void {
  const core = (term as unknown as { _core?: Core })._core;
  const viewport = core?._viewport;
  const render = core?._renderService;
  const sync = viewport?._sync;
  if (!viewport || typeof sync !== "function" || typeof render?.addRefreshCallback !== "function") return;
  let queued = false;
  viewport._sync = (...args: unknown[]) => {
    if (args.length > 0) {
      sync.apply(viewport, args);
      return;
    }
    if (queued) return;
    queued = true;
    render.addRefreshCallback!(() => {
      queued = false;
      sync.call(viewport);
    });
  };
}
