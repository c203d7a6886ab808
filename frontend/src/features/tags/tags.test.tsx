import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { cleanup, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { createFakeTransport, setTransport } from "../../ipc";
import type { Tag, Team } from "../../api";
import { useStore } from "../../state/store";
import { connection, team } from "../../test/records";
import { TagManagerDialog } from "./TagManagerDialog";
import { SidebarTags } from "./SidebarTags";
import { TagPicker } from "./TagPicker";
import { BulkPanel } from "./BulkPanel";

afterEach(cleanup);

const PERSONAL = team();
const tag = (id: string, key: string, value: string, teamId = "p"): Tag => ({ id, teamId, key, value, color: null });

// The back end's key match: ASCII letters ignore case, others must be as stored.
const ascii_fold = (s: string) => s.replace(/[A-Z]/g, (c) => c.toLowerCase());

// `renames: false` answers every rename without renaming; `refuses` refuses the rename of that
// stored key; `reloadFails` fails every list_tags after the first rename.
interface BackEndOptions {
  renames?: boolean;
  refuses?: string;
  reloadFails?: boolean;
}

function backEnd(initial: Tag[], { renames = true, refuses, reloadFails = false }: BackEndOptions = {}) {
  let tags = initial;
  let renamed = false;
  const fake = createFakeTransport({
    log_message: () => null,
    list_teams: () => [PERSONAL],
    list_connections: () => [connection({ id: "c1", name: "alpha", tagIds: tags.map((t) => t.id) })],
    list_tags: () => {
      if (reloadFails && renamed) throw "database is locked";
      return tags;
    },
    list_smart_views: () => [],
    list_credentials: () => [],
    rename_tag_key: (a) => {
      if (a.oldKey === refuses) throw "You are a Reader in Ops and cannot change its tags";
      renamed = true;
      if (!renames) return null;
      tags = tags.map((t) =>
        ascii_fold(t.key) === ascii_fold(a.oldKey as string) ? { ...t, key: a.newKey as string } : t,
      );
      return null;
    },
  });
  setTransport(fake);
  return fake;
}

describe("tag key rename", () => {
  beforeEach(() => useStore.setState({ toast: null }));

  // The dialog over `tags`, and its one key renamed to "stage" by keyboard.
  const renameKey = async (tags: Tag[], options: BackEndOptions = {}) => {
    const user = userEvent.setup({ delay: null });
    const fake = backEnd(tags, options);
    await useStore.getState().reload();
    render(<TagManagerDialog onClose={() => {}} />);
    await user.click(screen.getByRole("button", { name: "Rename key or change its color" }));
    await user.clear(screen.getByLabelText("Key"));
    await user.type(screen.getByLabelText("Key"), "stage{Enter}");
    return fake;
  };

  it.each([
    ["a key with a non-ASCII capital", [tag("1", "Änv", "x")], "Änv"],
    ["an ASCII key in any case", [tag("1", "Env", "x")], "Env"],
  ])("%s is renamed as stored, and the toast says so", async (_name, tags, sent) => {
    const fake = await renameKey(tags);
    await vi.waitFor(() => expect(useStore.getState().toast?.text).toBe(`Renamed ${sent.toLowerCase()}:* to stage:*`));
    expect(fake.calls.filter((c) => c.cmd === "rename_tag_key").map((c) => c.args.oldKey)).toEqual([sent]);
    expect(useStore.getState().tags.map((t) => t.key)).toEqual(["stage"]);
  });

  it("a rename that changed nothing is shown as a failure", async () => {
    await renameKey([tag("1", "env", "x")], { renames: false });
    await vi.waitFor(() => expect(useStore.getState().toast).not.toBeNull());
    expect(useStore.getState().toast).toMatchObject({ text: "No tag was renamed from env:*", error: true });
  });

  it("a refusal part way is its error, keeps the edit open and shows the tags renamed before it", async () => {
    await renameKey([tag("1", "Änv", "x"), tag("2", "änv", "y", "ops")], { refuses: "änv" });
    await vi.waitFor(() => expect(useStore.getState().tags.map((t) => t.key)).toEqual(["stage", "änv"]));
    expect(useStore.getState().toast).toMatchObject({
      text: "You are a Reader in Ops and cannot change its tags",
      error: true,
    });
    expect(screen.getByLabelText("Key")).toBeTruthy();
  });

  it("a rename whose reload fails shows the reload's error, never that nothing was renamed", async () => {
    await renameKey([tag("1", "env", "x")], { reloadFails: true });
    await vi.waitFor(() => expect(useStore.getState().toast).not.toBeNull());
    expect(useStore.getState().toast).toMatchObject({ text: "database is locked", error: true });
    expect(screen.queryByLabelText("Key")).toBeNull();
  });
});

describe("sidebar tags by keyboard", () => {
  it("Enter and Space on a key, a value and a plain tag choose its scope", async () => {
    const user = userEvent.setup({ delay: null });
    backEnd([tag("1", "env", "prod"), tag("2", "", "legacy")]);
    await useStore.getState().reload();
    useStore.getState().setScope({ kind: "all" });
    render(<SidebarTags onPage />);
    const entries = () => screen.getAllByRole("button").filter((b) => b.classList.contains("entry"));
    entries()[0].focus();
    await user.keyboard("{Enter}");
    expect(useStore.getState().scope).toEqual({ kind: "tagKey", key: "env" });
    const prod = entries().find((e) => within(e).queryByText("prod"))!;
    prod.focus();
    await user.keyboard(" ");
    expect(useStore.getState().scope).toEqual({ kind: "tag", key: "env", value: "prod" });
    entries()
      .find((e) => within(e).queryByText("legacy"))!
      .focus();
    await user.keyboard("{Enter}");
    expect(useStore.getState().scope).toEqual({ kind: "tag", key: "", value: "legacy" });
  });
});

describe("tag field focus requests", () => {
  it("a request made before the field appeared does not take the focus; a new one does", async () => {
    const picker = (signal: number) => (
      <TagPicker chosen={[]} offered={[]} onChange={() => {}} onCreate={async () => undefined} focusSignal={signal} />
    );
    const view = render(picker(1));
    const field = screen.getByRole("textbox");
    expect(document.activeElement).not.toBe(field);
    view.rerender(picker(1));
    expect(document.activeElement).not.toBe(field);
    view.rerender(picker(2));
    expect(document.activeElement).toBe(field);
  });
});

describe("bulk panel", () => {
  const READER: Team = { teamId: "t", name: "Ops", description: "", isPersonal: false, role: "READER", members: 2 };
  const load = async (connections: ReturnType<typeof connection>[]) => {
    setTransport(
      createFakeTransport({
        log_message: () => null,
        list_teams: () => [PERSONAL, READER],
        list_connections: () => connections,
        list_tags: () => [tag("1", "env", "prod"), tag("2", "", "legacy")],
        list_smart_views: () => [],
        list_credentials: () => [],
      }),
    );
    await useStore.getState().reload();
  };

  it("counts each tag over the selection, and offers tagging, removal and delete in an editable workspace", async () => {
    await load([
      connection({ id: "a", tagIds: ["1", "2"] }),
      connection({ id: "b", tagIds: ["1"] }),
      connection({ id: "c", tagIds: [] }),
    ]);
    render(<BulkPanel ids={["a", "b", "c"]} />);
    const row = (label: string) => screen.getByTitle(label).closest(".tag-row") as HTMLElement;
    expect(within(row("env:prod")).getByText("2 of 3")).toBeTruthy();
    expect(within(row("legacy")).getByText("1 of 3")).toBeTruthy();
    expect(screen.getByPlaceholderText("Tag all 3… e.g. env:prod")).toBeTruthy();
    expect(screen.getAllByRole("button", { name: "Remove" })).toHaveLength(2);
    expect(screen.getByRole("button", { name: "Delete 3 connections" })).toBeTruthy();
  });

  it("with a reader's connection in the selection: the notice, no tagging, no delete, copying still offered", async () => {
    await load([connection({ id: "a", tagIds: ["1"] }), connection({ id: "r", teamId: "t", tagIds: ["1"] })]);
    render(<BulkPanel ids={["a", "r"]} />);
    expect(screen.getByText(/so tags and delete are off/)).toBeTruthy();
    expect(screen.queryByPlaceholderText("Tag all 2… e.g. env:prod")).toBeNull();
    expect(screen.queryByRole("button", { name: "Remove" })).toBeNull();
    expect(screen.queryByRole("button", { name: "Delete 2 connections" })).toBeNull();
    expect(screen.getByRole("button", { name: "Export selected…" })).toBeTruthy();
    expect(within(screen.getByTitle("env:prod").closest(".tag-row") as HTMLElement).getByText("all")).toBeTruthy();
  });
});
