// window.__scTest.terminalText(title?): the visible (or named) terminal's buffer, for browser tests.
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

function buffer_text(t: Terminal): string {
  const buf = t.buffer.active;
  const lines: string[] = [];
  for (let i = 0; i < buf.length; i++) lines.push(buf.getLine(i)?.translateToString(true) ?? "");
  while (lines.length > 0 && lines[lines.length - 1] === "") lines.pop();
  return lines.join("\n");
}

export function register_terminal(entry: Entry): () => void {
  if (!enabled()) return () => {};
  terminals.add(entry);
  const w = window as unknown as { __scTest?: { terminalText: (title?: string) => string | null } };
  w.__scTest = {
    terminalText(title?: string) {
      for (const e of terminals) {
        if (title === undefined ? e.visible() : e.title() === title) return buffer_text(e.terminal);
      }
      return null;
    },
  };
  return () => {
    terminals.delete(entry);
  };
}
