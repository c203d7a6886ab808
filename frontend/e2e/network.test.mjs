// The Network & peers dialog on two test hosts' pages: networking on, a peer added by its share
// address, and pairing by a code shown on one and entered on the other; the Join a team preview.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { call, startMainWindow, turnOnNetworking as turnOn } from "./support.mjs";

const NO_BUS = { DBUS_SESSION_BUS_ADDRESS: "unix:path=/nonexistent/sc-e2e-bus" };
const PASSWORD = "correct horse battery";
const toast = (page) => page.getByRole("status").or(page.getByRole("alert"));
const dialog = (page, name) => page.getByRole("dialog", { name, exact: true });

async function closeNetworkDialog(page) {
  const d = dialog(page, "Network & peers");
  if ((await d.count()) === 0) return;
  await d.getByRole("button", { name: "Close (Esc)" }).click();
  await d.waitFor({ state: "detached" });
}

describe("network dialog on two hosts", () => {
  let a;
  let b;
  before(async () => {
    a = await startMainWindow(NO_BUS);
    b = await startMainWindow(NO_BUS, PASSWORD);
  });
  after(async () => {
    for (const side of [a, b]) {
      await side?.browser.stop();
      await side?.host.stop();
    }
  });

  test("turning on, adding a peer by address and pairing by code", async () => {
    const dA = await turnOn(a.page);
    const statusA = await call(a.host, "net_status");
    assert.equal(statusA.state, "online");
    await dA.getByText(statusA.nodeId, { exact: true }).waitFor();
    assert.deepEqual((await call(a.host, "net_status")).settings, {
      enabled: true,
      discovery: false,
      relay: "off",
      relayUrl: "",
      port: 0,
    });
    await dA.getByRole("button", { name: "Show a pairing code" }).click();
    const code = dA.locator(".pair-code");
    await code.waitFor();
    const shown = await code.innerText();
    assert.match(shown, /^[0-9A-Z]{4}-[0-9A-Z]{4}-[0-9A-Z]{4}$/);
    assert.equal((await call(a.host, "net_status")).pairing.code, shown);
    await dA.getByText(/^Expires in \d+:\d\d · 5 tries left$/).waitFor();

    const dB = await turnOn(b.page);
    const nameA = (await call(a.host, "get_profile")).displayName;
    const nameB = (await call(b.host, "get_profile")).displayName;
    await dB.getByLabel("Peer address").fill(`  ${statusA.shareAddress} `);
    await dB.getByRole("button", { name: "Add peer" }).click();
    await toast(b.page).getByText(`Connected to ${nameA}`, { exact: true }).waitFor();
    const row = dB.getByRole("list", { name: "Peers" }).getByRole("listitem");
    await row.getByText("Not paired", { exact: true }).waitFor();
    await row.getByText("Manual", { exact: true }).waitFor();
    assert.equal(await row.count(), 1);

    await dB.getByRole("button", { name: "Enter a code from another device" }).click();
    assert.deepEqual(await dB.getByLabel("Device showing the code").locator("option").allInnerTexts(), [
      `${nameA} (${(await call(a.host, "get_profile")).deviceId})`,
    ]);
    await dB.getByLabel("Pairing code").fill(shown.toLowerCase());
    await dB.getByLabel("This device's master password").fill(PASSWORD);
    await dB.getByRole("button", { name: "Pair", exact: true }).click();
    await toast(b.page)
      .getByText(
        nameA === "Me" ? "Paired: this device now shares your identity." : `Paired: this device is now ${nameA}'s.`,
        {
          exact: true,
        },
      )
      .waitFor({ timeout: 30000 });
    await dA
      .getByText(`Paired with ${nameB}. It now uses your identity and syncs with this device.`, { exact: true })
      .waitFor();
    assert.equal((await call(b.host, "get_profile")).userId, (await call(a.host, "get_profile")).userId);
  });

  test("a long peer list scrolls to its last device", async () => {
    const { page, host } = a;
    await call(host, "test_seed_peers", { count: 150 });
    await closeNetworkDialog(page);
    await page.getByRole("navigation", { name: "Sidebar" }).getByText("Network & peers…").click();
    const d = dialog(page, "Network & peers");
    await d.getByText("Device 0", { exact: true }).waitFor();
    assert.ok((await d.getByRole("list", { name: "Peers" }).getByRole("listitem").count()) < 150);
    // Half way down, rows fill the view from its top edge to its bottom edge: each probe says "row",
    // or what it hit instead.
    const probe = () =>
      d.locator(".modal-body").evaluate((el) => {
        const box = el.getBoundingClientRect();
        const x = box.left + box.width / 2;
        return [box.top + 4, box.top + box.height / 2, box.bottom - 4]
          .map((y) => {
            const hit = document.elementFromPoint(x, y);
            return hit?.closest(".peer-row") != null
              ? "row"
              : `${y} ${hit?.tagName}.${hit?.className} ${el.scrollTop}/${el.scrollHeight}`;
          })
          .join("|");
      });
    await page.locator(".toast").waitFor({ state: "detached" });
    await d.locator(".modal-body").evaluate((el) => (el.scrollTop = el.scrollHeight / 2));
    for (let i = 0; i < 50 && (await probe()) !== "row|row|row"; i++) await page.waitForTimeout(20);
    assert.equal(await probe(), "row|row|row");
    await d.locator(".modal-body").evaluate((el) => (el.scrollTop = el.scrollHeight));
    await d.getByText("Device 149", { exact: true }).waitFor();
    const last = await d.getByText("Device 149", { exact: true }).boundingBox();
    const body = await d.locator(".modal-body").boundingBox();
    assert.ok(last.y > body.y && last.y + last.height <= body.y + body.height, "the last row is in view");
  });

  test("Join a team previews a pasted invite", async () => {
    const { page } = a;
    await closeNetworkDialog(page);
    await page.getByRole("navigation", { name: "Sidebar" }).getByText("Join a team…").click();
    const d = dialog(page, "Join a team");
    const link = d.getByPlaceholder("spindlecrest://invite?…");
    const fields = `team=01JA0000000000000000000000.${"0".repeat(32)}&id=i1&secret=${"a".repeat(32)}&peer=n1`;
    await link.fill(`  spindlecrest://invite?v=1&${fields}&role=ADMIN&name=Night%20shift&from=Fay  `);
    await d.getByText("Fay invites you to Night shift as Admin.", { exact: true }).waitFor();
    await link.fill("spindlecrest://invite?v=1&role=ADMIN&name=Night%20shift&from=Fay");
    await d
      .getByText("This is not a complete invite link. Copy the whole link and paste it again.", { exact: true })
      .waitFor();
    await link.fill(`spindlecrest://invite?${fields}&exp=${Date.now() - 1000}&name=Ops`);
    await d.getByText("This invite has expired. Ask for a new one.", { exact: true }).waitFor();
    await link.fill("name=Ops");
    assert.equal(await d.getByText(/invites you|expired/).count(), 0);
  });
});
