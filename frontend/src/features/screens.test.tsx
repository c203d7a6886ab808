import { afterEach, describe, expect, it } from "vitest";
import { createFakeTransport, setTransport, type FakeTransport } from "../ipc";
import { AgreementGate } from "./agreement/AgreementGate";
import { IdentityGate } from "./security/IdentityGate";
import { ProfileDialog } from "./security/ProfileDialog";
import { SettingsDialog } from "./settings/SettingsDialog";
import { load_agreement } from "./agreement/document";
import { agreement_version } from "../lib/agreement";
import { apply_theme } from "../lib/themes";
import { WindowToast } from "../app/WindowToast";
import { button, byText, cleanup, click, field, key, render, settle, type, waitFor } from "../test/render";
import { act } from "react";
import type { Profile } from "../api";

afterEach(cleanup);

function backEnd(handlers: Parameters<typeof createFakeTransport>[0]): FakeTransport {
  const fake = createFakeTransport({ log_message: () => null, ...handlers });
  setTransport(fake);
  return fake;
}

const names = (fake: FakeTransport) => fake.calls.map((c) => c.cmd).filter((c) => c !== "log_message");

describe("agreement gate", () => {
  it("asks until accepted; Decline then Back keeps the checkbox; Continue stores the document's version", async () => {
    const version = agreement_version(await load_agreement());
    expect(version).not.toBe("unknown");
    const fake = backEnd({ get_eula_acceptance: () => "0.9", accept_eula: () => null });
    await render(
      <AgreementGate>
        <p>inside</p>
      </AgreementGate>,
    );
    await waitFor(() => byText("Spindlecrest license agreement"), "agreement card");
    const continueButton = button("Continue")!;
    expect(continueButton.disabled).toBe(true);
    await click(document.querySelector<HTMLInputElement>("input[type=checkbox]")!);
    expect(button("Continue")!.disabled).toBe(false);

    await click(button("Decline")!);
    expect(
      byText(
        "Spindlecrest can only be used under this agreement. You can close the app now, or go back and accept it.",
      ),
    ).not.toBeNull();
    expect(button("Continue")).toBeNull();
    await click(button("Back")!);
    expect(document.querySelector<HTMLInputElement>("input[type=checkbox]")!.checked).toBe(true);

    await click(button("Continue")!);
    await waitFor(() => byText("inside"), "children");
    expect(fake.calls.find((c) => c.cmd === "accept_eula")!.args).toEqual({ version });
    expect(names(fake).filter((c) => c === "get_eula_acceptance")).toHaveLength(1);
  });

  it("passes straight through for the accepted version and shows a load failure", async () => {
    const version = agreement_version(await load_agreement());
    backEnd({ get_eula_acceptance: () => version });
    await render(
      <AgreementGate>
        <p>inside</p>
      </AgreementGate>,
    );
    await waitFor(() => byText("inside"), "children");
    await cleanup();

    backEnd({
      get_eula_acceptance: () => {
        throw "database error: no such table: app_settings";
      },
    });
    await render(
      <AgreementGate>
        <p>inside</p>
      </AgreementGate>,
    );
    await waitFor(() => byText("Couldn't load the license agreement"), "error card");
    expect(byText("database error: no such table: app_settings")).not.toBeNull();
    expect(byText("inside")).toBeNull();
  });
});

describe("identity gate", () => {
  const gate = () =>
    render(
      <IdentityGate>
        <p>main window</p>
      </IdentityGate>,
    );

  it("a failed key_status shows the error screen, and its button lets the user on", async () => {
    backEnd({
      key_status: () => {
        throw "status lock poisoned";
      },
    });
    await gate();
    await waitFor(() => byText("Your identity keys can't be loaded"), "error screen");
    expect(byText("status lock poisoned")).not.toBeNull();
    await click(button("Continue without saved secrets")!);
    expect(byText("main window")).not.toBeNull();
  });

  it("a wrong password shows the back end's text and empties the field; the right one opens", async () => {
    const fake = backEnd({
      key_status: () => ({ state: "locked", message: null }),
      unlock: (a) => {
        if (a.password !== "correct horse") throw "Wrong master password";
        return { state: "unlocked", message: null };
      },
    });
    await gate();
    const input = await waitFor(() => field("Master password"), "password field");
    expect(button("Unlock")!.disabled).toBe(true);
    await type(input, "nope");
    await click(button("Unlock")!);
    expect(byText("Wrong master password")).not.toBeNull();
    expect(field("Master password")!.value).toBe("");

    await type(field("Master password")!, "correct horse");
    await click(button("Unlock")!);
    await waitFor(() => byText("main window"), "main window");
    expect(names(fake).filter((c) => c === "unlock")).toHaveLength(2);
  });

  it("protection keeps the button off for 7 characters and for different passwords", async () => {
    const fake = backEnd({
      key_status: () => ({ state: "needsSetup", message: null }),
      setup_identity: () => ({ state: "unlocked", message: null }),
    });
    await gate();
    const pw = await waitFor(() => field("Master password (8+ characters)"), "password field");
    const confirm = field("Confirm")!;
    await type(pw, "1234567");
    await type(confirm, "1234567");
    expect(button("Set master password")!.disabled).toBe(true);
    expect(byText("Use at least 8 characters.")).not.toBeNull();
    await type(pw, "12345678");
    expect(byText("Use at least 8 characters.")).toBeNull();
    await type(confirm, "12345679");
    expect(button("Set master password")!.disabled).toBe(true);
    expect(byText("The passwords don't match.")).not.toBeNull();
    await type(confirm, "12345678");
    expect(byText("The passwords don't match.")).toBeNull();
    expect(button("Set master password")!.disabled).toBe(false);

    await click(button("Continue without a master password")!);
    await waitFor(() => byText("main window"), "main window");
    expect(fake.calls.find((c) => c.cmd === "setup_identity")!.args).toEqual({ password: null });
  });
});

