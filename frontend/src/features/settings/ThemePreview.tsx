import { ANSI_ROLES, type Theme } from "../../lib/themes";

// A fixed miniature of the main window drawn in the theme's colours.
export function ThemePreview({ theme }: { theme: Theme }) {
  const u = theme.ui;
  const a = theme.ansi;
  const strip = ANSI_ROLES.filter((r) => r !== "foreground");
  return (
    <div className="theme-preview" role="img" aria-label={`Preview of the ${theme.name} theme`}>
      <div className="tp-window" style={{ background: u.canvas, color: u.fg, borderColor: u.line }}>
        <div className="tp-sidebar" style={{ background: u.surface, borderColor: u.line }}>
          <div className="tp-heading" style={{ color: u.faint }}>
            Workspace
          </div>
          <div className="tp-entry" style={{ background: u.hover, color: u.fg }}>
            All connections
          </div>
          <div className="tp-entry" style={{ color: u.muted }}>
            Favorites
          </div>
          <div className="tp-entry" style={{ color: u.muted }}>
            Recent
          </div>
        </div>
        <div className="tp-main">
          <div className="tp-row" style={{ background: u.raised, borderColor: u.accent }}>
            <span>web-01</span>
            <span className="tp-badge" style={{ background: u["accent-strong"], color: "#ffffff" }}>
              Connect
            </span>
          </div>
          <div className="tp-row" style={{ borderColor: u.line, color: u.muted }}>
            <span>db-primary</span>
          </div>
          <div className="tp-term" style={{ background: u.canvas, color: a.foreground, borderColor: u["line-strong"] }}>
            <div>
              <span style={{ color: a.green }}>deploy@web-01</span>:<span style={{ color: a.blue }}>~</span>$ ls
            </div>
            <div>
              <span style={{ color: a.blue }}>app</span> <span style={{ color: a.cyan }}>logs</span>{" "}
              <span style={{ color: a.yellow }}>deploy.sh</span>
            </div>
            <div>
              <span style={{ color: a.green }}>●</span> nginx.service{" "}
              <span style={{ color: a.green }}>active (running)</span>
            </div>
            <div>
              <span style={{ color: a.green }}>deploy@web-01</span>:<span style={{ color: a.blue }}>~</span>${" "}
              <span className="tp-cursor" style={{ background: u.accent }} />
            </div>
          </div>
        </div>
      </div>
      <div className="tp-ansi">
        {strip.map((r) => (
          <span key={r} style={{ background: a[r] }} />
        ))}
      </div>
    </div>
  );
}
