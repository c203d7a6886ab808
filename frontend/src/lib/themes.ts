// The built-in colour themes, and applying one to the document.

export const UI_ROLES = [
  "canvas",
  "surface",
  "raised",
  "hover",
  "line",
  "line-strong",
  "fg",
  "muted",
  "faint",
  "accent",
  "accent-strong",
  "danger",
  "success",
  "warn",
] as const;
export type UiRole = (typeof UI_ROLES)[number];

export const ANSI_ROLES = [
  "foreground",
  "black",
  "red",
  "green",
  "yellow",
  "blue",
  "magenta",
  "cyan",
  "white",
  "brightBlack",
  "brightRed",
  "brightGreen",
  "brightYellow",
  "brightBlue",
  "brightMagenta",
  "brightCyan",
  "brightWhite",
] as const;
export type AnsiRole = (typeof ANSI_ROLES)[number];

export interface Theme {
  id: string;
  name: string;
  dark: boolean;
  ui: Record<UiRole, string>;
  ansi: Record<AnsiRole, string>;
}

export const THEMES: readonly Theme[] = [
  {
    id: "midnight",
    name: "Midnight",
    dark: true,
    ui: {
      canvas: "#0a0d13",
      surface: "#10141c",
      raised: "#161b26",
      hover: "#1b2130",
      line: "#222a38",
      "line-strong": "#2e3849",
      fg: "#e6e9f0",
      muted: "#8d96aa",
      faint: "#5d667a",
      accent: "#818cf8",
      "accent-strong": "#6366f1",
      danger: "#f87171",
      success: "#34d399",
      warn: "#fbbf24",
    },
    ansi: {
      foreground: "#e6e9f0",
      black: "#1b2130",
      red: "#f87171",
      green: "#34d399",
      yellow: "#fbbf24",
      blue: "#60a5fa",
      magenta: "#c084fc",
      cyan: "#22d3ee",
      white: "#d1d5db",
      brightBlack: "#5d667a",
      brightRed: "#fca5a5",
      brightGreen: "#6ee7b7",
      brightYellow: "#fde68a",
      brightBlue: "#93c5fd",
      brightMagenta: "#d8b4fe",
      brightCyan: "#67e8f9",
      brightWhite: "#f9fafb",
    },
  },
  {
    id: "daylight",
    name: "Daylight",
    dark: false,
    ui: {
      canvas: "#f3f4f7",
      surface: "#ffffff",
      raised: "#f8f9fb",
      hover: "#eceef3",
      line: "#e1e4ea",
      "line-strong": "#cdd2db",
      fg: "#1a1d24",
      muted: "#5b6272",
      faint: "#8b92a1",
      accent: "#4f46e5",
      "accent-strong": "#4338ca",
      danger: "#dc2626",
      success: "#059669",
      warn: "#b45309",
    },
    ansi: {
      foreground: "#1a1d24",
      black: "#1a1d24",
      red: "#c81e1e",
      green: "#047857",
      yellow: "#a16207",
      blue: "#1d4ed8",
      magenta: "#9333ea",
      cyan: "#0e7490",
      white: "#d4d7de",
      brightBlack: "#6b7280",
      brightRed: "#ef4444",
      brightGreen: "#10b981",
      brightYellow: "#ca8a04",
      brightBlue: "#3b82f6",
      brightMagenta: "#a855f7",
      brightCyan: "#0891b2",
      brightWhite: "#f9fafb",
    },
  },
  {
    id: "solarized-dark",
    name: "Solarized Dark",
    dark: true,
    ui: {
      canvas: "#002b36",
      surface: "#06323d",
      raised: "#073642",
      hover: "#0b3f4c",
      line: "#124b58",
      "line-strong": "#1c5a68",
      fg: "#eee8d5",
      muted: "#93a1a1",
      faint: "#657b83",
      accent: "#2aa1d8",
      "accent-strong": "#268bd2",
      danger: "#dc322f",
      success: "#859900",
      warn: "#b58900",
    },
    ansi: {
      foreground: "#eee8d5",
      black: "#073642",
      red: "#dc322f",
      green: "#859900",
      yellow: "#b58900",
      blue: "#268bd2",
      magenta: "#d33682",
      cyan: "#2aa198",
      white: "#eee8d5",
      brightBlack: "#586e75",
      brightRed: "#cb4b16",
      brightGreen: "#93a52e",
      brightYellow: "#c9a227",
      brightBlue: "#4aa3e0",
      brightMagenta: "#6c71c4",
      brightCyan: "#3fbfb4",
      brightWhite: "#fdf6e3",
    },
  },
  {
    id: "solarized-light",
    name: "Solarized Light",
    dark: false,
    ui: {
      canvas: "#fdf6e3",
      surface: "#fffbf0",
      raised: "#f7f0dc",
      hover: "#eee8d5",
      line: "#e4dcc3",
      "line-strong": "#d3caae",
      fg: "#073642",
      muted: "#586e75",
      faint: "#93a1a1",
      accent: "#268bd2",
      "accent-strong": "#1f74b0",
      danger: "#dc322f",
      success: "#859900",
      warn: "#b58900",
    },
    ansi: {
      foreground: "#073642",
      black: "#073642",
      red: "#dc322f",
      green: "#859900",
      yellow: "#b58900",
      blue: "#268bd2",
      magenta: "#d33682",
      cyan: "#2aa198",
      white: "#eee8d5",
      brightBlack: "#586e75",
      brightRed: "#cb4b16",
      brightGreen: "#6f8000",
      brightYellow: "#9a7400",
      brightBlue: "#1f74b0",
      brightMagenta: "#6c71c4",
      brightCyan: "#238a82",
      brightWhite: "#002b36",
    },
  },
  {
    id: "dracula",
    name: "Dracula",
    dark: true,
    ui: {
      canvas: "#21222c",
      surface: "#282a36",
      raised: "#2f3241",
      hover: "#363948",
      line: "#3a3d4e",
      "line-strong": "#44475a",
      fg: "#f8f8f2",
      muted: "#a9abc0",
      faint: "#6272a4",
      accent: "#bd93f9",
      "accent-strong": "#9f6ef0",
      danger: "#ff5555",
      success: "#50fa7b",
      warn: "#f1fa8c",
    },
    ansi: {
      foreground: "#f8f8f2",
      black: "#21222c",
      red: "#ff5555",
      green: "#50fa7b",
      yellow: "#f1fa8c",
      blue: "#bd93f9",
      magenta: "#ff79c6",
      cyan: "#8be9fd",
      white: "#f8f8f2",
      brightBlack: "#6272a4",
      brightRed: "#ff6e6e",
      brightGreen: "#69ff94",
      brightYellow: "#ffffa5",
      brightBlue: "#d6acff",
      brightMagenta: "#ff92df",
      brightCyan: "#a4ffff",
      brightWhite: "#ffffff",
    },
  },
  {
    id: "nord",
    name: "Nord",
    dark: true,
    ui: {
      canvas: "#2e3440",
      surface: "#333a47",
      raised: "#3b4252",
      hover: "#414a5b",
      line: "#434c5e",
      "line-strong": "#4c566a",
      fg: "#eceff4",
      muted: "#b4bccb",
      faint: "#7b869a",
      accent: "#88c0d0",
      "accent-strong": "#5e81ac",
      danger: "#bf616a",
      success: "#a3be8c",
      warn: "#ebcb8b",
    },
    ansi: {
      foreground: "#eceff4",
      black: "#3b4252",
      red: "#bf616a",
      green: "#a3be8c",
      yellow: "#ebcb8b",
      blue: "#81a1c1",
      magenta: "#b48ead",
      cyan: "#88c0d0",
      white: "#e5e9f0",
      brightBlack: "#4c566a",
      brightRed: "#d08770",
      brightGreen: "#b5cf9e",
      brightYellow: "#f0d9a6",
      brightBlue: "#9bb5d0",
      brightMagenta: "#c6a3c0",
      brightCyan: "#8fbcbb",
      brightWhite: "#eceff4",
    },
  },
  {
    id: "gruvbox-dark",
    name: "Gruvbox Dark",
    dark: true,
    ui: {
      canvas: "#1d2021",
      surface: "#242728",
      raised: "#282828",
      hover: "#32302f",
      line: "#3c3836",
      "line-strong": "#504945",
      fg: "#ebdbb2",
      muted: "#bdae93",
      faint: "#7c6f64",
      accent: "#fe8019",
      "accent-strong": "#d65d0e",
      danger: "#fb4934",
      success: "#b8bb26",
      warn: "#fabd2f",
    },
    ansi: {
      foreground: "#ebdbb2",
      black: "#282828",
      red: "#cc241d",
      green: "#98971a",
      yellow: "#d79921",
      blue: "#458588",
      magenta: "#b16286",
      cyan: "#689d6a",
      white: "#a89984",
      brightBlack: "#928374",
      brightRed: "#fb4934",
      brightGreen: "#b8bb26",
      brightYellow: "#fabd2f",
      brightBlue: "#83a598",
      brightMagenta: "#d3869b",
      brightCyan: "#8ec07c",
      brightWhite: "#fbf1c7",
    },
  },
];

