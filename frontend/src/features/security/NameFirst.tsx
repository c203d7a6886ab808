// Asks for the user's name before a step that shows it to other people, while the profile still
// has the name a user has until they choose one; the name is saved to the profile.
import { useEffect, useState, type ComponentProps, type ReactNode } from "react";
import { api, error_text } from "../../api";
import { Modal } from "../../ui/Modal";

// The display name of a user who never chose one.
export const UNCHOSEN_NAME = "Me";

export const is_unchosen_name = (name: string) => name.trim().toLowerCase() === UNCHOSEN_NAME.toLowerCase();

type Notify = (text: string, error?: boolean) => void;

// Whether the profile's name was chosen (null until the profile is read), and a setter for when
// the form saved one.
function useNameChosen(notify: Notify): [boolean | null, () => void] {
  const [named, setNamed] = useState<boolean | null>(null);
  useEffect(() => {
    let live = true;
    api.get_profile().then(
      (p) => live && setNamed(!is_unchosen_name(p.displayName)),
      (e) => live && notify(error_text(e), true),
    );
    return () => {
      live = false;
    };
  }, [notify]);
  return [named, () => setNamed(true)];
}

interface FormProps {
  // Why the name is needed, shown above the field.
  why: string;
  onSaved: () => void;
  onCancel: () => void;
}

// The children once a name is chosen; until then the name form.
export function NameFirst({
  why,
  notify,
  onCancel,
  children,
}: Omit<FormProps, "onSaved"> & {
  notify: Notify;
  children: ReactNode;
}) {
  const [named, setNamed] = useNameChosen(notify);
  if (named === null) return null;
  if (named) return <>{children}</>;
  return <NameForm why={why} onSaved={setNamed} onCancel={onCancel} />;
}

// A dialog whose body and footer show once a name is chosen; until then the name form.
export function NamedModal({
  why,
  notify,
  footer,
  children,
  ...modal
}: ComponentProps<typeof Modal> & { why: string; notify: Notify }) {
  const [named, setNamed] = useNameChosen(notify);
  return (
    <Modal {...modal} footer={named ? footer : undefined}>
      {named === false && <NameForm why={why} onSaved={setNamed} onCancel={modal.onClose} />}
      {named && children}
    </Modal>
  );
}

function NameForm({ why, onSaved, onCancel }: FormProps) {
  const [name, setName] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);

  const save = async () => {
    if (saving) return;
    if (is_unchosen_name(name)) {
      setError("Choose the name people will know you by.");
      return;
    }
    setSaving(true);
    try {
      await api.update_profile(name);
      onSaved();
    } catch (e) {
      setError(error_text(e));
      setSaving(false);
    }
  };
  return (
    <div className="name-first">
      <p className="hint">{why}</p>
      <label className="field-label">
        Your name
        <input
          className="field"
          autoFocus
          autoComplete="name"
          value={name}
          onChange={(e) => {
            setName(e.target.value);
            setError(null);
          }}
          onKeyDown={(e) => {
            if (e.key === "Enter") void save();
          }}
        />
      </label>
      {error && <p className="danger-text small">{error}</p>}
      <div className="row-actions">
        <button className="button" onClick={onCancel}>
          Cancel
        </button>
        <button className="button primary" disabled={saving || name.trim() === ""} onClick={() => void save()}>
          Continue
        </button>
      </div>
    </div>
  );
}
