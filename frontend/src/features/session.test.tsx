import { afterEach, describe, expect, it, vi } from "vitest";
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { createFakeTransport, setTransport } from "../ipc";
import { PromptModal } from "./terminal/Questions";
import { KnownHostsDialog } from "./knownHosts/KnownHostsDialog";

afterEach(cleanup);

describe("prompt question", () => {
  it("answers the typed text with the checkbox, and Escape answers none", async () => {
    const user = userEvent.setup();
    const onAnswer = vi.fn();
    render(<PromptModal question={{ type: "prompt", message: "Password for root", echo: false, saveLabel: "Save password" }} onAnswer={onAnswer} />);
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
});

describe("certificate authority form", () => {
  it("a pasted authority line fills the hosts and keeps the key alone", async () => {
    const fake = createFakeTransport({
      log_message: () => null,
      list_known_hosts: () => [],
      add_cert_authority: (a) => ({ id: "k", teamId: "p", host: a.patterns, port: 0, keyType: "ssh-ed25519", fingerprint: "SHA256:x", isCertAuthority: true, createdAt: 0 }),
    });
    setTransport(fake);
    render(<KnownHostsDialog onClose={() => {}} />);
    await screen.findByText("0 trusted");
    fireEvent.click(screen.getByTitle("Trust host certificates signed by a CA (@cert-authority)"));
    const trust = screen.getByRole("button", { name: "Trust authority" }) as HTMLButtonElement;
    expect(trust.disabled).toBe(true);
    const key = screen.getByLabelText("CA public key");
    fireEvent.paste(key, { clipboardData: { getData: () => "@cert-authority *.corp,!db.corp ssh-ed25519 AAAAC3Nz ca@corp" } });
    expect((screen.getByLabelText("Hosts") as HTMLInputElement).value).toBe("*.corp,!db.corp");
    expect((key as HTMLTextAreaElement).value).toBe("ssh-ed25519 AAAAC3Nz ca@corp");
    fireEvent.click(trust);
    await waitFor(() => expect(fake.calls.some((c) => c.cmd === "add_cert_authority")).toBe(true));
    expect(fake.calls.find((c) => c.cmd === "add_cert_authority")!.args).toEqual({ patterns: "*.corp,!db.corp", publicKey: "ssh-ed25519 AAAAC3Nz ca@corp" });
    await waitFor(() => expect(screen.queryByLabelText("CA public key")).toBeNull());
  });
});
