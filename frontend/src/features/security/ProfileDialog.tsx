import { useEffect, useRef, useState } from "react";
import { Copy } from "lucide-react";
import { api, error_text, has_shell, type Profile, type Storage } from "../../api";
import { Modal } from "../../ui/Modal";
import { notify } from "../../state/store";
import { MIN_PASSWORD } from "./IdentityGate";

const STORAGE: Record<Storage, { title: string; text: string }> = {
  keychain: {
    title: "OS keychain",
    text: "Your private keys are in the system keychain and unlock when you sign in to this computer.",
  },
  password: {
    title: "Master password",
    text: "Your private keys are encrypted with your master password (Argon2id). The app asks for it at startup.",
  },
  file: {
    title: "Unprotected key file",
    text: "There's no system keychain, so your private keys are stored unencrypted in the app's data folder. Set a master password to protect them.",
  },
};

type Mode = "set" | "change" | "remove";

export function ProfileDialog({ onClose }: { onClose: () => void }) {
  const [profile, setProfile] = useState<Profile | null>(null);
  const [name, setName] = useState("");
  const [mode, setMode] = useState<Mode | null>(null);

  useEffect(() => {
    let live = true;
    api.get_profile().then(
      (p) => {
        if (!live) return;
        setProfile(p);
        setName(p.displayName);
      },
      (e) => notify(error_text(e), true),
    );
    return () => {
      live = false;
    };
  }, []);

  // The name last sent or saved: Enter and the blur that may follow it save it once.
  const sent = useRef<string | null>(null);
  const saveName = async () => {
    if (!profile) return;
    const wanted = name.trim();
    if (wanted === (sent.current ?? profile.displayName)) return;
    sent.current = wanted;
    try {
      const p = await api.update_profile(name);
      setProfile(p);
      setName(p.displayName);
      notify("Display name saved");
    } catch (e) {
      notify(error_text(e), true);
      setName(profile.displayName);
    } finally {
      sent.current = null;
    }
  };

  const done = (p: Profile, toast: string) => {
    setProfile(p);
    setMode(null);
    notify(toast);
  };

  return (
    <Modal title="Profile & security" onClose={onClose} className="wide">
      {profile && (
        <div className="profile">
          <section className="section">
            <h3>Display name</h3>
            <input
              className="field"
              aria-label="Display name"
              maxLength={64}
              value={name}
              onChange={(e) => setName(e.target.value)}
              onBlur={() => void saveName()}
              onKeyDown={(e) => {
                if (e.key === "Enter") {
                  e.preventDefault();
                  void saveName();
                }
              }}
            />
            <p className="hint">Shown to teammates and on the changes you make.</p>
          </section>

          <section className="section">
            <h3>Identity</h3>
            <KeyRow label="Fingerprint" value={profile.fingerprint} />
            <KeyRow label="Signing key" value={profile.signingKey} tip="Ed25519 public key (hex)" />
            <KeyRow label="Encryption key" value={profile.encryptionKey} tip="X25519 public key (hex)" />
            <KeyRow label="User ID" value={profile.userId} />
            <KeyRow label="This device" value={profile.deviceId} />
            <p className="hint">
              Every change you make is signed with this key. Teammates can compare the fingerprint with you to make sure
              they have your real key.
            </p>
          </section>

          <section className="section">
            <h3>Key protection</h3>
            <div className={"storage-box " + (profile.storage === "file" ? "warn" : "ok")}>
              <strong>{STORAGE[profile.storage]?.title}</strong>
              <p>{STORAGE[profile.storage]?.text}</p>
            </div>
            {mode ? (
              <PasswordForm mode={mode} onCancel={() => setMode(null)} onDone={(p, toast) => done(p, toast)} />
            ) : profile.storage === "password" ? (
              <div className="row-actions">
                <button className="button" onClick={() => setMode("change")}>
                  Change master password
                </button>
                <button className="button" onClick={() => setMode("remove")}>
                  Turn off master password
                </button>
              </div>
            ) : (
              <div className="row-actions">
                <button
                  className={"button" + (profile.storage === "file" ? " primary" : "")}
                  onClick={() => setMode("set")}
                >
                  Set a master password
                </button>
              </div>
            )}
          </section>

          <section className="section">
            <h3>Diagnostics</h3>
            <button
              className="button"
              disabled={!has_shell()}
              onClick={() => api.open_logs_folder().catch((e) => notify(error_text(e), true))}
            >
              Open logs folder
            </button>
            <p className="hint">
              Errors, connections, sync and team events. Passwords, keys and invite links are never written there.
            </p>
          </section>
        </div>
      )}
    </Modal>
  );
}

