import { afterEach, describe, expect, it } from "vitest";
import { cleanup, render } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { createFakeTransport, setTransport } from "../../ipc";
import type { Team } from "../../api";
import { useStore } from "../../state/store";
import { connection } from "../../test/records";
import { CommandPalette } from "./CommandPalette";

afterEach(cleanup);

const PERSONAL: Team = { teamId: "p", name: "Personal", description: "", isPersonal: true, role: "ADMIN", members: 1 };

async function open() {
  setTransport(
    createFakeTransport({
      log_message: () => null,
      list_teams: () => [PERSONAL],
      list_connections: () => [connection({ id: "a", name: "alpha" }), connection({ id: "b", name: "beta" })],
      list_tags: () => [],
      list_smart_views: () => [],
      list_credentials: () => [],
    }),
  );
  await useStore.getState().reload();
  useStore.setState({ scope: { kind: "favorites" }, tabs: [], activeTab: null, paletteOpen: true });
  let closed = 0;
  render(<CommandPalette onClose={() => closed++} />);
  return () => closed;
}

describe("command palette", () => {
  it("Enter shows the chosen connection in All connections and hands the window no key to act on", async () => {
    const user = userEvent.setup();
    const closed = await open();
    const seen: boolean[] = [];
    const onWindow = (e: KeyboardEvent) => e.key === "Enter" && seen.push(e.defaultPrevented);
    window.addEventListener("keydown", onWindow);
    try {
      await user.keyboard("beta{Enter}");
    } finally {
      window.removeEventListener("keydown", onWindow);
    }
    const s = useStore.getState();
    expect(closed()).toBe(1);
    expect(s.scope).toEqual({ kind: "all" });
    expect(s.selection.focused).toBe("b");
    expect(s.panel.mode).toBe("view");
    expect(s.tabs).toEqual([]);
    expect(seen).toEqual([true]);
  });

  it("Ctrl+Enter connects; Escape closes with the focus anywhere", async () => {
    const user = userEvent.setup();
    const closed = await open();
    await user.keyboard("alpha{Control>}{Enter}{/Control}");
    expect(useStore.getState().tabs.map((t) => t.title)).toEqual(["alpha"]);
    cleanup();
    const closedAgain = await open();
    (document.activeElement as HTMLElement).blur();
    await user.keyboard("{Escape}");
    expect(closedAgain()).toBe(1);
    expect(closed()).toBe(1);
  });
});
