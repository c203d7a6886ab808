import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createFakeTransport, setTransport, type FakeTransport } from "../../ipc";
import type { UpdateStatus } from "../../api";
import { Sidebar } from "../../app/Sidebar";
import { WindowToast } from "../../app/WindowToast";
import { useStore } from "../../state/store";
import { button, byText, cleanup, click, render, settle, waitFor } from "../../test/render";
import { UpdatePrompt } from "./UpdatePrompt";
import { UpdatesDialog } from "./UpdatesDialog";
import { hold_update_status, useUpdateStatus } from "./status";
import { progress_bar, progress_text } from "./text";

const base: UpdateStatus = {
  enabled: true,
  channel: "stable",
  lastCheck: null,
  currentVersion: "1.1.0",
  bundle: "appimage",
  canInstall: true,
  available: null,
  downloadPage: "https://downloads.example.org/get",
};
const offered = (version: string) => ({ version, notes: "Line one\nLine two", date: 1714566600000 });

function backEnd(handlers: Parameters<typeof createFakeTransport>[0]): FakeTransport {
  const fake = createFakeTransport({ log_message: () => null, ...handlers });
  setTransport(fake);
  return fake;
}
const calls = (fake: FakeTransport, cmd: string) => fake.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
const text = (t: string) => byText(t) !== null;

beforeEach(() => {
  useUpdateStatus.setState({ status: null, dismissed: null });
  useStore.setState({ dialog: null, toast: null });
});
afterEach(cleanup);

describe("update prompt", () => {
  it("asks first; Not now records the switch off and the question does not return", async () => {
    let status: UpdateStatus = { ...base, enabled: null };
    const fake = backEnd({
      update_status: () => status,
      configure_updates: (a) => (status = { ...status, enabled: a.enabled as boolean }),
    });
    hold_update_status();
    await render(<UpdatePrompt />);
    await waitFor(() => byText("Check for updates automatically?"), "question card");
    expect(text("You can change this any time in Manage → Updates.")).toBe(true);
    expect(document.querySelector(".update-prompt")!.getAttribute("role")).toBe("status");
    await click(button("Not now")!);
    expect(calls(fake, "configure_updates")).toEqual([{ enabled: false, channel: "stable" }]);
    expect(document.querySelector(".update-prompt")).toBeNull();

    // The next start finds false: no question; only a found version brings the card.
    await cleanup();
    useUpdateStatus.setState({ status: null });
    hold_update_status();
    await render(<UpdatePrompt />);
    await settle();
    expect(document.querySelector(".update-prompt")).toBeNull();
    status = { ...status, available: offered("1.2.0") };
    await act(async () => fake.emit("update-available", offered("1.2.0")));
    await waitFor(() => byText("Spindlecrest 1.2.0 is available"), "announcement");
  });

  it("keeps the question when the choice fails, and only logs it", async () => {
    const fake = backEnd({
      update_status: () => ({ ...base, enabled: null }),
      configure_updates: () => {
        throw "database error: disk I/O error";
      },
    });
    hold_update_status();
    await render(
      <>
        <UpdatePrompt />
        <WindowToast />
      </>,
    );
    await waitFor(() => button("Turn on"), "Turn on");
    await click(button("Turn on")!);
    expect(text("Check for updates automatically?")).toBe(true);
    expect(document.querySelector(".toast")).toBeNull();
    expect(calls(fake, "log_message")).toContainEqual({
      level: "warn",
      message: "update settings: database error: disk I/O error",
    });
  });

  it("Later dismisses one version until another is offered", async () => {
    let status: UpdateStatus = { ...base, available: offered("1.2.0") };
    const fake = backEnd({ update_status: () => status });
    hold_update_status();
    await render(<UpdatePrompt />);
    await waitFor(() => byText("Spindlecrest 1.2.0 is available"), "announcement");
    expect(text("You have 1.1.0.")).toBe(true);
    await click(button("Later")!);
    expect(document.querySelector(".update-prompt")).toBeNull();

    await act(async () => fake.emit("update-available", offered("1.2.0")));
    await settle();
    expect(document.querySelector(".update-prompt")).toBeNull();

    status = { ...status, available: offered("1.2.1") };
    await act(async () => fake.emit("update-available", offered("1.2.1")));
    await waitFor(() => byText("Spindlecrest 1.2.1 is available"), "the newer version");
    await click(button("See what's new")!);
    expect(useStore.getState().dialog).toEqual({ kind: "updates" });
    expect(document.querySelector(".update-prompt")).toBeNull();
  });

  it("logs a failed status load and keeps what it held", async () => {
    const fake = backEnd({
      update_status: () => {
        throw "database error: locked";
      },
    });
    useUpdateStatus.setState({ status: { ...base, available: offered("1.2.0") } });
    await useUpdateStatus.getState().reload();
    expect(useUpdateStatus.getState().status?.available?.version).toBe("1.2.0");
    expect(calls(fake, "log_message")).toEqual([{ level: "warn", message: "update status: database error: locked" }]);
  });
});

