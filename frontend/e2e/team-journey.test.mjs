// A team lead's devices and two colleagues on one network of their own, driven through their
// pages: pairing with no address typed while a stranger is listed, a device in a team that can't
// be paired, joining under a name of one's own, and a removal while offline whose edit is not
// kept and says so.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { after, before, describe, test } from "node:test";
import { makeNetwork, namespacesUnavailable, setLink, startDevice, until } from "./netns.mjs";

const skip = namespacesUnavailable();
const toast = (page) => page.getByRole("status").or(page.getByRole("alert"));
const dialog = (page, name) => page.getByRole("dialog", { name, exact: true });
const sidebar = (page) => page.getByRole("navigation", { name: "Sidebar" });
const connectionFields = JSON.parse(
  readFileSync(new URL("../src/test/connection-fields.json", import.meta.url), "utf8"),
);

// Identity, updates question and agreement done; networking on with its defaults (discovery on).
async function ready(device, name) {
  await device.call("setup_identity", { password: null });
  await device.call("configure_updates", { enabled: false, channel: "stable" });
  if (name) await device.call("update_profile", { displayName: name });
  await device.page.reload();
  await device.page.getByLabel("I have read and accept the End User License Agreement").check();
  await device.page.getByRole("button", { name: "Continue" }).click();
  await sidebar(device.page).waitFor();
  const { settings } = await device.call("net_status");
  await device.call("net_configure", { settings: { ...settings, enabled: true } });
  await until("networking on", async () => (await device.call("net_status")).state === "online");
}

async function openNetwork(page) {
  await sidebar(page).getByText("Network & peers…").click();
  const d = dialog(page, "Network & peers");
  await d.getByText("Peer networking", { exact: true }).waitFor();
  return d;
}

async function closeNetwork(page) {
  const d = dialog(page, "Network & peers");
  await d.getByRole("button", { name: "Close (Esc)" }).click();
  await d.waitFor({ state: "detached" });
}

