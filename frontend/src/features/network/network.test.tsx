import { act } from "react";
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { createFakeTransport, setTransport, type FakeHandler, type FakeTransport } from "../../ipc";
import type { NetSettings, NetStatus, PeerInfo } from "../../api/net";
import type { Profile, Team } from "../../api";
import { button, byText, choose, cleanup, click, render, settle, type, waitFor } from "../../test/render";
import { peerInfo } from "../../test/records";
import { NetworkDialog } from "./NetworkDialog";
import { JoinTeamDialog } from "./JoinTeamDialog";

// jsdom lays nothing out: the dialog's body gets a height, so that the peer list makes its rows.
beforeAll(() => Object.defineProperty(HTMLElement.prototype, "clientHeight", { configurable: true, get: () => 800 }));
afterAll(() => delete (HTMLElement.prototype as { clientHeight?: number }).clientHeight);

afterEach(async () => {
  await cleanup();
  vi.useRealTimers();
});

const NODE = "ab".repeat(32);
const SAVED: NetSettings = { enabled: false, discovery: true, relay: "off", relayUrl: "", port: 47474 };

const status = (over: Partial<NetStatus> = {}): NetStatus => ({
  state: "off",
  error: null,
  warning: null,
  nodeId: null,
  port: null,
  addresses: [],
  shareAddress: null,
  relayUrl: null,
  relayConnected: false,
  settings: SAVED,
  pairing: null,
  lastPaired: null,
  syncing: false,
  workspaces: [],
  ...over,
});
const online = (over: Partial<NetStatus> = {}) =>
  status({
    state: "online",
    nodeId: NODE,
    port: 47474,
    settings: { ...SAVED, enabled: true },
    shareAddress: NODE,
    ...over,
  });

const peer = (n: number, over: Partial<PeerInfo> = {}): PeerInfo =>
  peerInfo({ nodeId: String(n).repeat(64).slice(0, 64), displayName: `Device ${n}`, ...over });

const profile = (storage: Profile["storage"]): Profile => ({
  userId: "U1",
  deviceId: "D1",
  displayName: "Ada",
  fingerprint: "f",
  signingKey: "s",
  encryptionKey: "e",
  storage,
});

function backEnd(handlers: Record<string, FakeHandler>): FakeTransport {
  const fake = createFakeTransport({
    net_status: () => status(),
    list_peers: () => [],
    get_profile: () => profile("file"),
    ...handlers,
  });
  setTransport(fake);
  return fake;
}

function toasts() {
  const seen: [string, boolean][] = [];
  return { seen, notify: (text: string, error = false) => void seen.push([text, error]) };
}

const args = (fake: FakeTransport, cmd: string) => fake.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
// The control inside the label whose own text is `text`.
const labelled = <T extends HTMLElement>(text: string) =>
  [...document.querySelectorAll("label")]
    .find((l) => [...l.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent?.trim() === text))
    ?.querySelector<T>("input, select, textarea") ?? null;

async function open(notify = toasts().notify) {
  await render(<NetworkDialog onClose={() => {}} notify={notify} />);
  await waitFor(() => byText("Peer networking"), "dialog body");
}

