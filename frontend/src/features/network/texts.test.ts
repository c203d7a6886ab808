import { describe, expect, it } from "vitest";
import { invite_preview } from "./invite_preview";
import { expiry_line, pair_toast, peer_name, sync_report_toast } from "./format";

describe("invite preview", () => {
  const now = 1_700_000_000_000;
  const later = now + 86_400_000;
  const until = new Date(later).toLocaleString();
  const cases: [string, string, { text: string; expired: boolean } | null][] = [
    [
      "full link",
      `spindlecrest://invite?v=1&role=EDITOR&exp=${later}&name=Ops%20Team&from=Ada`,
      { text: `Ada invites you to Ops Team as Editor, valid until ${until}.`, expired: false },
    ],
    [
      "spaces around the link",
      `  spindlecrest://invite?name=Ops&from=Ada&role=ADMIN \n`,
      { text: "Ada invites you to Ops as Admin.", expired: false },
    ],
    [
      "defaults",
      "spindlecrest://invite?role=READER",
      { text: "someone invites you to a team as Reader.", expired: false },
    ],
    [
      "plus as a space",
      "spindlecrest://invite?name=Night+shift&from=Bo",
      { text: "Bo invites you to Night shift.", expired: false },
    ],
    [
      "role not a role name",
      "spindlecrest://invite?role=admin&from=A",
      { text: "A invites you to a team.", expired: false },
    ],
    [
      "role named like an object key",
      "spindlecrest://invite?role=constructor&from=A",
      { text: "A invites you to a team.", expired: false },
    ],
    [
      "exp not a number or not above 0",
      "spindlecrest://invite?exp=soon&from=A",
      { text: "A invites you to a team.", expired: false },
    ],
    ["exp 0", "spindlecrest://invite?exp=0&from=A", { text: "A invites you to a team.", expired: false }],
    ["a key given again", "spindlecrest://invite?from=A&from=B", { text: "B invites you to a team.", expired: false }],
    [
      "expired",
      `spindlecrest://invite?exp=${now}&name=Ops`,
      { text: "This invite has expired. Ask for a new one.", expired: true },
    ],
    ["no prefix", "v=1&name=Ops&from=Ada", null],
    ["another scheme", "https://invite?name=Ops", null],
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
    expect(expiry_line(599_400, 5)).toBe("Expires in 10:00 · 5 tries left");
    expect(expiry_line(65_000, 1)).toBe("Expires in 1:05 · 1 try left");
    expect(expiry_line(-10, 3)).toBe("Expires in 0:00 · 3 tries left");
  });
});
