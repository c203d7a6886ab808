import { afterEach, describe, expect, it, vi } from "vitest";
import { cleanup, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { createFakeTransport, setTransport } from "../../ipc";
import type { Team, TeamMember } from "../../api";
import { NewTeamDialog } from "./NewTeamDialog";
import { MembersSection } from "./TeamSections";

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
    const fake = createFakeTransport({
      log_message: () => null,
      create_team: () => TEAM,
      get_profile: () => ({ displayName: "Ada" }),
    });
    setTransport(fake);
    const notify = vi.fn();
    const onCreated = vi.fn(async () => {
      throw "database is locked";
    });
    render(<NewTeamDialog onClose={() => {}} onCreated={onCreated} notify={notify} />);
    await screen.findByLabelText("Team name");
    await user.keyboard("Ops{Enter}");
    await vi.waitFor(() => expect(onCreated).toHaveBeenCalledTimes(1));
    await user.keyboard("{Enter}");
    await user.click(screen.getByRole("button", { name: "Creating…" }));
    expect(fake.calls.filter((c) => c.cmd === "create_team")).toHaveLength(1);
    expect(notify.mock.calls).toEqual([["Created Ops. Invite people to share it."], ["database is locked", true]]);
  });

  it("asks a user who never chose a name for one before the team's own fields", async () => {
    const user = userEvent.setup();
    let name = "Me";
    const fake = createFakeTransport({
      log_message: () => null,
      get_profile: () => ({ displayName: name }),
      update_profile: (a) => ({ displayName: (name = String(a.displayName)) }),
    });
    setTransport(fake);
    render(<NewTeamDialog onClose={() => {}} onCreated={async () => {}} notify={() => {}} />);
    const field = await screen.findByLabelText("Your name");
    expect(screen.queryByLabelText("Team name")).toBeNull();
    expect(screen.queryByRole("button", { name: "Create team" })).toBeNull();
    await user.type(field, "Ada{Enter}");
    await screen.findByLabelText("Team name");
    expect(fake.calls.filter((c) => c.cmd === "update_profile").map((c) => c.args)).toEqual([{ displayName: "Ada" }]);
  });
});

describe("members", () => {
  const member = (displayName: string, role: TeamMember["role"], refusal: string | null): TeamMember => ({
    userId: displayName,
    displayName,
    role,
    fingerprint: "SHA256:x",
    isMe: false,
    addedByName: null,
    createdAt: 1,
    refusal,
  });

  it("an admin senior to this one shows why instead of controls that would not count", async () => {
    const user = userEvent.setup();
    const onRole = vi.fn();
    const onRemove = vi.fn();
    const refusal = "Only the founder or an admin who became an admin before Bob can remove Bob.";
    render(
      <MembersSection
        members={[member("Bob", "ADMIN", refusal), member("Eve", "EDITOR", null)]}
        canManage
        onRole={onRole}
        onRemove={onRemove}
      />,
    );
    expect(screen.getByText(refusal)).toBeTruthy();
    expect(screen.queryByRole("combobox", { name: "Role of Bob" })).toBeNull();
    expect(screen.queryByRole("button", { name: "Remove Bob" })).toBeNull();
    await user.selectOptions(screen.getByRole("combobox", { name: "Role of Eve" }), "READER");
    await user.click(screen.getByRole("button", { name: "Remove Eve" }));
    expect(onRole.mock.calls.map(([m, r]) => [m.displayName, r])).toEqual([["Eve", "READER"]]);
    expect(onRemove.mock.calls.map(([m]) => m.displayName)).toEqual(["Eve"]);
  });
});
