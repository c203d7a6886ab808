// The team dialog, New team and the Activity log in headless Chromium against the test host; other
// members' operations are signed here and arrive through test_apply_ops.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { after, afterEach, beforeEach, describe, test } from "node:test";
import { member, memberRow, opMaker, teamId } from "./ops.mjs";
import { call, startMainWindow } from "./support.mjs";

const NO_BUS = { DBUS_SESSION_BUS_ADDRESS: "unix:path=/nonexistent/sc-e2e-bus" };
const toast = (page) => page.getByRole("status").or(page.getByRole("alert"));
const dialog = (page, name) => page.getByRole("dialog", { name, exact: true });
const teamButton = (page, name) =>
  page
    .getByRole("navigation", { name: "Sidebar" })
    .getByRole("button", { name })
    .getByRole("button", { name: "Members, invites and keys" });

async function openTeam(page, name) {
  await page.getByRole("navigation", { name: "Sidebar" }).getByText(name, { exact: true }).waitFor();
  await teamButton(page, name).click();
  await dialog(page, name)
    .getByText(/^Members \(\d+\)$/)
    .waitFor();
  return dialog(page, name);
}

// The fields of a connection the unit tests build theirs from (src/test/records.ts); a Personal one.
const connectionFields = JSON.parse(
  readFileSync(new URL("../src/test/connection-fields.json", import.meta.url), "utf8"),
);
const connectionInput = (name) => ({ teamId: null, ...connectionFields, name, host: "h.example" });

// A team founded by a script member, with this host's user as `role`; { team, founder, op }.
async function seedTeam(host, role, name = "Ops") {
  const me = await call(host, "get_profile");
  const founder = member("UFOUNDER" + Math.random().toString(36).slice(2, 8), "DFOUNDER");
  const team = teamId(founder);
  const op = opMaker(Date.now() - 60_000);
  const self = { userId: me.userId, ed: me.signingKey.toUpperCase(), x: me.encryptionKey.toUpperCase() };
  const ops = [
    op(founder, team, "team_members", founder.userId, "INSERT", memberRow(founder, "ADMIN", "Fay")),
    op(founder, team, "teams", team, "INSERT", { created_at: 1, created_by: founder.userId, name }),
    op(founder, team, "team_members", me.userId, "INSERT", memberRow(self, role, me.displayName)),
  ];
  const r = await call(host, "test_apply_ops", { ops, sourceNode: "PEER" });
  assert.deepEqual(r.rejected, []);
  return { team, founder, op };
}