describe("network dialog", () => {
  it("offers for pairing only unpaired devices whose contact did not fail, and sends the form", async () => {
    const peers = [
      peer(1, { trust: "sameUser", userId: "U1" }),
      peer(2, { trust: "knownUser", userId: "U2" }),
      peer(3, { trust: null }),
      peer(4, { trust: "unknown", lastError: "The device didn't answer (timed out)" }),
      peer(5, { trust: "unknown", deviceId: "D5", nearby: true }),
    ];
    const fake = backEnd({
      net_status: () => online(),
      list_peers: () => peers,
      get_profile: () => profile("password"),
      pair_device: () => ({ displayName: "Ada", connections: 2, credentials: 0, secretsLost: 0 }),
    });
    const t = toasts();
    await open(t.notify);
    await click(button("Enter a code from another device")!);
    const select = labelled<HTMLSelectElement>("Device showing the code")!;
    // A known user's device is listed too: it is under Peers, and pairing with it is allowed. With
    // two listed, neither is chosen for the user.
    expect([...select.options].map((o) => o.textContent)).toEqual([
      "Choose the device showing the code",
      "Device 2",
      "Device 5 (D5) · on this network",
    ]);
    const pair = button("Pair")!;
    await type(labelled<HTMLInputElement>("Pairing code")!, "  7k4m-q2xd-9wpa ");
    await type(labelled<HTMLInputElement>("This device's master password")!, "pw");
    expect(pair.disabled).toBe(true);
    await choose(select, peers[4].nodeId);
    expect(pair.disabled).toBe(false);
    await type(labelled<HTMLInputElement>("This device's master password")!, "");
    expect(pair.disabled).toBe(true);
    await type(labelled<HTMLInputElement>("This device's master password")!, "pw");
    await click(labelled<HTMLInputElement>("Bring this device's connections along")!);
    expect(byText("This device's connections, credentials, tags and known hosts will be deleted.")).not.toBeNull();
    await click(labelled<HTMLInputElement>("Bring this device's connections along")!);
    await click(button("Pair")!);
    expect(args(fake, "pair_device")).toEqual([
      { nodeId: peers[4].nodeId, code: "7k4m-q2xd-9wpa", keepData: true, password: "pw" },
    ]);
    expect(t.seen).toEqual([["Paired: this device is now Ada's. 2 connections from this device were added.", false]]);
    expect(button("Show a pairing code")).not.toBeNull();
  });

  it("asks no password without password storage, and keeps the form when pairing fails", async () => {
    const fake = backEnd({
      net_status: () => online(),
      list_peers: () => [peer(5, { trust: "unknown" })],
      pair_device: () => {
        throw "That code doesn't match the one on Ada.";
      },
    });
    const t = toasts();
    await open(t.notify);
    await click(button("Enter a code from another device")!);
    expect(labelled("This device's master password")).toBeNull();
    await type(labelled<HTMLInputElement>("Pairing code")!, "7K4M-Q2XD-9WPA");
    await click(button("Pair")!);
    expect(args(fake, "pair_device")[0].password).toBeNull();
    expect(t.seen).toEqual([["That code doesn't match the one on Ada.", true]]);
    expect(labelled<HTMLInputElement>("Pairing code")!.value).toBe("7K4M-Q2XD-9WPA");
  });

  it("offers saving only for real edits; the port clamps; Turn on sends the saved settings", async () => {
    let saved = SAVED;
    const current = () => (saved.enabled ? online({ settings: saved }) : status({ settings: saved }));
    const fake = backEnd({
      net_status: current,
      net_configure: (a) => {
        saved = a.settings as NetSettings;
        return current();
      },
    });
    await open();
    const relay = labelled<HTMLSelectElement>("Relay")!;
    await choose(relay, "custom");
    await type(labelled<HTMLInputElement>("Relay URL")!, "https://relay.example.com");
    expect(button("Save")).not.toBeNull();
    await choose(relay, "off");
    expect(button("Save")).toBeNull();

    const port = labelled<HTMLInputElement>("UDP port")!;
    await type(port, "70000");
    expect(port.value).toBe("65535");
    await type(port, "");
    expect(port.value).toBe("0");
    expect(button("Discard")).not.toBeNull();

    await click(button("Turn on")!);
    await waitFor(() => byText("On"), "online badge");
    expect(args(fake, "net_configure")).toEqual([{ settings: { ...SAVED, enabled: true } }]);
    expect(labelled<HTMLInputElement>("UDP port")!.value).toBe("0");
    await click(button("Save and restart")!);
    expect(args(fake, "net_configure")[1]).toEqual({
      settings: { ...SAVED, relayUrl: "https://relay.example.com", port: 0, enabled: true },
    });
    expect(button("Save and restart")).toBeNull();
  });

  it("keeps the newest status when an event arrives during a slow load", async () => {
    let release: (s: NetStatus) => void = () => {};
    let calls = 0;
    const fake = backEnd({
      net_status: () => (++calls === 1 ? new Promise<NetStatus>((r) => (release = r)) : online()),
    });
    await render(<NetworkDialog onClose={() => {}} notify={() => {}} />);
    await act(async () => fake.emit("network-changed"));
    await waitFor(() => byText("On"), "newer status");
    await act(async () => release(status()));
    await settle();
    expect(byText("On")).not.toBeNull();
    expect(byText("Off")).toBeNull();
  });

  it("reopened while a code is shown, it shows that code, counts down and offers a new one at zero", async () => {
    vi.useFakeTimers({ toFake: ["Date", "setInterval", "clearInterval"] });
    const start = Date.now();
    const code = { code: "7K4M-Q2XD-9WPA", expiresAt: start + 65_000, triesLeft: 1 };
    const fake = backEnd({ net_status: () => online({ pairing: Date.now() < code.expiresAt ? code : null }) });
    await open();
    expect(byText("7K4M-Q2XD-9WPA")).not.toBeNull();
    expect(byText("Expires in 1:05 · 1 try left")).not.toBeNull();
    expect(button("Cancel")).not.toBeNull();
    await act(async () => vi.advanceTimersByTime(5_000));
    expect(byText("Expires in 1:00 · 1 try left")).not.toBeNull();
    await act(async () => vi.advanceTimersByTime(60_000));
    expect(byText("This code expired or was used up.")).not.toBeNull();
    expect(button("Close")).not.toBeNull();
    expect(args(fake, "show_pairing_code")).toEqual([]);

    fake.handle("show_pairing_code", () => ({ ...code, code: "AAAA-BBBB-CCCC", expiresAt: Date.now() + 600_000 }));
    fake.handle("net_status", () =>
      online({ pairing: { code: "AAAA-BBBB-CCCC", expiresAt: Date.now() + 600_000, triesLeft: 5 } }),
    );
    await click(button("New code")!);
    await waitFor(() => byText("AAAA-BBBB-CCCC"), "new code");
  });

  it("says so when wrong codes used the code up before it expired", async () => {
    let shown: NetStatus["pairing"] = null;
    const fake = backEnd({
      net_status: () => online({ pairing: shown }),
      show_pairing_code: () => (shown = { code: "7K4M-Q2XD-9WPA", expiresAt: Date.now() + 600_000, triesLeft: 5 }),
    });
    await open();
    await click(button("Show a pairing code")!);
    await waitFor(() => byText("7K4M-Q2XD-9WPA"), "code");
    shown = { ...shown!, triesLeft: 1 };
    await act(async () => fake.emit("network-changed"));
    await waitFor(() => byText("Expires in 10:00 · 1 try left") ?? byText("Expires in 9:59 · 1 try left"), "one try");
    shown = null;
    await act(async () => fake.emit("network-changed"));
    await waitFor(
      () =>
        byText(
          "Five wrong codes were tried on this code, so it no longer works. If that wasn't you, someone else tried to pair with this device.",
        ),
      "used up",
    );
    expect(byText("This code expired or was used up.")).toBeNull();
  });

  it("turns into the Paired box once the other device paired after the code was asked for", async () => {
    let shown: NetStatus["pairing"] = null;
    let lastPaired: NetStatus["lastPaired"] = { displayName: "Old", deviceId: "D0", at: Date.now() - 60_000 };
    const fake = backEnd({
      net_status: () => online({ pairing: shown, lastPaired }),
      show_pairing_code: () => (shown = { code: "7K4M-Q2XD-9WPA", expiresAt: Date.now() + 600_000, triesLeft: 5 }),
      cancel_pairing: () => {
        throw "ignored";
      },
    });
    const t = toasts();
    await open(t.notify);
    await click(button("Show a pairing code")!);
    await waitFor(() => byText("7K4M-Q2XD-9WPA"), "code");
    expect(byText("Paired with Old. It now uses your identity and syncs with this device.")).toBeNull();

    shown = null;
    lastPaired = { displayName: "Laptop", deviceId: "D2", at: Date.now() };
    await act(async () => fake.emit("network-changed"));
    await waitFor(
      () => byText("Paired with Laptop. It now uses your identity and syncs with this device."),
      "paired box",
    );
    expect(t.seen).toEqual([["Paired with Laptop. It syncs with this device from now on.", false]]);
    await click(button("Done")!);
    expect(button("Show a pairing code")).not.toBeNull();

    await click(button("Show a pairing code")!);
    await waitFor(() => byText("7K4M-Q2XD-9WPA"), "second code");
    await click(button("Cancel")!);
    expect(args(fake, "cancel_pairing")).toHaveLength(1);
    expect(t.seen).toHaveLength(1);
  });

  it("shows the peer rows and this device, and reports adding, contacting and removing", async () => {
    const now = Date.now();
    let peers = [
      peer(1, {
        trust: "sameUser",
        deviceId: "D1",
        addresses: ["10.0.0.2:47474", "[::1]:47474"],
        lastSeen: now - 5 * 60_000,
        nearby: true,
        fingerprint: "SHA256:xy",
      }),
      peer(2, { displayName: null, trust: "keyMismatch", isManual: true, lastError: "refused", syncError: "gone" }),
    ];
    const fake = backEnd({
      net_status: () =>
        online({
          workspaces: [
            { teamId: "T1", name: "Personal", lastSyncAt: now - 2 * 3_600_000, devices: 1 },
            { teamId: "T2", name: "Ops", lastSyncAt: null, devices: 0 },
          ],
        }),
      list_peers: () => peers,
      add_peer: (a) => peer(3, { nodeId: String(a.address), lastError: "The device didn't answer (timed out)" }),
      contact_peer: () => peers[0],
      remove_peer: (a) => {
        peers = peers.filter((p) => p.nodeId !== a.nodeId);
        return null;
      },
    });
    const t = toasts();
    await open(t.notify);
    expect(byText("Synced with 1 device · 2h ago")).not.toBeNull();
    expect(byText("Not synced yet")).not.toBeNull();
    expect(byText("No network addresses yet")).not.toBeNull();
    expect(byText("Address")).toBeNull();
    expect(byText("Last contact 5m ago · not synced yet")).not.toBeNull();
    expect(byText("D1 · 1111111111111111… · 10.0.0.2:47474, [::1]:47474")!.title).toBe("SHA256:xy");
    expect(byText("Unknown device")).not.toBeNull();
    expect(byText("Key mismatch")!.title).toBe(
      "It claims to be a user this device knows, but with a different key. It was refused.",
    );
    // Raw contact errors stay in the tooltip (and the log); the row says what they mean.
    // Tried and never reached is not "not contacted".
    expect(byText("Not reached yet")).not.toBeNull();
    const gone = byText(
      "Sync: Couldn't reach the device just now. It may be off or restarting; it's tried again by itself.",
    );
    expect(gone!.title).toBe("gone");

    const address = labelled<HTMLInputElement>("Peer address")!;
    await type(address, "  node@10.0.0.9  ");
    await click(button("Add peer")!);
    expect(args(fake, "add_peer")).toEqual([{ address: "node@10.0.0.9" }]);
    expect(address.value).toBe("");
    await click(document.querySelector<HTMLButtonElement>('button[title="Contact now"]')!);
    await click(document.querySelector<HTMLButtonElement>('button[title="Remove"]')!);
    expect(args(fake, "remove_peer")).toEqual([{ nodeId: peers[0].nodeId.replace(/1/g, "2") }]);
    expect(byText("Key mismatch")).toBeNull();
    expect(t.seen).toEqual([
      [
        "Saved, but it couldn't be reached. The device didn't answer. Check that it's on, has peer networking turned on, and that the address is right.",
        true,
      ],
      ["Device 1 is reachable", false],
    ]);
  });
});

