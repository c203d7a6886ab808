// Terminal output with one write in flight: the output that arrives meanwhile goes in one write once
// that one is parsed. xterm.js parses a write in one go and draws between writes, so a flood taken
// in a few large writes is mostly parsed, not drawn. Each joined write is sized to take about
// TARGET_MS at the rate the last large one was parsed (never below 1 MiB), so a slow machine still
// draws and answers keys. While output floods (twice in a row more waited than a write takes) a
// write takes everything waiting, up to FLOOD_MS of parsing at that rate (and MAX_BYTES): a few
// writes a second, and a key typed meanwhile waits for no longer than one. The flood ends once
// nothing waits, or at a key typed (`typed`), so the key's answer is not held behind a long write.
type Write = (data: string | Uint8Array, parsed: () => void) => void;

interface Piece {
  data: string | Uint8Array;
  parsed?: () => void;
}

export interface JoinedWrites {
  (data: string | Uint8Array, parsed?: () => void): void;
  typed(): void;
}

const TARGET_MS = 100;
const FLOOD_MS = 150;
// Smaller writes are mostly the terminal's wait for its next turn, so they do not set the rate.
const MEASURED_BYTES = 64 * 1024;
const MIN_BYTES = 1024 * 1024;
const MAX_BYTES = 8 * 1024 * 1024;

export function joined_writes(write: Write, now: () => number = () => performance.now()): JoinedWrites {
  const queue: Piece[] = [];
  let waiting = 0;
  let busy = false;
  let limit = MIN_BYTES;
  let floodLimit = MIN_BYTES;
  // The last write began with more waiting than it could take; twice in a row is a flood.
  let behind = false;
  let flooding = false;

  const next = () => {
    if (queue.length === 0) {
      busy = behind = flooding = false;
      return;
    }
    busy = true;
    const over = waiting > limit;
    flooding ||= over && behind;
    behind = over;
    const most = flooding ? floodLimit : limit;
    let count = 1;
    let data = queue[0].data;
    if (typeof data !== "string") {
      let size = data.length;
      for (; count < queue.length; count++) {
        const more = queue[count].data;
        if (typeof more === "string" || size + more.length > most) break;
        size += more.length;
      }
      if (count > 1) {
        const joined = new Uint8Array(size);
        let at = 0;
        for (let i = 0; i < count; i++) {
          joined.set(queue[i].data as Uint8Array, at);
          at += queue[i].data.length;
        }
        data = joined;
      }
    }
    const pieces = queue.splice(0, count);
    for (const p of pieces) waiting -= p.data.length;
    const started = now();
    write(data, () => {
      if (typeof data !== "string" && data.length >= MEASURED_BYTES) {
        const perMs = data.length / Math.max(1, now() - started);
        limit = Math.min(MAX_BYTES, Math.max(MIN_BYTES, Math.round(perMs * TARGET_MS)));
        floodLimit = Math.min(MAX_BYTES, Math.max(MIN_BYTES, Math.round(perMs * FLOOD_MS)));
      }
      for (const p of pieces) p.parsed?.();
      next();
    });
  };

  const joined = (data: string | Uint8Array, parsed?: () => void) => {
    queue.push({ data, parsed });
    waiting += data.length;
    if (!busy) next();
  };
  joined.typed = () => {
    behind = flooding = false;
  };
  return joined;
}
