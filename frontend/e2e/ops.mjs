// Team-log operations signed here, as another member's device would sign them, for test_apply_ops.
import { createHash, generateKeyPairSync, sign } from "node:crypto";

// A member with its own Ed25519 key and a real X25519 public key; keys as upper-case hex.
export function member(userId, deviceId) {
  const { publicKey, privateKey } = generateKeyPairSync("ed25519");
  const raw = publicKey.export({ format: "der", type: "spki" }).subarray(-32);
  const x = generateKeyPairSync("x25519").publicKey.export({ format: "der", type: "spki" }).subarray(-32);
  return { userId, deviceId, privateKey, ed: raw.toString("hex").toUpperCase(), x: x.toString("hex").toUpperCase() };
}

// The id of a team founded by `founder`: a ULID-like text, ".", and the founder tag of its key.
export function teamId(founder, prefix = "01JTEAMTEAMTEAMTEAMTEAMTEA") {
  const tag = createHash("sha256")
    .update(
      Buffer.concat([Buffer.from("spindlecrest/team-founder/v1"), Buffer.from([0]), Buffer.from(founder.ed, "hex")]),
    )
    .digest()
    .subarray(0, 16)
    .toString("hex");
  return prefix + "." + tag;
}

function u32(n) {
  const b = Buffer.alloc(4);
  b.writeUInt32BE(n);
  return b;
}

// Timestamps count up from `start` ms, one per operation. In a team (an id with a founder tag) each
// operation names its device's previous one in that team and is signed under the chained label.
export function opMaker(start = 1_700_000_000_000) {
  let ms = start;
  const last = new Map();
  return function op(author, team, targetTable, recordId, action, payload) {
    const chained = team.includes(".");
    const chain = `${team} ${author.userId} ${author.deviceId}`;
    const o = {
      opId: "OP" + String(ms).padStart(24, "0"),
      teamId: team,
      targetTable,
      recordId,
      action,
      payloadJson: JSON.stringify(payload),
      hlc: `${ms.toString(16).padStart(12, "0")}-0000-${author.deviceId}`,
      authorUserId: author.userId,
      authorDeviceId: author.deviceId,
      signature: "",
      prev: chained ? (last.get(chain) ?? "") : "",
    };
    ms += 1;
    if (chained) last.set(chain, o.opId);
    const fields = [
      "opId",
      "teamId",
      "targetTable",
      "recordId",
      "action",
      "hlc",
      "authorUserId",
      "authorDeviceId",
      ...(chained ? ["prev"] : []),
      "payloadJson",
    ];
    const parts = [Buffer.from(chained ? "cidjhgqabpqx/ek/e7" : "cidjhgqabpqx/ek/e6"), Buffer.from([0])];
    for (const f of fields) {
      const bytes = Buffer.from(o[f], "utf8");
      parts.push(u32(bytes.length), bytes);
    }
    o.signature = sign(null, Buffer.concat(parts), author.privateKey).toString("hex");
    return o;
  };
}

// A team_members row as the founder writes it.
export const memberRow = (who, role, name = who.userId) => ({
  created_at: 1,
  display_name: name,
  ed25519_pubkey: who.ed,
  is_deleted: 0,
  role,
  x25519_pubkey: who.x,
});
