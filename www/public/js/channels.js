// The two WebSocket conversations of the pages: status queries on "/json" and commands on
// "/config". Both reconnect by themselves after the service goes away.
//
// Facts about the service that shape this code:
// - A connection keeps only its newest unread message; a message sent before the service took
//   the previous one replaces it. So a page sends one command at a time and waits for the reply.
// - A reply goes to the connection that asked; only a connection on "/json" that has never sent
//   anything also receives the public status answers of others. Replies carry nothing that ties
//   them to a request, so a page still sends one thing at a time.
// - Status queries are answered once per processed frame, and a few times a second while no
//   frame arrives (from the last state, with its time stamp).

import {withToken} from "./access.js";
import {classifyReply} from "./config-schema.js";
import {parseStatusText, QueryPacer} from "./status.js";

const RETRY_FIRST_MS = 500;
const RETRY_MAX_MS = 5000;

export function socketUrl(path) {
    const scheme = location.protocol === "https:" ? "wss:" : "ws:";
    return `${scheme}//${location.host}${path}`;
}

// A WebSocket that opens again after it closes, waiting a little longer each time.
// Listeners: onOpen(), onMessage(text), onBinary(arrayBuffer), onState(state, detail) with state
// one of "connecting", "open", "closed".
export class Channel {
    constructor(path, listeners = {}) {
        this.path = path;
        this.listeners = listeners;
        this.socket = null;
        this.state = "closed";
        this.retryMs = RETRY_FIRST_MS;
        this.retryTimer = null;
        this.stopped = false;
    }

    start() {
        this.stopped = false;
        this.connect();
    }

    stop() {
        this.stopped = true;
        clearTimeout(this.retryTimer);
        if (this.socket)
            this.socket.close();
    }

    setState(state, detail = "") {
        this.state = state;
        if (this.listeners.onState)
            this.listeners.onState(state, detail);
    }

    connect() {
        if (this.stopped)
            return;
        this.setState("connecting");
        let socket;
        try {
            socket = new WebSocket(socketUrl(this.path));
        } catch (e) {
            this.scheduleRetry(String(e.message || e));
            return;
        }
        this.socket = socket;
        socket.onopen = () => {
            this.retryMs = RETRY_FIRST_MS;
            this.setState("open");
            if (this.listeners.onOpen)
                this.listeners.onOpen();
        };
        // Binary messages (pictures on "/pictures") arrive whole, as an ArrayBuffer.
        socket.binaryType = "arraybuffer";
        socket.onmessage = (event) => {
            if (typeof event.data === "string") {
                if (this.listeners.onMessage)
                    this.listeners.onMessage(event.data);
            } else if (this.listeners.onBinary) {
                this.listeners.onBinary(event.data);
            }
        };
        socket.onclose = () => {
            if (this.socket !== socket)
                return;
            this.socket = null;
            this.scheduleRetry("connection closed");
        };
        socket.onerror = () => {
            // onclose follows and takes care of the retry.
        };
    }

    scheduleRetry(reason) {
        if (this.stopped)
            return;
        const wait = this.retryMs;
        this.retryMs = Math.min(this.retryMs * 2, RETRY_MAX_MS);
        this.setState("closed", `${reason}; retrying in ${(wait / 1000).toFixed(1)} s`);
        clearTimeout(this.retryTimer);
        this.retryTimer = setTimeout(() => this.connect(), wait);
    }

    send(text) {
        if (!this.socket || this.socket.readyState !== WebSocket.OPEN)
            return false;
        this.socket.send(text);
        return true;
    }

    // Drops the connection on purpose (for a socket that stopped answering); it reconnects.
    recycle(reason) {
        if (!this.socket)
            return;
        const socket = this.socket;
        this.socket = null;
        socket.close();
        this.scheduleRetry(reason);
    }
}

// Asks the status query again once per processed frame, so the page follows the service's cycle.
// Listeners: onAnswer(answer, text), onError(message), onState(state, detail) where state adds
// "idle" (connected, but no answer for a while: the service processes no frames).
export class StatusChannel {
    constructor(query, listeners = {}) {
        this.query = query;
        this.listeners = listeners;
        this.lastAnswerAt = 0;
        this.askedAt = 0;
        this.answers = 0;
        this.openedAt = 0;
        this.idle = false;
        this.pacer = new QueryPacer();
        // The token lets "[config" sections through when the service has one.
        this.channel = new Channel(withToken("/json"), {
            onOpen : () => {
                this.pacer.reset();
                this.ask();
            },
            onMessage : (text) => this.receive(text),
            onState : (state, detail) => this.channelState(state, detail),
        });
        this.watchdog = null;
    }

    start() {
        this.channel.start();
        this.watchdog = setInterval(() => this.check(), 500);
    }

