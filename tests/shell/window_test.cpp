// The real window under Xvfb: the embedded page over app://, calls, delivery, the policy, the
// minimum size, navigation, the opener and the exit path. Runs in one process, tests in order.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <malloc.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <future>
#include <thread>

#include "app/setup.hpp"
#include "commands/dispatcher.hpp"
#include "commands/registry.hpp"
#include "core/json.hpp"
#include "fake_pointer.hpp"
#include "shell/assets.hpp"
#include "shell/desktop_shell.hpp"
#include "shell/gpu.hpp"
#include "shell/view_input.hpp"
#include "sshd_fixture.hpp"
#include "state/app_state.hpp"
#include "support/temp_dir.hpp"
#include "support/window_driver.hpp"
#include "test_commands.hpp"

using namespace spindlecrest;
namespace fs = std::filesystem;

namespace {

fs::path g_root;
DesktopShell* g_shell = nullptr;
std::shared_ptr<AppState> g_state;
Dispatcher* g_dispatcher = nullptr;

using sc_test::pump_until;

// Runs `body` as an async function in the window's page; it returns a JSON-serialisable value.
// The limit is above the longest wait a body here does itself (the start path's 45 s), so a slow
// page is not taken for a broken one.
Json page(const std::string& body) { return sc_test::page_json(g_shell->view(), body, std::chrono::seconds(60)); }

// The page's call through the script-message handler: {"ok":...} as the shell answered it.
const char* kCall = R"(
  const call = async (cmd, args) => JSON.parse(await window.__scBridge.call(cmd, args ?? {}));
)";

// wait(find): find's first truthy answer, polled every 50 ms for up to 7.5 s; null after that.
const char* kWait = R"(
  const wait = async (find) => {
    for (let i = 0; i < 150; i++) {
      const v = find();
      if (v) return v;
      await new Promise((r) => setTimeout(r, 50));
    }
    return null;
  };
)";

}  // namespace

TEST(Window, LoadsTheEmbeddedPageWithItsPolicy) {
  g_shell->show();
  ASSERT_TRUE(pump_until([] { return !webkit_web_view_is_loading(g_shell->view()); }));
  EXPECT_STREQ(webkit_web_view_get_uri(g_shell->view()), "app://localhost/index.html");
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(g_shell->window())), "Spindlecrest");
  EXPECT_STREQ(gtk_widget_get_name(g_shell->window()), "main");
  int w = 0, h = 0;
  gtk_window_get_size(GTK_WINDOW(g_shell->window()), &w, &h);
  EXPECT_EQ(w, 1320);
  EXPECT_EQ(h, 820);

  // The page renders after its first calls are answered.
  auto r = page(R"(
    for (let i = 0; i < 100 && document.body.innerText.trim() === ""; i++) await new Promise((r) => setTimeout(r, 100));
    return { shell: window.__scBridge?.shell, secure: window.isSecureContext,
             uuid: typeof crypto.randomUUID === "function", body: document.body.innerText.length };
  )");
  EXPECT_EQ(r["shell"], "desktop") << r.dump();
  EXPECT_EQ(r["secure"], true);
  EXPECT_EQ(r["uuid"], true);
  EXPECT_GT(r["body"].get<int>(), 0) << "the page shows nothing";

  // An inline script is refused and reported as a violation of script-src.
  r = page(R"(
    const violation = new Promise((resolve) => {
      document.addEventListener("securitypolicyviolation", (e) => resolve(e.effectiveDirective), { once: true });
      setTimeout(() => resolve("none"), 3000);
    });
    const s = document.createElement("script");
    s.textContent = "window.__inlineRan = true;";
    document.head.appendChild(s);
    return { directive: await violation, ran: window.__inlineRan === true };
  )");
  EXPECT_EQ(r["ran"], false) << r.dump();
  EXPECT_EQ(r["directive"], "script-src-elem") << r.dump();

  // connect-src keeps the page off the network, and an unknown asset is not found.
  r = page(R"(
    let remote = "loaded";
    try { await fetch("http://127.0.0.1:9/"); } catch (e) { remote = "refused"; }
    return { remote };
  )");
  EXPECT_EQ(r["remote"], "refused");
}

// Every embedded file loads in the page the way its kind is used, under the policy the page got,
// and so do the inline forms the screens use (style attributes and elements, data: images). A
// kind this test does not know fails it, so that a new kind gets looked at under the policy.
TEST(Window, EveryAssetKindLoadsUnderThePolicy) {
  Json assets = Json::array();
  for (const auto& a : embedded_assets()) assets.push_back({{"path", a.path}, {"mime", a.mime}});
  std::string body = R"js(
    const assets = %ASSETS%;
    const violations = [];
    document.addEventListener("securitypolicyviolation", (e) => violations.push(`${e.effectiveDirective} ${e.blockedURI}`));
    const loaded = (el) => new Promise((resolve) => { el.onload = () => resolve(true); el.onerror = () => resolve(false); });
    const failed = [], unknown = [], kinds = new Set();
    for (const { path, mime } of assets) {
      try {
        if (mime === "text/html") {
          kinds.add("html");
        } else if (mime === "text/javascript") {
          await import(path);
          kinds.add("script");
        } else if (mime === "text/css") {
          const link = Object.assign(document.createElement("link"), { rel: "stylesheet", href: path });
          const done = loaded(link);
          document.head.appendChild(link);
          if (!(await done)) failed.push(path);
          link.remove();
          kinds.add("style");
        } else if (mime.startsWith("image/")) {
          const img = new Image();
          const done = loaded(img);
          img.src = path;
          if (!(await done)) failed.push(path);
          kinds.add("image");
        } else if (mime.startsWith("font/")) {
          await new FontFace("probe", `url(${path})`).load();
          kinds.add("font");
        } else {
          unknown.push(`${path} ${mime}`);
        }
      } catch (e) {
        failed.push(`${path}: ${e}`);
      }
    }
    const div = document.createElement("div");
    div.setAttribute("style", "color: rgb(1, 2, 3)");
    const sheet = document.createElement("style");
    sheet.textContent = ".sc-probe { width: 17px; }";
    div.className = "sc-probe";
    document.head.appendChild(sheet);
    document.body.appendChild(div);
    const inline = { color: getComputedStyle(div).color, width: getComputedStyle(div).width };
    div.remove();
    sheet.remove();
    const img = new Image();
    const done = loaded(img);
    img.src = "data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7";
    const dataImage = await done;
    // Violation reports are queued as tasks.
    await new Promise((r) => setTimeout(r, 200));
    return { failed, unknown, violations, inline, dataImage, kinds: [...kinds].sort() };
  )js";
  body.replace(body.find("%ASSETS%"), 8, assets.dump());
  auto r = page(body);
  EXPECT_EQ(r["failed"], Json::array()) << r.dump();
  EXPECT_EQ(r["unknown"], Json::array()) << r.dump();
  EXPECT_EQ(r["violations"], Json::array()) << r.dump();
  EXPECT_EQ(r["inline"], (Json{{"color", "rgb(1, 2, 3)"}, {"width", "17px"}})) << r.dump();
  EXPECT_EQ(r["dataImage"], true);
  // What the front-end ships today; each kind was loaded above.
  EXPECT_EQ(r["kinds"], (Json{"html", "image", "script", "style"})) << r.dump();
}

