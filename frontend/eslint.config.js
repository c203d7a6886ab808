// Lints the front-end's import fences and a few plain faults; formatting is Prettier's.
import babelParser from "@babel/eslint-parser";
import reactHooks from "eslint-plugin-react-hooks";

const IPC = {
  group: ["**/ipc", "**/ipc/*"],
  message: "Call the back end through api/: only api/ and the start-up talk to ipc/.",
};
const UP_FROM_LIB = {
  group: ["**/app", "**/app/*", "**/features/**", "**/ui/*", "**/state/*", "react", "react-dom", "react/*"],
  message: "lib/ holds plain logic: no components, no window state.",
};
const UP_FROM_UI = {
  group: ["**/app", "**/app/*", "**/features/**", "**/state/*"],
  message: "ui/ holds plain components: they get what they show as properties.",
};
const UP_FROM_STATE = {
  group: ["**/app", "**/app/*", "**/features/**", "**/ui/*"],
  message: "state/ holds the window's state and shows nothing.",
};
const APP = {
  group: ["**/app", "**/app/*"],
  message: "app/ is the window's top: features take shared pieces from ui/ and state/.",
};

const fence = (...patterns) => ({ "no-restricted-imports": ["error", { patterns }] });

export default [
  { ignores: ["dist/", "node_modules/"] },
  {
    files: ["**/*.{ts,tsx,js,mjs}"],
    languageOptions: {
      parser: babelParser,
      parserOptions: {
        requireConfigFile: false,
        babelOptions: { babelrc: false, configFile: false, presets: ["@babel/preset-typescript"] },
      },
    },
    plugins: { "react-hooks": reactHooks },
    linterOptions: { reportUnusedDisableDirectives: "error" },
    rules: {
      "react-hooks/rules-of-hooks": "error",
      "react-hooks/exhaustive-deps": "error",
      "no-debugger": "error",
      "no-dupe-keys": "error",
      "no-duplicate-case": "error",
      "no-self-assign": "error",
      "no-unsafe-finally": "error",
      "no-unreachable": "error",
    },
  },
  { files: ["src/lib/**"], rules: fence(IPC, UP_FROM_LIB) },
  { files: ["src/ui/**"], rules: fence(IPC, UP_FROM_UI) },
  { files: ["src/state/**"], rules: fence(IPC, UP_FROM_STATE) },
  { files: ["src/features/**"], rules: fence(IPC, APP) },
  { files: ["src/app/**"], rules: fence(IPC) },
  // Tests put the in-memory back end in place and may render the window's pieces.
  { files: ["src/**/*.test.{ts,tsx}"], rules: { "no-restricted-imports": "off" } },
];
