// window.__scTest.terminalText(title?, lastLines?): the visible (or named) terminal's buffer, or only
// its last lines up to the cursor's, for browser tests and benchmarks. window.__scTest.tapWrites(fn):
// every later write to the visible terminal is handed to fn too, in order; its answer stops that.
import type { Terminal } from "@xterm/xterm";
import { shell_kind } from "../../api";

interface Entry {
  title: () => string;
  visible: () => boolean;
  terminal: Terminal;
}

const terminals = new Set<Entry>();

function enabled(): boolean {
  const kind = shell_kind();
  if (kind === "testhost") return true;
  if (kind !== "desktop") return false;
  try {
    return localStorage.getItem("spindlecrest.testHooks") === "1";
  } catch {
    return false;
  }
}

function buffer_text(t: Terminal, lastLines?: number): string {
  const buf = t.buffer.active;
  const lines: string[] = [];
  const end = lastLines === undefined ? buf.length : buf.baseY + buf.cursorY + 1;
  const from = lastLines === undefined ? 0 : Math.max(0, end - lastLines);
  for (let i = from; i < end; i++) lines.push(buf.getLine(i)?.translateToString(true) ?? "");
  while (lines.length > 0 && lines[lines.length - 1] === "") lines.pop();
  return lines.join("\n");
}

export function register_terminal(entry: Entry): () => void {
  if (!enabled()) return () => {};
  terminals.add(entry);
  const w = window as unknown as {
    __scTest?: {
      terminalText: (title?: string, lastLines?: number) => string | null;
      tapWrites: (fn: (data: string | Uint8Array) => void) => (() => void) | null;
    };
  };
  w.__scTest = {
    terminalText(title?: string, lastLines?: number) {
      for (const e of terminals) {
        if (title === undefined ? e.visible() : e.title() === title) return buffer_text(e.terminal, lastLines);
      }
      return null;
    },
    tapWrites(fn: (data: string | Uint8Array) => void) {
      const e = [...terminals].find((t) => t.visible());
      if (!e) return null;
      const term = e.terminal;
      const write = term.write;
      term.write = (data: string | Uint8Array, parsed?: () => void) => {
        fn(data);
        write.call(term, data, parsed);
      };
      return () => {
        term.write = write;
      };
    },
  };
  return () => {
    terminals.delete(entry);
  };
}
