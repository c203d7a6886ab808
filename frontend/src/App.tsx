import { useEffect, useState } from "react";
import { invoke } from "./ipc";

export function App() {
  const [result, setResult] = useState("…");
  useEffect(() => {
    invoke("log_message", { level: "info", message: "page loaded" }).then(
      (r) => setResult("log_message: " + JSON.stringify(r)),
      (e) => setResult("log_message failed: " + String(e)),
    );
  }, []);
  return (
    <main>
      <h1>Spindlecrest</h1>
      <p id="ipc-result">{result}</p>
    </main>
  );
}
