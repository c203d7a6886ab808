import { useState } from "react";
import { enter_confirms, Modal } from "../../ui/Modal";
import { host_key_texts } from "../../lib/session";
import type { HostKeyQuestion, PromptQuestion } from "../../api";

type Answer = (value: string | null, save: boolean) => void;

const TRUST_NOTE = "Trusted keys are saved to this workspace's known hosts.";

export function HostKeyModal({ question, onAnswer }: { question: HostKeyQuestion; onAnswer: Answer }) {
  const t = host_key_texts(question);
  const cancel = () => onAnswer(null, false);
  const trust = () => onAnswer("yes", false);
  return (
    <Modal
      title={t.title}
      className="small"
      question
      danger={t.known}
      onClose={cancel}
      footer={
        t.known ? (
          <>
            <button className="button danger" onClick={trust}>
              {t.confirm}
            </button>
            <button className="button primary" autoFocus onClick={cancel}>
              {t.cancel}
            </button>
          </>
        ) : (
          <>
            <button className="button" onClick={cancel}>
              {t.cancel}
            </button>
            <button className="button primary" autoFocus onClick={trust}>
              {t.confirm}
            </button>
          </>
        )
      }
    >
      <p>{t.text}</p>
      <div className="key-box">
        <div className="key-label">{t.keyLabel}</div>
        <code className="mono fingerprint">{question.fingerprint}</code>
        {t.known && (
          <>
            <div className="key-label">Previously trusted</div>
            {question.knownFingerprints.map((f) => (
              <code key={f} className="mono fingerprint">
                {f}
              </code>
            ))}
          </>
        )}
      </div>
      <p className="hint">{TRUST_NOTE}</p>
    </Modal>
  );
}

// Titled by the session's tab; the server's text is the field's label, shown once.
export function PromptModal({
  title,
  question,
  onAnswer,
}: {
  title: string;
  question: PromptQuestion;
  onAnswer: Answer;
}) {
  const [value, setValue] = useState("");
  const [save, setSave] = useState(false);
  const cancel = () => onAnswer(null, false);
  const submit = () => onAnswer(value, save);
  return (
    <Modal
      title={title}
      className="small"
      question
      onClose={cancel}
      footer={
        <>
          <button className="button" onClick={cancel}>
            Cancel
          </button>
          <button className="button primary" onClick={submit}>
            Continue
          </button>
        </>
      }
    >
      {/* Enter in the field or on the save box answers, whatever the box says. */}
      <div onKeyDown={enter_confirms(submit)}>
        <label className="field-label">
          {question.message}
          <input
            className="field"
            type={question.echo ? "text" : "password"}
            autoFocus
            value={value}
            onChange={(e) => setValue(e.target.value)}
          />
        </label>
        {question.saveLabel !== null && (
          <label className="check">
            <input type="checkbox" checked={save} onChange={(e) => setSave(e.target.checked)} />
            {question.saveLabel}
          </label>
        )}
        {save && <p className="hint">Stored encrypted in the vault, and only if it works.</p>}
      </div>
    </Modal>
  );
}