// Saves the visible page under build/screenshots and counts the pixels that differ from the
// first one (0 for a blank page).
struct Snapshot {
  int width = 0;
  long differing = -1;
};

Snapshot snapshot(const char* file) {
  struct Shot {
    bool done = false;
    cairo_surface_t* surface = nullptr;
  } shot;
  webkit_web_view_get_snapshot(
      g_shell->view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      +[](GObject* src, GAsyncResult* res, gpointer data) {
        auto* s = static_cast<Shot*>(data);
        s->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
        s->done = true;
      },
      &shot);
  if (!pump_until([&] { return shot.done; }) || shot.surface == nullptr) return {};
  fs::path dir = fs::path(SC_BINARY_DIR) / "screenshots";
  fs::create_directories(dir);
  cairo_surface_write_to_png(shot.surface, (dir / file).c_str());
  cairo_surface_t* img = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, cairo_image_surface_get_width(shot.surface),
                                                    cairo_image_surface_get_height(shot.surface));
  cairo_t* cr = cairo_create(img);
  cairo_set_source_surface(cr, shot.surface, 0, 0);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_flush(img);
  int width = cairo_image_surface_get_width(img), height = cairo_image_surface_get_height(img);
  int stride = cairo_image_surface_get_stride(img);
  const unsigned char* px = cairo_image_surface_get_data(img);
  std::uint32_t first = *reinterpret_cast<const std::uint32_t*>(px);
  long differing = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      if (*reinterpret_cast<const std::uint32_t*>(px + y * stride + x * 4) != first) ++differing;
    }
  }
  cairo_surface_destroy(img);
  cairo_surface_destroy(shot.surface);
  return {width, differing};
}

TEST(Window, ScreenshotIsNotBlank) {
  auto shot = snapshot("window.png");
  EXPECT_GT(shot.width, 900);
  EXPECT_GT(shot.differing, 200) << "the window shows a blank page";
}

// The start path: the agreement, the identity gate, then the main window with its sidebar.
TEST(Window, StartPathReachesTheMainWindow) {
  auto r = page(R"(
    const wait = async (find) => {
      for (let i = 0; i < 150; i++) {
        const el = find();
        if (el) return el;
        await new Promise((r) => setTimeout(r, 100));
      }
      return null;
    };
    const button = (label) => [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === label);
    const sidebar = () => document.querySelector('nav[aria-label="Sidebar"]');
    const box = await wait(() => document.querySelector('input[type="checkbox"]'));
    if (!box) return { step: "agreement", text: document.body.innerText };
    box.click();
    await wait(() => !button("Continue")?.disabled);
    button("Continue").click();
    const next = await wait(() => sidebar() || button("Continue without a master password"));
    if (next && next !== sidebar()) next.click();
    if (!(await wait(sidebar))) return { step: "main window", text: document.body.innerText };
    await new Promise((r) => setTimeout(r, 300));
    return { step: "done", title: document.title };
  )");
  ASSERT_EQ(r["step"], "done") << r.dump();
  EXPECT_EQ(r["title"], "Spindlecrest");
  auto shot = snapshot("window-main.png");
  EXPECT_GT(shot.width, 900);
  EXPECT_GT(shot.differing, 200) << "the main window is blank";
}

// The connections page in the real window: three connections listed, then narrowed by the filter box.
TEST(Window, LibraryListsAndFilters) {
  auto r = page(std::string(kCall) + kWait + R"(
    for (const [name, host, username] of [["web-prod", "10.0.0.1", "root"], ["web-dev", "10.0.0.2", null], ["db-prod", "10.0.0.3", "pg"]]) {
      const res = await call("create_connection", { input: { name, host, username } });
      if (!("ok" in res)) return { step: "create", res };
    }
    await call("test_emit", { event: "data-changed" });
    const names = () => [...document.querySelectorAll('[aria-label="Connections"] .row-name')].map((e) => e.textContent);
    if (!(await wait(() => names().length === 3))) return { step: "list", text: document.body.innerText };
    const listed = names();
    const filter = document.querySelector('input[aria-label="Filter"]');
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(filter, "user:root");
    filter.dispatchEvent(new Event("input", { bubbles: true }));
    if (!(await wait(() => names().length === 1))) return { step: "filter", text: document.body.innerText };
    return { step: "done", listed, filtered: names(), count: document.querySelector('[data-testid="list-count"]').textContent };
  )");
  ASSERT_EQ(r["step"], "done") << r.dump();
  EXPECT_EQ(r["listed"], Json::array({"db-prod", "web-dev", "web-prod"}));
  EXPECT_EQ(r["filtered"], Json::array({"web-prod"}));
  EXPECT_EQ(r["count"], "1 of 3 connections");
  auto shot = snapshot("window-library.png");
  EXPECT_GT(shot.differing, 200) << "the library page is blank";
}

