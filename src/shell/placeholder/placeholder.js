// Shown until the front-end is built: writes a line to the log through the back end and shows the answer.
const status = document.getElementById("status");
const bridge = window.__scBridge;
if (bridge?.call) {
  bridge.call("log_message", { level: "info", message: "placeholder page loaded" }).then((reply) => {
    const answer = JSON.parse(reply);
    status.textContent = answer.ok ? `Back end ready: ${JSON.stringify(answer.result)}` : `Error: ${answer.error}`;
  });
} else {
  status.textContent = "No back end";
}