    stop() {
        clearInterval(this.watchdog);
        this.channel.stop();
    }

    setQuery(query) {
        this.query = query;
        this.ask();
    }

    ask() {
        if (this.channel.send(this.query))
            this.askedAt = Date.now();
    }

    receive(text) {
        this.lastAnswerAt = Date.now();
        this.answers++;
        if (this.idle) {
            this.idle = false;
            this.report("open");
        }
        const parsed = parseStatusText(text);
        if (this.pacer.shouldAsk(parsed.value ?? null))
            this.ask();
        if (parsed.error) {
            if (this.listeners.onError)
                this.listeners.onError(parsed.error);
            return;
        }
        if (parsed.value && typeof parsed.value === "object" && this.listeners.onAnswer) {
            this.listeners.onAnswer(parsed.value, text);
        }
    }

    check() {
        if (this.channel.state !== "open")
            return;
        const now = Date.now();
        // Asking again is harmless: the new query replaces an unread one.
        if (now - this.askedAt > 2000)
            this.ask();
        const quietSince = Math.max(this.lastAnswerAt, this.openedAt);
        if (!this.idle && now - quietSince > 3000) {
            this.idle = true;
            this.report("idle", "no answers: the service is not processing frames");
        }
    }

    channelState(state, detail) {
        if (state === "open") {
            this.openedAt = Date.now();
            this.idle = false;
        }
        this.report(state, detail);
    }

    report(state, detail = "") {
        if (this.listeners.onState)
            this.listeners.onState(state, detail);
    }
}

const COMMAND_TIMEOUT_MS = 10000;

// Sends commands one at a time and matches replies to them as well as the service allows.
// Listeners: onDocument(doc), onReply(command, reply), onError(message, command),
// onState(state, detail).
export class CommandChannel {
    constructor(listeners = {}) {
        this.listeners = listeners;
        this.queue = [];
        this.current = null;
        this.timer = null;
        this.doc = null;
        this.channel = new Channel(withToken("/config"), {
            onOpen : () => {
                this.fetchDocument();
                this.pump();
            },
            onMessage : (text) => this.receive(text),
            onState : (state, detail) => {
                if (state !== "open" && this.current) {
                    this.finish({kind : "lost", text : "connection lost before the reply"});
                }
                if (this.listeners.onState)
                    this.listeners.onState(state, detail);
            },
        });
    }

    start() { this.channel.start(); }

    stop() { this.channel.stop(); }

    // Queues a command; resolves with the classified reply ({kind: "ok" | "error" | "document" |
    // "other" | "lost" | "timeout", text, doc}).
    send(command) {
        const entry = {command};
        entry.promise = new Promise((resolve) => (entry.resolve = resolve));
        this.queue.push(entry);
        this.pump();
        return entry.promise;
    }

    // Asks for the configuration document unless a request for it is already waiting.
    fetchDocument() {
        const waiting = this.queue.find((q) => q.command === "get");
        return waiting ? waiting.promise : this.send("get");
    }

    get busy() { return this.current !== null || this.queue.length > 0; }

    pump() {
        if (this.current || this.queue.length === 0 || this.channel.state !== "open")
            return;
        const entry = this.queue.shift();
        if (!this.channel.send(entry.command)) {
            this.queue.unshift(entry);
            return;
        }
        this.current = entry;
        this.timer = setTimeout(
            () => this.finish({kind : "timeout", text : "no reply from the service"}),
            COMMAND_TIMEOUT_MS,
        );
    }

    receive(text) {
        const reply = classifyReply(text);
        if (reply.kind === "document") {
            this.doc = reply.doc;
            if (this.listeners.onDocument)
                this.listeners.onDocument(reply.doc);
            if (this.current && this.current.command === "get")
                this.finish(reply);
            return;
        }
        const waitingForDocument = this.current && this.current.command === "get";
        if (!this.current || (waitingForDocument && reply.kind !== "error")) {
            // A reply to another client's command.
            if (reply.kind === "error" && this.listeners.onError) {
                this.listeners.onError(reply.text, null);
            }
            return;
        }
        if (waitingForDocument) {
            if (this.listeners.onError)
                this.listeners.onError(reply.text, null);
            return;
        }
        this.finish(reply);
    }

    finish(reply) {
        const entry = this.current;
        clearTimeout(this.timer);
        this.current = null;
        if (entry) {
            if (reply.kind !== "ok" && reply.kind !== "document" && this.listeners.onError) {
                this.listeners.onError(reply.text, entry.command);
            }
            if (this.listeners.onReply)
                this.listeners.onReply(entry.command, reply);
            entry.resolve(reply);
        }
        this.pump();
    }
}