// A new team's dialog in the real window, with its one member; closed again after the screenshot.
TEST(Window, TeamDialogShowsTheFounder) {
  auto r = page(std::string(kCall) + kWait + R"js(
    const made = await call("create_team", { name: "Window team", description: "" });
    if (!("ok" in made)) return { step: "create", made };
    await call("test_emit", { event: "data-changed" });
    const button = await wait(() => [...document.querySelectorAll('[aria-label="Members, invites and keys"]')]
      .find((b) => b.closest(".entry")?.textContent.includes("Window team")));
    if (!button) return { step: "sidebar", text: document.body.innerText };
    button.click();
    const dialog = await wait(() => {
      const d = document.querySelector('[role="dialog"][aria-label="Window team"]');
      return d && d.textContent.includes("Members (1)") ? d : null;
    });
    if (!dialog) return { step: "dialog", text: document.body.innerText };
    return { step: "done", you: dialog.textContent.includes("(you)") };
  )js");
  ASSERT_EQ(r["step"], "done") << r.dump();
  EXPECT_EQ(r["you"], true);
  auto shot = snapshot("window-team.png");
  EXPECT_GT(shot.differing, 200) << "the team dialog is blank";
  auto closed = page(R"js(
    document.querySelector('[role="dialog"][aria-label="Window team"] [aria-label="Close (Esc)"]').click();
    await new Promise((r) => setTimeout(r, 100));
    return document.querySelector('[role="dialog"]') === null;
  )js");
  EXPECT_EQ(closed, true);
}

TEST(Window, CallsAnswerWithResultsAndErrorTexts) {
  auto r = page(std::string(kCall) + R"(
    return [
      await call("test_echo", { value: { b: 1, a: [true, "ü"] } }),
      await call("log_message", { level: "info", message: "from the window test" }),
      await call("test_fail", { text: "This invite expired. Ask for a new one." }),
      await call("Test_echo", { value: 1 }),
      await call("log_message", { level: "info" }),
      await call("plugin:opener|open_url", { url: "file:///etc/passwd" }),
      await call("plugin:nothing", {}),
    ];
  )");
  ASSERT_TRUE(r.is_array()) << r.dump();
  // Key order survives: the reply is a JSON string parsed by the page.
  EXPECT_EQ(r[0].dump(), R"({"ok":true,"result":{"b":1,"a":[true,"ü"]}})");
  EXPECT_EQ(r[1].dump(), R"({"ok":true,"result":null})");
  EXPECT_EQ(r[2].dump(), R"({"ok":false,"error":"This invite expired. Ask for a new one."})");
  EXPECT_EQ(r[3]["error"], "Command Test_echo not found");
  EXPECT_EQ(r[4]["error"], "command log_message missing required key message");
  EXPECT_EQ(r[5]["error"], "the opener may not open file:///etc/passwd");
  EXPECT_EQ(r[6]["error"], "Command plugin:nothing not found");
}

// A page call given up on while its body still runs ends later without touching the calls after it.
TEST(Window, APageCallGivenUpOnLeavesTheNextCallsAnswerAlone) {
  auto early = sc_test::page_json(g_shell->view(), R"(
    await new Promise((r) => (window.__release = r));
    return "given up on";
  )",
                                  std::chrono::milliseconds(100));
  EXPECT_EQ(early, (Json{{"error", "timeout"}}));
  // The first body ends while this one still runs: its answer comes back first.
  auto r = sc_test::page_json(g_shell->view(), R"(
    window.__release();
    await new Promise((r) => setTimeout(r, 100));
    return "answered";
  )",
                              std::chrono::seconds(15));
  EXPECT_EQ(r, "answered") << r.dump();
}

TEST(Window, ChannelsAndEventsArriveInOrder) {
  auto r = page(std::string(kCall) + R"(
    const got = [];
    const bridge = window.__scBridge;
    const previous = bridge.deliver;
    const receive = bridge.receive;
    let finished, inline = 0;
    const done = new Promise((resolve) => (finished = resolve));
    // What the shell hands over: output apart from the items, each output item naming its bytes.
    let bodies = 0;
    bridge.receive = (items, id, body) => {
      for (const item of items) if (item.channel === "win-ch" && item.kind === "bytes" && item.data !== undefined) inline++;
      if (typeof body === "string" && body !== "") bodies++;
      return receive(items, id, body);
    };
    bridge.deliver = (items) => {
      for (const item of items) {
        if (item.channel === "win-ch") {
          got.push(item.kind === "bytes" ? (item.data instanceof Uint8Array ? item.data.length : "text") : item.data);
          if (item.data === "done") finished();
        } else if (item.event === "test-event") {
          got.push({ event: item.payload });
        }
      }
    };
    await call("test_emit", { event: "test-event", payload: 7 });
    const answer = await call("test_stream", { count: 10000, bytes: 300000, chunk: 100000, channel: { __channel: "win-ch" } });
    await Promise.race([done, new Promise((r) => setTimeout(r, 10000))]);
    bridge.deliver = previous;
    bridge.receive = receive;
    const seqs = got.filter((m) => m && typeof m === "object" && "seq" in m).map((m) => m.seq);
    const inOrder = seqs.every((s, i) => s === i);
    // Output chunks may arrive joined; after the messages before them and before the one after.
    const lastSeq = got.findLastIndex((m) => m && typeof m === "object" && "seq" in m);
    const sizes = got.slice(lastSeq + 1, -1);
    const bytes = sizes.every((n) => typeof n === "number") ? sizes.reduce((a, n) => a + n, 0) : sizes;
    // No delivery's output is served at an address.
    const read = (url) => fetch(url).then((r) => (r.ok ? r.arrayBuffer().then((b) => b.byteLength) : r.status), () => "refused");
    const guessed = await read("app://localhost/.output/" + "0".repeat(32));
    return { answer, first: got[0], count: seqs.length, inOrder, bytes, inline, bodies: bodies > 0, last: got[got.length - 1], guessed };
  )");
  EXPECT_EQ(r["answer"].dump(), R"({"ok":true,"result":10000})");
  EXPECT_EQ(r["first"].dump(), R"({"event":7})");
  EXPECT_EQ(r["count"], 10000);
  EXPECT_EQ(r["inOrder"], true);
  EXPECT_EQ(r["bytes"], 300000) << r.dump();
  EXPECT_EQ(r["inline"], 0);  // output travels apart from the items' JSON
  EXPECT_EQ(r["bodies"], true);
  EXPECT_EQ(r["last"], "done");
  EXPECT_EQ(r["guessed"], "refused");

  // A malformed channel argument is the call's error, not the shell's.
  r = page(std::string(kCall) + R"(return await call("test_stream", { count: 1, channel: { __channel: "a b" } });)");
  EXPECT_EQ(r["error"], "invalid args `channel` for command `test_stream`: malformed channel id");
}

