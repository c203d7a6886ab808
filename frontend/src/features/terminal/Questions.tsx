import { useState } from "react";
import { host_key_texts, type HostKeyQuestion, type PromptQuestion } from "../../lib/session";

type Answer = (value: string | null, save: boolean) => void;

function Frame({ title, danger, onCancel, children }: { title: string; danger?: boolean; onCancel: () => void; children: React.ReactNode }) {
  return (
    <div className="backdrop">
      <div
        className="modal small"
        role="dialog"
        aria-modal="true"
        aria-label={title}
        tabIndex={-1}
        onKeyDown={(e) => {
          if (e.key === "Escape") {
            e.stopPropagation();
            onCancel();
          }
        }}
      >
        <header className="modal-head">
          <h2 className={danger ? "danger-text" : undefined}>{title}</h2>
        </header>
        {children}
      </div>
    </div>
  );
}

const TRUST_NOTE = "Trusted keys are saved to this workspace's known hosts.";

export function HostKeyModal({ question, onAnswer }: { question: HostKeyQuestion; onAnswer: Answer }) {
  const t = host_key_texts(question);
  const cancel = () => onAnswer(null, false);
  const trust = () => onAnswer("yes", false);
  return (
    <Frame title={t.title} danger={t.known} onCancel={cancel}>
      <div className="modal-body">
        <p>{t.text}</p>
        <div className="key-box">
          <div className="key-label">{t.keyLabel}</div>
          <code className="mono fingerprint">{question.fingerprint}</code>
          {t.known && (
            <>
              <div className="key-label">Previously trusted</div>
              {question.knownFingerprints.map((f) => (
                <code key={f} className="mono fingerprint">{f}</code>
              ))}
            </>
          )}
        </div>
        <p className="hint">{TRUST_NOTE}</p>
      </div>
      <footer className="modal-foot">
        {t.known ? (
          <>
            <button className="button danger" onClick={trust}>{t.confirm}</button>
            <button className="button primary" autoFocus onClick={cancel}>{t.cancel}</button>
          </>
        ) : (
          <>
            <button className="button" onClick={cancel}>{t.cancel}</button>
            <button className="button primary" autoFocus onClick={trust}>{t.confirm}</button>
          </>
        )}
      </footer>
    </Frame>
  );
}

export function PromptModal({ question, onAnswer }: { question: PromptQuestion; onAnswer: Answer }) {
  const [value, setValue] = useState("");
  const [save, setSave] = useState(false);
  const cancel = () => onAnswer(null, false);
  return (
    <Frame title={question.message} onCancel={cancel}>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          onAnswer(value, save);
        }}
      >
        <div className="modal-body">
          <label className="field-label">
            {question.message}
            <input className="field" type={question.echo ? "text" : "password"} autoFocus value={value}
              onChange={(e) => setValue(e.target.value)} />
          </label>
          {question.saveLabel !== null && (
            <label className="check">
              <input type="checkbox" checked={save} onChange={(e) => setSave(e.target.checked)} />
              {question.saveLabel}
            </label>
          )}
          {save && <p className="hint">Stored encrypted in the vault, and only if it works.</p>}
        </div>
        <footer className="modal-foot">
          <button type="button" className="button" onClick={cancel}>Cancel</button>
          <button type="submit" className="button primary">Continue</button>
        </footer>
      </form>
    </Frame>
  );
}
