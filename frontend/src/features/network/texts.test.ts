import { describe, expect, it } from "vitest";
import { invite_preview } from "./invite_preview";
import type { PeerInfo } from "../../api/net";
import { peerInfo } from "../../test/records";
import {
  current_peers,
  expiry_line,
  pair_toast,
  paired_with,
  peer_name,
  reach_text,
  sync_report_toast,
} from "./format";

describe("invite preview", () => {
  const now = 1_700_000_000_000;
  const later = now + 86_400_000;
  const until = new Date(later).toLocaleString();
  // What the back end needs to redeem a link; each case adds what it is about.
  const R = `team=01JTEAM.${"ab".repeat(16)}&id=I1&secret=${"0f".repeat(16)}&peer=n%40127.0.0.1%3A1`;
  const link = (rest: string) => `spindlecrest://invite?v=1&${R}&${rest}`;
  const ok = (text: string) => ({ text, usable: true });
  const notInvite = {
    text: "That isn't a Spindlecrest invite. Paste the whole spindlecrest://invite link.",
    usable: false,
  };
  const truncated = {
    text: "This is not a complete invite link. Copy the whole link and paste it again.",
    usable: false,
  };
  const cases: [string, string, { text: string; usable: boolean } | null][] = [
    [
      "full link",
      link(`role=EDITOR&exp=${later}&name=Ops%20Team&from=Ada`),
      ok(`Ada invites you to Ops Team as Editor, valid until ${until}.`),
    ],
    ["spaces around the link", `  ${link("name=Ops&from=Ada&role=ADMIN")} \n`, ok("Ada invites you to Ops as Admin.")],
    ["defaults", link("role=READER"), ok("someone invites you to a team as Reader.")],
    ["plus as a space", link("name=Night+shift&from=Bo"), ok("Bo invites you to Night shift.")],
    ["role not a role name", link("role=admin&from=A"), ok("A invites you to a team.")],
    ["role named like an object key", link("role=constructor&from=A"), ok("A invites you to a team.")],
    ["exp not a number or not above 0", link("exp=soon&from=A"), ok("A invites you to a team.")],
    ["exp 0", link("exp=0&from=A"), ok("A invites you to a team.")],
    ["a key given again", link("from=A&from=B"), ok("B invites you to a team.")],
    ["expired", link(`exp=${now}&name=Ops`), { text: "This invite has expired. Ask for a new one.", usable: false }],
    ["cut before the device", link("name=Ops").replace(/&peer=[^&]*/, ""), truncated],
    ["cut inside the secret", `spindlecrest://invite?v=1&team=01JTEAM.${"ab".repeat(16)}&id=I1&secret=0f0f`, truncated],
    ["no workspace", "spindlecrest://invite?name=Ops&from=Ada&role=READER", truncated],
    ["no prefix", "v=1&name=Ops&from=Ada", notInvite],
    ["another scheme", "https://invite?name=Ops", notInvite],
    ["plain text", "hello world", notInvite],
    ["empty", "   ", null],
  ];
  it.each(cases)("%s", (_, text, want) => {
    expect(invite_preview(text, now)).toEqual(want);
  });
});