// Every byte of every output reaches the page as sent, whatever the sizes of the pieces (a size's
// remainder by three, one byte, past a batch and past an item's joining limit) and however two
// channels' pieces share a delivery.
TEST(Window, OutputBytesArriveExactlyWhateverThePieces) {
  struct Case {
    long total;
    long chunk;
  };
  const std::vector<Case> cases{
      {1, 1}, {2, 1}, {5, 2}, {7, 3}, {100'000, 7}, {65'537, 3}, {3'000'000, 65'537}, {9 << 20, (1 << 20) + 1}};
  Json table = Json::array();
  for (const auto& c : cases) table.push_back({c.total, c.chunk});
  std::string body = std::string(kCall) + "const cases = " + table.dump() + R"(;
    const bridge = window.__scBridge;
    const previous = bridge.deliver;
    const results = [];
    for (const [total, chunk] of cases) {
      // Each channel's bytes are checked as they come against the stream's pattern.
      const runs = new Map();
      for (const name of ["exact-a", "exact-b"]) runs.set(name, { at: 0, wrong: -1, done: false });
      let finished;
      const allDone = new Promise((r) => (finished = r));
      bridge.deliver = (items, id) => {
        const ours = items.filter((item) => runs.has(item.channel));
        if (ours.length === 0) return previous(items, id);
        for (const item of ours) {
          const run = runs.get(item.channel);
          if (item.kind === "bytes") {
            const data = item.data;
            for (let i = 0; i < data.length && run.wrong < 0; i++) if (data[i] !== (run.at + i) % 251) run.wrong = run.at + i;
            run.at += data.length;
          } else if (item.data === "done") {
            run.done = true;
            if ([...runs.values()].every((r) => r.done)) finished();
          }
        }
        return true;
      };
      const calls = [...runs.keys()].map((name, i) =>
        call("test_stream", { count: 0, bytes: total, chunk: chunk + i, channel: { __channel: name } }));
      await Promise.all(calls);
      await Promise.race([allDone, new Promise((r) => setTimeout(r, 30000))]);
      results.push([...runs.values()].map((r) => ({ bytes: r.at, wrong: r.wrong, done: r.done })));
    }
    bridge.deliver = previous;
    return results;
  )";
  auto r = page(body);
  ASSERT_TRUE(r.is_array()) << r.dump();
  ASSERT_EQ(r.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    for (const auto& run : r[i]) {
      EXPECT_EQ(run["bytes"], cases[i].total) << "case " << i << ": " << r[i].dump();
      EXPECT_EQ(run["wrong"], -1) << "case " << i << ": the first wrong byte's offset";
      EXPECT_EQ(run["done"], true) << "case " << i;
    }
  }
}

// A delivery the page says it is still working on stays counted until the page's word that it is
// done, so the back end holds the channel's output back meanwhile.
TEST(Window, OutputStaysCountedUntilThePageSaysItIsDone) {
  auto r = page(std::string(kCall) + R"(
    const bridge = window.__scBridge;
    const previous = bridge.deliver;
    const ids = [];
    let bytes = 0;
    bridge.deliver = (items, id) => {
      const ours = items.filter((item) => item.channel === "held-ch");
      if (ours.length === 0) return previous(items, id);
      for (const item of ours) if (item.kind === "bytes") bytes += item.data.length;
      ids.push(id);
      return false;
    };
    let settled = false;
    const streaming = call("test_stream", { count: 0, bytes: 5000, chunk: 1000, drainMs: 20000, channel: { __channel: "held-ch" } });
    streaming.then(() => (settled = true));
    for (let i = 0; i < 100 && bytes < 5000; i++) await new Promise((r) => setTimeout(r, 20));
    await new Promise((r) => setTimeout(r, 300));
    const heldWhileWorking = !settled;
    for (const id of ids) await call("bridge:taken", { id });
    const answer = await streaming;
    bridge.deliver = previous;
    return { bytes, heldWhileWorking, answer };
  )");
  EXPECT_EQ(r["bytes"], 5000) << r.dump();
  EXPECT_EQ(r["heldWhileWorking"], true);
  EXPECT_EQ(r["answer"].dump(), R"({"ok":true,"result":0})");
}

// What the window hands the page is freed once the page has it: streaming 32 MiB leaves the heap
// as it was.
TEST(Window, DeliveredOutputIsFreed) {
  auto heap_in_use = [] {
    struct mallinfo2 m = mallinfo2();
    return static_cast<long>(m.uordblks + m.hblkhd);
  };
  // 32 MiB on channel `id`, counted by the page, which is asked in short calls how far it got: a
  // slow page is waited for while its count grows, one whose count stands still for 30 s has stopped.
  auto stream = [](const std::string& id) {
    Json started = page(std::string(kCall) + "const channel = " + Json(id).dump() + R"(;
      const bridge = window.__scBridge;
      const previous = bridge.deliver;
      const run = (window.__freed = { bytes: 0, done: false });
      bridge.deliver = (items, id) => {
        const ours = items.filter((item) => item.channel === channel);
        if (ours.length === 0) return previous(items, id);
        for (const item of ours) {
          if (item.kind === "bytes") run.bytes += item.data.length;
          else if (item.data === "done") {
            run.done = true;
            bridge.deliver = previous;
          }
        }
      };
      call("test_stream", { count: 0, bytes: 32 * 1024 * 1024, chunk: 65536, channel: { __channel: channel } })
        .then((answer) => (run.answer = answer));
      return null;
    )");
    if (!started.is_null()) return started;
    Json seen;
    long last = -1;
    for (int i = 0, still = 0; i < 3000 && still < 300; ++i) {
      seen = page("return window.__freed;");
      if (!seen.is_object()) break;
      if (seen.value("done", false) && seen.contains("answer")) break;
      long bytes = seen.value("bytes", -1L);
      still = bytes > last ? 0 : still + 1;
      last = std::max(last, bytes);
      pump_until([] { return false; }, std::chrono::milliseconds(100));
    }
    return seen;
  };
  Json r = stream("freed-1");  // the first run's caches and pools stay
  EXPECT_EQ(r["bytes"], 32L * 1024 * 1024) << r.dump();
  long before = heap_in_use();
  r = stream("freed-2");
  EXPECT_EQ(r["bytes"], 32L * 1024 * 1024) << r.dump();
  EXPECT_EQ(r["answer"].dump(), R"({"ok":true,"result":0})");
  EXPECT_LT(heap_in_use() - before, 8L * 1024 * 1024);
}

// Calls from any frame but the top one are refused, as is a call without the page script's key.
TEST(Window, OnlyTheMainFrameMayCall) {
  auto r = page(R"(
    const text = JSON.stringify({ cmd: "test_echo", args: { value: 1 } });
    const f = document.createElement("iframe");
    document.body.appendChild(f);
    await new Promise((r) => setTimeout(r, 100));
    const h = f.contentWindow.webkit?.messageHandlers?.ipc;
    const framed = h ? JSON.parse(await h.postMessage(text)) : "no handler";
    f.remove();
    const keyless = JSON.parse(await window.webkit.messageHandlers.ipc.postMessage(text));
    const own = JSON.parse(await window.__scBridge.call("test_echo", { value: 1 }));
    return { framed, keyless, own };
  )");
  EXPECT_EQ(r["framed"].dump(), R"({"ok":false,"error":"calls are accepted from the main frame only"})") << r.dump();
  EXPECT_EQ(r["keyless"].dump(), R"({"ok":false,"error":"calls are accepted from the main frame only"})");
  EXPECT_EQ(r["own"].dump(), R"({"ok":true,"result":1})");
}

TEST(Window, CannotBeMadeSmallerThanTheMinimum) {
  auto size_is = [](int width, int height) {
    return [=] {
      int w = 0, h = 0;
      gtk_window_get_size(GTK_WINDOW(g_shell->window()), &w, &h);
      return w == width && h == height;
    };
  };
  gtk_window_resize(GTK_WINDOW(g_shell->window()), 300, 200);
  EXPECT_TRUE(pump_until(size_is(960, 560), std::chrono::seconds(5)));
  GtkAllocation a;
  gtk_widget_get_allocation(g_shell->window(), &a);
  EXPECT_GE(a.width, 960);
  EXPECT_GE(a.height, 560);
  int w = 0, h = 0;
  gtk_window_get_size(GTK_WINDOW(g_shell->window()), &w, &h);
  EXPECT_EQ(w, 960);
  EXPECT_EQ(h, 560);
  gtk_window_resize(GTK_WINDOW(g_shell->window()), 1320, 820);
  EXPECT_TRUE(pump_until(size_is(1320, 820), std::chrono::seconds(5)));
}

TEST(Window, LinksOpenOutsideOnlyWhenAllowed) {
  fs::path opened = g_root / "opened.txt";
  auto r = page(R"(
    const add = (href, target) => {
      const a = document.createElement("a");
      a.href = href;
      if (target) a.target = target;
      a.textContent = href;
      document.body.appendChild(a);
      return a;
    };
    add("https://example.test/docs", "_blank").click();
    add("file:///etc/hostname", "_blank").click();
    add("#same-page").click();
    add("mailto:someone@example.test").dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true, ctrlKey: true }));
    await new Promise((r) => setTimeout(r, 300));
    return { hash: location.hash, href: location.href };
  )");
  EXPECT_EQ(r["hash"], "#same-page") << r.dump();
  // Each allowed link is handed to its own handler process: wait for both.
  auto opened_all = [&](std::vector<std::string> wanted) {
    return [&, wanted] {
      auto text = sc_test::read_text(opened);
      return std::all_of(wanted.begin(), wanted.end(), [&](auto w) { return text.find(w) != std::string::npos; });
    };
  };
  ASSERT_TRUE(pump_until(opened_all({"mailto:", "https://example.test/docs"}), std::chrono::seconds(10)))
      << sc_test::read_text(opened);
  auto text = sc_test::read_text(opened);
  EXPECT_NE(text.find("https://example.test/docs"), std::string::npos) << text;
  EXPECT_EQ(text.find("file:"), std::string::npos) << text;
  EXPECT_EQ(text.find("same-page"), std::string::npos) << text;

  // The log folder and a revealed file open in the desktop's file browser.
  fs::create_directories(g_root / "reveal");
  std::ofstream(g_root / "reveal/item.txt") << "x";
  r = page(std::string(kCall) +
           "return [await call(\"open_logs_folder\"), await call(\"plugin:opener|reveal_item_in_dir\", " +
           Json{{"path", (g_root / "reveal/item.txt").string()}}.dump() + ")];");
  EXPECT_EQ(r.dump(), R"([{"ok":true,"result":null},{"ok":true,"result":null}])");
  const auto logs = (g_root / "state/com.spindlecrest.app/logs").string();
  ASSERT_TRUE(pump_until(opened_all({"/reveal", logs}), std::chrono::seconds(10))) << sc_test::read_text(opened);
  text = sc_test::read_text(opened);
  EXPECT_NE(text.find(logs), std::string::npos) << text;

  // Navigation of the main frame stays inside the embedded pages.
  page(R"(location.href = "http://127.0.0.1:9/elsewhere"; await new Promise((r) => setTimeout(r, 500)); return null;)");
  pump_until([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_TRUE(std::string_view(webkit_web_view_get_uri(g_shell->view())).starts_with("app://localhost/"));
}

// Drags as a user's pointer makes them, through the X server, from a window of this process onto a
// web view of its own that has the window's drag handlers and accepts every drop.
struct DragRig {
  GtkWidget* source_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* source = gtk_event_box_new();
  GtkWidget* view_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  std::vector<Json> events;
  std::vector<std::string> uris;  // the drag's files as text/uri-list; none: it offers only text
  int asked = 0;
  bool ended = false;

  DragRig() {
    gtk_widget_set_size_request(source, 200, 200);
    gtk_container_add(GTK_CONTAINER(source_window), source);
    gtk_window_move(GTK_WINDOW(source_window), 0, 0);
    gtk_drag_source_set(source, GDK_BUTTON1_MASK, nullptr, 0, GDK_ACTION_COPY);
    g_signal_connect(
        source, "drag-data-get",
        G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint info, guint, gpointer p) {
          auto* rig = static_cast<DragRig*>(p);
          ++rig->asked;
          if (info == 1) {
            std::vector<gchar*> list;
            for (auto& u : rig->uris) list.push_back(u.data());
            list.push_back(nullptr);
            gtk_selection_data_set_uris(data, list.data());
          } else {
            gtk_selection_data_set_text(data, "some words", -1);
          }
        }),
        this);
    g_signal_connect(
        source, "drag-end",
        G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer p) { static_cast<DragRig*>(p)->ended = true; }), this);
    attach_view_input(view, [this](std::string_view, const Json& payload) { events.push_back(payload); });
    gtk_widget_set_size_request(GTK_WIDGET(view), 400, 300);
    gtk_container_add(GTK_CONTAINER(view_window), GTK_WIDGET(view));
    gtk_window_move(GTK_WINDOW(view_window), 400, 0);
    webkit_web_view_load_html(view, R"(<body style="height:100vh;margin:0"><script>
      for (const type of ["dragenter", "dragover", "drop"]) {
        document.addEventListener(type, (e) => { e.preventDefault(); if (e.dataTransfer) e.dataTransfer.dropEffect = "copy"; });
      }
    </script></body>)",
                              nullptr);
    gtk_widget_show_all(source_window);
    gtk_widget_show_all(view_window);
  }
  ~DragRig() {
    gtk_widget_destroy(view_window);
    gtk_widget_destroy(source_window);
  }

  // The root position of a widget's middle.
  static std::pair<int, int> middle(GtkWidget* w) {
    int x = 0, y = 0;
    gdk_window_get_origin(gtk_widget_get_window(w), &x, &y);
    return {x + gtk_widget_get_allocated_width(w) / 2, y + gtk_widget_get_allocated_height(w) / 2};
  }
  static void glide(std::pair<int, int> from, std::pair<int, int> to) {
    for (int i = 1; i <= 10; ++i) {
      sc_test::fake_pointer_to(from.first + (to.first - from.first) * i / 10,
                               from.second + (to.second - from.second) * i / 10);
      pump_until([] { return false; }, std::chrono::milliseconds(20));
    }
  }
  std::size_t count(std::string_view kind) const {
    return std::count_if(events.begin(), events.end(), [&](const Json& e) { return e["kind"] == kind; });
  }

  // One drag from the source onto the view, its data taken there; then a drop on the view, or off
  // it onto no window and let go there. The view's drag events are in `events`.
  ::testing::AssertionResult drag(std::vector<std::string> files, bool drop) {
    uris = std::move(files);
    GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
    if (!uris.empty()) gtk_target_list_add(targets, gdk_atom_intern_static_string("text/uri-list"), 0, 1);
    gtk_target_list_add_text_targets(targets, 2);
    gtk_drag_source_set_target_list(source, targets);
    gtk_target_list_unref(targets);
    asked = 0;
    ended = false;
    const auto start = middle(source);
    const auto over = middle(GTK_WIDGET(view));
    const std::size_t leaves = count("leave");
    sc_test::fake_pointer_to(start.first, start.second);
    pump_until([] { return false; }, std::chrono::milliseconds(50));
    sc_test::fake_button(true);
    glide(start, {start.first + 40, start.second});
    glide({start.first + 40, start.second}, over);
    // The view takes the drag's data while the pointer moves over it.
    for (int i = 0; i < 200 && asked == 0; ++i) glide(over, {over.first + 2 * (i % 2), over.second});
    glide(over, {over.first + 4, over.second + 4});
    if (asked == 0 || count("over") == 0) return ::testing::AssertionFailure() << "the view never took the drag";
    if (!drop) {
      // Off the view, onto no window, and let go there.
      glide({over.first + 4, over.second + 4}, {start.first + 100, start.second + 300});
      if (!pump_until([&] { return count("leave") > leaves; }, std::chrono::seconds(5))) {
        return ::testing::AssertionFailure() << "the drag never left the view";
      }
    }
    sc_test::fake_button(false);
    if (!pump_until([&] { return ended; }, std::chrono::seconds(10))) {
      return ::testing::AssertionFailure() << "the drag never ended";
    }
    return ::testing::AssertionSuccess();
  }
};

