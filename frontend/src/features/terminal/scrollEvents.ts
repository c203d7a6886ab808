// xterm.js 6.0 tells its scroll listeners of every line the buffer scrolls while it parses: on
// output of many short lines those calls cost about a third of the parsing. What they do (mark the
// rows to draw, queue the selection's and the scroll bar's refresh for the frame, report the view's
// position) needs one call when a parse begins to scroll and one with the position it ends at. The
// lines scrolled in between tell them nothing more. Without those internals (another version)
// nothing changes.
import type { Terminal } from "@xterm/xterm";

interface Emitter {
  fire?: (value: number) => void;
}

interface Core {
  _inputHandler?: { parse?: (...args: unknown[]) => unknown };
  _bufferService?: { _onScroll?: Emitter; buffer?: { ydisp: number } };
}

// Joins the scroll events of one parse into its first and last. Call once per terminal.
export function scroll_events_per_parse(term: Terminal): void {
  const core = (term as unknown as { _core?: Core })._core;
  const input = core?._inputHandler;
  const buffers = core?._bufferService;
  const emitter = buffers?._onScroll;
  const parse = input?.parse;
  const fire = emitter?.fire;
  if (!input || !buffers || !emitter || typeof parse !== "function" || typeof fire !== "function") return;
  let parsing = false;
  let told = false;
  let held = false;
  emitter.fire = (value: number) => {
    if (parsing && told) {
      held = true;
      return;
    }
    told = parsing;
    fire.call(emitter, value);
  };
  input.parse = (...args: unknown[]) => {
    parsing = true;
    told = held = false;
    try {
      return parse.apply(input, args);
    } finally {
      parsing = false;
      if (held && buffers.buffer) fire.call(emitter, buffers.buffer.ydisp);
    }
  };
}
