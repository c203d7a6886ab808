import { afterEach, describe, expect, it } from "vitest";
import { act, cleanup, render, screen } from "@testing-library/react";
import { createFakeTransport, setTransport } from "../../ipc";
import type { Connection, Team } from "../../api";
import { useStore } from "../../state/store";
import { connection } from "../../test/records";
import { ConnectionsPage } from "./ConnectionsPage";

afterEach(cleanup);

const PERSONAL: Team = { teamId: "p", name: "Personal", description: "", isPersonal: true, role: "ADMIN", members: 1 };
const SHARED: Team = { teamId: "t", name: "Ops", description: "", isPersonal: false, role: "READER", members: 3 };

async function page(connections: Connection[], commands: Record<string, Promise<string> | string>) {
  setTransport(
    createFakeTransport({
      log_message: () => null,
      list_teams: () => [PERSONAL, SHARED],
      list_connections: () => connections,
      list_tags: () => [],
      list_smart_views: () => [],
      list_credentials: () => [],
      system_ssh_command: (a) => commands[a.connectionId as string],
      list_activity: () => [],
    }),
  );
  await useStore.getState().reload();
  useStore.setState({ scope: { kind: "all" }, filter: "" });
  render(<ConnectionsPage />);
}

const show = (id: string) =>
  act(async () => {
    useStore.getState().dispatchSelection({ kind: "click", id }, []);
    useStore.getState().setPanel({ mode: "view" });
  });

describe("details panel", () => {
  it("shows only the focused connection's command line while the next one loads", async () => {
    const a = connection({ id: "a", name: "alpha", host: "alpha.example" });
    const b = connection({ id: "b", name: "beta", host: "beta.example" });
    await page([a, b], { a: "ssh alpha.example", b: new Promise<string>(() => {}) });
    await show("a");
    expect((await screen.findByTestId("ssh-command")).textContent).toBe("ssh alpha.example");
    await show("b");
    expect(screen.getByRole("complementary", { name: "Connection details" }).textContent).toContain("beta");
    expect(screen.queryByTestId("ssh-command")).toBeNull();
    expect(screen.queryByRole("button", { name: "Copy SSH command" })).toBeNull();
  });

  it("a reader's connection says so and offers no Edit or Delete", async () => {
    const r = connection({ id: "r", teamId: "t", name: "shared-db", host: "db.example" });
    await page([r], { r: "ssh db.example" });
    await show("r");
    await screen.findByTestId("ssh-command");
    expect(screen.getByText("Read-only: you can connect, but not change Ops.", { exact: false })).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Delete connection" })).toBeNull();
    expect(screen.queryByRole("button", { name: "Edit (E)" })).toBeNull();
    expect(screen.getByRole("button", { name: /Connect/ })).toBeTruthy();
  });
});