describe("team screens", () => {
  let env;
  beforeEach(async () => {
    env = await startMainWindow(NO_BUS);
    // Named, as making or joining a team asks a user who never chose a name for one first.
    await call(env.host, "update_profile", { displayName: "Ada" });
  });
  afterEach(async () => {
    await env?.browser.stop();
    await env?.host.stop();
    env = undefined;
  });
  after(() => {});

  test("New team: a blank name does nothing, a name creates and opens the team", async () => {
    const { page, host } = env;
    await page.getByRole("navigation", { name: "Sidebar" }).getByText("New team…").click();
    const form = dialog(page, "New team");
    await form.getByRole("button", { name: "Create team" }).click();
    await form.getByLabel("Team name").fill("   ");
    await form.getByLabel("Team name").press("Enter");
    assert.equal((await call(host, "list_teams")).length, 1);
    await form.getByLabel("Team name").fill("Ops");
    await form.getByRole("button", { name: "Create team" }).click();
    const team = dialog(page, "Ops");
    await team.getByText("Members (1)").waitFor();
    await team.getByText("(you)").waitFor();
    await toast(page).getByText("Created Ops. Invite people to share it.").waitFor();
    assert.equal(await form.count(), 0);
    const teams = await call(host, "list_teams");
    assert.deepEqual(teams.map((t) => [t.name, t.role]).slice(1), [["Ops", "ADMIN"]]);
  });

  test("Invites: refused without networking, a 7-day link shown once, copied, revoked", async () => {
    const { page, host, browser } = env;
    await browser.context.grantPermissions(["clipboard-read", "clipboard-write"], {
      origin: host.url.replace(/\/$/, ""),
    });
    const made = await call(host, "create_team", { name: "Ops", description: "" });
    await page.reload();
    let d = await openTeam(page, "Ops");
    await d.getByLabel("Invite validity").selectOption({ label: "valid for 7 days" });
    await d.getByText("Connect, and add or change connections, credentials and tags.").waitFor();
    await d.getByRole("button", { name: "Create invite link" }).click();
    await toast(page)
      .getByText("Turn on peer networking first: the invite tells the new member how to reach you")
      .waitFor();
    assert.equal(await d.getByTestId("invite-link").count(), 0);

    await call(host, "test_set_share_address", { address: "ab12@127.0.0.1:7" });
    await d.getByRole("button", { name: "Create invite link" }).click();
    const link = await d.getByTestId("invite-link").innerText();
    assert.match(
      link,
      new RegExp(
        `^spindlecrest://invite\\?v=1&team=${made.teamId.replace(".", "\\.")}&id=[^&]+&secret=[0-9a-f]{32}&role=EDITOR&exp=\\d+&name=Ops&from=`,
      ),
    );
    const [invite] = await call(host, "list_invites", { teamId: made.teamId });
    assert.equal(invite.expiresAt - invite.createdAt, 168 * 3_600_000);
    await d.getByText("This is the only time the link is shown.", { exact: false }).waitFor();
    await d.getByText(/^Waiting · expires in 7d$/).waitFor();
    await d.getByRole("button", { name: "Copy" }).click();
    await toast(page).getByText("Invite link copied").waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), link);

    await d.getByRole("button", { name: "Revoke" }).click();
    await d.getByText("Revoked", { exact: true }).waitFor();
    assert.equal((await call(host, "list_invites", { teamId: made.teamId }))[0].revoked, true);

    await page.keyboard.press("Escape");
    await d.waitFor({ state: "detached" });
    d = await openTeam(page, "Ops");
    await d.getByText("Revoked", { exact: true }).waitFor();
    assert.equal(await d.getByTestId("invite-link").count(), 0);
  });

  test("Reader view: only leaving, then removing the team from this device", async () => {
    const { page, host } = env;
    await seedTeam(host, "READER");
    await page.reload();
    const d = await openTeam(page, "Ops");
    await d.getByText("Members (2)").waitFor();
    await d.getByText("Reader", { exact: true }).first().waitFor();
    for (const hidden of [
      d.getByLabel("Description (optional)"),
      d.getByRole("combobox"),
      d.getByRole("button", { name: /^Remove / }),
      d.getByText("Invite someone"),
      d.getByRole("button", { name: "Rotate workspace key" }),
    ]) {
      assert.equal(await hidden.count(), 0);
    }
    await d.getByRole("button", { name: "Leave team" }).click();
    await dialog(page, "Leave Ops?").getByRole("button", { name: "Leave" }).click();
    await toast(page).getByText("You left Ops").waitFor();
    await d.getByText("Removed", { exact: true }).waitFor();
    await d.getByText("You're no longer a member of this team.").waitFor();
    assert.equal(await d.getByRole("button", { name: "Leave team" }).count(), 0);
    // Someone who left removes the team; "Forget" is for someone who was removed.
    assert.equal(await d.getByRole("button", { name: "Forget on this device" }).count(), 0);
    await d.getByRole("button", { name: "Remove from this device" }).click();
    await dialog(page, "Remove Ops from this device?").getByRole("button", { name: "Remove" }).click();
    await toast(page).getByText("Ops was removed from this device").waitFor();
    await d.waitFor({ state: "detached" });
    assert.deepEqual(
      (await call(host, "list_teams")).map((t) => t.isPersonal),
      [true],
    );
  });

  test("Removed by an admin: the page says so, the team stays read-only and out of sync, and can be forgotten", async () => {
    const { page, host } = env;
    const { team, founder, op } = await seedTeam(host, "READER");
    await call(host, "create_connection", { input: connectionInput("mine") });
    const me = await call(host, "get_profile");
    const removal = op(founder, team, "team_members", me.userId, "DELETE", { is_deleted: 1 });
    assert.deepEqual((await call(host, "test_apply_ops", { ops: [removal], sourceNode: "PEER" })).rejected, []);
    const ops = (await call(host, "list_teams")).find((t) => t.teamId === team);
    assert.deepEqual([ops.role, ops.removed], [null, true]);
    const synced = (await call(host, "net_status")).workspaces.map((w) => w.teamId);
    assert.ok(!synced.includes(team), synced.join());
    await page.reload();
    const sidebar = page.getByRole("navigation", { name: "Sidebar" });
    await sidebar.getByTitle("You were removed from Ops").waitFor();
    const d = await openTeam(page, "Ops");
    await d.getByText("You were removed from Ops", { exact: true }).waitFor();
    await d.getByText("Removed", { exact: true }).waitFor();
    assert.equal(await d.getByRole("button", { name: "Leave team" }).count(), 0);
    await d.getByRole("button", { name: "Forget on this device" }).click();
    await dialog(page, "Forget Ops on this device?").getByRole("button", { name: "Forget" }).click();
    await toast(page).getByText("Ops was removed from this device").waitFor();
    assert.deepEqual(
      (await call(host, "list_teams")).map((t) => t.isPersonal),
      [true],
    );
  });

  test("A Reader's New names Personal and says why before saving", async () => {
    const { page, host } = env;
    const { team } = await seedTeam(host, "READER");
    await page.reload();
    await page.getByRole("navigation", { name: "Sidebar" }).getByText("Ops", { exact: true }).click();
    await page.getByRole("button", { name: "New", exact: true }).click();
    const editor = page.getByRole("complementary", { name: "New connection" });
    await editor.getByText("Workspace: Personal", { exact: true }).waitFor();
    await editor
      .getByRole("note")
      .getByText("You're a Reader in Ops, so this connection will be saved in Personal.", { exact: true })
      .waitFor();
    await editor.getByPlaceholder("192.168.1.10 or db.example.com").fill("sneaky.example");
    await editor.getByRole("button", { name: /Create/ }).click();
    await toast(page).getByText("Connection created").waitFor();
    const saved = (await call(host, "list_connections", {})).find((c) => c.host === "sneaky.example");
    assert.notEqual(saved.teamId, team);
  });

  test("Copy to a team names the credential and secret that go along, and copies only when confirmed", async () => {
    const { page, host } = env;
    const { teamId: ops } = await call(host, "create_team", { name: "Ops", description: "" });
    const cred = await call(host, "create_credential", {
      input: { teamId: null, name: "deploy key", credType: "PASSWORD", username: "deploy", password: "hunter22" },
    });
    await call(host, "create_connection", { input: { ...connectionInput("prod-db"), credentialId: cred.id } });
    await call(host, "create_connection", { input: connectionInput("plain") });
    await page.reload();
    const list = page.getByRole("list", { name: "Connections" });
    const details = page.getByRole("complementary", { name: "Connection details" });
    const credentials = async () => (await call(host, "list_credentials", {})).filter((c) => c.teamId === ops);

    await list
      .getByRole("listitem")
      .filter({ has: page.getByText("prod-db", { exact: true }) })
      .click();
    await details.getByLabel("Copy to…").selectOption({ label: "Ops" });
    let ask = dialog(page, "Copy to Ops?");
    await ask.getByText("deploy key", { exact: true }).waitFor();
    await ask.getByText("· password", { exact: false }).waitFor();
    await ask.getByText(/^Everyone in Ops can use them and read their secrets/).waitFor();
    await ask.getByRole("button", { name: "Cancel" }).click();
    await ask.waitFor({ state: "detached" });
    assert.deepEqual(await credentials(), []);

    await details.getByLabel("Copy to…").selectOption({ label: "Ops" });
    ask = dialog(page, "Copy to Ops?");
    await ask.getByRole("button", { name: "Copy" }).click();
    await toast(page).getByText("Copied 1 connection to Ops").waitFor();
    assert.deepEqual(
      (await credentials()).map((c) => c.name),
      ["deploy key"],
    );

    // Without a credential the copy runs at once.
    await list
      .getByRole("listitem")
      .filter({ has: page.getByText("plain", { exact: true }) })
      .click();
    await details.getByLabel("Copy to…").selectOption({ label: "Ops" });
    await toast(page).getByText("Copied 1 connection to Ops").waitFor();
  });

  test("Exposure: a removal lists the team's secret, Mark as handled hides it until the next removal", async () => {
    const { page, host } = env;
    const { teamId: team } = await call(host, "create_team", { name: "Ops", description: "" });
    await call(host, "create_credential", {
      input: { teamId: team, name: "db root", credType: "PASSWORD", password: "hunter22" },
    });
    for (const name of ["Bob", "Cy"]) {
      const m = member("U" + name.toUpperCase(), "D" + name.toUpperCase());
      await call(host, "test_add_member", {
        teamId: team,
        userId: m.userId,
        displayName: name,
        role: "EDITOR",
        ed25519: m.ed,
        x25519: m.x,
      });
    }
    await page.reload();
    const d = await openTeam(page, "Ops");
    await d.getByText("Members (3)").waitFor();
    const warning = d.getByRole("region", { name: "Rotate exposed credentials" });
    const remove = async (name) => {
      await d.getByRole("button", { name: `Remove ${name}` }).click();
      await dialog(page, `Remove ${name}?`).getByRole("button", { name: "Remove" }).click();
      await toast(page).getByText(`${name} was removed`).waitFor();
    };
    await remove("Bob");
    await warning.getByText(/^Bob is no longer in the team\./).waitFor();
    await warning.getByText("db root").waitFor();
    await warning.getByText("Not changed yet").waitFor();
    await warning.getByRole("button", { name: "Mark as handled" }).click();
    await warning.waitFor({ state: "detached" });
    await remove("Cy");
    await warning.getByText(/^Bob, Cy are no longer in the team\./).waitFor();
  });

  test("Roles and removals read right: an Editor, a Reader, Removed in the log, what sync exchanges", async () => {
    const { page, host } = env;
    const { teamId: team } = await call(host, "create_team", { name: "Ops", description: "" });
    const m = member("UCAROL", "DCAROL");
    await call(host, "test_add_member", {
      teamId: team,
      userId: m.userId,
      displayName: "Carol",
      role: "READER",
      ed25519: m.ed,
      x25519: m.x,
    });
    await page.reload();
    const d = await openTeam(page, "Ops");
    for (const [role, article] of [
      ["Editor", "an Editor"],
      ["Reader", "a Reader"],
      ["Admin", "an Admin"],
    ]) {
      await d.getByLabel("Role of Carol").selectOption({ label: role });
      const ask = dialog(page, `Make Carol ${article}?`);
      await ask.getByText(new RegExp(` now\\. As ${article}: `)).waitFor();
      await ask.getByRole("button", { name: "Change role" }).click();
      await toast(page).getByText(`Carol is now ${article}`, { exact: true }).waitFor();
      await ask.waitFor({ state: "detached" });
      // The next choice is a change only once the list shows this one.
      const select = d.getByLabel("Role of Carol");
      for (let i = 0; i < 100 && (await select.inputValue()) !== role.toUpperCase(); i++) await page.waitForTimeout(50);
      assert.equal(await select.inputValue(), role.toUpperCase());
    }
    await d.getByRole("button", { name: "Remove Carol" }).click();
    await dialog(page, "Remove Carol?").getByRole("button", { name: "Remove" }).click();
    await toast(page).getByText("Carol was removed").waitFor();
    await page.keyboard.press("Escape");
    await d.waitFor({ state: "detached" });

    await page.getByRole("navigation", { name: "Sidebar" }).getByText("Activity log…").click();
    const log = dialog(page, "Activity log");
    await log.getByText("Removed · Member Carol", { exact: true }).waitFor();
    assert.equal(await log.getByText(/^Deleted · Member/).count(), 0);
    await log.getByText(/^Every change .* Sync exchanges these changes between your devices and teammates;/).waitFor();
    assert.equal(await log.getByText(/will exchange/).count(), 0);
  });

  test("Activity log: counts, reads and filters the changes; a bad signature is marked", async () => {
    const { page, host } = env;
    for (const name of ["web", "db"]) await call(host, "create_connection", { input: connectionInput(name) });
    const sidebar = page.getByRole("navigation", { name: "Sidebar" });
    await sidebar.getByText("Activity log…").click();
    let log = dialog(page, "Activity log");
    const n = (await call(host, "list_activity", { limit: 500 })).length;
    await log.getByText(`${n} signed changes`).waitFor();
    const web = log.getByTestId("activity-entry").filter({ hasText: "Created · Connection web" });
    assert.equal(
      await web.locator(".activity-details").innerText(),
      "host: h.example  name: web  port: 22  user: none",
    );
    await web.getByText(/ on this device · in Personal$/).waitFor();
    await page.keyboard.press("Escape");
    await log.waitFor({ state: "detached" });

    const { team, founder, op } = await seedTeam(host, "EDITOR");
    // Not materialised: the label is the record id.
    const forged = op(founder, team, "connections", "C-FORGED", "INSERT", {
      created_at: 1,
      host: "x",
      name: "forged",
      port: 22,
    });
    forged.signature = "00".repeat(64);
    await call(host, "test_apply_ops", { ops: [forged], sourceNode: "PEER" });
    await sidebar.getByText("Activity log…").click();
    log = dialog(page, "Activity log");
    await log.getByText("1 not verified").waitFor();
    const bad = log.getByTestId("activity-entry").filter({ hasText: "Created · Connection C-FORGED" });
    await bad.getByText("Fay on another device").waitFor();
    await bad.getByText("· not verified").waitFor();

    await log.getByLabel("Filter by name, kind or author").fill(" fay ");
    const shown = await log.getByTestId("activity-entry").allInnerTexts();
    assert.ok(shown.length >= 3, shown.join("\n"));
    assert.ok(
      shown.every((t) => t.includes("Fay")),
      shown.join("\n"),
    );
  });

  test("History: a connection's own changes, loaded when opened and again after an edit", async () => {
    const { page, host } = env;
    const web = await call(host, "create_connection", { input: connectionInput("web") });
    const other = await call(host, "create_connection", { input: connectionInput("web2") });
    await page.reload();
    const list = page.getByRole("list", { name: "Connections" });
    await list
      .getByRole("listitem")
      .filter({ has: page.getByText("web", { exact: true }) })
      .click();
    const details = page.getByRole("complementary", { name: "Connection details" });
    const history = details.getByRole("list", { name: "History" });
    assert.equal(await history.count(), 0);
    await details.getByRole("button", { name: "History" }).click();
    await history.getByText("Created", { exact: true }).waitFor();
    assert.equal(await history.getByTestId("activity-entry").count(), 1);
    await history.getByText(/^Ada$/).waitFor();

    await call(host, "update_connection", { id: web.id, input: { ...connectionInput("web-1"), teamId: web.teamId } });
    await call(host, "test_emit", { event: "data-changed" });
    await history.getByText("Changed name", { exact: true }).waitFor();
    assert.equal(await history.getByTestId("activity-entry").count(), 2);
    assert.ok(!(await history.innerText()).includes(other.id));
  });

  test("Activity log with 500 entries: time to show them", async () => {
    const { page, host } = env;
    const { team, founder, op } = await seedTeam(host, "EDITOR");
    const ops = [];
    for (let i = 0; i < 500; i++) {
      ops.push(
        op(founder, team, "connections", `C${i}`, "INSERT", {
          created_at: 1,
          host: `h${i}.example`,
          name: `server ${i}`,
          port: 22,
        }),
      );
    }
    const r = await call(host, "test_apply_ops", { ops, sourceNode: "PEER" });
    assert.deepEqual(r.rejected, []);
    // When the last of the dialog's two calls has answered in full.
    let arrived = 0;
    page.on("requestfinished", (req) => {
      if (/\/invoke\/(list_activity|get_profile)$/.test(req.url())) arrived = Math.max(arrived, Date.now());
    });
    const started = Date.now();
    await page.getByRole("navigation", { name: "Sidebar" }).getByText("Activity log…").click();
    const log = dialog(page, "Activity log");
    // Polled in the page, so the time is that of the first frame that shows the list.
    const shown = await page.evaluate(
      () =>
        new Promise((resolve) => {
          const look = () =>
            document.querySelector('[data-testid="activity-count"]')?.textContent === "500 signed changes" &&
            document.querySelector('[data-testid="activity-entry"]')
              ? resolve(Date.now())
              : requestAnimationFrame(look);
          look();
        }),
    );
    console.log(
      `activity log: 500 entries shown ${shown - started} ms after the click, ${shown - arrived} ms after its data arrived`,
    );
    const rendered = await log.getByTestId("activity-entry").count();
    assert.ok(rendered > 3 && rendered < 100, `rendered ${rendered} rows`);
    await log.locator(".activity-scroll").evaluate((el) => (el.scrollTop = el.scrollHeight));
    await log.locator('[data-index="499"]').waitFor();
  });
});