// A drop carries the files of its own drag only: never those of an earlier drag that left without
// dropping, when the later one offers no files (text dropped over a field).
TEST(Window, ADropCarriesOnlyTheFilesOfItsOwnDrag) {
  DragRig rig;
  ASSERT_TRUE(pump_until([&] {
    return !webkit_web_view_is_loading(rig.view) && gtk_widget_get_mapped(rig.view_window) &&
           gtk_widget_get_mapped(rig.source_window);
  }));
  const auto drops = [&] {
    std::vector<Json> out;
    for (const auto& e : rig.events) {
      if (e["kind"] == "drop") out.push_back(e["paths"]);
    }
    return Json(out).dump();
  };
  ASSERT_TRUE(rig.drag({"file:///tmp/first%20one.txt"}, true));
  EXPECT_EQ(drops(), R"([["/tmp/first one.txt"]])");
  ASSERT_TRUE(rig.drag({"file:///tmp/left.txt", "https://example.test/not-a-file"}, false));
  EXPECT_EQ(drops(), R"([["/tmp/first one.txt"]])");
  ASSERT_TRUE(rig.drag({}, true));
  EXPECT_EQ(drops(), R"([["/tmp/first one.txt"],[]])");
}

// An event sent while the page reloads reaches the new page; the old page's channel ends with it.
TEST(Window, AReloadKeepsAppEventsAndDropsTheOldPagesChannels) {
  // Records every item that reaches the next page's bridge, from its first moment.
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(g_shell->view());
  WebKitUserScript* recorder = webkit_user_script_new(R"(
    (() => {
      const bridge = window.__scBridge;
      window.__seen = [];
      let inner = bridge.deliver;
      Object.defineProperty(bridge, "deliver", {
        get: () => (items, ...rest) => { window.__seen.push(...items); return inner(items, ...rest); },
        set: (fn) => { inner = fn; },
      });
    })();
  )",
                                                      WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, recorder);

  struct Reload {
    std::shared_ptr<Channel> old_page;
    bool started = false;
  } reload{g_shell->channel(Json{{"__channel", "old-page"}})};
  gulong handler = g_signal_connect(g_shell->view(), "load-changed",
                                    G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                                      auto* r = static_cast<Reload*>(data);
                                      if (event != WEBKIT_LOAD_STARTED || r->started) return;
                                      // The old page is going and the new one has no bridge yet.
                                      r->started = true;
                                      r->old_page->send("after the page went");
                                      g_shell->emit("test-reload", 9);
                                    }),
                                    &reload);
  webkit_web_view_reload(g_shell->view());
  ASSERT_TRUE(pump_until([&] { return reload.started && !webkit_web_view_is_loading(g_shell->view()); }));
  g_signal_handler_disconnect(g_shell->view(), handler);

  auto r = page(R"(
    for (let i = 0; i < 100 && !(window.__seen ?? []).some((i) => i.event === "test-reload"); i++) {
      await new Promise((r) => setTimeout(r, 50));
    }
    return (window.__seen ?? []).filter((i) => i.event === "test-reload" || i.channel === "old-page");
  )");
  EXPECT_EQ(r.dump(), R"([{"event":"test-reload","payload":9}])");
  EXPECT_EQ(reload.old_page->queued_bytes(), 0u);
  webkit_user_content_manager_remove_script(content, recorder);
  webkit_user_script_unref(recorder);
}

