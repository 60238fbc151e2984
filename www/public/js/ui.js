// Parts every page shares: the connection state in the top bar and the list of error replies.
// Everything the service sends is put into the page as text, never as markup.

import {clockText} from "./status.js";

export function element(tag, attributes = {}, ...children) {
    const node = document.createElement(tag);
    for (const [name, value] of Object.entries(attributes)) {
        if (value === undefined || value === null || value === false)
            continue;
        if (name === "class")
            node.className = value;
        else if (name === "text")
            node.textContent = value;
        else if (name.startsWith("on") && typeof value === "function") {
            node.addEventListener(name.slice(2), value);
        } else if (value === true)
            node.setAttribute(name, "");
        else
            node.setAttribute(name, String(value));
    }
    for (const child of children) {
        if (child === null || child === undefined || child === false)
            continue;
        node.append(child instanceof Node ? child : document.createTextNode(String(child)));
    }
    return node;
}

// How one link's state counts for the page as a whole.
const LEVEL = {
    open : "ok",
    live : "ok",
    connecting : "connecting",
    waiting : "idle",
    idle : "idle",
    stalled : "idle",
    closed : "down",
    retrying : "down",
    stopped : "ok",
};

const LINK_TEXT = {
    open : "connected",
    live : "live",
    connecting : "connecting…",
    waiting : "connected, waiting for pictures",
    idle : "connected, no answers",
    stalled : "stalled",
    closed : "disconnected",
    retrying : "reconnecting",
    stopped : "off",
};

// The connection state shown in the top bar: one line for the page, one per link (socket or
// picture streams) underneath. The element carries data-state: connected, connecting, idle or
// reconnecting.
export class ConnectionPanel {
    constructor(root) {
        this.root = root;
        this.summary = root.querySelector(".connection-summary");
        this.list = root.querySelector(".connection-links");
        this.links = new Map();
    }

    // Registers a link and returns a function (state, detail) that updates it.
    link(name, label) {
        const item = element(
            "li",
            {"data-link" : name, "data-state" : "connecting"},
            element("span", {class : "dot"}),
            element("span", {class : "link-label", text : label}),
            element("span", {class : "link-state", text : LINK_TEXT.connecting}),
        );
        this.list.append(item);
        this.links.set(name, {item, state : "connecting", detail : ""});
        this.render();
        return (state, detail = "") => {
            const entry = this.links.get(name);
            entry.state = state;
            entry.detail = detail;
            item.dataset.state = state;
            item.querySelector(".link-state").textContent =
                (LINK_TEXT[state] || state) + (detail ? ` (${detail})` : "");
            this.render();
        };
    }

    render() {
        const levels = [...this.links.values() ].map((l) => LEVEL[l.state] || "idle");
        let state = "connected";
        let text = "Connected to the service";
        if (levels.includes("down")) {
            state = "reconnecting";
            text = "Service unreachable: reconnecting…";
        } else if (levels.includes("connecting")) {
            state = "connecting";
            text = "Connecting…";
        } else if (levels.includes("idle")) {
            state = "idle";
            text = "Connected, but the service is not sending (no frames?)";
        }
        this.root.dataset.state = state;
        this.summary.textContent = text;
    }
}

// The list of error replies and other problems, newest first.
export class ErrorLog {
    constructor(root, limit = 100) {
        this.root = root;
        this.list = root.querySelector("ol");
        this.limit = limit;
        const clear = root.querySelector("button[data-action=clear-errors]");
        if (clear)
            clear.addEventListener("click", () => this.clear());
    }

    add(message, context = null) {
        const item = element(
            "li",
            {},
            element("time", {text : clockText(Date.now())}),
            element("span", {class : "error-text", text : message}),
            context ? element("span", {class : "error-context", text : `after: ${context}`}) : null,
        );
        this.list.prepend(item);
        while (this.list.children.length > this.limit)
            this.list.lastChild.remove();
        this.root.hidden = false;
    }

    clear() {
        this.list.replaceChildren();
        this.root.hidden = true;
    }
}

// Wires the shared parts of a page: marks the current page in the navigation and returns the
// connection panel and the error log.
export function setupPage(page) {
    for (const a of document.querySelectorAll(".topbar nav a")) {
        if (a.dataset.page === page)
            a.setAttribute("aria-current", "page");
    }
    return {
        connection : new ConnectionPanel(document.getElementById("connection")),
        errors : new ErrorLog(document.getElementById("errors")),
    };
}

// Coalesces redraws to one per animation frame.
export function scheduler(render) {
    let queued = false;
    return () => {
        if (queued)
            return;
        queued = true;
        requestAnimationFrame(() => {
            queued = false;
            render();
        });
    };
}
