import { useRef, useState } from "react";
import { RefreshCw } from "lucide-react";
import { api, Channel, error_text, open_url, type UpdateChannel, type UpdateProgress } from "../../api";
import { Modal } from "../../ui/Modal";
import { notify } from "../../state/store";
import { relative_time } from "../../lib/time";
import { useUpdateStatus } from "./status";
import { UPDATE_CHECK_NOTE, bundle_label, progress_bar, progress_text } from "./text";

type Busy = "settings" | "check" | "install" | null;

export function InstallProgress({ progress }: { progress: UpdateProgress }) {
  const bar = progress_bar(progress);
  return (
    <div className="install-progress">
      <p>{progress_text(progress)}</p>
      <div
        className={"progress-bar" + (bar.pulsing ? " pulsing" : "")}
        role="progressbar"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={bar.pulsing ? undefined : Math.round(bar.fill * 100)}
      >
        <div className="progress-fill" style={{ width: `${bar.fill * 100}%` }} />
      </div>
    </div>
  );
}

export function UpdatesDialog({ onClose }: { onClose: () => void }) {
  const { status, set } = useUpdateStatus();
  const [busy, setBusy] = useState<Busy>(null);
  const [progress, setProgress] = useState<UpdateProgress | null>(null);
  const installing = busy === "install";
  const close = useRef(onClose);
  close.current = installing ? () => {} : onClose;

  if (!status) return null;
  const available = status.available;

  const checkNow = async () => {
    setBusy("check");
    try {
      const found = await api.check_for_update();
      const fresh = await api.update_status();
      set(fresh);
      if (!found) notify(`You're up to date (${fresh.currentVersion})`);
    } catch (e) {
      notify(error_text(e), true);
    } finally {
      setBusy(null);
    }
  };

  const install = async () => {
    setBusy("install");
    const channel = new Channel<UpdateProgress>((p) => setProgress(p));
    try {
      await api.install_update(channel);
    } catch (e) {
      notify(error_text(e), true);
      setProgress(null);
      setBusy(null);
    } finally {
      channel.close();
    }
  };

  const configure = async (enabled: boolean, channel: UpdateChannel) => {
    setBusy("settings");
    try {
      set(await api.configure_updates(enabled, channel));
    } catch (e) {
      notify(error_text(e), true);
    } finally {
      setBusy(null);
    }
  };

  return (
    <Modal title="Updates" onClose={() => close.current()} closeDisabled={installing} className="updates-dialog">
      <section className="section">
        <div className="update-version">
          <strong>Spindlecrest {status.currentVersion}</strong> <span className="hint">installed</span>
        </div>
        <div className="update-check-row">
          <span className="hint">
            Last checked: {relative_time(status.lastCheck)}
            {status.lastCheck !== null && !available && " · up to date"}
          </span>
          <button className="button" disabled={busy !== null} onClick={() => void checkNow()}>
            <RefreshCw size={14} className={busy === "check" ? "spin" : undefined} /> Check now
          </button>
        </div>
      </section>

      {available && (
        <section className="section">
          <h3>Spindlecrest {available.version} is available</h3>
          {available.date !== null && <p className="hint">{new Date(available.date).toLocaleDateString()}</p>}
          {available.notes && <pre className="release-notes">{available.notes}</pre>}
          {status.canInstall ? (
            installing && progress ? (
              <InstallProgress progress={progress} />
            ) : (
              <>
                <p className="hint">
                  Downloads it, checks its signature, installs it and restarts. Open sessions will close.
                </p>
                <button className="button primary" disabled={busy !== null} onClick={() => void install()}>
                  Install and restart
                </button>
              </>
            )
          ) : (
            <>
              <p className="hint">
                {status.bundle
                  ? `This copy was installed with the ${bundle_label(status.bundle)}, so it doesn't update itself.`
                  : "Development builds don't install updates."}{" "}
                Get the new version from the download page.
              </p>
              <button className="button" onClick={() => open_url(status.downloadPage)}>
                Download page
              </button>
            </>
          )}
        </section>
      )}

      <section className="section">
        <h3>Settings</h3>
        <label className="check">
          <input
            type="checkbox"
            checked={status.enabled === true}
            disabled={busy !== null}
            onChange={(e) => void configure(e.target.checked, status.channel)}
          />
          Check for updates automatically
        </label>
        <p className="hint">{UPDATE_CHECK_NOTE} Installing is always up to you.</p>
        <label className="field-label" htmlFor="update-channel">
          Channel
        </label>
        <select
          id="update-channel"
          className="field"
          value={status.channel}
          disabled={busy !== null}
          onChange={(e) => void configure(status.enabled === true, e.target.value as UpdateChannel)}
        >
          <option value="stable">Stable releases</option>
          <option value="beta">Beta (prereleases too)</option>
        </select>
      </section>

      <p className="footnote">
        "Check now" sends the same request once. Without checks nothing is sent, and new versions come from the{" "}
        <a
          href={status.downloadPage}
          onClick={(e) => {
            e.preventDefault();
            open_url(status.downloadPage);
          }}
        >
          download page
        </a>
        . Installing a new version over this one keeps your data.
      </p>
    </Modal>
  );
}
