import { Modal } from "../ui/Modal";
import { SHORTCUTS } from "./shortcuts";

export function ShortcutsDialog({ onClose }: { onClose: () => void }) {
  return (
    <Modal title="Keyboard shortcuts" onClose={onClose} className="wide">
      <div className="shortcut-columns">
        {SHORTCUTS.map((g) => (
          <section key={g.group} className="shortcut-group">
            <h3>{g.group}</h3>
            <dl>
              {g.items.map((s) => (
                <div key={g.group + s.keys} className="shortcut-row">
                  <dt>
                    <kbd>{s.keys}</kbd>
                  </dt>
                  <dd>{s.meaning}</dd>
                </div>
              ))}
            </dl>
          </section>
        ))}
      </div>
    </Modal>
  );
}