export const THEME_STORAGE_KEY = "spindlecrest.theme";

export function theme_by_id(id: string | null | undefined): Theme {
  return THEMES.find((t) => t.id === id) ?? THEMES[0];
}

export interface TerminalColors extends Record<AnsiRole, string> {
  background: string;
  cursor: string;
  cursorAccent: string;
  selectionBackground: string;
}

export function terminal_colors(theme: Theme): TerminalColors {
  return {
    ...theme.ansi,
    background: theme.ui.canvas,
    cursor: theme.ui.accent,
    cursorAccent: theme.ui.canvas,
    selectionBackground: theme.ui["accent-strong"] + "55",
  };
}

type Subscriber = (theme: Theme) => void;
const subscribers = new Set<Subscriber>();
let currentTheme: Theme = THEMES[0];

export function current_theme(): Theme {
  return currentTheme;
}

// Terminals subscribe so that they re-colour themselves when the theme changes.
export function subscribe_theme(fn: Subscriber): () => void {
  subscribers.add(fn);
  return () => {
    subscribers.delete(fn);
  };
}

export function apply_theme(id: string | null | undefined): Theme {
  const theme = theme_by_id(id);
  currentTheme = theme;
  const root = document.documentElement;
  for (const role of UI_ROLES) root.style.setProperty(`--color-${role}`, theme.ui[role]);
  root.style.colorScheme = theme.dark ? "dark" : "light";
  root.style.setProperty("--tag-ink-mix", theme.dark ? "0%" : "40%");
  try {
    localStorage.setItem(THEME_STORAGE_KEY, theme.id);
  } catch {
    // storage unavailable: the theme still applies for this page
  }
  for (const fn of [...subscribers]) fn(theme);
  return theme;
}

export function stored_theme_id(): string | null {
  try {
    return localStorage.getItem(THEME_STORAGE_KEY);
  } catch {
    return null;
  }
}
