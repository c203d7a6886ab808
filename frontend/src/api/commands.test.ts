import { describe, expect, it } from "vitest";
import { createFakeTransport, setTransport } from "../ipc";
import { api, listen_event } from "./index";
import { call } from "./commands";
import type { TagId, TeamId } from "./ids";

describe("command map", () => {
  it("sends each argument under the name the back end reads", async () => {
    const fake = createFakeTransport({ list_tags: () => [], preview_import: () => null, ssh_reply: () => null });
    setTransport(fake);
    await api.list_tags();
    const picked = { path: "/home/u/.ssh/config", name: "config" };
    await api.preview_import("ssh_config", picked);
    await api.ssh_reply("s1", null, true);
    expect(fake.calls).toEqual([
      { cmd: "list_tags", args: { teamId: null } },
      { cmd: "preview_import", args: { source: "ssh_config", path: "/home/u/.ssh/config" } },
      { cmd: "ssh_reply", args: { sessionId: "s1", value: null, save: true } },
    ]);
  });

  // Never run: each line must fail to compile, which the build's type check holds.
  it("refuses a wrong name, a missing argument or an id of another kind", () => {
    const team: TeamId = "t";
    const tag: TagId = "g";
    const unbuilt = () => {
      // @ts-expect-error the back end reads teamId
      void call("list_tags", { team_id: null });
      // @ts-expect-error id is required
      void call("delete_tag", {});
      // @ts-expect-error a team's id is no connection's
      void call("delete_connections", { ids: [team] });
      // @ts-expect-error list_teams reads no arguments
      void call("list_teams", { teamId: team });
      // @ts-expect-error not a command
      void call("list_everything");
      // @ts-expect-error a tag's id is no team's
      void api.leave_team(tag);
      // @ts-expect-error not an event
      listen_event("data-change", () => {});
    };
    expect(typeof unbuilt).toBe("function");
  });
});
