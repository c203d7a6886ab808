// The connection list's focus, selection and Shift anchor, as a pure reducer over the visible order.

export interface Selection {
  focused: string | null;
  selected: ReadonlySet<string>;
  anchor: string | null;
}

export const NO_SELECTION: Selection = { focused: null, selected: new Set(), anchor: null };

export type SelectionAction =
  | { kind: "click"; id: string }
  | { kind: "toggle"; id: string }
  | { kind: "range"; id: string }
  | { kind: "move"; step: 1 | -1; extend: boolean }
  | { kind: "toggleFocused" }
  | { kind: "all" }
  | { kind: "clear" }
  | { kind: "set"; ids: string[] }
  | { kind: "prune" };

function between(order: readonly string[], from: string | null, to: string): Set<string> {
  const b = order.indexOf(to);
  const a = from === null ? -1 : order.indexOf(from);
  if (a < 0) return new Set([to]);
  const [lo, hi] = a < b ? [a, b] : [b, a];
  return new Set(order.slice(lo, hi + 1));
}

// `order` is the visible list's connection ids, in list order.
export function select(s: Selection, a: SelectionAction, order: readonly string[]): Selection {
  switch (a.kind) {
    case "click":
      return { focused: a.id, selected: new Set([a.id]), anchor: a.id };
    case "toggle": {
      const selected = new Set(s.selected);
      if (selected.has(a.id)) selected.delete(a.id);
      else selected.add(a.id);
      return { focused: a.id, selected, anchor: a.id };
    }
    case "toggleFocused":
      return s.focused === null ? s : select(s, { kind: "toggle", id: s.focused }, order);
    case "range":
      return {
        focused: a.id,
        selected: between(order, s.anchor ?? s.focused, a.id),
        anchor: s.anchor ?? s.focused ?? a.id,
      };
    case "move": {
      if (order.length === 0) return s;
      const at = s.focused === null ? -1 : order.indexOf(s.focused);
      const next = at < 0 ? 0 : Math.min(order.length - 1, Math.max(0, at + a.step));
      const id = order[next];
      if (a.extend)
        return {
          focused: id,
          selected: between(order, s.anchor ?? s.focused, id),
          anchor: s.anchor ?? s.focused ?? id,
        };
      return { focused: id, selected: new Set([id]), anchor: id };
    }
    case "all":
      return { ...s, selected: new Set(order) };
    case "clear":
      return { ...s, selected: new Set() };
    case "set":
      return { focused: a.ids[0] ?? null, selected: new Set(a.ids), anchor: a.ids[0] ?? null };
    case "prune": {
      const visible = new Set(order);
      const selected = new Set([...s.selected].filter((id) => visible.has(id)));
      const focused = s.focused !== null && visible.has(s.focused) ? s.focused : null;
      const anchor = s.anchor !== null && visible.has(s.anchor) ? s.anchor : null;
      if (selected.size === s.selected.size && focused === s.focused && anchor === s.anchor) return s;
      return { focused, selected, anchor };
    }
  }
}
