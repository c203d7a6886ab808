import { beforeEach, describe, expect, it } from "vitest";
import { createFakeTransport, setTransport } from "../ipc";
import type { Connection } from "../api";
import { connection, team } from "../test/records";
import { run_and_reload, useStore } from "./store";

const PERSONAL = team();

// A back end whose connection lists answer when the test says so, in any order.
function slowLists() {
  const pending: ((list: Connection[]) => void)[] = [];
  let tagsFail = false;
  const fake = createFakeTransport({
    log_message: () => null,
    list_teams: () => [PERSONAL],
    list_connections: () => new Promise<Connection[]>((resolve) => pending.push(resolve)),
    list_tags: () => {
      if (tagsFail) throw "database is locked";
      return [];
    },
    list_smart_views: () => [],
    list_credentials: () => [],
    delete_connections: () => null,
  });
  setTransport(fake);
  return { fake, pending, failTags: (v: boolean) => (tagsFail = v) };
}

const names = () => useStore.getState().connections.map((c) => c.name);

describe("record reloads", () => {
  beforeEach(() => useStore.setState({ connections: [], toast: null }));

  it("drops a reload that a newer one overtook, and the older caller waits for the newer lists", async () => {
    const { pending } = slowLists();
    const older = useStore.getState().reload();
    const newer = useStore.getState().reload();
    let olderDone = false;
    void older.then(() => (olderDone = true));
    await new Promise((r) => setTimeout(r, 0));
    expect(pending).toHaveLength(2);
    // The older answer (a connection since deleted) comes last.
    pending[0]([connection({ id: "old", name: "deleted-since" })]);
    await new Promise((r) => setTimeout(r, 0));
    expect(olderDone).toBe(false);
    pending[1]([connection({ id: "new", name: "fresh" })]);
    await Promise.all([older, newer]);
    expect(names()).toEqual(["fresh"]);
  });

  it("a change that went through is not reported as failed when only the reload after it fails", async () => {
    const { pending, failTags } = slowLists();
    failTags(true);
    const result = run_and_reload(async () => "deleted");
    await new Promise((r) => setTimeout(r, 0));
    pending.forEach((answer) => answer([]));
    expect(await result).toBe("deleted");
    expect(useStore.getState().toast).toMatchObject({ text: "database is locked", error: true });

    const failed = await run_and_reload(async () => {
      throw "Connection not found";
    });
    expect(failed).toBeUndefined();
    expect(useStore.getState().toast).toMatchObject({ text: "Connection not found", error: true });
  });
});
