// The access token kept for this browser tab, and the service's health shown on every page.
//
// The token lives in sessionStorage: it is forgotten when the tab closes. Protected requests
// carry it as a query suffix ("&token=" or "?token="), which the service takes off.

const TOKEN_KEY = "depthwatch.token";
const HEALTH_INTERVAL_MS = 3000;

export function getToken() { return sessionStorage.getItem(TOKEN_KEY) || ""; }

export function setToken(token) {
    if (token)
        sessionStorage.setItem(TOKEN_KEY, token);
    else
        sessionStorage.removeItem(TOKEN_KEY);
}

// The path (with or without a query) with the token appended when one is kept.
export function withToken(path) {
    const token = getToken();
    if (!token)
        return path;
    return `${path}${path.includes("?") ? "&" : "?"}token=${token}`;
}

// Letters, digits and "-._~": the service reads queries without decoding them.
export function tokenIsUsable(token) { return /^[A-Za-z0-9._~-]+$/.test(token); }

// The health line: "ok" or the cameras that are not delivering.
export function healthText(status, body) {
    const cameras = Array.isArray(body && body.cameras) ? body.cameras : [];
    if (status === 200) {
        return cameras.length === 0 ? "Healthy (no camera enabled)"
                                    : `Healthy (${cameras.length} camera${cameras.length > 1 ? "s" : ""})`;
    }
    const failing = cameras.filter((c) => c.state !== "ok" && c.state !== "paused")
                        .map((c) => `${c.name || "sensor " + c.sensor}: ${c.state}`);
    return `Cameras failing: ${failing.join(", ") || "unknown"}`;
}

async function pollHealth(element) {
    let state = "unknown";
    let text = "Service unreachable";
    try {
        const reply = await fetch("/healthz", {cache : "no-store"});
        const body = await reply.json();
        state = reply.status === 200 ? "ok" : "failing";
        text = healthText(reply.status, body);
    } catch (e) {
        state = "unreachable";
    }
    element.dataset.health = state;
    element.textContent = text;
}

function startHealth() {
    const element = document.getElementById("health");
    if (!element)
        return;
    pollHealth(element);
    setInterval(() => pollHealth(element), HEALTH_INTERVAL_MS);
}

// The set-up page's token form: keep a token for this tab, or set a new one on the service.
function startTokenForm() {
    const form = document.getElementById("token-form");
    if (!form)
        return;
    const message = document.getElementById("token-message");
    const show = (text, kind) => {
        message.textContent = text;
        message.dataset.kind = kind;
    };
    document.getElementById("token-state").textContent =
        getToken() ? "A token is kept for this tab." : "No token is kept for this tab.";
    form.addEventListener("submit", (event) => {
        event.preventDefault();
        const token = form.elements["token"].value.trim();
        if (token && !tokenIsUsable(token)) {
            show("Use letters, digits and - . _ ~ only.", "error");
            return;
        }
        setToken(token);
        location.reload();
    });
    document.getElementById("token-change").addEventListener("submit", async (event) => {
        event.preventDefault();
        const fresh = event.target.elements["new-token"].value.trim();
        if (fresh && !tokenIsUsable(fresh)) {
            show("Use letters, digits and - . _ ~ only.", "error");
            return;
        }
        let reply;
        try {
            const answer = await fetch(withToken(`/config?sets^CONFIG^AccessToken^${fresh}`),
                                       {cache : "no-store"});
            reply = answer.status === 403 ? "ERROR: the token kept for this tab is not accepted."
                                          : await answer.text();
        } catch (e) {
            reply = `ERROR: ${e.message || e}`;
        }
        if (reply !== "OK") {
            show(reply, "error");
            return;
        }
        setToken(fresh);
        show(fresh ? "The service now needs the new token." : "The service is open again.", "ok");
        document.getElementById("token-state").textContent =
            fresh ? "A token is kept for this tab." : "No token is kept for this tab.";
    });
}

if (typeof document !== "undefined") {
    startHealth();
    startTokenForm();
}
