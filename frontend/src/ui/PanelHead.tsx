import type { ReactNode } from "react";
import { X } from "lucide-react";

// The head of a right-hand panel: its title, any buttons, then the close button.
export function PanelHead({
  title,
  closeLabel,
  onClose,
  children,
}: {
  title: string;
  closeLabel: string;
  onClose: () => void;
  children?: ReactNode;
}) {
  return (
    <header className="panel-head">
      <h2>{title}</h2>
      {children}
      <button type="button" className="icon-button" title={closeLabel} aria-label={closeLabel} onClick={onClose}>
        <X size={16} />
      </button>
    </header>
  );
}
