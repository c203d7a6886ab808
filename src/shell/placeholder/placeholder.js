// Shown until the front-end is built: writes a line to the log through the back end and shows the answer.
const status = document.getElementById("status");
const handler = window.webkit?.messageHandlers?.ipc;
if (handler) {
  const call = { cmd: "log_message", args: { level: "info", message: "placeholder page loaded" } };
  handler.postMessage(JSON.stringify(call)).then((reply) => {
    const answer = JSON.parse(reply);
    status.textContent = answer.ok ? `Back end ready: ${JSON.stringify(answer.result)}` : `Error: ${answer.error}`;
  });
} else {
  status.textContent = "No back end";
}
