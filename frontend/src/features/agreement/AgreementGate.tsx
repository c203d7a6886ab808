import { useEffect, useState, type ReactNode } from "react";
import { api, error_text } from "../../api";
import { agreement_version } from "../../lib/agreement";
import { load_agreement } from "./document";

type Loaded = { text: string; accepted: boolean } | { error: string };

export function AgreementGate({ children }: { children: ReactNode }) {
  const [loaded, setLoaded] = useState<Loaded | null>(null);
  const [checked, setChecked] = useState(false);
  const [declined, setDeclined] = useState(false);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    let live = true;
    Promise.all([load_agreement(), api.get_eula_acceptance()]).then(
      ([text, stored]) => {
        if (live) setLoaded({ text, accepted: stored !== null && stored === agreement_version(text) });
      },
      (e) => {
        if (live) setLoaded({ error: error_text(e) });
      },
    );
    return () => {
      live = false;
    };
  }, []);

  if (!loaded) return null;
  if ("error" in loaded) {
    return (
      <div className="gate">
        <div className="card">
          <h1 className="card-title">Couldn't load the license agreement</h1>
          <p className="card-text">{loaded.error}</p>
        </div>
      </div>
    );
  }
  if (loaded.accepted) return <>{children}</>;

  const accept = async () => {
    setBusy(true);
    try {
      await api.accept_eula(agreement_version(loaded.text));
      setLoaded({ ...loaded, accepted: true });
    } catch (e) {
      setLoaded({ error: error_text(e) });
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="gate">
      <div className="card wide">
        <h1 className="card-title">Spindlecrest license agreement</h1>
        <p className="card-text">Please read the End User License Agreement.</p>
        <pre className="agreement-text" tabIndex={0}>
          {loaded.text}
        </pre>
        {declined ? (
          <>
            <p className="warning-box">
              Spindlecrest can only be used under this agreement. You can close the app now, or go back and accept it.
            </p>
            <div className="card-actions">
              <button className="button" onClick={() => setDeclined(false)}>
                Back
              </button>
            </div>
          </>
        ) : (
          <>
            <label className="check">
              <input type="checkbox" checked={checked} onChange={(e) => setChecked(e.target.checked)} />I have read and
              accept the End User License Agreement
            </label>
            <div className="card-actions">
              <button className="button" onClick={() => setDeclined(true)}>
                Decline
              </button>
              <button className="button primary" disabled={!checked || busy} onClick={accept}>
                Continue
              </button>
            </div>
          </>
        )}
      </div>
    </div>
  );
}
