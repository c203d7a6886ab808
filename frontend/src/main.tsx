import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { api, error_text } from "./api";
import { createFakeTransport, hasShell, setTransport, type FakeHandler } from "./ipc";
import { apply_theme, stored_theme_id } from "./lib/themes";
import { App } from "./App";
import "./styles.css";

apply_theme(stored_theme_id());

// The development server has no back end: it runs against the in-memory one, which the build leaves out.
if (import.meta.env.DEV && !hasShell()) {
  const { mock_back_end } = await import("./api/mock");
  // The page calls through the typed api, so each handler gets the arguments it is typed for.
  setTransport(createFakeTransport(mock_back_end() as Record<string, FakeHandler>));
}

window.addEventListener("error", (e) => {
  api.log("error", `${e.message} (${e.filename}:${e.lineno})`);
});
window.addEventListener("unhandledrejection", (e) => {
  const r = e.reason as { stack?: unknown; message?: unknown } | undefined;
  const text =
    r && typeof r === "object" && typeof r.stack === "string" && r.stack
      ? r.stack
      : r && typeof r === "object" && typeof r.message === "string"
        ? r.message
        : error_text(e.reason);
  api.log("error", `unhandled rejection: ${text}`);
});

const root = document.getElementById("root")!;
// The log notes when the window first shows a screen: start-up is measured up to this line.
const first_screen = new MutationObserver(() => {
  if (!root.firstChild) return;
  first_screen.disconnect();
  requestAnimationFrame(() => api.log("info", "first render"));
});
first_screen.observe(root, { childList: true });

createRoot(root).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