describe("profile dialog", () => {
  const profile: Profile = {
    userId: "U1",
    deviceId: "D1",
    displayName: "Ada",
    fingerprint: "SHA256:aaaa bbbb cccc dddd eeee ffff 0000 1111",
    signingKey: "ab".repeat(32),
    encryptionKey: "cd".repeat(32),
    storage: "password",
  };

  it("saves the name only when its trimmed text changed", async () => {
    const fake = backEnd({
      get_profile: () => profile,
      update_profile: (a) => ({ ...profile, displayName: String(a.displayName).trim() }),
    });
    await render(
      <>
        <ProfileDialog onClose={() => {}} />
        <WindowToast />
      </>,
    );
    const input = await waitFor(
      () => document.querySelector<HTMLInputElement>('input[aria-label="Display name"]'),
      "name",
    );
    await type(input, "  Ada ");
    await key(input, "Enter");
    expect(names(fake)).toEqual(["get_profile"]);
    await type(input, " Ada Lovelace ");
    await key(input, "Enter");
    expect(fake.calls.find((c) => c.cmd === "update_profile")!.args).toEqual({ displayName: " Ada Lovelace " });
    expect(input.value).toBe("Ada Lovelace");
    expect(byText("Display name saved")).not.toBeNull();
  });

  it("Enter and the blur right after it save the name once", async () => {
    let answer: (() => void) | null = null;
    const fake = backEnd({
      get_profile: () => profile,
      update_profile: (a) =>
        new Promise((resolve) => (answer = () => resolve({ ...profile, displayName: String(a.displayName) }))),
    });
    await render(<ProfileDialog onClose={() => {}} />);
    const input = await waitFor(
      () => document.querySelector<HTMLInputElement>('input[aria-label="Display name"]'),
      "name",
    );
    await type(input, "Grace");
    await key(input, "Enter");
    await act(async () => input.dispatchEvent(new FocusEvent("focusout", { bubbles: true })));
    await settle();
    answer!();
    await settle();
    expect(fake.calls.filter((c) => c.cmd === "update_profile")).toHaveLength(1);
  });

  it("Escape closes the password form first, then the dialog", async () => {
    backEnd({ get_profile: () => profile });
    let closed = 0;
    await render(<ProfileDialog onClose={() => closed++} />);
    await click(await waitFor(() => button("Turn off master password"), "turn off"));
    const current = field("Current master password")!;
    expect(button("Turn off")!.disabled).toBe(true);
    await key(current, "Escape");
    expect(field("Current master password")).toBeNull();
    expect(closed).toBe(0);
    await key(button("Change master password")!, "Escape");
    expect(closed).toBe(1);
  });

  it("turning the password off on a machine without a keychain says the keys are unprotected", async () => {
    backEnd({
      get_profile: () => profile,
      remove_master_password: () => ({ ...profile, storage: "file" }),
    });
    await render(
      <>
        <ProfileDialog onClose={() => {}} />
        <WindowToast />
      </>,
    );
    await click(await waitFor(() => button("Turn off master password"), "turn off"));
    await type(field("Current master password")!, "pw");
    await click(button("Turn off")!);
    expect(byText("Unprotected key file")).not.toBeNull();
    expect(byText("Master password off; your keys are now unprotected")).not.toBeNull();
  });
});

describe("settings dialog", () => {
  it("a failed theme save puts the previous theme back on screen and in storage", async () => {
    apply_theme("dracula");
    const fake = backEnd({
      get_settings: () => ({ osDetection: true, theme: "dracula" }),
      save_settings: () => {
        throw "database error: disk I/O error";
      },
    });
    await render(
      <>
        <SettingsDialog onClose={() => {}} />
        <WindowToast />
      </>,
    );
    const nord = await waitFor(() => document.querySelector<HTMLButtonElement>('[data-theme-id="nord"]'), "nord");
    await click(nord);
    expect(fake.calls.find((c) => c.cmd === "save_settings")!.args).toEqual({
      settings: { osDetection: true, theme: "nord" },
    });
    expect(localStorage.getItem("spindlecrest.theme")).toBe("dracula");
    expect(document.documentElement.style.getPropertyValue("--color-canvas")).toBe("#21222c");
    expect(byText("database error: disk I/O error")).not.toBeNull();
    expect(fake.calls.find((c) => c.cmd === "log_message")!.args).toEqual({
      level: "warn",
      message: "database error: disk I/O error",
    });
  });
});
