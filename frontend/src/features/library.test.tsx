import { afterEach, describe, expect, it } from "vitest";
import { cleanup, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState } from "react";
import { createFakeTransport, setTransport, type FakeTransport } from "../ipc";
import type { Connection, ConnectionInput, Tag, Team } from "../api";
import { useStore } from "../state/store";
import { connection, connectionInput, credential, team } from "../test/records";
import { TagPicker } from "./tags/TagPicker";
import { ConnectionEditor } from "./connections/ConnectionEditor";
import { CredentialEditor } from "./credentials/CredentialEditor";

afterEach(cleanup);

const PERSONAL = team();
const tag = (id: string, key: string, value: string): Tag => ({ id, teamId: "p", key, value, color: null });

function backEnd(handlers: Parameters<typeof createFakeTransport>[0]): FakeTransport {
  const fake = createFakeTransport({ log_message: () => null, ...handlers });
  setTransport(fake);
  return fake;
}

function Picker({ offered, onCreate }: { offered: Tag[]; onCreate?: (t: string) => Promise<Tag | undefined> }) {
  const [chosen, setChosen] = useState<Tag[]>([]);
  return (
    <>
      <TagPicker
        chosen={chosen}
        offered={offered}
        onChange={setChosen}
        onCreate={onCreate ?? (async () => undefined)}
      />
      <output>{chosen.map((t) => t.id).join(",")}</output>
    </>
  );
}

describe("tag picker keys", () => {
  const offered = [tag("1", "env", "prod"), tag("2", "env", "dev"), tag("3", "role", "db")];
  const chosenIds = () => document.querySelector("output")!.textContent;

  it("comma and space take the highlight without being typed; Backspace and Escape", async () => {
    const user = userEvent.setup();
    render(<Picker offered={offered} />);
    const input = screen.getByRole("textbox");
    await user.click(input);
    await user.type(input, "env:p,");
    expect(chosenIds()).toBe("1");
    expect((input as HTMLInputElement).value).toBe("");
    await user.type(input, "role ");
    expect(chosenIds()).toBe("1,3");
    expect((input as HTMLInputElement).value).toBe("");
    // A space in blank text is typed, not taken.
    await user.type(input, " ");
    expect(chosenIds()).toBe("1,3");
    await user.clear(input);
    await user.keyboard("{Backspace}");
    expect(chosenIds()).toBe("1");
    await user.type(input, "d");
    expect(screen.queryByRole("listbox")).not.toBeNull();
    await user.keyboard("{Escape}");
    expect(screen.queryByRole("listbox")).toBeNull();
  });

  it("creates a new tag from its text and takes the one returned", async () => {
    const user = userEvent.setup();
    const made: string[] = [];
    render(<Picker offered={offered} onCreate={async (t) => (made.push(t), tag("9", "env", "qa"))} />);
    await user.type(screen.getByRole("textbox"), "env:qa{Enter}");
    expect(made).toEqual(["env:qa"]);
    expect(chosenIds()).toBe("9");
  });
});

const CONN: Connection = connection();

// The records an editor in the personal workspace reads: none besides the workspace.
const editor_records = () =>
  useStore.setState({
    teams: [PERSONAL],
    editableTeams: [PERSONAL],
    tags: [],
    credentials: [],
    entries: [],
    tagsById: new Map(),
  });