describe("toast texts", () => {
  const report = { peers: 2, synced: 2, pulled: 0, pushed: 0, errors: [] as string[] };
  it.each([
    ["no peers", { ...report, peers: 0, synced: 0 }, "No devices to sync with yet. Pair one below.", false],
    [
      "errors",
      { ...report, synced: 1, errors: ["The device didn't answer (timed out)", "later"] },
      "Synced 1 of 2 devices: The device didn't answer (timed out)",
      true,
    ],
    ["one device", { ...report, peers: 1, synced: 1 }, "Synced with 1 device", false],
    ["changes", { ...report, pulled: 3, pushed: 2 }, "Synced with 2 devices · 5 changes", false],
  ])("sync report: %s", (_, r, text, error) => {
    expect(sync_report_toast(r)).toEqual({ text, error });
  });

  const result = { displayName: "Ada", connections: 3, credentials: 1, secretsLost: 0 };
  it.each([
    ["kept data", result, true, "Paired: this device is now Ada's. 3 connections from this device were added.", false],
    ["data not kept", result, false, "Paired: this device is now Ada's.", false],
    ["nothing to add", { ...result, connections: 0 }, true, "Paired: this device is now Ada's.", false],
    [
      "the default name",
      { ...result, displayName: "Me" },
      false,
      "Paired: this device now shares your identity.",
      false,
    ],
    [
      "secrets lost",
      { ...result, secretsLost: 2 },
      true,
      "Paired: this device is now Ada's. 3 connections from this device were added. 2 saved secrets couldn't be moved.",
      true,
    ],
  ])("pairing: %s", (_, r, keep, text, error) => {
    expect(pair_toast(r, keep)).toEqual({ text, error });
  });

  it("names a peer without a name by its node id, and counts a code down", () => {
    expect(peer_name({ displayName: null, nodeId: "0123456789abcdef" })).toBe("0123456789…");
    expect(peer_name({ displayName: "Laptop", nodeId: "0123456789abcdef" })).toBe("Laptop");
    expect(peer_name({ displayName: "Me", nodeId: "0123456789abcdef" })).toBe("0123456789…");
    expect(paired_with("Me")).toBe("Paired with the new device");
    expect(paired_with("Ada")).toBe("Paired with Ada");
    expect(expiry_line(599_400, 5)).toBe("Expires in 10:00 · 5 tries left");
    expect(expiry_line(65_000, 1)).toBe("Expires in 1:05 · 1 try left");
    expect(expiry_line(-10, 3)).toBe("Expires in 0:00 · 3 tries left");
  });
});

describe("peers", () => {
  const row = (nodeId: string, over: Partial<PeerInfo>): PeerInfo =>
    peerInfo({ nodeId, displayName: "Ada", userId: "U", deviceId: "D1", trust: "unknown", ...over });
  // [case, rows, node ids kept]
  it.each([
    [
      "a device paired since leaves its old identity's row",
      [row("new", { trust: "knownUser", lastSeen: 20 }), row("old", { displayName: "Me", lastSeen: 10 })],
      ["new"],
    ],
    ["discovery counts as seen", [row("old", { lastSeen: 10 }), row("new", { discoveredAt: 30 })], ["new"]],
    [
      "a stranger claiming a known device's id hides nothing",
      [row("known", { trust: "sameUser", lastSeen: 10 }), row("stranger", { lastSeen: 50 })],
      ["known", "stranger"],
    ],
    [
      "a row added by hand stays until removed by hand",
      [row("manual", { isManual: true, lastSeen: 10 }), row("new", { lastSeen: 20 })],
      ["manual", "new"],
    ],
    [
      "other devices and rows without a device id stay",
      [
        row("a", { deviceId: "D1", lastSeen: 10 }),
        row("b", { deviceId: "D2", lastSeen: 5 }),
        row("c", { deviceId: null }),
      ],
      ["a", "b", "c"],
    ],
  ] as const)("%s", (_, rows, kept) => {
    expect(current_peers([...rows]).map((p) => p.nodeId)).toEqual(kept);
  });

  it.each([
    [
      "could not connect to node c05e80e656: the device is node 2044e8f5aa, not c05e80e6bb",
      "Another device answered at that address. Check the share address shown on the device you meant.",
    ],
    [
      "The device didn't answer (timed out)",
      "The device didn't answer. Check that it's on, has peer networking turned on, and that the address is right.",
    ],
    [
      "Could not connect: could not connect to node c3f336ee4b: connection closed: error 0: ",
      "Couldn't reach the device just now. It may be off or restarting; it's tried again by itself.",
    ],
  ])("a failed contact: %s", (raw, text) => {
    expect(reach_text(raw)).toBe(text);
  });
});