// The page that made a call goes before the call answers: the answer is handed to no page, and the
// new page's calls are answered.
TEST(Window, AnAnswerAfterItsPageWentGoesToNoOne) {
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  auto done = std::make_shared<std::atomic<bool>>(false);
  g_dispatcher->add_task("test_gated", [opened, done](CommandContext&) -> Task<Json> {
    auto wait = [opened] { opened.wait(); };
    co_await run_blocking(std::move(wait));
    *done = true;
    co_return "late";
  });
  EXPECT_EQ(page(std::string(kCall) + R"(
    window.__scBridge.call("test_gated", {});
    return true;
  )"),
            Json(true));
  webkit_web_view_reload(g_shell->view());
  ASSERT_TRUE(pump_until([] { return !webkit_web_view_is_loading(g_shell->view()); }));
  gate.set_value();
  ASSERT_TRUE(pump_until([&] { return done->load(); }));
  auto r = page(std::string(kCall) + R"(
    return await call("test_echo", { value: "after" });
  )");
  EXPECT_EQ(r.dump(), R"({"ok":true,"result":"after"})");
}

// One key press and release to the window, and a moment for it to reach the page.
void send_key(guint keyval, guint mods) {
  sc_test::send_key(g_shell->window(), keyval, mods);
  pump_until([] { return false; }, std::chrono::milliseconds(5));
}

