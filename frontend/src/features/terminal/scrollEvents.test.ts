import { Terminal } from "@xterm/xterm";
import { describe, expect, test } from "vitest";
import { scroll_events_per_parse } from "./scrollEvents";

const lines = (from: number, to: number) => {
  let s = "";
  for (let i = from; i <= to; i++) s += `${i}\r\n`;
  return s;
};

const make = (joined: boolean) => {
  const term = new Terminal({ cols: 20, rows: 5, scrollback: 50, allowProposedApi: true });
  if (joined) scroll_events_per_parse(term);
  const seen: number[] = [];
  term.onScroll((y) => seen.push(y));
  return { term, seen };
};

const write = (term: Terminal, data: string) => new Promise<void>((r) => term.write(data, r));

const state = (term: Terminal) => {
  const b = term.buffer.active;
  const text: string[] = [];
  for (let i = 0; i < b.length; i++) text.push(b.getLine(i)!.translateToString(true));
  return { type: b.type, viewportY: b.viewportY, baseY: b.baseY, cursorX: b.cursorX, cursorY: b.cursorY, text };
};

describe("scroll events joined per parse", () => {
  test("a write of many lines tells the listeners where its scrolling began and where it ended", async () => {
    const { term, seen } = make(true);
    await write(term, lines(1, 1000));
    expect(seen).toHaveLength(2);
    expect(seen.at(-1)).toBe(term.buffer.active.viewportY);
    // Scrolling by the user goes through one by one.
    seen.length = 0;
    term.scrollLines(-3);
    term.scrollLines(1);
    expect(seen).toEqual([term.buffer.active.viewportY - 1, term.buffer.active.viewportY]);
  });

  // Each step is written in one write to a joined and a plain terminal; both end the same, and
  // the last position told is where the view is.
  test.each([
    ["short lines past the scrollback", [lines(1, 300)]],
    ["no scrolling at all", ["a\r\nb"]],
    ["a scroll region", ["\x1b[2;4r" + lines(1, 40) + "\x1b[r" + lines(41, 45)]],
    ["the other screen and back", [lines(1, 20) + "\x1b[?1049h" + lines(21, 60) + "\x1b[?1049l" + lines(61, 70)]],
    ["scrolled up by the user meanwhile", [lines(1, 30), "scroll:-8", lines(31, 40), lines(41, 90)]],
    ["many writes", [lines(1, 3), lines(4, 9), "x", lines(10, 12)]],
  ])("%s", async (_name, steps) => {
    const joined = make(true);
    const plain = make(false);
    for (const step of steps) {
      for (const t of [joined, plain]) {
        if (step.startsWith("scroll:")) t.term.scrollLines(Number(step.slice(7)));
        else await write(t.term, step);
      }
      expect(state(joined.term)).toEqual(state(plain.term));
      expect(joined.seen.at(-1)).toBe(plain.seen.at(-1));
    }
    expect(joined.seen.length).toBeLessThanOrEqual(plain.seen.length);
  });
});
