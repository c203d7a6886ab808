import { useState } from "react";
import { error_text } from "../../api";

export type Notify = (text: string, error?: boolean) => void;

// A busy flag for one kind of command: `run` sets it for the call's length and turns a failure
// into an error toast.
export function useBusy(notify: Notify): [boolean, (action: () => Promise<void>) => Promise<void>] {
  const [busy, setBusy] = useState(false);
  const run = async (action: () => Promise<void>) => {
    setBusy(true);
    try {
      await action();
    } catch (e) {
      notify(error_text(e), true);
    } finally {
      setBusy(false);
    }
  };
  return [busy, run];
}
