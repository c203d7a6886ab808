import { afterEach, describe, expect, it, vi } from "vitest";
import { cleanup, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState } from "react";
import { ConfirmDialog, Modal, PromptDialog } from "./Modal";

afterEach(cleanup);

describe("confirmation keys", () => {
  it.each([
    ["a dangerous question opens on Cancel: Enter cancels", true, [], "cancel"],
    ["Tab to the confirm button, Enter confirms", true, ["{Tab}"], "confirm"],
    ["Tab to the confirm button and back to Cancel, Enter cancels", true, ["{Tab}", "{Shift>}{Tab}{/Shift}"], "cancel"],
    ["a plain question confirms on Enter", false, [], "confirm"],
    ["a plain question: Tab to Cancel, Enter cancels", false, ["{Tab}"], "cancel"],
  ])("%s", async (_name, danger, keys, want) => {
    const user = userEvent.setup();
    const confirm = vi.fn();
    const cancel = vi.fn();
    render(
      <ConfirmDialog
        title="Delete credential?"
        body={<p>db-admin will be permanently removed from the vault.</p>}
        confirmLabel="Delete"
        danger={danger}
        onConfirm={confirm}
        onCancel={cancel}
      />,
    );
    for (const k of keys) await user.keyboard(k);
    await user.keyboard("{Enter}");
    expect([confirm.mock.calls.length, cancel.mock.calls.length]).toEqual(want === "confirm" ? [1, 0] : [0, 1]);
  });

  it("Enter in a prompt's field confirms its trimmed text, Escape cancels", async () => {
    const user = userEvent.setup();
    const confirm = vi.fn();
    const cancel = vi.fn();
    render(
      <PromptDialog title="Save smart view" initial="" confirmLabel="Save" onConfirm={confirm} onCancel={cancel} />,
    );
    await user.keyboard("  prod boxes {Enter}");
    expect(confirm).toHaveBeenCalledWith("prod boxes");
    await user.keyboard("{Escape}");
    expect(cancel).toHaveBeenCalledTimes(1);
  });
});

// A dialog with rows that remove themselves, a nested question, and the button that opened it.
function Harness({ onWindowKey }: { onWindowKey: (key: string) => void }) {
  const [open, setOpen] = useState(false);
  const [rows, setRows] = useState(["a", "b"]);
  const [asking, setAsking] = useState(false);
  return (
    <div onKeyDown={(e) => onWindowKey(e.key)}>
      <button onClick={() => setOpen(true)}>Manage</button>
      {open && (
        <Modal title="Manage tags" onClose={() => setOpen(false)}>
          {rows.map((r) => (
            <button key={r} onClick={() => setRows(rows.filter((x) => x !== r))}>{`Delete ${r}`}</button>
          ))}
          <button onClick={() => setAsking(true)}>Ask</button>
          {asking && (
            <ConfirmDialog
              title="Sure?"
              body="Really."
              confirmLabel="Yes"
              danger
              onConfirm={() => setAsking(false)}
              onCancel={() => setAsking(false)}
            />
          )}
        </Modal>
      )}
    </div>
  );
}

describe("dialog layers", () => {
  it("Escape closes the dialog after the focused row went away, and the focus goes back to its opener", async () => {
    const user = userEvent.setup();
    const windowKeys: string[] = [];
    render(<Harness onWindowKey={(k) => windowKeys.push(k)} />);
    const opener = screen.getByRole("button", { name: "Manage" });
    await user.click(opener);
    await user.click(screen.getByRole("button", { name: "Delete a" }));
    expect(document.activeElement).toBe(document.body);
    await user.keyboard("{Escape}");
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(opener);
  });

  it("Escape closes only the top dialog, and the focus goes back into the one below", async () => {
    const user = userEvent.setup();
    render(<Harness onWindowKey={() => {}} />);
    await user.click(screen.getByRole("button", { name: "Manage" }));
    const ask = screen.getByRole("button", { name: "Ask" });
    await user.click(ask);
    expect(screen.getByRole("dialog", { name: "Sure?" })).toBeTruthy();
    await user.keyboard("{Escape}");
    expect(screen.queryByRole("dialog", { name: "Sure?" })).toBeNull();
    expect(screen.getByRole("dialog", { name: "Manage tags" })).toBeTruthy();
    expect(document.activeElement).toBe(ask);
    await user.keyboard("{Escape}");
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("a dialog in a hidden part of the window leaves Escape alone", async () => {
    const user = userEvent.setup();
    const close = vi.fn();
    render(
      <div hidden>
        <Modal title="Host key" onClose={close}>
          text
        </Modal>
      </div>,
    );
    await user.keyboard("{Escape}");
    expect(close).not.toHaveBeenCalled();
  });
});
