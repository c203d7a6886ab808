// The open dialogs, newest on top. Escape closes the top one wherever the focus is (the focus may have
// fallen to the page when a row action removed the focused control), Tab stays inside it, and closing
// gives the focus back to what had it when the dialog opened.
import { useEffect, useRef, useState, type RefObject } from "react";
import { fell_back, useFocusHome } from "./focusHome";

interface Layer {
  panel: HTMLElement;
  close: () => void;
}

const layers: Layer[] = [];

// A dialog inside a hidden terminal tab waits there: only a shown one takes keys.
const shown = (l: Layer) => l.panel.isConnected && !l.panel.closest("[hidden]");
const top = (): Layer | undefined => layers.filter(shown).at(-1);

const FOCUSABLE = "button, [href], input, select, textarea, summary, [tabindex]";
function focusables(panel: HTMLElement): HTMLElement[] {
  return [...panel.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
    (el) => el.tabIndex >= 0 && !(el as HTMLButtonElement).disabled && el.getClientRects().length > 0,
  );
}

// Tab and Shift+Tab wrap around inside the panel and bring a focus that fell outside back in.
function keep_tab_inside(e: KeyboardEvent, panel: HTMLElement) {
  const all = focusables(panel);
  if (all.length === 0) return;
  const at = all.indexOf(document.activeElement as HTMLElement);
  const inside = panel.contains(document.activeElement);
  let next: HTMLElement | null = null;
  if (!inside) next = e.shiftKey ? all[all.length - 1] : all[0];
  else if (!e.shiftKey && at === all.length - 1) next = all[0];
  else if (e.shiftKey && (at === 0 || document.activeElement === panel)) next = all[all.length - 1];
  if (next) {
    e.preventDefault();
    next.focus();
  }
}

// Without a dialog, Tab and Shift+Tab wrap around the window's own controls, so the focus never
// rests on the page itself, where nothing shows it.
export function keep_tab_in_window(e: KeyboardEvent) {
  if (top() || e.defaultPrevented || e.key !== "Tab" || e.ctrlKey || e.altKey || e.metaKey) return;
  keep_tab_inside(e, document.body);
}

function on_key(e: KeyboardEvent) {
  const layer = top();
  if (!layer || e.defaultPrevented) return;
  if (e.key === "Escape") {
    // The window's key router never sees it.
    e.preventDefault();
    e.stopPropagation();
    layer.close();
  } else if (e.key === "Tab" && !e.ctrlKey && !e.altKey && !e.metaKey) {
    keep_tab_inside(e, layer.panel);
  }
}

// Makes `panel` a dialog layer for as long as the component is mounted. Keys are heard on the
// document after every element's own handler, so a field that answers Escape itself keeps it.
// With `focusPanel` the panel takes the focus when it opens, unless something inside already has it.
export function useDialogLayer(panel: RefObject<HTMLElement | null>, onClose: () => void, focusPanel = true) {
  // Read while rendering, before the dialog's own fields take the focus.
  const [opener] = useState(() => document.activeElement);
  const close = useRef(onClose);
  close.current = onClose;
  // A control inside that goes away leaves the focus on the dialog.
  useFocusHome(panel);
  useEffect(() => {
    const el = panel.current;
    if (!el) return;
    if (focusPanel && !el.contains(document.activeElement)) el.focus();
    const layer: Layer = { panel: el, close: () => close.current() };
    layers.push(layer);
    if (layers.length === 1) document.addEventListener("keydown", on_key);
    return () => {
      layers.splice(layers.indexOf(layer), 1);
      if (layers.length === 0) document.removeEventListener("keydown", on_key);
      // Only a focus that went with the dialog comes back; one moved on purpose stays.
      const now = document.activeElement;
      if (now && now !== document.body && now.isConnected && !el.contains(now) && !fell_back(now)) return;
      const back = opener instanceof HTMLElement && opener.isConnected ? opener : top()?.panel;
      back?.focus();
    };
  }, [panel, opener, focusPanel]);
}
