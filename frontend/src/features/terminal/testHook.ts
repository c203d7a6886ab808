// window.__scTest.terminalText(title?, lastLines?): the visible (or named) terminal's buffer, or only
// its last lines up to the cursor's, for browser tests and benchmarks; redText(title?): the runs of
// text drawn in red (SGR 31) in that buffer, one entry per run. tapWrites(fn): every later write to
// the visible terminal is handed to fn too, in order; its answer stops that.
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

function red_runs(t: Terminal): string[] {
  const buf = t.buffer.active;
  const runs: string[] = [];
  for (let i = 0; i < buf.length; i++) {
    const line = buf.getLine(i);
    let run = "";
    for (let x = 0; line && x <= line.length; x++) {
      const cell = x < line.length ? line.getCell(x) : undefined;
      if (cell && cell.isFgPalette() && cell.getFgColor() === 1) run += cell.getChars() || " ";
      else if (run !== "") {
        runs.push(run.trimEnd());
        run = "";
      }
    }
  }
  return runs;
}

export function register_terminal(entry: Entry): () => void {
  if (!enabled()) return () => {};
  terminals.add(entry);
  const w = window as unknown as {
    __scTest?: {
      terminalText: (title?: string, lastLines?: number) => string | null;
      redText: (title?: string) => string[] | null;
      tapWrites: (fn: (data: string | Uint8Array) => void) => (() => void) | null;
    };
  };
  const find = (title?: string) =>
    [...terminals].find((e) => (title === undefined ? e.visible() : e.title() === title))?.terminal;
  w.__scTest = {
    terminalText(title?: string, lastLines?: number) {
      const t = find(title);
      return t ? buffer_text(t, lastLines) : null;
    },
    redText(title?: string) {
      const t = find(title);
      return t ? red_runs(t) : null;
    },
    tapWrites(fn: (data: string | Uint8Array) => void) {
      const term = find();
      if (!term) return null;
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