describe("the team side on one network", { skip: skip ?? false }, () => {
  let net;
  const dev = {};
  before(async () => {
    net = makeNetwork(["a", "a2", "b", "c"]);
    for (const name of ["a", "a2", "b", "c"]) dev[name] = await startDevice(net.devices[name].ns);
    // Alice starts unnamed: showing a code asks her name. Carol is a stranger to everyone.
    await ready(dev.a, null);
    await ready(dev.c, "Carol");
    await ready(dev.a2, null);
    await ready(dev.b, null);
  });
  after(async () => {
    for (const d of Object.values(dev)) await d.stop();
    net?.stop();
  });

  test("pairing: the name first, no device chosen among several, the choice kept, no address typed", async () => {
    const { a, a2, c } = dev;
    const dA = await openNetwork(a.page);
    await dA.getByRole("button", { name: "Show a pairing code" }).click();
    const name = dA.getByLabel("Your name");
    assert.equal(await name.inputValue(), "");
    assert.equal(await dA.locator(".pair-code").count(), 0, "no code before a name");
    await name.fill("Alice");
    await dA.getByRole("button", { name: "Continue" }).click();
    const code = await dA.locator(".pair-code").innerText();
    assert.equal((await a.call("get_profile")).displayName, "Alice");

    const nodeA = (await a.call("net_status")).nodeId;
    const nodeC = (await c.call("net_status")).nodeId;
    const d2 = await openNetwork(a2.page);
    await d2.getByRole("button", { name: "Enter a code from another device" }).click();
    const picker = d2.getByLabel("Device showing the code");
    const values = async () =>
      (await picker.count()) === 0 ? [] : picker.locator("option").evaluateAll((os) => os.map((o) => o.value));
    // Discovery lists both, in whatever order; reopening the form shows what arrived since.
    await until("Alice's and Carol's devices in the picker", async () => {
      const v = await values();
      if (v.includes(nodeA) && v.includes(nodeC)) return true;
      await closeNetwork(a2.page);
      const again = await openNetwork(a2.page);
      await again.getByRole("button", { name: "Enter a code from another device" }).click();
      return false;
    });
    assert.equal(await picker.inputValue(), "", "no device is chosen for the user");
    await d2.getByLabel("Pairing code").fill(code);
    assert.equal(await d2.getByRole("button", { name: "Pair", exact: true }).isDisabled(), true);

    await picker.selectOption(nodeA);
    const wrong = code.slice(0, 13) + (code[13] === "0" ? "1" : "0");
    await d2.getByLabel("Pairing code").fill(wrong);
    await d2.getByRole("button", { name: "Pair", exact: true }).click();
    await toast(a2.page).getByText("That code doesn't match the one on Alice.", { exact: false }).waitFor();
    assert.equal(await picker.inputValue(), nodeA, "the choice stays on the device chosen");
    await d2.getByLabel("Pairing code").fill(code);
    await d2.getByRole("button", { name: "Pair", exact: true }).click();
    await toast(a2.page).getByText("Paired: this device is now Alice's.", { exact: true }).waitFor({ timeout: 30000 });
    await dA
      .getByText("Paired with the new device. It now uses your identity and syncs with this device.", { exact: true })
      .waitFor();
    assert.equal((await a2.call("get_profile")).userId, (await a.call("get_profile")).userId);
    await closeNetwork(a.page);
    await closeNetwork(a2.page);
  });

  test("a device in a team says it can't be paired before any code is typed, and asks the other device nothing", async () => {
    const { a, c } = dev;
    await c.call("create_team", { name: "Carols", description: "" });
    const dA = await openNetwork(a.page);
    await dA.getByRole("button", { name: "Show a pairing code" }).click();
    const code = await dA.locator(".pair-code").innerText();
    await c.page.reload();
    const dC = await openNetwork(c.page);
    await dC.getByRole("button", { name: "Enter a code from another device" }).click();
    await dC.getByText(/^This device belongs to the team Carols, so it can't be paired/).waitFor();
    assert.equal(await dC.getByLabel("Pairing code").count(), 0);
    const nodeA = (await a.call("net_status")).nodeId;
    await assert.rejects(
      c.call("pair_device", { nodeId: nodeA, code, keepData: true, password: null }),
      /This device belongs to a team workspace, so it can't be paired/,
    );
    assert.equal((await a.call("net_status")).pairing.triesLeft, 5, "the code's tries are untouched");
    await dA.getByRole("button", { name: "Cancel" }).click();
    await closeNetwork(a.page);
    await closeNetwork(c.page);
  });

  test("joining asks the name first; removed while offline, the edit is marked not kept everywhere it shows", async () => {
    const { a, b } = dev;
    const { teamId: ops } = await a.call("create_team", { name: "Ops", description: "" });
    const made = await a.call("create_connection", {
      input: { ...connectionFields, teamId: ops, name: "ops-db", host: "db.example" },
    });
    const { token } = await a.call("create_invite", { teamId: ops, role: "EDITOR", hours: 24 });

    await sidebar(b.page).getByText("Join a team…").click();
    const join = dialog(b.page, "Join a team");
    await join.getByLabel("Your name").fill("Bob");
    await join.getByRole("button", { name: "Continue" }).click();
    await join.getByLabel("Invite link").fill(token);
    await join.getByRole("button", { name: "Join" }).click();
    await toast(b.page).getByText("You joined Ops", { exact: true }).waitFor({ timeout: 30000 });
    const members = await a.call("list_team_members", { teamId: ops });
    assert.deepEqual(members.map((m) => m.displayName).sort(), ["Alice", "Bob"]);
    await until("ops-db on Bob's device", async () =>
      (await b.call("list_connections", {})).some((x) => x.id === made.id),
    );

    // Offline, Bob renames the connection after Alice removed him.
    const { settings } = await b.call("net_status");
    await b.call("net_configure", { settings: { ...settings, enabled: false } });
    const bob = members.find((m) => m.displayName === "Bob");
    await a.call("remove_member", { teamId: ops, userId: bob.userId });
    const row = (await b.call("list_connections", {})).find((x) => x.id === made.id);
    await b.call("update_connection", { id: made.id, input: { ...connectionFields, ...row, name: "ops-db-offline" } });
    await b.call("net_configure", { settings: { ...settings, enabled: true } });
    await until("Bob's device told of the removal", async () =>
      (await b.call("list_teams")).some((t) => t.teamId === ops && t.removed),
    );
    await until("the rename undone", async () =>
      (await b.call("list_connections", {})).some((x) => x.id === made.id && x.name === "ops-db"),
    );

    const page = b.page;
    await page.reload();
    await sidebar(page)
      .getByRole("button", { name: /Ops/ })
      .getByRole("button", { name: "Members, invites and keys" })
      .click();
    const d = dialog(page, "Ops");
    await d.getByText("You were removed from Ops", { exact: true }).waitFor();
    await d.getByText(/^1 change made on this device wasn't kept\./).waitFor();
    await d.getByRole("button", { name: "Show them" }).click();
    const kept = d.getByRole("list", { name: "Changes not kept" }).getByTestId("activity-entry");
    await kept.getByText("Changed name · Connection ops-db", { exact: true }).waitFor();
    await kept.getByText("Not kept: Bob was no longer a member", { exact: true }).waitFor();
    assert.equal(await kept.count(), 1);
    await page.keyboard.press("Escape");
    await d.waitFor({ state: "detached" });

    await page.getByRole("list", { name: "Connections" }).getByText("ops-db", { exact: true }).click();
    const details = page.getByRole("complementary", { name: "Connection details" });
    await details.getByRole("button", { name: "History" }).click();
    const history = details.getByRole("list", { name: "History" }).getByTestId("activity-entry");
    await history.first().getByText("Not kept: Bob was no longer a member", { exact: true }).waitFor();
    await history.first().getByText("name: ops-db-offline", { exact: true }).waitFor();
    assert.equal(await history.getByTestId("not-kept").count(), 1, "only the edit after the removal");

    await sidebar(page).getByText("Activity log…").click();
    const log = dialog(page, "Activity log");
    await log
      .getByTestId("activity-count")
      .getByText(/· 1 not kept$/)
      .waitFor();
    await log.getByText("Removed · Member Bob", { exact: true }).waitFor();
  });

  test("joining with this device's own network gone says so, and joins once it is back", async () => {
    const { a, c } = dev;
    const { teamId } = await a.call("create_team", { name: "Fleet", description: "" });
    const { token } = await a.call("create_invite", { teamId, role: "READER", hours: 24 });
    setLink(net.devices.c.ns, false);
    try {
      await sidebar(c.page).getByText("Join a team…").click();
      const join = dialog(c.page, "Join a team");
      await join.getByLabel("Invite link").fill(token);
      await join.getByRole("button", { name: "Join" }).click();
      await join
        .locator(".danger-box")
        .getByText("This device isn't connected to a network that leads to the inviting device.", { exact: false })
        .waitFor();
    } finally {
      setLink(net.devices.c.ns, true);
    }
    const join = dialog(c.page, "Join a team");
    await join.getByRole("button", { name: "Join" }).click();
    await toast(c.page).getByText("You joined Fleet", { exact: true }).waitFor({ timeout: 30000 });
  });
});