describe("connection editor", () => {
  it("sends nothing on a client error, and keeps the typed values on a refusal", async () => {
    editor_records();
    const user = userEvent.setup();
    const sent: unknown[] = [];
    const refuse = "Jump host not found in this workspace";
    render(
      <ConnectionEditor
        conn={null}
        defaultTeam="p"
        tagFocus={false}
        onCancel={() => {}}
        onSave={async (input) => {
          sent.push(input);
          throw refuse;
        }}
      />,
    );
    const host = screen.getByPlaceholderText("192.168.1.10 or db.example.com");
    const port = screen.getByDisplayValue("22");
    const error = () => screen.queryByRole("alert")?.textContent;

    await user.type(host, "   {Enter}");
    expect(error()).toBe("Host is required");
    for (const bad of ["0", "22.5", "abc", "0x16", "1e3", "65536"]) {
      await user.clear(host);
      await user.type(host, "db1");
      await user.clear(port);
      await user.type(port, bad + "{Enter}");
      expect(error()).toBe("Port must be 1–65535");
    }
    expect(sent).toEqual([]);

    await user.clear(port);
    await user.type(port, " 2222 ");
    await user.click(screen.getByRole("button", { name: /Create/ }));
    await waitFor(() => expect(error()).toBe(refuse));
    expect(sent).toEqual([connectionInput({ teamId: "p", name: "", host: "db1", port: 2222 })]);
    expect((host as HTMLInputElement).value).toBe("db1");
    expect((port as HTMLInputElement).value).toBe(" 2222 ");
  });

  it("names the workspace it saves into, and says why when it is not the one on screen", async () => {
    const ops: Team = { ...PERSONAL, teamId: "o", name: "Ops", isPersonal: false, role: "READER", members: 2 };
    const gone: Team = { ...ops, teamId: "g", name: "Old", role: null, removed: true };
    const work: Team = { ...ops, teamId: "w", name: "Work", role: "EDITOR" };
    const cases: { teams: Team[]; viewed: string; workspace: string | null; note: string | null }[] = [
      {
        teams: [PERSONAL, ops],
        viewed: "o",
        workspace: "Workspace: Personal",
        note: "You're a Reader in Ops, so this connection will be saved in Personal.",
      },
      {
        teams: [PERSONAL, gone],
        viewed: "g",
        workspace: "Workspace: Personal",
        note: "You were removed from Old, so this connection will be saved in Personal.",
      },
      { teams: [PERSONAL, ops], viewed: "p", workspace: "Workspace: Personal", note: null },
      {
        teams: [PERSONAL, ops, work],
        viewed: "o",
        workspace: null,
        note: "You're a Reader in Ops, so this connection will be saved in Personal.",
      },
    ];
    for (const c of cases) {
      useStore.setState({
        teams: c.teams,
        editableTeams: c.teams.filter((t) => t.role === "ADMIN" || t.role === "EDITOR"),
        tags: [],
        credentials: [],
        entries: [],
        tagsById: new Map(),
      });
      render(
        <ConnectionEditor
          conn={null}
          defaultTeam="p"
          viewedTeam={c.viewed}
          tagFocus={false}
          onCancel={() => {}}
          onSave={async () => CONN}
        />,
      );
      expect(screen.queryByTestId("editor-workspace")?.textContent ?? null).toBe(c.workspace);
      if (c.workspace === null) expect((screen.getByLabelText("Workspace") as HTMLSelectElement).value).toBe("p");
      expect(screen.queryByRole("note")?.textContent ?? null).toBe(c.note);
      cleanup();
    }
  });

  it("edits an existing connection's forwards and sends the full lists", async () => {
    editor_records();
    const user = userEvent.setup();
    const sent: unknown[] = [];
    const conn = {
      ...CONN,
      portForwards: [{ kind: "local" as const, bindHost: "", bindPort: 8080, destHost: "db", destPort: 5432 }],
    };
    render(
      <ConnectionEditor
        conn={conn}
        defaultTeam="p"
        tagFocus
        onCancel={() => {}}
        onSave={async (i) => (sent.push(i), conn)}
      />,
    );
    expect(document.activeElement?.getAttribute("aria-label")).toBe("Add tags… e.g. env:prod, role:db");
    await user.click(screen.getByRole("button", { name: "Remove forward localhost:8080 → db:5432" }));
    await user.click(screen.getByRole("button", { name: "Add port forward" }));
    await user.click(screen.getByRole("radio", { name: "SOCKS" }));
    await user.type(screen.getByPlaceholderText("1080"), "x{Enter}");
    expect(screen.getByText("Enter a listening port, e.g. 8080 or 0.0.0.0:8080")).toBeTruthy();
    await user.clear(screen.getByPlaceholderText("1080"));
    await user.type(screen.getByPlaceholderText("1080"), "1080{Enter}");
    await user.click(screen.getByRole("button", { name: /Save/ }));
    await waitFor(() => expect(sent).toHaveLength(1));
    expect((sent[0] as { portForwards: unknown }).portForwards).toEqual([
      { kind: "dynamic", bindHost: "", bindPort: 1080, destHost: "", destPort: 0 },
    ]);
  });
});

