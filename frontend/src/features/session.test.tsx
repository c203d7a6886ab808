import { afterEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { createFakeTransport, setTransport } from "../ipc";
import { PromptModal } from "./terminal/Questions";
import { KnownHostsDialog } from "./knownHosts/KnownHostsDialog";
import { files_model } from "./sessionPanel/filesModel";

afterEach(cleanup);

describe("prompt question", () => {
  it("answers the typed text with the checkbox, and Escape answers none", async () => {
    const user = userEvent.setup();
    const onAnswer = vi.fn();
    render(
      <PromptModal
        title="box"
        question={{ type: "prompt", message: "Password for root", echo: false, saveLabel: "Save password" }}
        onAnswer={onAnswer}
      />,
    );
    const field = screen.getByLabelText("Password for root", { selector: "input" }) as HTMLInputElement;
    expect(field.type).toBe("password");
    expect(screen.queryByText("Stored encrypted in the vault, and only if it works.")).toBeNull();
    await user.click(screen.getByLabelText("Save password"));
    screen.getByText("Stored encrypted in the vault, and only if it works.");
    await user.type(field, "s3cret{Enter}");
    expect(onAnswer).toHaveBeenLastCalledWith("s3cret", true);
    await user.keyboard("{Escape}");
    expect(onAnswer).toHaveBeenLastCalledWith(null, false);
  });

  it("Enter with the focus on the ticked save box answers too", async () => {
    const user = userEvent.setup();
    const onAnswer = vi.fn();
    render(
      <PromptModal
        title="box"
        question={{ type: "prompt", message: "root@127.0.0.1's password:", echo: false, saveLabel: "Save password" }}
        onAnswer={onAnswer}
      />,
    );
    // The server's text is the field's label and nothing else: it shows once.
    expect(screen.getAllByText("root@127.0.0.1's password:")).toHaveLength(1);
    await user.keyboard("s3cret");
    await user.click(screen.getByLabelText("Save password"));
    expect(document.activeElement).toBe(screen.getByLabelText("Save password"));
    await user.keyboard("{Enter}");
    expect(onAnswer).toHaveBeenCalledWith("s3cret", true);
  });
});

describe("certificate authority form", () => {
  it("a pasted authority line fills the hosts and keeps the key alone", async () => {
    const fake = createFakeTransport({
      log_message: () => null,
      list_known_hosts: () => [],
      add_cert_authority: (a) => ({
        id: "k",
        teamId: "p",
        host: a.patterns,
        port: 0,
        keyType: "ssh-ed25519",
        fingerprint: "SHA256:x",
        isCertAuthority: true,
        createdAt: 0,
      }),
    });
    setTransport(fake);
    render(<KnownHostsDialog onClose={() => {}} />);
    await screen.findByText("0 trusted");
    fireEvent.click(screen.getByTitle("Add a host certificate authority (@cert-authority)"));
    // Where the user adds one, the form says plainly that it does not take effect yet.
    const notYet =
      /meets hosts with their plain key; a trusted authority takes effect once host certificates are supported/;
    expect(screen.getAllByText(notYet).length).toBe(2);
    expect(screen.queryByText(/trusted without a fingerprint prompt/)).toBeNull();
    const trust = screen.getByRole("button", { name: "Trust authority" }) as HTMLButtonElement;
    expect(trust.disabled).toBe(true);
    const key = screen.getByLabelText("CA public key");
    fireEvent.paste(key, {
      clipboardData: { getData: () => "@cert-authority *.corp,!db.corp ssh-ed25519 AAAAC3Nz ca@corp" },
    });
    expect((screen.getByLabelText("Hosts") as HTMLInputElement).value).toBe("*.corp,!db.corp");
    expect((key as HTMLTextAreaElement).value).toBe("ssh-ed25519 AAAAC3Nz ca@corp");
    fireEvent.click(trust);
    await waitFor(() => expect(fake.calls.some((c) => c.cmd === "add_cert_authority")).toBe(true));
    expect(fake.calls.find((c) => c.cmd === "add_cert_authority")!.args).toEqual({
      patterns: "*.corp,!db.corp",
      publicKey: "ssh-ed25519 AAAAC3Nz ca@corp",
    });
    await waitFor(() => expect(screen.queryByLabelText("CA public key")).toBeNull());
  });
});

describe("files tab", () => {
  const listing = {
    path: "/home/u",
    entries: [
      { name: "a.txt", path: "/home/u/a.txt", kind: "file", size: 1536, modified: null, permissions: 0o644 },
      { name: "docs", path: "/home/u/docs", kind: "dir", size: 0, modified: null, permissions: null },
      { name: ".hidden", path: "/home/u/.hidden", kind: "file", size: 1, modified: null, permissions: null },
    ],
  };

  function backEnd() {
    const starts: { channel: string; resolve: (id: string) => void }[] = [];
    const fake = createFakeTransport({
      log_message: () => null,
      sftp_list: () => listing,
      sftp_rename: () => null,
      "plugin:dialog|open": () => ["/tmp/a.txt", "/tmp/b.txt"],
      sftp_transfer: (a) =>
        new Promise<string>((resolve) =>
          starts.push({ channel: (a.channel as { __channel: string }).__channel, resolve }),
        ),
    });
    setTransport(fake);
    return { fake, starts };
  }

  async function panel() {
    const { SessionPanel } = await import("./sessionPanel/SessionPanel");
    render(
      <SessionPanel
        tab="files"
        sessionId="S"
        visible
        files={files_model()}
        forwards={[]}
        onTab={() => {}}
        onClose={() => {}}
        onSaveForward={async () => {}}
        notify={() => {}}
      />,
    );
    await screen.findByText("a.txt");
  }

  it("two uploads with one existing ask once, then both replace; rows follow events before their id", async () => {
    const { fake, starts } = backEnd();
    await panel();
    expect(screen.queryByText(".hidden")).toBeNull();
    expect(screen.getByText("1.5 KB")).toBeTruthy();
    fireEvent.click(screen.getByTitle("Upload files"));
    const ask = await screen.findByRole("dialog", { name: "Replace existing files?" });
    expect(ask.textContent).toContain("1 of the files already exist in /home/u. Uploading replaces them.");
    fireEvent.click(screen.getByRole("button", { name: "Replace" }));
    await waitFor(() => expect(starts).toHaveLength(2));
    const sent = fake.calls
      .filter((c) => c.cmd === "sftp_transfer")
      .map((c) => [c.args.remotePath, c.args.localPath, c.args.overwrite]);
    expect(sent).toEqual([
      ["/home/u/a.txt", "/tmp/a.txt", true],
      ["/home/u/b.txt", "/tmp/b.txt", true],
    ]);

    // The second upload's events arrive before its id.
    fake.sendJson(starts[1].channel, { type: "progress", transferred: 50, total: 200 });
    await screen.findByText("25%");
    const lists = () => fake.calls.filter((c) => c.cmd === "sftp_list").length;
    const before = lists();
    fake.sendJson(starts[1].channel, { type: "done", transferred: 200 });
    await screen.findByText("200 B");
    await waitFor(() => expect(lists()).toBe(before + 1));
    starts[0].resolve("T1");
    starts[1].resolve("T2");
    fake.sendJson(starts[0].channel, { type: "failed", message: "Permission denied" });
    await screen.findByText("Permission denied");
    fireEvent.click(screen.getByText("Clear finished"));
    await waitFor(() => expect(screen.queryByText("Transfers")).toBeNull());
  });

  it("files dropped on the panel upload there; a drop elsewhere does nothing", async () => {
    const { fake, starts } = backEnd();
    await panel();
    // jsdom lays the panel out at 0,0 with no size.
    const drag = (kind: string, x: number, paths: string[] = []) =>
      act(() => fake.emit("plugin:drag-drop", { kind, x, y: x, paths }));
    await drag("over", 0);
    screen.getByText("Upload to /home/u");
    await drag("leave", 0);
    expect(screen.queryByText("Upload to /home/u")).toBeNull();
    await drag("drop", 500, ["/tmp/far.bin"]);
    await drag("drop", 0, ["/tmp/new.bin"]);
    await waitFor(() => expect(starts).toHaveLength(1));
    expect(fake.calls.find((c) => c.cmd === "sftp_transfer")!.args).toMatchObject({
      direction: "upload",
      remotePath: "/home/u/new.bin",
      localPath: "/tmp/new.bin",
      overwrite: false,
    });
  });

  it("keeps the folder, the selection and the transfer rows across Ports, closing the panel and a reconnect", async () => {
    const { fake, starts } = backEnd();
    const { SessionPanel } = await import("./sessionPanel/SessionPanel");
    const files = files_model();
    const shown = (sessionId: string | null, tab: "files" | "ports" = "files") => (
      <SessionPanel
        tab={tab}
        sessionId={sessionId}
        visible
        files={files}
        forwards={[]}
        onTab={() => {}}
        onClose={() => {}}
        onSaveForward={async () => {}}
        notify={() => {}}
      />
    );
    const view = render(shown("S"));
    await screen.findByText("a.txt");
    fireEvent.click(screen.getByText("docs"));
    fireEvent.click(screen.getByTitle("Upload files"));
    fireEvent.click(await screen.findByRole("button", { name: "Replace" }));
    await waitFor(() => expect(starts).toHaveLength(2));
    starts[0].resolve("T1");
    fake.sendJson(starts[0].channel, { type: "progress", transferred: 10, total: 40 });
    await screen.findByText("25%");

    // Ports, then the panel closed, then a reconnect with a new session.
    view.rerender(shown("S", "ports"));
    expect(screen.queryByText("25%")).toBeNull();
    view.unmount();
    fake.sendJson(starts[0].channel, { type: "progress", transferred: 20, total: 40 });
    const again = render(shown(null));
    again.rerender(shown("S2"));
    await screen.findByText("50%");
    const row = within(screen.getByText("50%").closest("li")!);
    expect(screen.getByText("docs").closest("li")!.className).toContain("selected");
    await waitFor(() =>
      expect(fake.calls.filter((c) => c.cmd === "sftp_list").at(-1)!.args).toMatchObject({
        sessionId: "S2",
        path: "/home/u",
      }),
    );
    fireEvent.click(row.getByRole("button", { name: "Cancel" }));
    await waitFor(() =>
      expect(fake.calls.some((c) => c.cmd === "sftp_cancel" && c.args.transferId === "T1")).toBe(true),
    );
    fake.sendJson(starts[0].channel, { type: "done", transferred: 40 });
    await screen.findByText("40 B");
  });

  it("a listing overtaken by a newer one is dropped", async () => {
    const answers = new Map<string, (l: unknown) => void>();
    const fake = createFakeTransport({
      log_message: () => null,
      sftp_list: (a) => new Promise((resolve) => answers.set(a.path as string, resolve)),
    });
    setTransport(fake);
    const files = files_model();
    files.shown("S");
    const slow = files.load("S", "/slow");
    const fast = files.load("S", "/fast");
    answers.get("/fast")!({ path: "/fast", entries: [] });
    await fast;
    answers.get("/slow")!({ path: "/slow", entries: [] });
    await slow;
    answers.get("")!({ path: "/home/u", entries: [] });
    await new Promise((r) => setTimeout(r, 0));
    expect(files.store.getState().listing?.path).toBe("/fast");
    expect(files.store.getState().pathText).toBe("/fast");
  });

  it("renaming to the same name or blanks does nothing; a new name renames in the same folder", async () => {
    const { fake } = backEnd();
    await panel();
    const rename = async (text: string) => {
      const row = screen.getByText("a.txt").closest("li")!;
      fireEvent.click(within(row).getByTitle("Rename (F2)"));
      const field = (await screen.findByLabelText("New name")) as HTMLInputElement;
      fireEvent.change(field, { target: { value: text } });
      fireEvent.keyDown(field, { key: "Enter" });
      await waitFor(() => expect(screen.queryByLabelText("New name")).toBeNull());
    };
    await rename("a.txt");
    await rename("   ");
    expect(fake.calls.filter((c) => c.cmd === "sftp_rename")).toHaveLength(0);
    await rename(" c.txt ");
    await waitFor(() => expect(fake.calls.filter((c) => c.cmd === "sftp_rename")).toHaveLength(1));
    await new Promise((r) => setTimeout(r, 20));
    expect(fake.calls.filter((c) => c.cmd === "sftp_rename").map((c) => c.args)).toEqual([
      { sessionId: "S", from: "/home/u/a.txt", to: "/home/u/c.txt" },
    ]);
  });
});
