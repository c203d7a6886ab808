import { useEffect, useState, type ReactNode } from "react";
import { api, error_text, type SecurityStatus } from "../../api";
import { useStore } from "../../state/store";

export const MIN_PASSWORD = 8;

export function IdentityGate({ children }: { children: ReactNode }) {
  const [status, setStatus] = useState<SecurityStatus | null>(null);
  const [goOn, setGoOn] = useState(false);
  // Where the key found at start is kept, once a new identity stands beside it.
  const [keptAs, setKeptAs] = useState<string | null>(null);
  // Pairing was asked for: the network dialog opens on entering a code once unlocked.
  const [pairing, setPairing] = useState(false);
  const unlocked = status?.state === "unlocked";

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

  useEffect(() => {
    if (unlocked && pairing) {
      setPairing(false);
      useStore.getState().openDialog({ kind: "network", pair: "enter" });
    }
  }, [unlocked, pairing]);

  if (!status) return null;
  if (goOn || (unlocked && !status.recovered)) return <>{children}</>;
  const startNew = (pair: boolean) => async () => {
    const next = await api.start_new_identity();
    if (next.keptAs) setKeptAs(next.keptAs);
    setPairing(pair);
    setStatus(next);
  };
  return (
    <div className="gate">
      <div className="card">
        {status.state === "unlocked" && <RecoveredScreen onContinue={() => setGoOn(true)} />}
        {status.state === "locked" && <LockScreen onStatus={setStatus} />}
        {status.state === "needsSetup" && <ProtectScreen keptAs={keptAs} onStatus={setStatus} />}
        {status.state === "keyKept" && <KeptScreen status={status} onPair={startNew(true)} onNew={startNew(false)} />}
        {status.state === "error" && <ErrorScreen message={status.message ?? ""} onContinue={() => setGoOn(true)} />}
      </div>
    </div>
  );
}

// The identity taken up again in a new library.
function RecoveredScreen({ onContinue }: { onContinue: () => void }) {
  return (
    <div>
      <h1 className="card-title">Your identity is back</h1>
      <p className="card-text">
        The library file was missing or empty, so Spindlecrest started a new one with your identity key. Your paired
        devices and your teams will bring the records back when they sync with this device: your Personal workspace from
        your other devices, your team workspaces from your teammates and your devices.
      </p>
      <button className="button primary full" autoFocus onClick={onContinue}>
        Continue
      </button>
    </div>
  );
}

// A key found without its library, and nothing that says whose it is: kept, never replaced.
function KeptScreen({
  status,
  onPair,
  onNew,
}: {
  status: SecurityStatus;
  onPair: () => Promise<void>;
  onNew: () => Promise<void>;
}) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [asked, setAsked] = useState(false);
  const entries = status.keychainEntries ?? [];

  const run = (action: () => Promise<void>) => async () => {
    setError(null);
    setBusy(true);
    try {
      await action();
    } catch (e) {
      setError(error_text(e));
      setBusy(false);
    }
  };

  const kept = status.keepAs ? (
    <>
      Your current key stays beside it as <code>{status.keepAs}</code> in the data folder.
    </>
  ) : (
    <>
      Your current key stays in the OS keychain (<code>com.spindlecrest.app</code>) as it is.
    </>
  );
  return (
    <div>
      <h1 className="card-title">Your identity key is kept</h1>
      {status.keyFile ? (
        <p className="card-text">
          This device has an identity key (<code>{status.keyFile}</code>), but the library file is missing or empty, and
          this key file comes from an earlier version that doesn&apos;t say whose identity it is. Spindlecrest keeps it
          and never replaces it.
        </p>
      ) : (
        <p className="card-text">
          The OS keychain holds an identity key (
          {entries.map((e, i) => (
            <span key={e}>
              {i > 0 && ", "}
              <code>{e}</code>
            </span>
          ))}
          ), but the library file that says which identity this device uses is missing or empty. Spindlecrest keeps it
          and never replaces it.
        </p>
      )}
      <p className="card-text">
        Pair this device with another of your devices to get your identity and your records back. Pairing needs an
        identity here first: Spindlecrest makes one for the moment, then opens pairing. {kept}
      </p>
      {error && <div className="danger-box">{error}</div>}
      <button className="button primary full" disabled={busy} onClick={() => void run(onPair)()}>
        Pair with another of your devices
      </button>
      <hr className="divider" />
      {asked ? (
        <>
          <p className="card-text">A new identity starts an empty library with new keys. {kept}</p>
          <div className="row-actions">
            <button className="button" disabled={busy} onClick={() => setAsked(false)}>
              Cancel
            </button>
            <button className="button danger" disabled={busy} onClick={() => void run(onNew)()}>
              Make a new identity
            </button>
          </div>
        </>
      ) : (
        <button className="button full" disabled={busy} onClick={() => setAsked(true)}>
          Start with a new identity…
        </button>
      )}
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

function ProtectScreen({ keptAs, onStatus }: { keptAs: string | null; onStatus: (s: SecurityStatus) => void }) {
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
        {keptAs && (
          <p className="card-text">
            Your earlier key is kept as <code>{keptAs}</code> in the data folder.
          </p>
        )}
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
