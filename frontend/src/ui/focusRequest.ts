// Focus requests are a counter in the window's state: an element takes the focus when the counter moves
// while it is shown, never because it was already moved when the element appeared.
import { useEffect, useRef, type RefObject } from "react";

export function useFocusRequest(signal: number | undefined, target: RefObject<HTMLElement | null>) {
  const seen = useRef(signal);
  useEffect(() => {
    if (signal === seen.current) return;
    seen.current = signal;
    target.current?.focus();
  }, [signal, target]);
}