export function KeyRow({ label, value, tip }: { label: string; value: string; tip?: string }) {
  return (
    <div className="key-row">
      <span className="key-label" title={tip}>
        {label}
      </span>
      <span className="key-value mono" title={value}>
        {value}
      </span>
      <button
        className="icon-button"
        title={`Copy ${label.toLowerCase()}`}
        aria-label={`Copy ${label.toLowerCase()}`}
        onClick={() => void navigator.clipboard?.writeText(value).catch(() => {})}
      >
        <Copy size={14} />
      </button>
    </div>
  );
}

function PasswordForm({
  mode,
  onCancel,
  onDone,
}: {
  mode: Mode;
  onCancel: () => void;
  onDone: (p: Profile, toast: string) => void;
}) {
  const [current, setCurrent] = useState("");
  const [next, setNext] = useState("");
  const [confirm, setConfirm] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const form = useRef<HTMLFormElement>(null);
  const showCurrent = mode !== "set";
  const showNew = mode !== "remove";
  const mismatch = showNew && confirm !== "" && confirm !== next;
  const valid = (!showCurrent || current !== "") && (!showNew || (next.length >= MIN_PASSWORD && next === confirm));

  const submit = async () => {
    if (!valid || busy) return;
    setError(null);
    setBusy(true);
    try {
      if (mode === "remove") {
        const p = await api.remove_master_password(current);
        onDone(
          p,
          p.storage === "keychain"
            ? "Master password off; your keys are back in the OS keychain"
            : "Master password off; your keys are now unprotected",
        );
      } else {
        const p = await api.set_master_password(mode === "change" ? current : null, next);
        onDone(p, mode === "set" ? "Master password set" : "Master password changed");
      }
    } catch (e) {
      setError(error_text(e));
      setBusy(false);
    }
  };

  return (
    <form
      ref={form}
      className="password-form"
      onSubmit={(e) => {
        e.preventDefault();
        void submit();
      }}
      onKeyDown={(e) => {
        if (e.key === "Escape") {
          e.stopPropagation();
          onCancel();
        }
      }}
    >
      {showCurrent && (
        <label className="field-label">
          Current master password
          <input
            className="field"
            type="password"
            placeholder="Current master password"
            autoFocus
            autoComplete="current-password"
            value={current}
            onChange={(e) => setCurrent(e.target.value)}
          />
        </label>
      )}
      {showNew && (
        <>
          <label className="field-label">
            New master password
            <input
              className="field"
              type="password"
              placeholder={`New master password (${MIN_PASSWORD}+ characters)`}
              autoFocus={!showCurrent}
              autoComplete="new-password"
              value={next}
              onChange={(e) => setNext(e.target.value)}
            />
          </label>
          <label className="field-label">
            Confirm new master password
            <input
              className="field"
              type="password"
              placeholder="Confirm"
              autoComplete="new-password"
              value={confirm}
              onChange={(e) => setConfirm(e.target.value)}
            />
          </label>
          {mismatch && <p className="note danger-text">The passwords don't match.</p>}
        </>
      )}
      {mode === "set" && (
        <p className="hint">You'll need it every time Spindlecrest starts. It can't be recovered if you forget it.</p>
      )}
      {error && <div className="danger-box">{error}</div>}
      <div className="row-actions">
        <button type="button" className="button" onClick={onCancel}>
          Cancel
        </button>
        <button
          type="submit"
          className={"button " + (mode === "remove" ? "danger" : "primary")}
          disabled={busy || !valid}
        >
          {busy ? "Working…" : mode === "remove" ? "Turn off" : mode === "set" ? "Set password" : "Change password"}
        </button>
      </div>
    </form>
  );
}