describe("updates dialog", () => {
  const open = async (status: UpdateStatus, handlers: Parameters<typeof createFakeTransport>[0] = {}) => {
    useUpdateStatus.setState({ status });
    const fake = backEnd({ update_status: () => useUpdateStatus.getState().status, ...handlers });
    let closed = 0;
    await render(
      <>
        <UpdatesDialog onClose={() => closed++} />
        <WindowToast />
      </>,
    );
    return { fake, closed: () => closed };
  };

  it("a check that finds nothing says up to date, with the last check just now", async () => {
    const { fake } = await open(base, {
      check_for_update: () => {
        useUpdateStatus.setState({ status: { ...base, lastCheck: Date.now() } });
        return null;
      },
      update_status: () => ({ ...base, lastCheck: Date.now() }),
    });
    expect(text("Last checked: Never")).toBe(true);
    await click(button("Check now")!);
    await waitFor(() => byText("You're up to date (1.1.0)"), "toast");
    expect(text("Last checked: Just now · up to date")).toBe(true);
    expect(calls(fake, "update_status")).toHaveLength(1);
    expect(button("Check now")!.disabled).toBe(false);
  });

  it("shows a failed check in an error toast", async () => {
    await open(base, {
      check_for_update: () => {
        throw "Couldn't check for updates: feed answered HTTP 500";
      },
    });
    await click(button("Check now")!);
    await waitFor(() => document.querySelector(".toast.error"), "error toast");
    expect(text("Couldn't check for updates: feed answered HTTP 500")).toBe(true);
  });

  it("an undecided switch is sent as off when the channel changes", async () => {
    const { fake } = await open(
      { ...base, enabled: null },
      {
        configure_updates: (a) => ({ ...base, enabled: a.enabled as boolean, channel: a.channel as "beta" }),
      },
    );
    const checkbox = document.querySelector<HTMLInputElement>("input[type=checkbox]")!;
    expect(checkbox.checked).toBe(false);
    const select = document.querySelector<HTMLSelectElement>("select")!;
    await act(async () => {
      select.value = "beta";
      select.dispatchEvent(new Event("change", { bubbles: true }));
    });
    await settle();
    expect(calls(fake, "configure_updates")).toEqual([{ enabled: false, channel: "beta" }]);
    expect(useUpdateStatus.getState().status?.channel).toBe("beta");
  });

  it.each([
    [
      "msi",
      "This copy was installed with the MSI installer, so it doesn't update itself. Get the new version from the download page.",
    ],
    [
      "deb",
      "This copy was installed with the .deb package, so it doesn't update itself. Get the new version from the download page.",
    ],
    [
      "snap",
      "This copy was installed with the snap, so it doesn't update itself. Get the new version from the download page.",
    ],
    [null, "Development builds don't install updates. Get the new version from the download page."],
  ])("a %s copy points to the download page", async (bundle, line) => {
    await open({ ...base, bundle, canInstall: false, available: offered("1.2.0") });
    expect(text(line)).toBe(true);
    expect(button("Download page")).not.toBeNull();
    expect(button("Install and restart")).toBeNull();
  });

  it("the download page button and link open the address the back end's build gives", async () => {
    const opened = vi.spyOn(window, "open").mockImplementation(() => null);
    try {
      await open({ ...base, bundle: "deb", canInstall: false, available: offered("1.2.0") });
      await click(button("Download page")!);
      const link = [...document.querySelectorAll("a")].find((a) => a.textContent === "download page")!;
      expect(link.getAttribute("href")).toBe("https://downloads.example.org/get");
      await click(link);
      expect(opened.mock.calls.map((c) => c[0])).toEqual([
        "https://downloads.example.org/get",
        "https://downloads.example.org/get",
      ]);
    } finally {
      opened.mockRestore();
    }
  });

  it("installs with progress, locks closing meanwhile, and drops the progress when it fails", async () => {
    let fail: (reason: string) => void = () => {};
    const { fake, closed } = await open(
      { ...base, available: offered("1.2.0") },
      { install_update: () => new Promise((_, reject) => (fail = reject)) },
    );
    expect(text("Line one\nLine two")).toBe(true);
    await click(button("Install and restart")!);
    const channel = (calls(fake, "install_update")[0].channel as { __channel: string }).__channel;
    await act(async () => fake.sendJson(channel, { kind: "downloading", downloaded: 3670016, total: 10485760 }));
    expect(text("Downloading… 3.5 MB of 10.0 MB")).toBe(true);
    expect(button("Close (Esc)")!.disabled).toBe(true);
    await act(async () => {
      document.body.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
    });
    expect(closed()).toBe(0);

    await act(async () => fail("Couldn't download the update: the signature does not match the file"));
    await settle();
    expect(text("Couldn't download the update: the signature does not match the file")).toBe(true);
    expect(button("Install and restart")!.disabled).toBe(false);
    expect(byText("Downloading… 3.5 MB of 10.0 MB")).toBeNull();
    await act(async () => {
      document.body.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
    });
    expect(closed()).toBe(1);
  });
});

describe("install progress", () => {
  it.each([
    [{ kind: "downloading", downloaded: 3670016, total: null } as const, "Downloading… 3.5 MB", 1, true],
    [
      { kind: "downloading", downloaded: 3670016, total: 10485760 } as const,
      "Downloading… 3.5 MB of 10.0 MB",
      0.35,
      false,
    ],
    [{ kind: "downloading", downloaded: 20, total: 10 } as const, "Downloading… 0.0 MB of 0.0 MB", 1, false],
    [{ kind: "installing" } as const, "Installing… Spindlecrest will restart.", 1, false],
  ])("%o", (p, line, fill, pulsing) => {
    expect(progress_text(p)).toBe(line);
    expect(progress_bar(p)).toEqual({ fill, pulsing });
  });
});

describe("sidebar badge", () => {
  it("shows the available version on the Updates entry", async () => {
    backEnd({});
    await render(<Sidebar />);
    expect(document.querySelector(".accent-text")).toBeNull();
    await act(async () => useUpdateStatus.setState({ status: { ...base, available: offered("1.2.0") } }));
    const entry = byText("Updates…")!.closest(".entry")!;
    expect(entry.querySelector(".accent-text")!.textContent).toBe("1.2.0");
    expect(entry.getAttribute("title")).toBe("Spindlecrest 1.2.0 is available");
  });
});
