// Where the focus goes when the control that had it goes away. A focus home (the session panel, a
// dialog, the tab strip, the window) takes the focus, or gives it to the control it names, when a
// control inside it is removed, hidden or disabled while focused and the focus fell to the page, so
// Tab, Escape and F6 still work and the ring still shows. The innermost home still shown takes it.
//
// The control that had the focus decides, not where the focus is when the check runs: a key that
// moves the focus and the next one, which removes the control it reached, can land in one frame.
// The check waits a frame so that a closing dialog gives the focus back to its opener first.
import { useCallback, useEffect, type RefObject } from "react";

// The control that takes the focus in a home's place, or null to leave it to the home around it.
export type FocusTarget = (home: HTMLElement) => HTMLElement | null;

const homes = new Map<HTMLElement, FocusTarget | undefined>();
// The control that has or last had the focus and the homes around it then, innermost first.
let last: { control: Element; around: HTMLElement[] } | null = null;
// What this put the focus on, while it stays there.
let placed: Element | null = null;
let frame = 0;

const shown = (el: Element) => el.isConnected && el.getClientRects().length > 0;
const usable = (el: Element) => shown(el) && !(el as HTMLButtonElement).disabled && !el.closest("[inert]");
const fallen = () => document.activeElement === null || document.activeElement === document.body;

function settle() {
  frame = 0;
  const was = last;
  if (!was || !fallen()) return;
  last = null;
  // Still there: a press on nothing focusable took the focus away on purpose.
  if (usable(was.control)) return;
  for (const home of was.around) {
    if (!homes.has(home) || !shown(home)) continue;
    const pick = homes.get(home);
    const to = pick ? pick(home) : home;
    if (!to || !usable(to)) continue;
    to.focus({ focusVisible: true });
    placed = to;
    return;
  }
}

const later = () => {
  if (frame === 0) frame = requestAnimationFrame(settle);
};

function note(control: Element) {
  const around: HTMLElement[] = [];
  for (let el: Element | null = control; el; el = el.parentElement)
    if (el instanceof HTMLElement && homes.has(el)) around.push(el);
  last = around.length > 0 ? { control, around } : null;
  if (control !== placed) placed = null;
}

const on_in = (e: FocusEvent) => note(e.target as Element);

// A focus that goes nowhere: the control went away, or a press landed on nothing focusable.
function on_out(e: FocusEvent) {
  if (e.relatedTarget === null && last) later();
}

// Some engines drop the focus of a removed control without a focusout.
const changed = () => {
  if (last && !last.control.isConnected) later();
};
const observer = new MutationObserver(changed);
const watch = (el: HTMLElement) => observer.observe(el, { childList: true, subtree: true });

function add_home(el: HTMLElement, target?: FocusTarget) {
  homes.set(el, target);
  watch(el);
  if (homes.size > 1) return;
  document.addEventListener("focusin", on_in);
  document.addEventListener("focusout", on_out);
}

function remove_home(el: HTMLElement) {
  homes.delete(el);
  if (observer.takeRecords().length > 0) changed();
  observer.disconnect();
  homes.forEach((_, home) => watch(home));
  if (homes.size > 0) return;
  document.removeEventListener("focusin", on_in);
  document.removeEventListener("focusout", on_out);
  cancelAnimationFrame(frame);
  frame = 0;
  last = null;
  placed = null;
}

function make_home(el: HTMLElement, target?: FocusTarget) {
  add_home(el, target);
  // A control inside took the focus before it was a home.
  const now = document.activeElement;
  if (now && el.contains(now)) note(now);
  return () => remove_home(el);
}

// Makes the element (tabIndex -1) a focus home that takes the focus itself while the component is mounted.
export function useFocusHome(ref: RefObject<HTMLElement | null>) {
  useEffect(() => {
    const el = ref.current;
    return el ? make_home(el) : undefined;
  }, [ref]);
}

// A focus home that comes and goes with what its component shows, as a ref callback; `target`
// names the control that takes the focus in its place.
export function useFocusHomeRef(target?: FocusTarget) {
  return useCallback((el: HTMLElement | null) => (el ? make_home(el, target) : undefined), [target]);
}

// The focus is where it is only because the control it was on went away.
export function fell_back(el: Element | null): boolean {
  return el !== null && el === placed && document.activeElement === el;
}
