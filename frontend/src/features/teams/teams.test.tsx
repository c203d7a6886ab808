import { afterEach, describe, expect, it, vi } from "vitest";
import { cleanup, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { createFakeTransport, setTransport } from "../../ipc";
import type { Team } from "../../api";
import { NewTeamDialog } from "./NewTeamDialog";

afterEach(cleanup);

const TEAM: Team = {
  teamId: "t1",
  name: "Ops",
  description: "",
  isPersonal: false,
  role: "ADMIN",
  members: 1,
  removed: false,
};

describe("new team", () => {
  it("a created team is never created twice, even when what follows the creation fails", async () => {
    const user = userEvent.setup();
    const fake = createFakeTransport({ log_message: () => null, create_team: () => TEAM });
    setTransport(fake);
    const notify = vi.fn();
    const onCreated = vi.fn(async () => {
      throw "database is locked";
    });
    render(<NewTeamDialog onClose={() => {}} onCreated={onCreated} notify={notify} />);
    await user.keyboard("Ops{Enter}");
    await vi.waitFor(() => expect(onCreated).toHaveBeenCalledTimes(1));
    await user.keyboard("{Enter}");
    await user.click(screen.getByRole("button", { name: "Creating…" }));
    expect(fake.calls.filter((c) => c.cmd === "create_team")).toHaveLength(1);
    expect(notify.mock.calls).toEqual([["Created Ops. Invite people to share it."], ["database is locked", true]]);
  });
});
