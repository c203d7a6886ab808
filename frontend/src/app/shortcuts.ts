export interface Shortcut {
  keys: string;
  meaning: string;
}

export const SHORTCUTS: { group: string; items: Shortcut[] }[] = [
  {
    group: "Find",
    items: [
      { keys: "Ctrl K", meaning: "Command palette" },
      { keys: "/", meaning: "Focus filter" },
      { keys: "Esc", meaning: "Clear filter / close panel / clear selection" },
    ],
  },
  {
    group: "Navigate & select",
    items: [
      { keys: "↑ ↓  or  J K", meaning: "Move" },
      { keys: "Shift ↑ ↓", meaning: "Extend selection" },
      { keys: "X", meaning: "Toggle selection" },
      { keys: "Ctrl A", meaning: "Select all in view" },
      { keys: "Ctrl/Shift + click", meaning: "Multi-select" },
    ],
  },
  {
    group: "Act",
    items: [
      { keys: "Enter", meaning: "Connect (new terminal tab)" },
      { keys: "Shift Enter", meaning: "Open in system terminal" },
      { keys: "Ctrl N", meaning: "New connection" },
      { keys: "Ctrl ,", meaning: "Settings" },
      { keys: "E", meaning: "Edit" },
      { keys: "T", meaning: "Tag (single or bulk)" },
      { keys: "F", meaning: "Toggle favorite" },
      { keys: "Del", meaning: "Delete" },
      { keys: "Ctrl Z", meaning: "Undo delete" },
      { keys: "?", meaning: "This help" },
    ],
  },
  {
    group: "Terminal",
    items: [
      { keys: "Ctrl Tab", meaning: "Next tab (Shift: previous)" },
      { keys: "Ctrl Shift W", meaning: "Close tab" },
      { keys: "Ctrl Shift K", meaning: "Command palette" },
      { keys: "Ctrl Shift F", meaning: "Find in terminal" },
      { keys: "Ctrl Shift E", meaning: "Files and ports panel" },
      { keys: "F6", meaning: "Move between the terminal and the panel" },
      { keys: "Esc", meaning: "From the panel, back to the terminal" },
      { keys: "Ctrl Shift C / V", meaning: "Copy / paste" },
      { keys: "Ctrl + / − / 0", meaning: "Zoom in / out / reset" },
      { keys: "Enter", meaning: "Reconnect a closed session" },
    ],
  },
];