describe("join dialog", () => {
  const LINK = `spindlecrest://invite?v=1&team=01JTEAM.${"ab".repeat(16)}&id=I1&secret=${"0f".repeat(16)}&peer=n`;
  const team: Team = {
    teamId: "T9",
    name: "Ops",
    description: "",
    isPersonal: false,
    role: "EDITOR",
    members: 3,
    removed: false,
  };

  it("previews the link, sends it as typed, and on success toasts, closes and hands over the team", async () => {
    const fake = backEnd({ join_team: () => team });
    const t = toasts();
    let closed = 0;
    const joined: Team[] = [];
    await render(
      <JoinTeamDialog onClose={() => closed++} notify={t.notify} onJoined={async (x) => void joined.push(x)} />,
    );
    expect(button("Join")!.disabled).toBe(true);
    await type(document.querySelector("textarea")!, "spindlecrest://invite?name=Ops&from=Ada");
    expect(byText("This is not a complete invite link. Copy the whole link and paste it again.")).not.toBeNull();
    expect(button("Join")!.disabled).toBe(true);
    await type(document.querySelector("textarea")!, "");
    const link = `  ${LINK}&name=Ops&from=Ada&role=READER \n`;
    await type(document.querySelector("textarea")!, link);
    expect(byText("Ada invites you to Ops as Reader.")).not.toBeNull();
    await click(button("Join")!);
    expect(args(fake, "join_team")).toEqual([{ token: link }]);
    expect(t.seen).toEqual([["You joined Ops", false]]);
    expect(closed).toBe(1);
    expect(joined).toEqual([team]);
  });

  it("asks a user who never chose a name for one first, and saves it to the profile", async () => {
    let name = "Me";
    const fake = backEnd({
      get_profile: () => ({ ...profile("file"), displayName: name }),
      update_profile: (a) => ({ ...profile("file"), displayName: (name = String(a.displayName).trim()) }),
    });
    await render(<JoinTeamDialog onClose={() => {}} notify={() => {}} onJoined={async () => {}} />);
    expect(document.querySelector("textarea")).toBeNull();
    expect(button("Join")).toBeNull();
    const field = labelled<HTMLInputElement>("Your name")!;
    expect(field.value).toBe("");
    expect(button("Continue")!.disabled).toBe(true);
    await type(field, " me ");
    await click(button("Continue")!);
    expect(byText("Choose the name people will know you by.")).not.toBeNull();
    expect(args(fake, "update_profile")).toEqual([]);
    await type(field, "Bob ");
    await click(button("Continue")!);
    expect(args(fake, "update_profile")).toEqual([{ displayName: "Bob " }]);
    expect(document.querySelector("textarea")).not.toBeNull();
    expect(button("Join")).not.toBeNull();
  });

  it("shows a failure in the dialog and lets the user try again", async () => {
    let answer: (v: unknown) => void = () => {};
    backEnd({ join_team: () => new Promise((_, reject) => (answer = reject)) });
    await render(<JoinTeamDialog onClose={() => {}} notify={() => {}} onJoined={async () => {}} />);
    await type(document.querySelector("textarea")!, `${LINK}&from=Ada`);
    await click(button("Join")!);
    expect(byText("Contacting Ada's device and fetching the team…")).not.toBeNull();
    expect(button("Joining…")!.disabled).toBe(true);
    await act(async () => answer("This invite expired. Ask for a new one."));
    await settle();
    expect(document.querySelector(".danger-box")!.textContent).toBe("This invite expired. Ask for a new one.");
    expect(button("Join")!.disabled).toBe(false);
    // A new paste clears the old failure.
    await type(document.querySelector("textarea")!, `${LINK}&from=Bo`);
    expect(document.querySelector(".danger-box")).toBeNull();
    expect(byText("Bo invites you to a team.")).not.toBeNull();
  });
});