void type_keys(const std::string& text) {
  for (unsigned char ch : text) send_key(sc_test::keyval_of(ch), 0);
}

// The visible terminal's text once it matches `pattern` (a JavaScript regular expression).
Json terminal_matching(const std::string& pattern) {
  return page("const re = new RegExp(" + Json(pattern).dump() + R"(, "m");
    let text = "";
    for (let i = 0; i < 250; i++) {
      text = window.__scTest?.terminalText() ?? "";
      if (re.test(text)) return { ok: true, text };
      await new Promise((r) => setTimeout(r, 50));
    }
    return { ok: false, text };
  )");
}

// One session to the sshd fixture in the real window: trusted, typed into, pasted into.
TEST(Window, TerminalEchoesTypedAndPastedText) {
  if (auto why = sc_test::SshdFixture::skip_reason(); !why.empty()) GTEST_SKIP() << why;
  sc_test::SshdFixture sshd;
  Json given = {{"key", sshd.file("user_key")}, {"port", sshd.pubkey_port}};
  auto r = page(std::string(kCall) + "const given = " + given.dump() + R"(;
    const wait = async (find) => {
      for (let i = 0; i < 200; i++) {
        const v = find();
        if (v) return v;
        await new Promise((r) => setTimeout(r, 50));
      }
      return null;
    };
    localStorage.setItem("spindlecrest.testHooks", "1");
    const cred = await call("create_credential", { input: { name: "win key", credType: "KEY", username: "root", privateKey: given.key } });
    if (!("ok" in cred)) return { step: "credential", cred };
    const conn = await call("create_connection", { input: { name: "win-box", host: "127.0.0.1", port: given.port, username: "root", credentialId: cred.result.id } });
    if (!("ok" in conn)) return { step: "connection", conn };
    await call("test_emit", { event: "data-changed" });
    const row = await wait(() => [...document.querySelectorAll('[aria-label="Connections"] .row-name')].find((e) => e.textContent === "win-box"));
    if (!row) return { step: "list", text: document.body.innerText };
    row.dispatchEvent(new MouseEvent("dblclick", { bubbles: true }));
    return { step: "opened" };
  )");
  ASSERT_EQ(r["step"], "opened") << r.dump();
  r = page(R"(
    const wait = async (find) => {
      for (let i = 0; i < 120; i++) {
        const v = find();
        if (v) return v;
        await new Promise((r) => setTimeout(r, 50));
      }
      return null;
    };
    const trust = await wait(() => [...document.querySelectorAll("button")].find((b) => b.textContent === "Trust and connect"));
    if (!trust) return { step: "question", text: document.body.innerText };
    trust.click();
    const input = await wait(() => document.body.innerText.includes("Connected to win-box") && document.querySelector(".terminal-tab:not([hidden]) .xterm-helper-textarea"));
    if (!input) return { step: "connect", text: document.body.innerText, term: window.__scTest?.terminalText() };
    input.focus();
    return { step: "done" };
  )");
  ASSERT_EQ(r["step"], "done") << r.dump();
  gtk_window_present(GTK_WINDOW(g_shell->window()));
  gtk_widget_grab_focus(GTK_WIDGET(g_shell->view()));
  r = terminal_matching("[#$]\\s*$");
  ASSERT_TRUE(r["ok"]) << r.dump();

  type_keys("echo typed-$((6*7))\n");
  r = terminal_matching("^typed-42$");
  EXPECT_TRUE(r["ok"]) << r.dump();

  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "echo pasted-$((3*3))", -1);
  send_key(GDK_KEY_V, GDK_CONTROL_MASK | GDK_SHIFT_MASK);
  type_keys("\n");
  r = terminal_matching("^pasted-9$");
  EXPECT_TRUE(r["ok"]) << r.dump();
  // A flood of 256 MiB of a known pattern reaches the terminal whole: every byte xterm.js is given,
  // in order, none lost or twice.
  {
    constexpr int kLines = 262144;  // of 1024 bytes
    std::ofstream(g_root / "flood.py") << "import sys\n"
                                          "w = sys.stdout.buffer.write\n"
                                          "w(b'flood-start\\n')\n"
                                          "rows = [bytes([33 + c]) * 1014 for c in range(90)]\n"
                                          "for i in range("
                                       << kLines
                                       << "):\n"
                                          "    w(b'%08d ' % i + rows[i % 90] + b'\\n')\n"
                                          "w(b'flood-end\\n')\n";
    r = page(R"(
      const run = (window.__flood = { lines: 0, wrong: 0, firstWrong: null, started: false, done: false });
      const decoder = new TextDecoder();
      const rows = [...Array(90).keys()].map((c) => String.fromCharCode(33 + c).repeat(1014));
      let rest = "";
      const stop = window.__scTest.tapWrites((data) => {
        const lines = (rest + (typeof data === "string" ? data : decoder.decode(data, { stream: true }))).split("\n");
        rest = lines.pop();
        for (const raw of lines) {
          const line = raw.endsWith("\r") ? raw.slice(0, -1) : raw;
          if (!run.started) {
            // The shell may put its own sequences before the first line of the command's output.
            run.started = line.endsWith("flood-start");
          } else if (!run.done) {
            if (line === "flood-end") {
              run.done = true;
              stop();
              continue;
            }
            const i = run.lines++;
            if (line !== String(i).padStart(8, "0") + " " + rows[i % 90]) {
              run.wrong++;
              run.firstWrong ??= { line: i, length: line.length, text: line.slice(0, 24) };
            }
          }
        }
      });
      return stop ? "tapped" : "no terminal";
    )");
    ASSERT_EQ(r, "tapped") << r.dump();
    type_keys("python3 " + (g_root / "flood.py").string() + "\n");
    // A slow page is waited for while its count grows; one whose count stands still for 30 s has stopped.
    Json seen;
    for (int i = 0, still = 0, last = -1; i < 6000 && still < 300; ++i) {
      seen = page("return window.__flood;");
      if (!seen.is_object() || seen.value("done", false)) break;
      int lines = seen.value("lines", -1);
      still = lines > last ? 0 : still + 1;
      last = std::max(last, lines);
      pump_until([] { return false; }, std::chrono::milliseconds(100));
    }
    EXPECT_EQ(seen["done"], true) << seen.dump() << page("return window.__scTest.terminalText(undefined, 5);").dump();
    EXPECT_EQ(seen["lines"], kLines) << seen.dump();
    EXPECT_EQ(seen["wrong"], 0) << seen.dump();
    r = terminal_matching("^flood-end\\n.*[#$]\\s*$");
    EXPECT_TRUE(r["ok"]) << r.dump();
  }

  // The page logs the renderer that came up ("terminal renderer: webgl" or "dom") to the output.
  // Without a graphics processor (no render node, as on this machine) the terminal draws with
  // xterm's DOM renderer, which draws no canvas.
  r = page(R"(
    const screen = document.querySelector(".terminal-tab:not([hidden]) .xterm-screen");
    return { gpu: window.__scBridge.gpu, canvases: screen.querySelectorAll("canvas").length, rows: screen.querySelectorAll(".xterm-rows").length };
  )");
  EXPECT_EQ(r["gpu"], has_render_node()) << r.dump();
  if (r["gpu"] == false) {
    EXPECT_EQ(r["canvases"], 0) << r.dump();
    EXPECT_EQ(r["rows"], 1) << r.dump();
  }
  auto shot = snapshot("window-terminal.png");
  EXPECT_GT(shot.differing, 200);

  // Closing the tab ends the session before the server goes away.
  page(R"(
    document.querySelector('.tab.active button[aria-label^="Close tab"]')?.click();
    await new Promise((r) => setTimeout(r, 200));
    return null;
  )");
}

