import { describe, expect, it } from "vitest";
import { invite_preview } from "./invite_preview";
import { expiry_line, pair_toast, peer_name, sync_report_toast } from "./format";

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
    expect(expiry_line(599_400, 5)).toBe("Expires in 10:00 · 5 tries left");
    expect(expiry_line(65_000, 1)).toBe("Expires in 1:05 · 1 try left");
    expect(expiry_line(-10, 3)).toBe("Expires in 0:00 · 3 tries left");
  });
});
