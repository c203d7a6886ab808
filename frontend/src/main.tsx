import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { api, error_text } from "./api";
import { createFakeTransport, hasShell, setTransport } from "./ipc";
import { apply_theme, stored_theme_id } from "./lib/themes";
import { App } from "./App";
import "./styles.css";

apply_theme(stored_theme_id());

// The development server has no back end: it runs against the in-memory one, which the build leaves out.
if (import.meta.env.DEV && !hasShell()) {
  const { mock_back_end } = await import("./api/mock");
  setTransport(createFakeTransport(mock_back_end()));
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

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
