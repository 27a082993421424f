// What the control API, the device and the backend answer, said in words
// for the operator: codes become sentences, the code itself goes to the log.
// Plain functions, usable in the browser and in Node (module.exports at the
// end).
"use strict";

const Words = (() => {
  // A failed call of the control API. `kind` tells the page what to do:
  // "token" (the address holds a wrong token: asking again cannot help),
  // "unreachable" (the backend does not answer: try again later) or
  // "refused" (the backend answered with an error).
  class ApiError extends Error {
    constructor(kind, message, { status = 0, code = "", detail = "" } = {}) {
      super(message);
      this.kind = kind;
      this.status = status;
      this.code = code;
      this.detail = detail;
    }
  }

  const TOKEN_WORDS = "The token in this page's address is wrong, so the backend refuses every request. " +
    "Open the console with the whole address that the backend printed " +
    "(\"operator console: http://127.0.0.1:PORT/console/?token=...\").";
  const NO_TOKEN_WORDS = "This page's address has no token, so the backend refuses every request. " +
    "Open the console with the whole address that the backend printed " +
    "(\"operator console: http://127.0.0.1:PORT/console/?token=...\").";

  // A token can only be sent in a header when it is printable ASCII; the
  // backend's tokens always are.
  const plausibleToken = (token) => /^[\x21-\x7e]+$/.test(token);

  function tokenError(token) {
    return new ApiError("token", token ? TOKEN_WORDS : NO_TOKEN_WORDS, { status: 403 });
  }

  function unreachable(origin, detail) {
    return new ApiError("unreachable",
      `The development backend does not answer at ${origin}. Is it still running?`,
      { detail });
  }

  // The words for an answer of the control API that is not a success.
  // `body` is its JSON ({"status": code, "error": message}) or null.
  function refusal(httpStatus, body, token) {
    const code = body && typeof body.status === "string" ? body.status : "";
    const message = body && typeof body.error === "string" ? body.error : "";
    if (httpStatus === 403 && (code === "forbidden" || code.startsWith("control_token"))) {
      return tokenError(token);
    }
    const known = {
      not_attached: "The device's service is not connected to the backend right now.",
      not_found: "The backend does not know it (it may have restarted since).",
    };
    let text = known[code];
    if (!text) {
      text = message ? `The backend refused the request: ${sentence(message)}`
        : `The backend answered with an error (HTTP ${httpStatus}).`;
    }
    return new ApiError("refused", text, { status: httpStatus, code, detail: message });
  }

  // Why a connection, an attempt or its quick gate ended, from the codes
  // that the service, the agent and the backend use.
  const ENDINGS = {
    operator_left: "you ended it",
    agent_closed: "the agent on the device ended it",
    agent_rejected: "the agent on the device refused it",
    device_disconnected: "the person at the computer ended it",
    no_answer: "nobody answered in time",
    consent_denied: "the person at the computer declined",
    consent_unavailable: "nobody can answer at the computer (no launcher window in that session)",
    unattended_denied: "the unattended-access password was not accepted",
    unattended_throttled: "too many wrong passwords: wait a while before trying again",
    backend_unavailable: "the device could not tell the backend that the gate opened",
    channel_closed_at_gate: "the channel closed while the device waited at the quick gate",
    agent_ipc_closed: "the agent lost its link to the device's service",
    backend_shutdown: "the development backend stopped",
    backend_restart: "the backend restarted",
    lease_expired: "the control lease ran out",
    peer_failed: "the WebRTC connection to the device failed",
    backend_closed: "the backend closed it",
    new_session: "you opened another session",
  };

  function ending(code) {
    if (typeof code !== "string" || code === "") return "it ended without a reason";
    if (code.startsWith("rejected:")) return ending(code.slice("rejected:".length));
    return ENDINGS[code] || code.replace(/_/g, " ");
  }

  // A refusal of the connection request: the service's message is words
  // already; the code stands in when there is none.
  function rejection(r) {
    if (!r) return "the device refused the connection";
    if (typeof r === "string") return ending(r);
    return r.reason ? sentence(r.reason) : ending(r.code);
  }

  // The close record of a channel socket: {code, reason, by}.
  function channelClosed(closed) {
    if (!closed) return "the channel closed";
    if (closed.by === "transport" || closed.by === "backend_drop") {
      return "the connection to the device's agent was lost";
    }
    if (closed.reason) return ending(closed.reason);
    return closed.by === "backend" ? "the backend closed the channel" : "the device closed the channel";
  }

  // The quick gate's states as the operator sees them.
  const GATE = {
    waiting_operator: "The device waits for your answer (at most 60 seconds): ask the person at the " +
      "computer for consent, or send the unattended-access password.",
    waiting_consent: "Waiting for the person at the computer to accept in the ZedeVIV window " +
      "(at most 60 seconds)…",
    checking_password: "Waiting for the device to check the unattended-access password…",
    password_required: "The device needs the unattended-access password: enter it and send it.",
    ok: "The gate is open: starting remote control.",
  };

  const RMM_ERRORS = {
    timeout: "the device did not answer in time",
    invalid_params: "the device did not accept the parameters",
    permission_denied: "the device refused it for lack of rights",
    platform_error: "it failed on the device",
    unsupported_platform: "it is not available on this device's platform",
    invalid_kind: "the device does not know this query",
    invalid_context: "the device cannot run it in that context",
    concurrency_limit: "the device is busy with other queries; try again shortly",
    capability_missing: "the device's service does not offer this",
    worker_failed: "the device's worker process failed",
    result_too_large: "the answer was too large to send",
    no_such_session: "the login session it was meant for is gone",
  };

  function rmmError(result) {
    const base = RMM_ERRORS[result.error] || (result.error || "failed").replace(/_/g, " ");
    return result.message ? `${base}: ${result.message}` : base;
  }

  // A message with a capital letter and a full stop.
  function sentence(text) {
    const t = String(text).trim();
    if (t === "") return t;
    const first = t[0].toUpperCase() + t.slice(1);
    return /[.!?…]$/.test(first) ? first : `${first}.`;
  }

  return {
    ApiError, plausibleToken, tokenError, unreachable, refusal, ending, rejection, channelClosed,
    GATE, rmmError, sentence,
  };
})();

if (typeof module !== "undefined") module.exports = Words;
