import { useEffect, useState } from "react";
import { Check } from "lucide-react";
import { api, error_text, type Settings } from "../../api";
import { Modal } from "../../ui/Modal";
import { notify } from "../../state/store";
import { THEMES, apply_theme, current_theme, type Theme } from "../../lib/themes";
import { ThemePreview } from "./ThemePreview";

export function SettingsDialog({ onClose }: { onClose: () => void }) {
  const [settings, setSettings] = useState<Settings | null>(null);
  const [saving, setSaving] = useState(false);
  const [preview, setPreview] = useState<Theme | null>(null);
  const [current, setCurrent] = useState<Theme>(current_theme());

  useEffect(() => {
    let live = true;
    api.get_settings().then(
      (s) => live && setSettings(s),
      (e) => notify(error_text(e), true),
    );
    return () => {
      live = false;
    };
  }, []);

  // A choice made while one is being saved is ignored; the controls stay enabled, so the focus
  // stays where the keyboard put it.
  const save = async (change: Partial<Settings>) => {
    if (!settings || saving) return;
    const before = settings;
    setSaving(true);
    try {
      setSettings(await api.save_settings({ ...settings, ...change }));
    } catch (e) {
      notify(error_text(e), true);
      if (change.theme !== undefined) setCurrent(apply_theme(before.theme));
    } finally {
      setSaving(false);
    }
  };

  const choose = (theme: Theme) => {
    if (saving) return;
    setCurrent(apply_theme(theme.id));
    void save({ theme: theme.id });
  };

  const shown = preview ?? current;
  return (
    <Modal title="Settings" onClose={onClose} className="wide">
      {settings && (
        <div className="settings">
          <section className="section">
            <h3>Appearance</h3>
            <ThemePreview theme={shown} />
            <div
              className="swatch-grid"
              onKeyDown={grid_keys}
              onMouseLeave={() => setPreview(null)}
              onBlur={(e) => {
                if (!e.currentTarget.contains(e.relatedTarget as Node | null)) setPreview(null);
              }}
            >
              {THEMES.map((t) => (
                <ThemeSwatch
                  key={t.id}
                  theme={t}
                  current={t.id === current.id}
                  onPreview={() => setPreview(t)}
                  onChoose={() => choose(t)}
                />
              ))}
            </div>
            <p className="hint">
              Colors the app and its terminals. Point at a theme or move to it with the arrow keys to preview it; click
              it or press Enter to use it.
            </p>
          </section>
          <section className="section">
            <h3>Connections</h3>
            <label className="check">
              <input
                type="checkbox"
                checked={settings.osDetection}
                onChange={(e) => void save({ osDetection: e.target.checked })}
              />
              Detect each server's operating system
            </label>
            <p className="hint">
              After connecting, runs <code>uname -s; cat /etc/os-release</code> on the server, at most once a day, to
              show its OS icon. Like any command, it may appear in the server's audit logs. When off, icons already
              detected stay, and you can still pick an OS for a connection in its details.
            </p>
          </section>
          <p className="footnote">Settings apply to this device only.</p>
        </div>
      )}
    </Modal>
  );
}

// The arrow keys move the focus in the grid of swatches: left and right one at a time, up and down a
// row, as the grid is laid out.
function grid_keys(e: React.KeyboardEvent<HTMLElement>) {
  const all = [...e.currentTarget.querySelectorAll<HTMLElement>("[data-theme-id]")];
  const at = all.indexOf(e.target as HTMLElement);
  if (at < 0) return;
  const columns = Math.max(1, all.filter((b) => b.offsetTop === all[0].offsetTop).length);
  const step = { ArrowLeft: -1, ArrowRight: 1, ArrowUp: -columns, ArrowDown: columns }[e.key];
  if (step === undefined || e.altKey || e.ctrlKey || e.metaKey || e.shiftKey) return;
  e.preventDefault();
  all[Math.min(all.length - 1, Math.max(0, at + step))].focus();
}

function ThemeSwatch({
  theme,
  current,
  onPreview,
  onChoose,
}: {
  theme: Theme;
  current: boolean;
  onPreview: () => void;
  onChoose: () => void;
}) {
  const dots = [theme.ui.accent, theme.ansi.green, theme.ansi.yellow, theme.ansi.red, theme.ansi.blue];
  return (
    <button
      className={"swatch" + (current ? " current" : "")}
      data-theme-id={theme.id}
      aria-pressed={current}
      autoFocus={current}
      onMouseEnter={onPreview}
      onFocus={onPreview}
      onClick={onChoose}
    >
      <span className="swatch-strip" style={{ background: theme.ui.canvas }}>
        {dots.map((c, i) => (
          <span key={i} className="swatch-dot" style={{ background: c }} />
        ))}
      </span>
      <span className="swatch-name">
        {current && <Check size={12} />} {theme.name}
      </span>
    </button>
  );
}