TEST(Gpu, ARenderNodeThisProcessMayOpenMeansAGraphicsProcessor) {
  fs::path dir = g_root / "dri";
  fs::create_directories(dir);
  EXPECT_FALSE(has_render_node(g_root / "no-such-dir"));
  std::ofstream(dir / "card0");
  EXPECT_FALSE(has_render_node(dir));
  std::ofstream(dir / "renderD128");
  fs::permissions(dir / "renderD128", fs::perms::none);
  // Root opens anything; the unreadable node only counts for an ordinary user.
  if (geteuid() != 0) {
    EXPECT_FALSE(has_render_node(dir));
  }
  fs::permissions(dir / "renderD128", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(has_render_node(dir));
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  EXPECT_FALSE(has_render_node(dir));
  unsetenv("LIBGL_ALWAYS_SOFTWARE");
}

// Last: SIGTERM ends the loop through the window's close, and the exit routine runs once.
TEST(Window, SigtermRunsTheExitRoutineOnce) {
  int exits = 0;
  g_timeout_add(
      200,
      +[](gpointer) -> gboolean {
        std::raise(SIGTERM);
        return G_SOURCE_REMOVE;
      },
      nullptr);
  g_shell->run([&] { ++exits; });
  EXPECT_EQ(exits, 1);
  EXPECT_FALSE(gtk_widget_get_visible(g_shell->window()));
}

// The suite in a folder of its own that holds the desktop's data, configuration, state and cache.
int run_in_own_folder() {
  sc_test::TempDir root("sc-window");
  g_root = root.path;
  // A fake browser and mail client: the desktop's handler for https and mailto writes the URL down.
  fs::create_directories(g_root / "data/applications");
  fs::create_directories(g_root / "config");
  fs::path opened = g_root / "opened.txt";
  std::ofstream(g_root / "data/applications/sc-test-opener.desktop")
      << "[Desktop Entry]\nType=Application\nName=Test opener\nExec=sh -c 'echo \"$1\" >> " << opened.string()
      << "' sh %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;x-scheme-handler/mailto;inode/directory;\n";
  std::ofstream(g_root / "config/mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/https=sc-test-opener.desktop\n"
         "x-scheme-handler/http=sc-test-opener.desktop\nx-scheme-handler/mailto=sc-test-opener.desktop\n"
         "inode/directory=sc-test-opener.desktop\n";
  setenv("XDG_DATA_HOME", (g_root / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (g_root / "config").c_str(), 1);
  setenv("XDG_STATE_HOME", (g_root / "state").c_str(), 1);
  setenv("XDG_CACHE_HOME", (g_root / "cache").c_str(), 1);
  turn_off_gl_without_gpu();
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "no display: run under tests/support/xvfb.sh\n");
    return 1;
  }
  int rc = 0;
  {
    DesktopShell shell({g_root / "web", g_root / "cache"});
    g_shell = &shell;
    g_state = setup(shell);
    Dispatcher dispatcher(*g_state, shell);
    register_commands(dispatcher);
    register_test_commands(dispatcher);
    shell.attach(dispatcher);
    g_dispatcher = &dispatcher;
    rc = RUN_ALL_TESTS();
    g_shell = nullptr;
  }
  return rc;
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int rc = run_in_own_folder();
  std::fflush(stdout);
  _exit(rc);
}
