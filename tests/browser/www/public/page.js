// Opens a WebSocket on the path of the status query and shows what comes back.
const socketState = document.getElementById("socket");
const echo = document.getElementById("echo");
const socket = new WebSocket(`ws://${location.host}/json`);
window.depthwatchSocket = socket;
socket.addEventListener("open", () => {
    socketState.textContent = "open";
});
socket.addEventListener("message", (event) => {
    echo.textContent = event.data;
});
socket.addEventListener("close", () => {
    socketState.textContent = "closed";
});
