import { afterEach, describe, expect, it } from "vitest";
import { act, cleanup, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { createFakeTransport, setTransport } from "../ipc";
import { MainWindow } from "./MainWindow";
import { useStore } from "../state/store";
import { team } from "../test/records";

afterEach(cleanup);

const PERSONAL = team();

describe("main window start", () => {
  it("shows the back end's text when a list fails, and loads on Retry", async () => {
    let tagFailures = 1;
    const fake = createFakeTransport({
      log_message: () => null,
      list_teams: () => [PERSONAL],
      list_connections: () => [],
      list_tags: () => {
        if (tagFailures-- > 0) throw "database error: disk I/O error";
        return [];
      },
      list_smart_views: () => [],
      list_credentials: () => [],
    });
    setTransport(fake);
    render(<MainWindow />);

    const alert = await screen.findByRole("alert");
    expect(alert.textContent).toContain("database error: disk I/O error");
    expect(screen.queryByText("Loading…")).toBeNull();
    expect(useStore.getState().loading).toBe(true);

    await userEvent.setup().click(screen.getByRole("button", { name: "Retry" }));
    await screen.findByRole("navigation", { name: "Sidebar" });
    expect(screen.queryByRole("alert")).toBeNull();
    expect(fake.calls.filter((c) => c.cmd === "list_tags")).toHaveLength(2);

    // Once shown, a failed reload keeps the window and its records.
    tagFailures = 1;
    await act(() => useStore.getState().load());
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.getByRole("navigation", { name: "Sidebar" })).toBeTruthy();
  });
});

describe("a damaged library", () => {
  it("says so in the window when the back end finds the file damaged", async () => {
    const fake = createFakeTransport({
      log_message: () => null,
      get_settings: () => ({ theme: "system" }),
      list_teams: () => [PERSONAL],
      list_connections: () => [],
      list_tags: () => [],
      list_smart_views: () => [],
      list_credentials: () => [],
    });
    setTransport(fake);
    render(<MainWindow />);
    await screen.findByRole("navigation", { name: "Sidebar" });
    const text = "The library file is damaged (/data/spindlecrest.db). Spindlecrest writes nothing more into it.";
    await act(async () => fake.emit("library-damaged", text));
    expect(await screen.findByText(text)).toBeTruthy();
    expect(fake.calls.some((c) => c.cmd === "log_message" && JSON.stringify(c.args).includes("is damaged"))).toBe(true);
  });
});
