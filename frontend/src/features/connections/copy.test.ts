import { describe, expect, it } from "vitest";
import type { Credential } from "../../api";
import { connection, credential } from "../../test/records";
import { copy_brings } from "./actions";
import { secret_text } from "./CopyDialog";

const cred = (id: string, over: Partial<Credential> = {}): Credential => credential({ id, name: id, ...over });

describe("what a copy takes along", () => {
  const credentials = [cred("k1", { credType: "KEY" }), cred("pw"), cred("k2", { credType: "KEY" })];
  const connections = [
    connection({ id: "web", credentialId: "pw", jumpHostId: "bastion" }),
    connection({ id: "bastion", credentialId: "k1", jumpHostId: "edge" }),
    connection({ id: "edge", teamId: "ops", credentialId: "k2" }),
    connection({ id: "db", credentialId: "pw" }),
    connection({ id: "loop", credentialId: null, jumpHostId: "loop" }),
  ];
  it.each([
    { ids: ["web"], team: "ops", brings: ["pw", "k1"] },
    { ids: ["web", "db"], team: "ops", brings: ["pw", "k1"] },
    { ids: ["web"], team: "other", brings: ["pw", "k1", "k2"] },
    { ids: ["edge"], team: "ops", brings: [] },
    { ids: ["loop", "gone"], team: "ops", brings: [] },
  ])("$ids into $team: $brings", ({ ids, team, brings }) => {
    expect(copy_brings(ids, team, connections, credentials).map((c) => c.id)).toEqual(brings);
  });

  it.each([
    [cred("a", { credType: "KEY" }), "private key"],
    [cred("a", { credType: "KEY", hasPassphrase: true }), "private key and its passphrase"],
    [cred("a", { credType: "KEY", hasSecret: false }), "public key only"],
    [cred("a"), "password"],
    [cred("a", { hasSecret: false }), "no secret"],
    [cred("a", { credType: "AGENT", hasSecret: false }), "the SSH agent, no secret"],
  ])("names the secret of %o as %s", (c, text) => {
    expect(secret_text(c)).toBe(text);
  });
});