describe("connection editor over what it cannot find", () => {
  const edit = (conn: Connection, sent: ConnectionInput[]) =>
    render(
      <ConnectionEditor
        conn={conn}
        defaultTeam="p"
        tagFocus={false}
        onCancel={() => {}}
        onSave={async (i) => (sent.push(i), conn)}
      />,
    );

  it("shows a deleted jump host and credential, and saves them cleared once None is chosen", async () => {
    editor_records();
    const user = userEvent.setup();
    const sent: ConnectionInput[] = [];
    edit({ ...CONN, jumpHostId: "gone-jump", credentialId: "gone-cred" }, sent);
    expect(screen.getByText("Deleted jump host")).toBeTruthy();
    const credential = screen.getByLabelText("Credential") as HTMLSelectElement;
    expect(credential.selectedOptions[0].textContent).toBe("Deleted credential");
    await user.click(screen.getByRole("button", { name: "Clear jump host" }));
    await user.selectOptions(credential, "None (prompt or use ssh defaults)");
    await user.click(screen.getByRole("button", { name: /Save/ }));
    await waitFor(() => expect(sent).toHaveLength(1));
    expect(sent[0]).toMatchObject({ jumpHostId: null, credentialId: null });
  });

  it.each([
    ["root@127.0.0.1:46041", "127.0.0.1", "root", 46041],
    ["deploy@db.example.com", "db.example.com", "deploy", 22],
    ["db.example.com:2200", "db.example.com", null, 2200],
    ["[fe80::1]:2222", "fe80::1", null, 2222],
    ["fe80::1", "fe80::1", null, 22],
    ["ssh://root@127.0.0.1:22", "127.0.0.1", "root", 22],
    ["ssh://deploy@[::1]:2222/", "::1", "deploy", 2222],
    ["SSH://db.example.com", "db.example.com", null, 22],
  ])("a pasted %s is split into host, user and port", async (text, host, username, port) => {
    editor_records();
    const user = userEvent.setup();
    const sent: ConnectionInput[] = [];
    edit({ ...CONN, host: "", username: null, port: 22 }, sent);
    const field = screen.getByPlaceholderText("192.168.1.10 or db.example.com");
    await user.click(field);
    await user.paste(text);
    await user.keyboard("{Control>}{Enter}{/Control}");
    await waitFor(() => expect(sent).toHaveLength(1));
    expect(sent[0]).toMatchObject({ host, username, port });
    expect((field as HTMLInputElement).value).toBe(host);
  });
});

describe("credential editor", () => {
  it("drops the revealed secret from the page on Hide and on a kind switch", async () => {
    const secret = "s3cret-value-xyz";
    backEnd({ reveal_credential: () => ({ password: secret }) });
    useStore.setState({ teams: [PERSONAL], editableTeams: [PERSONAL] });
    const cred = credential({ name: "db-admin", usageCount: 0 });
    const user = userEvent.setup();
    render(<CredentialEditor credential={cred} defaultTeam="p" onClose={() => {}} onDelete={() => {}} />);
    expect(screen.getByText("Leave blank to keep the current password.")).toBeTruthy();
    await user.click(screen.getByRole("button", { name: "Reveal stored secret" }));
    await waitFor(() => expect(document.body.textContent).toContain(secret));
    await user.click(screen.getByRole("button", { name: "Hide secret" }));
    expect(document.body.innerHTML).not.toContain(secret);

    await user.click(screen.getByRole("button", { name: "Reveal stored secret" }));
    await waitFor(() => expect(document.body.textContent).toContain(secret));
    await user.click(screen.getByRole("radio", { name: "Private key" }));
    expect(document.body.innerHTML).not.toContain(secret);
    expect(screen.queryByRole("button", { name: "Reveal stored secret" })).toBeNull();
    expect(screen.getByText("OpenSSH or PEM format.")).toBeTruthy();
  });
});
