// The main window's key router: which action a key press asks for, in the window's order of rules.

export interface KeyPress {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
}

export interface KeyContext {
  inTerminal: boolean;
  // The focused control takes this key itself (text entry, a select's own arrows).
  controlKeepsKey: boolean;
  // The focused control already acted on the key (it called preventDefault).
  handled: boolean;
  // The focus is on the connection list itself or on nothing: Enter there is the list's.
  listFocused: boolean;
  paletteOpen: boolean;
  dialogOpen: boolean;
  tabCount: number;
  terminalActive: boolean;
  undoPending: boolean;
  connectionsPageShown: boolean;
}

export type KeyAction =
  | { kind: "togglePalette" }
  | { kind: "cycleTab"; step: 1 | -1 }
  | { kind: "closeActiveTab" }
  | { kind: "openSettings" }
  | { kind: "newConnection" }
  | { kind: "undo" }
  | { kind: "openShortcuts" }
  | { kind: "selectAll" }
  | { kind: "focusFilter" }
  | { kind: "move"; step: 1 | -1; extend: boolean }
  | { kind: "toggleSelection" }
  | { kind: "connect"; system: boolean }
  | { kind: "edit" }
  | { kind: "tag" }
  | { kind: "favorite" }
  | { kind: "delete" }
  | { kind: "escape" };

// The action for a key press, or null when the window leaves the key alone.
export function route_key(e: KeyPress, c: KeyContext): KeyAction | null {
  const ctrl = e.ctrlKey || e.metaKey;
  const key = e.key.length === 1 ? e.key.toLowerCase() : e.key;

  // Inside a terminal only Ctrl+Shift+K; Shift is accepted everywhere.
  if (ctrl && key === "k" && (e.shiftKey || !c.inTerminal)) return { kind: "togglePalette" };
  if (e.ctrlKey && key === "Tab" && c.tabCount > 0) return { kind: "cycleTab", step: e.shiftKey ? -1 : 1 };
  if (ctrl && e.shiftKey && key === "w" && c.terminalActive) return { kind: "closeActiveTab" };
  if (c.inTerminal || c.handled) return null;
  if (ctrl && key === "," && !c.dialogOpen) return { kind: "openSettings" };
  if (ctrl && key === "n") return { kind: "newConnection" };
  if (c.paletteOpen || c.dialogOpen || c.controlKeepsKey || e.altKey) return null;
  if (ctrl && key === "z" && c.undoPending) return { kind: "undo" };
  if (e.key === "?") return { kind: "openShortcuts" };
  if (!c.connectionsPageShown || c.terminalActive) return null;
  if (ctrl) return key === "a" ? { kind: "selectAll" } : null;

  switch (e.key) {
    case "/":
      return { kind: "focusFilter" };
    case "ArrowDown":
    case "j":
    case "J":
      return { kind: "move", step: 1, extend: e.shiftKey };
    case "ArrowUp":
    case "k":
    case "K":
      return { kind: "move", step: -1, extend: e.shiftKey };
    case "x":
      return { kind: "toggleSelection" };
    case "Enter":
      return c.listFocused ? { kind: "connect", system: e.shiftKey } : null;
    case "e":
      return { kind: "edit" };
    case "t":
      return { kind: "tag" };
    case "f":
      return { kind: "favorite" };
    case "Delete":
      return { kind: "delete" };
    case "Escape":
      return { kind: "escape" };
  }
  return null;
}

// The keys a select acts on itself; every other key is the window's.
const SELECT_KEYS = [
  "ArrowUp",
  "ArrowDown",
  "ArrowLeft",
  "ArrowRight",
  "Home",
  "End",
  "PageUp",
  "PageDown",
  "Enter",
  " ",
];

// True when the focused element takes this key itself, so the window's shortcuts must not act on
// it: a field that takes typed text takes every key, a select only the keys that move its choice.
export function keeps_key(el: Element | null, e: KeyPress): boolean {
  if (!el) return false;
  const tag = el.tagName;
  if (tag === "SELECT") return !e.ctrlKey && !e.metaKey && SELECT_KEYS.includes(e.key);
  if (tag === "TEXTAREA") return true;
  if (tag === "INPUT") {
    const type = (el as HTMLInputElement).type;
    return !["checkbox", "radio", "button", "submit", "reset", "range", "color", "file"].includes(type);
  }
  return (el as HTMLElement).isContentEditable === true;
}

// True when the element acts on Enter by itself (a button, a link, an element in a button's role), so
// Enter there is that control's and no one else's.
export function answers_enter(el: Element | null): boolean {
  if (!el) return false;
  const tag = el.tagName;
  if (tag === "BUTTON" || tag === "SUMMARY" || (tag === "A" && el.hasAttribute("href"))) return true;
  if (tag === "INPUT")
    return ["button", "submit", "reset", "image", "file", "color"].includes((el as HTMLInputElement).type);
  return ["button", "link", "menuitem", "option", "tab", "switch"].includes(el.getAttribute("role") ?? "");
}

// The key handler of an element in a button's role: Enter or Space on the element itself activates
// it, and the key is marked as handled so nothing else acts on it.
export function activate_keys(onActivate: () => void) {
  return (e: { key: string; target: EventTarget; currentTarget: EventTarget; preventDefault: () => void }) => {
    if ((e.key === "Enter" || e.key === " ") && e.target === e.currentTarget) {
      e.preventDefault();
      onActivate();
    }
  };
}

// The list row focused after a move: clamped; from no focus either direction gives the first row.
export function next_focus_index(current: number | null, step: 1 | -1, count: number): number | null {
  if (count === 0) return null;
  if (current === null) return 0;
  return Math.min(count - 1, Math.max(0, current + step));
}
