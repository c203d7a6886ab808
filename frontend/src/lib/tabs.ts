// Terminal tabs of the main window: titles, closing and cycling.

import type { ConnectionId } from "../api";

export type TabStatus = "connecting" | "connected" | "closed" | "error";

export interface SessionTab {
  id: string;
  connectionId: ConnectionId;
  title: string;
  status: TabStatus;
}

// "web-01" for the first tab of a connection, "web-01 (2)" when one is already open, and so on.
export function tab_title(tabs: readonly SessionTab[], connectionId: ConnectionId, name: string): string {
  const n = tabs.filter((t) => t.connectionId === connectionId).length;
  return n === 0 ? name : `${name} (${n + 1})`;
}

// Removes a tab. When it was active, the tab now at its position becomes active,
// else the new last tab, else none (the page).
export function close_tab(
  tabs: readonly SessionTab[],
  active: string | null,
  id: string,
): { tabs: SessionTab[]; active: string | null } {
  const index = tabs.findIndex((t) => t.id === id);
  if (index < 0) return { tabs: [...tabs], active };
  const rest = tabs.filter((t) => t.id !== id);
  if (active !== id) return { tabs: rest, active };
  const next = rest[index] ?? rest[rest.length - 1] ?? null;
  return { tabs: rest, active: next ? next.id : null };
}

// The next stop in the cycle page, tab 1, tab 2, …; null is the page.
export function cycle_tab(tabs: readonly SessionTab[], active: string | null, step: 1 | -1): string | null {
  const stops = [null, ...tabs.map((t) => t.id)];
  const at = Math.max(0, stops.indexOf(active));
  return stops[(at + step + stops.length) % stops.length];
}
