import { useEffect, useState, type ReactNode } from "react";
import { api, error_text, type SecurityStatus } from "../../api";

export const MIN_PASSWORD = 8;

export function IdentityGate({ children }: { children: ReactNode }) {
  const [status, setStatus] = useState<SecurityStatus | null>(null);
  const [goOn, setGoOn] = useState(false);

  useEffect(() => {
    let live = true;
    api.key_status().then(
      (s) => live && setStatus(s),
      (e) => live && setStatus({ state: "error", message: error_text(e) }),
    );
    return () => {
      live = false;
    };
  }, []);

  if (!status) return null;
  if (status.state === "unlocked" || goOn) return <>{children}</>;
  return (
    <div className="gate">
      <div className="card">
        {status.state === "locked" && <LockScreen onStatus={setStatus} />}
        {status.state === "needsSetup" && <ProtectScreen onStatus={setStatus} />}
        {status.state === "error" && <ErrorScreen message={status.message ?? ""} onContinue={() => setGoOn(true)} />}
      </div>
    </div>
  );
}

function LockScreen({ onStatus }: { onStatus: (s: SecurityStatus) => void }) {
  const [password, setPassword] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const submit = async () => {
    if (password === "" || busy) return;
    setError(null);
    setBusy(true);
    try {
      onStatus(await api.unlock(password));
    } catch (e) {
      setError(error_text(e));
      setPassword("");
    } finally {
      setBusy(false);
    }
  };

  return (
    <form
      onSubmit={(e) => {
        e.preventDefault();
        void submit();
      }}
    >
      <h1 className="card-title">Spindlecrest is locked</h1>
      <p className="card-text">Enter your master password to unlock your identity and saved secrets.</p>
      <label className="field-label">
        Master password
        <input
          className="field"
          type="password"
          placeholder="Master password"
          autoFocus
          autoComplete="off"
          spellCheck={false}
          value={password}
          onChange={(e) => setPassword(e.target.value)}
        />
      </label>
      {error && <div className="danger-box">{error}</div>}
      <button className="button primary full" type="submit" disabled={busy || password === ""}>
        {busy ? "Unlocking…" : "Unlock"}
      </button>
      <p className="footnote">
        There's no way to recover a forgotten master password: your keys never leave this device unencrypted.
      </p>
    </form>
  );
}

function ProtectScreen({ onStatus }: { onStatus: (s: SecurityStatus) => void }) {
  const [password, setPassword] = useState("");
  const [confirm, setConfirm] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const mismatch = confirm !== "" && confirm !== password;
  // Said once the user has typed, since the placeholder with the minimum is gone by then.
  const short = password !== "" && password.length < MIN_PASSWORD;
  const valid = password.length >= MIN_PASSWORD && password === confirm;

  const run = async (pw: string | null) => {
    setError(null);
    setBusy(true);
    try {
      onStatus(await api.setup_identity(pw));
    } catch (e) {
      setError(error_text(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          if (valid && !busy) void run(password);
        }}
      >
        <h1 className="card-title">Protect your identity</h1>
        <p className="card-text">
          Spindlecrest creates a signing and encryption key for you on first launch. There's no system keychain on this
          machine to keep them in, so choose a master password to encrypt them. You'll enter it each time the app
          starts.
        </p>
        <label className="field-label">
          Master password
          <input
            className="field"
            type="password"
            placeholder={`Master password (${MIN_PASSWORD}+ characters)`}
            autoFocus
            autoComplete="new-password"
            value={password}
            onChange={(e) => setPassword(e.target.value)}
          />
        </label>
        <label className="field-label">
          Confirm master password
          <input
            className="field"
            type="password"
            placeholder="Confirm"
            autoComplete="new-password"
            value={confirm}
            onChange={(e) => setConfirm(e.target.value)}
          />
        </label>
        {short && <p className="note danger-text">{`Use at least ${MIN_PASSWORD} characters.`}</p>}
        {mismatch && <p className="note danger-text">The passwords don't match.</p>}
        {error && <div className="danger-box">{error}</div>}
        <button className="button primary full" type="submit" disabled={busy || !valid}>
          {busy ? "Setting up…" : "Set master password"}
        </button>
      </form>
      <hr className="divider" />
      <button className="button full" disabled={busy} onClick={() => void run(null)}>
        Continue without a master password
      </button>
      <p className="footnote">
        The keys are then stored unencrypted in the app's data folder, readable by anything running as your user. You
        can add a master password later in Profile &amp; security.
      </p>
    </div>
  );
}

function ErrorScreen({ message, onContinue }: { message: string; onContinue: () => void }) {
  return (
    <div>
      <h1 className="card-title">Your identity keys can't be loaded</h1>
      <p className="card-text">{message}</p>
      <p className="card-text">
        Your connections and tags are safe. Saved passwords and keys stay encrypted until the identity key is back (for
        example, by restoring the OS keychain entry <code>com.spindlecrest.app</code>). Changes you make meanwhile are
        signed once it is.
      </p>
      <button className="button primary full" onClick={onContinue}>
        Continue without saved secrets
      </button>
    </div>
  );
}
