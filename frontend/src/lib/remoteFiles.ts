// Remote paths, listing texts, and the transfer rows of the Files tab.
import type { SftpEntry, SftpListing, TransferDirection, TransferEvent } from "../api";

export const last_segment = (path: string) => path.split("/").pop() || path;

export const join_remote = (dir: string, name: string) => (dir.endsWith("/") ? dir + name : `${dir}/${name}`);

// The folder holding a path; "/" when nothing is left.
export function parent_remote(path: string): string {
  const trimmed = path.length > 1 && path.endsWith("/") ? path.slice(0, -1) : path;
  const cut = trimmed.lastIndexOf("/");
  return cut <= 0 ? "/" : trimmed.slice(0, cut);
}

const UNITS = ["KB", "MB", "GB", "TB"];

export function size_text(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit++;
  }
  return `${value < 10 ? value.toFixed(1) : Math.round(value)} ${UNITS[unit]}`;
}

// "rwxr-x---" from the owner, group and other bits.
export function permissions_text(mode: number): string {
  let out = "";
  for (let shift = 6; shift >= 0; shift -= 3) {
    const bits = (mode >> shift) & 7;
    out += (bits & 4 ? "r" : "-") + (bits & 2 ? "w" : "-") + (bits & 1 ? "x" : "-");
  }
  return out;
}

// Hours and minutes for today, else the date; empty without a time.
export function time_text(seconds: number | null, now = new Date()): string {
  if (!seconds) return "";
  const d = new Date(seconds * 1000);
  const today =
    d.getFullYear() === now.getFullYear() && d.getMonth() === now.getMonth() && d.getDate() === now.getDate();
  return today ? d.toLocaleTimeString(undefined, { hour: "2-digit", minute: "2-digit" }) : d.toLocaleDateString();
}

// The save dialog's default name: the last segment of the server's name, never a path.
export function download_name(name: string): string {
  const last = name.split(/[\\/]/).pop() ?? "";
  return last === "" || last === "." || last === ".." ? "download" : last;
}

export const entry_tooltip = (e: SftpEntry) =>
  e.permissions === null ? e.path : `${e.path}  ${permissions_text(e.permissions)}`;

export type TransferState = "running" | "done" | "cancelled" | "failed";

export interface TransferRow {
  key: string;
  id: string;
  name: string;
  direction: TransferDirection;
  remotePath: string;
  transferred: number;
  total: number;
  state: TransferState;
  message: string | null;
}

export type TransferAction =
  | { kind: "start"; row: TransferRow }
  | { kind: "started"; key: string; id: string }
  | { kind: "startFailed"; key: string; message: string }
  | { kind: "event"; key: string; event: TransferEvent }
  | { kind: "clearFinished" };

// Rows are found by their own key, so events that come before the id is known land on the right row.
export function transfers_reducer(rows: TransferRow[], a: TransferAction): TransferRow[] {
  const update = (key: string, fn: (r: TransferRow) => TransferRow) => rows.map((r) => (r.key === key ? fn(r) : r));
  switch (a.kind) {
    case "start":
      return [a.row, ...rows];
    case "started":
      return update(a.key, (r) => ({ ...r, id: a.id }));
    case "startFailed":
      return update(a.key, (r) => ({ ...r, state: "failed", message: a.message }));
    case "clearFinished":
      return rows.filter((r) => r.state === "running");
    case "event": {
      const e = a.event;
      return update(a.key, (r) => {
        if (r.state !== "running") return r;
        switch (e.type) {
          case "progress":
            return { ...r, transferred: e.transferred, total: e.total };
          case "done":
            return { ...r, transferred: e.transferred, total: e.transferred, state: "done" };
          case "cancelled":
            return { ...r, state: "cancelled" };
          case "failed":
            return { ...r, state: "failed", message: e.message };
        }
      });
    }
  }
}

// "42%" while running with a known total, the size once done, else the state word.
export function transfer_status(r: TransferRow): string {
  if (r.state === "running") return r.total > 0 ? `${Math.floor(Math.min(100, (r.transferred / r.total) * 100))}%` : "";
  if (r.state === "done") return size_text(r.transferred);
  return r.state;
}

const by_name = new Intl.Collator(undefined, { numeric: true, sensitivity: "base" });

// As a file manager lists them: folders first, then by name with numbers in numeric order.
export function sort_entries(entries: readonly SftpEntry[]): SftpEntry[] {
  return [...entries].sort(
    (a, b) => Number(b.kind === "dir") - Number(a.kind === "dir") || by_name.compare(a.name, b.name),
  );
}

// How many of the files already exist in the listing.
export const existing_count = (files: readonly { name: string }[], listing: SftpListing) =>
  files.filter((f) => listing.entries.some((e) => e.name === f.name)).length;
