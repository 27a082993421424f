// The operator console of the development backend: lists the enrolled
// devices and their login sessions, plays the operator's side of a
// remote-control session in this browser (WebRTC, ARC input, the custom AV1
// video through WebCodecs or a WebRTC video track, Opus audio, clipboard
// text) and runs RMM queries. Everything goes through the control API.
"use strict";

const TOKEN = new URLSearchParams(location.search).get("token") || "";
const $ = (id) => document.getElementById(id);

function log(text) {
  const line = `${new Date().toISOString().slice(11, 23)} ${text}\n`;
  const el = $("log");
  el.textContent = (line + el.textContent).slice(0, 20000);
}

// A problem of the whole page (a wrong token, a backend that does not
// answer), shown above everything until it is over.
function problem(text) {
  const el = $("problem");
  el.textContent = text || "";
  el.hidden = !text;
}

// One call of the control API; failures are thrown as Words.ApiError, whose
// message is meant for the operator.
async function api(method, path, body) {
  if (!Words.plausibleToken(TOKEN)) throw Words.tokenError(TOKEN);
  const init = { method, headers: { "X-Control-Token": TOKEN } };
  if (body !== undefined) {
    init.headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  let r;
  try {
    r = await fetch(path, init);
  } catch (err) {
    throw Words.unreachable(location.origin, err.message);
  }
  let answer = null;
  try {
    answer = await r.json();
  } catch {
    answer = null;
  }
  if (!r.ok || answer === null) {
    const err = Words.refusal(r.status, answer, TOKEN);
    log(`${method} ${path.split("?")[0]}: HTTP ${r.status} ${err.code} ${err.detail}`);
    throw err;
  }
  return answer;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The backend's state, kept current by long polls.
const state = { value: null, waiters: [] };

async function watchState() {
  let version = -1;
  for (;;) {
    try {
      const s = await api("GET", `/_control/state?after_version=${version}&wait_ms=20000`);
      problem("");
      version = s.version;
      state.value = s;
      renderDevices(s);
      for (const w of state.waiters.splice(0)) w();
    } catch (err) {
      problem(err.message);
      // Whether any device has enrolled is not known now.
      $("devices-empty").hidden = true;
      // A wrong token stays wrong: only a new address helps.
      if (err.kind === "token") return;
      await sleep(2000);
    }
  }
}

// Resolves with predicate(state) once it is not null.
async function until(predicate, timeoutMs, what) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const found = state.value && predicate(state.value);
    if (found !== null && found !== undefined) return found;
    if (Date.now() > deadline) throw new Error(`No answer in time: the console waited for ${what}.`);
    await Promise.race([new Promise((resolve) => state.waiters.push(resolve)), sleep(1000)]);
  }
}

function deviceName(service) {
  const registration = service.registration || {};
  const facts = registration.facts || {};
  return registration.machine_name || facts.hostname || service.machine_enrollment_id;
}

// A device is online while the newest service session of its enrolment has
// its events socket attached: only then can the backend ask it anything.
const online = (service) => !service.ended && service.events_attached;

// One entry per enrolment: its newest service session, or none yet.
function devicesOf(s) {
  const newest = new Map();
  for (const e of s.enrollments) newest.set(e.machine_enrollment_id, { enrollment: e, service: null });
  for (const service of s.service_sessions) {
    const entry = newest.get(service.machine_enrollment_id);
    if (entry) entry.service = service;
    else newest.set(service.machine_enrollment_id, { enrollment: null, service });
  }
  return [...newest.values()];
}

function offlineWords(entry) {
  const service = entry.service;
  if (!service) return "enrolled; its service has not connected yet";
  if (service.ended) return `its service is not connected (${Words.ending(service.ended)})`;
  return "its service is not connected to the backend";
}

// What the operator picked per login session (codec, quick), kept across
// the redraws that every change of the state causes.
const choices = new Map();

// What the list shows, to redraw it only when that changed: the state
// changes with every upload and channel message, and a redraw under the
// pointer would swallow a click.
let shownDevices = "";

function renderDevices(s) {
  const list = $("device-list");
  const devices = devicesOf(s);
  const shown = JSON.stringify(devices.map(({ enrollment, service }) => [
    enrollment && enrollment.computer_id, service && service.service_id, service && online(service),
    service && service.ended, service && deviceName(service), service && service.sessions]));
  if (shown !== shownDevices) {
    shownDevices = shown;
    drawDevices(list, devices);
  }
  $("devices-empty").hidden = devices.length > 0;
  if (rmmService) {
    // The device's newest service session: a restarted service registers anew.
    const entry = devices.find((d) => d.service &&
      d.service.machine_enrollment_id === rmmService.machine_enrollment_id);
    const up = entry !== undefined && online(entry.service);
    if (up) rmmService = entry.service;
    const offline = "The device is offline: its service is not connected.";
    $("rmm-run").disabled = !up;
    if (!up) $("rmm-status").textContent = offline;
    else if ($("rmm-status").textContent === offline) $("rmm-status").textContent = "";
  }
}

function drawDevices(list, devices) {
  list.replaceChildren(...devices.map((entry) => {
    const service = entry.service;
    const up = service !== null && online(service);
    const box = document.createElement("div");
    box.className = "device";
    box.dataset.state = up ? "online" : "offline";
    box.dataset.enrollmentId = (entry.enrollment || service).machine_enrollment_id;
    if (service) box.dataset.serviceId = service.service_id;
    const title = document.createElement("div");
    title.innerHTML = `<span class="name"></span><span class="badge"></span> <span class="note"></span>`;
    title.querySelector(".name").textContent = service ? deviceName(service)
      : `computer ${entry.enrollment.computer_id}`;
    title.querySelector(".badge").textContent = up ? "online" : "offline";
    title.querySelector(".note").textContent = up ? `service ${service.service_id}` : offlineWords(entry);
    if (up) {
      const rmm = document.createElement("button");
      rmm.textContent = "RMM…";
      rmm.onclick = () => openRmm(service);
      title.append(" ", rmm);
    }
    box.append(title);
    if (!up) return box;
    for (const login of service.sessions || []) box.append(loginRow(service, login));
    return box;
  }));
}

function loginRow(service, login) {
  const key = `${service.machine_enrollment_id}/${login.os_session_id}`;
  const picked = choices.get(key) || { codec: "av1_custom", quick: false };
  const row = document.createElement("div");
  row.className = "login";
  row.dataset.state = login.state;
  const label = document.createElement("span");
  const who = login.display_name || login.username || "nobody logged in";
  label.textContent = `session ${login.os_session_id} · ${who} · ${String(login.state).replace(/_/g, " ")}` +
    `${login.on_console ? " · on console" : ""}`;
  const codec = document.createElement("select");
  codec.setAttribute("aria-label", "Codec");
  for (const [value, text] of [["av1_custom", "AV1 on a data channel"],
    ["h264", "H.264 track"], ["av1", "AV1 track"]]) {
    codec.append(new Option(text, value));
  }
  codec.value = picked.codec;
  const quick = document.createElement("label");
  quick.innerHTML = `<input type="checkbox"> quick`;
  const box = quick.querySelector("input");
  box.checked = picked.quick;
  const remember = () => choices.set(key, { codec: codec.value, quick: box.checked });
  codec.onchange = remember;
  box.onchange = remember;
  const connect = document.createElement("button");
  connect.textContent = "Connect";
  connect.dataset.testid = "connect";
  connect.onclick = () => startSession(service, login, codec.value, box.checked);
  row.append(label, codec, quick, connect);
  return row;
}

// The picture element that shows the session: the canvas for the custom
// video, the video element for a track.
const picture = () => ($("video").hidden ? $("canvas") : $("video"));

function clearPicture() {
  const canvas = $("canvas");
  canvas.getContext("2d").clearRect(0, 0, canvas.width, canvas.height);
  canvas.dataset.frames = "0";
  const video = $("video");
  video.srcObject = null;
  video.hidden = true;
  canvas.hidden = false;
}

// The session's controls: usable while a session runs; after it ends, off,
// and the figures of the ended session (its statistics and screens) gone.
// The picture's size stays the operator's to choose.
const SESSION_CONTROLS = ["session-end", "audio-toggle", "key-frame", "lock", "sources",
  "clip-send", "clip-fetch"];

function sessionControls(live) {
  for (const id of SESSION_CONTROLS) $(id).disabled = !live;
  if (!live) {
    $("stats").textContent = "";
    $("sources").replaceChildren();
    $("clip-status").textContent = "";
  }
}

function screenNote(text) {
  const note = $("screen-note");
  note.textContent = text || "";
  note.hidden = !text;
}

// One remote-control session.
class Session {
  constructor(service, login, codec, quick) {
    Object.assign(this, { service, login, codec, quick });
    this.closed = false;
    this.needKey = true;
    this.lastKeyRequest = 0;
    this.reassembler = new Proto.A1dcReassembler();
    this.decoded = 0;
    this.statsTimer = null;
    this.audio = null;
    this.control = null;
    this.clipboard = null;
    this.connectionId = null;
    this.attemptId = null;
  }

  status(text) {
    $("session-status").textContent = text;
    log(text);
  }

  gate(key) {
    $("gate-status").textContent = Words.GATE[key];
    $("gate-status").dataset.state = key;
  }

  async start() {
    $("session").hidden = false;
    clearPicture();
    screenNote("");
    sessionControls(true);
    layoutPicture();
    $("session-title").textContent = `· ${deviceName(this.service)} · session ${this.login.os_session_id}`;
    const payload = {
      operator_id: "console-operator",
      os_session_id: this.login.os_session_id,
      os_session_generation: this.login.os_session_generation,
      preferred_codec: this.codec,
      requested_capabilities: ["video", "input", "audio", "clipboard"],
      requested_role: "rc",
    };
    if (this.quick) payload.quick = { operator_name: "Console Operator", tenant_name: "Dev Tenant" };
    this.status("asking the device for a connection");
    const pushed = await api("POST", "/_control/push_event", {
      service_id: this.service.service_id, type: "service_connection_requested", payload,
    });
    this.connectionId = pushed.envelope.payload.service_connection_id;
    this.status(`requested connection ${this.connectionId}; waiting for the device's agent`);
    const attempt = await until((s) => {
      if (this.closed) return false;
      const c = s.connections.find((x) => x.service_connection_id === this.connectionId);
      if (!c) return null;
      if (c.state === "rejected" || c.state === "closed") {
        throw farSide(`The device refused the connection: ${Words.rejection(c.rejection || c.close_reason)}`);
      }
      const service = s.service_sessions.find((x) => x.service_id === this.service.service_id);
      if (service && !online(service)) throw farSide("The device went offline: its service is not connected.");
      return c.attempts.find((a) => a.closed === null && a.channel.paired) || null;
    }, 60000, "the device's agent to join the session");
    if (attempt === false) return;
    this.channelId = attempt.communication_channel_id;
    this.attemptId = attempt.communication_attempt_id;
    this.agentId = attempt.agent_instance_id;
    this.status(`agent ${attempt.agent_instance_id} joined`);
    this.createPeer();
    this.relay();
    this.watch();
    if (this.quick) {
      $("gate").hidden = false;
      this.gate("waiting_operator");
    } else {
      await this.startRc();
    }
  }

  async send(message) {
    await api("POST", "/_control/channel_send", { channel_id: this.channelId, json: message });
  }

  async startRc() {
    $("gate").hidden = true;
    await this.send({ type: "start_rc", payload: { webrtc_policy: "local", preferred_codec: this.codec } });
    this.status("remote control asked for; waiting for the device's offer");
  }

  createPeer() {
    const pc = new RTCPeerConnection({ iceServers: [] });
    this.pc = pc;
    pc.onicecandidate = (e) => {
      if (!e.candidate || !e.candidate.candidate) return;
      this.send({ type: "signal", payload: {
        kind: "candidate", sdp: "", candidate: e.candidate.candidate,
        sdp_mid: e.candidate.sdpMid || "", sdp_mline_index: e.candidate.sdpMLineIndex || 0,
      } }).catch((err) => log(`candidate: ${err.message}`));
    };
    pc.onconnectionstatechange = () => {
      if (this.closed) return;
      this.status(`peer connection ${pc.connectionState}`);
      if (pc.connectionState === "failed") this.end("peer_failed");
    };
    pc.ondatachannel = (e) => this.channel(e.channel);
    pc.ontrack = (e) => {
      if (this.closed) return;
      const video = $("video");
      video.hidden = false;
      $("canvas").hidden = true;
      video.srcObject = e.streams[0] || new MediaStream([e.track]);
      video.play().catch(() => {});
      this.status(`video track ${e.track.id}`);
    };
  }

  channel(dc) {
    dc.binaryType = "arraybuffer";
    log(`data channel ${dc.label}`);
    if (dc.label === "pelm-control") {
      this.control = dc;
      dc.onmessage = (e) => this.onControl(e.data);
      dc.onopen = () => this.startStats();
      if (dc.readyState === "open") this.startStats();
    } else if (dc.label === "pelm-video") {
      dc.onmessage = (e) => this.onVideo(e.data);
    } else if (dc.label === "pelm-audio") {
      dc.onmessage = (e) => this.onAudio(e.data);
    } else if (dc.label === "pelm-clipboard") {
      this.clipboard = new ClipboardLink(dc, this);
    }
  }

  sendControl(buf) {
    if (this.closed) return;
    if (this.control && this.control.readyState === "open") this.control.send(buf);
  }

  startStats() {
    if (this.statsTimer !== null || this.closed) return;
    let received = 0;
    let lost = 0;
    this.statsTimer = setInterval(() => {
      const r = this.reassembler.received;
      const l = this.reassembler.lost;
      this.sendControl(Proto.encodeReceiveStats(r - received, l - lost));
      received = r;
      lost = l;
    }, 1000);
  }

  onControl(buf) {
    const m = Proto.decodeArc(buf);
    if (m === null) return;
    if (m.kind === Proto.ARC.VideoInfo) {
      $("stats").textContent = `video ${m.width}x${m.height}`;
    } else if (m.kind === Proto.ARC.DebugStats) {
      $("stats").textContent = `${m.text} · ${m.width}x${m.height} · ${(m.targetBps / 1e6).toFixed(2)} Mbit/s` +
        ` · ${this.decoded} frames decoded`;
    } else if (m.kind === Proto.ARC.ScreenSources) {
      const select = $("sources");
      select.replaceChildren(...m.sources.map((s) =>
        new Option(`${s.title} (${s.width}x${s.height})`, s.id.toString())));
    }
  }

  requestKey() {
    const now = Date.now();
    if (now - this.lastKeyRequest < 500) return;
    this.lastKeyRequest = now;
    this.sendControl(Proto.encodeEmpty(Proto.ARC.VideoKeyFrameRequest));
  }

  onVideo(buf) {
    if (this.closed) return;
    const lostBefore = this.reassembler.lost;
    const frames = this.reassembler.push(buf);
    if (this.reassembler.lost !== lostBefore) { this.needKey = true; this.requestKey(); }
    for (const f of frames) this.decode(f);
  }

  decode(f) {
    if (this.needKey && !f.key) { this.requestKey(); return; }
    if (!this.decoder || this.decoder.state === "closed") {
      const canvas = $("canvas");
      const ctx = canvas.getContext("2d");
      this.decoder = new VideoDecoder({
        output: (frame) => {
          if (this.closed) { frame.close(); return; }
          if (canvas.width !== frame.displayWidth || canvas.height !== frame.displayHeight) {
            canvas.width = frame.displayWidth;
            canvas.height = frame.displayHeight;
            layoutPicture();
          }
          ctx.drawImage(frame, 0, 0);
          frame.close();
          this.decoded++;
          canvas.dataset.frames = String(this.decoded);
        },
        error: (err) => { log(`decoder: ${err.message}`); this.needKey = true; },
      });
      this.decoder.configure({ codec: "av01.0.08M.08", codedWidth: f.width, codedHeight: f.height,
        optimizeForLatency: true });
    }
    if (f.key) this.needKey = false;
    try {
      this.decoder.decode(new EncodedVideoChunk({ type: f.key ? "key" : "delta",
        timestamp: f.captureUs, data: f.data }));
    } catch (err) {
      log(`decode: ${err.message}`);
      this.needKey = true;
      this.decoder.close();
      this.requestKey();
    }
  }

  onAudio(buf) {
    if (this.audio === null) return;
    const p = Proto.parseAudc(buf);
    if (p === null) return;
    this.audio.play(p);
  }

  // The agent's texts on the channel: the quick gate's answers and the
  // signalling.
  async relay() {
    let seen = 0;
    while (!this.closed) {
      let channel;
      try {
        channel = await api("GET", `/_control/channel?channel_id=${encodeURIComponent(this.channelId)}` +
          `&since=${seen}&wait_ms=20000`);
      } catch (err) {
        log(`channel: ${err.message}`);
        await sleep(1000);
        continue;
      }
      for (const m of channel.inbox.slice(seen)) {
        if (m.type !== "text") continue;
        let msg;
        try { msg = JSON.parse(m.text); } catch { continue; }
        await this.onText(msg);
      }
      seen = channel.inbox.length;
      if (channel.closed) {
        // The backend's state as it is now: the watched one may not have
        // caught up yet with an end that closed the channel.
        let now = state.value;
        try { now = await api("GET", "/_control/state"); } catch { /* the last one seen */ }
        const why = now && this.endedIn(now);
        this.end(null, why || Words.channelClosed(channel.closed));
        return;
      }
    }
  }

  // Why the backend's state says this session is over, or null: the
  // service or the backend may end the connection or its attempt, and the
  // agent reports the end of its attempt (a refused quick gate, say) before
  // it closes the channel without a reason.
  endedIn(s) {
    const c = s.connections.find((x) => x.service_connection_id === this.connectionId);
    if (!c) return "the backend no longer knows this connection";
    if (c.state === "rejected") return Words.rejection(c.rejection);
    if (c.state === "closed") return Words.ending(c.close_reason);
    const a = c.attempts.find((x) => x.communication_attempt_id === this.attemptId);
    if (a) {
      const last = a.statuses.filter((x) => ["rejected", "error", "closed"].includes(x.status)).pop();
      if (last) return Words.ending(last.reason || (last.status === "rejected" ? "agent_rejected" : "agent_closed"));
      if (a.closed !== null && a.closed !== "retargeted") return Words.ending(a.closed);
    }
    const service = s.service_sessions.find((x) => x.service_id === this.service.service_id);
    if (service && !online(service)) return "the device went offline";
    return null;
  }

  async watch() {
    try {
      const why = await until((s) => (this.closed ? false : this.endedIn(s)), Infinity,
        "the end of the session");
      if (why !== false) this.end(null, why);
    } catch (err) {
      this.end(null, err.message);
    }
  }

  async onText(msg) {
    if (this.closed) return;
    if (msg.type === "quick_gate_result") {
      log(`quick gate: ${msg.status}`);
      if (msg.status === "ok") {
        this.gate("ok");
        await this.startRc();
      } else if (msg.status === "password_required") {
        this.gate("password_required");
      }
      return;
    }
    if (msg.type !== "signal" || !msg.payload) return;
    const p = msg.payload;
    if (p.kind === "offer") {
      await this.pc.setRemoteDescription({ type: "offer", sdp: p.sdp });
      await this.pc.setLocalDescription(await this.pc.createAnswer());
      await this.send({ type: "signal", payload: {
        kind: "answer", sdp: this.pc.localDescription.sdp, candidate: "", sdp_mid: "", sdp_mline_index: 0,
      } });
      this.status("answered the device's offer; connecting");
    } else if (p.kind === "candidate" && p.candidate) {
      try {
        await this.pc.addIceCandidate({ candidate: p.candidate, sdpMid: p.sdp_mid || null,
          sdpMLineIndex: p.sdp_mline_index });
      } catch (err) { log(`remote candidate: ${err.message}`); }
    }
  }

  // Ends the session on this side: `code` when the operator (or this page)
  // ends it, which then tells the backend; `words` when the far side did.
  async end(code, words) {
    if (this.closed) return;
    this.closed = true;
    clearInterval(this.statsTimer);
    if (this.audio) { this.audio.stop(); this.audio = null; $("audio-toggle").textContent = "Play audio"; }
    if (this.decoder && this.decoder.state !== "closed") this.decoder.close();
    if (this.pc) this.pc.close();
    $("gate").hidden = true;
    clearPicture();
    sessionControls(false);
    const why = words || Words.ending(code);
    this.status(`Session ended: ${why}.`);
    screenNote(`The session ended: ${why}.`);
    for (const w of state.waiters.splice(0)) w();
    if (code === null || this.connectionId === null) return;
    try {
      await api("POST", "/_control/push_event", { service_id: this.service.service_id,
        type: "service_connection_closed",
        payload: { service_connection_id: this.connectionId, reason: "operator_left" } });
    } catch (err) { log(`close: ${err.message}`); }
  }
}

// Opus from "pelm-audio", decoded with WebCodecs and played in order.
class AudioPlayer {
  constructor() {
    this.ctx = new AudioContext({ sampleRate: 48000 });
    this.next = 0;
    this.decoder = null;
  }

  play(p) {
    if (this.decoder === null) {
      this.decoder = new AudioDecoder({
        output: (data) => this.schedule(data),
        error: (err) => { log(`audio: ${err.message}`); this.decoder = null; },
      });
      this.decoder.configure({ codec: "opus", sampleRate: p.sampleRate, numberOfChannels: p.channels });
    }
    this.decoder.decode(new EncodedAudioChunk({ type: "key", timestamp: p.timestampUs, data: p.data }));
  }

  schedule(data) {
    const buffer = this.ctx.createBuffer(data.numberOfChannels, data.numberOfFrames, data.sampleRate);
    for (let c = 0; c < data.numberOfChannels; c++) {
      const plane = new Float32Array(data.numberOfFrames);
      data.copyTo(plane, { planeIndex: c, format: "f32-planar" });
      buffer.copyToChannel(plane, c);
    }
    data.close();
    const source = this.ctx.createBufferSource();
    source.buffer = buffer;
    source.connect(this.ctx.destination);
    const now = this.ctx.currentTime;
    if (this.next < now || this.next > now + 0.5) this.next = now + 0.05;
    source.start(this.next);
    this.next += buffer.duration;
  }

  stop() {
    if (this.decoder && this.decoder.state !== "closed") this.decoder.close();
    this.ctx.close();
  }
}

let current = null;

// A failure that the far side decided: nothing to tell the backend.
const farSide = (text) => Object.assign(new Error(text), { farSide: true });

async function startSession(service, login, codec, quick) {
  if (current && !current.closed) await current.end("new_session");
  current = new Session(service, login, codec, quick);
  try {
    await current.start();
  } catch (err) {
    const tell = !err.farSide && current.connectionId !== null;
    current.end(tell ? "operator_left" : null, err.message.replace(/\.$/, ""));
  }
}

// The picture's size: fit to the window (or the screen in full screen), or
// one remote pixel per device pixel.
function layoutPicture() {
  Picture.layout($("screen"), picture());
}

function setView(view) {
  $("screen").dataset.view = view;
  $("view-fit").setAttribute("aria-pressed", String(view === "fit"));
  $("view-actual").setAttribute("aria-pressed", String(view === "actual"));
  layoutPicture();
}

function bindView() {
  $("view-fit").onclick = () => setView("fit");
  $("view-actual").onclick = () => setView("actual");
  $("view-full").onclick = () => {
    if (document.fullscreenElement) document.exitFullscreen().catch(() => {});
    else $("screen").requestFullscreen().catch((err) => log(`full screen: ${err.message}`));
  };
  document.addEventListener("fullscreenchange", () => {
    $("view-full").textContent = document.fullscreenElement ? "Leave full screen" : "Full screen";
    layoutPicture();
  });
  window.addEventListener("resize", layoutPicture);
  $("video").addEventListener("resize", layoutPicture);
  $("video").addEventListener("loadedmetadata", layoutPicture);
}

// Input: the pointer over the picture and the keyboard while it has focus.
function bindInput() {
  for (const el of [$("canvas"), $("video")]) {
    const pointer = (e, wheel) => {
      if (!current || current.closed) return;
      const at = Picture.pointerAt(el, e.clientX, e.clientY);
      if (at === null) return;
      current.sendControl(Proto.encodePointer(at.x, at.y, e.buttons & 7, wheel));
    };
    // Pointer events: their positions keep the fractions of a CSS pixel,
    // which a scaled picture needs to name each remote pixel.
    el.addEventListener("pointermove", (e) => pointer(e, 0));
    el.addEventListener("pointerdown", (e) => {
      el.focus();
      el.setPointerCapture(e.pointerId);
      pointer(e, 0);
      e.preventDefault();
    });
    el.addEventListener("pointerup", (e) => pointer(e, 0));
    el.addEventListener("contextmenu", (e) => e.preventDefault());
    el.addEventListener("wheel", (e) => { pointer(e, -Math.sign(e.deltaY)); e.preventDefault(); },
      { passive: false });
    const key = (e, down) => {
      if (!current || current.closed) return;
      current.sendControl(Proto.encodeKeyboard(e.keyCode, Proto.keyboardFlags(e), down, e.repeat));
      e.preventDefault();
    };
    el.addEventListener("keydown", (e) => key(e, true));
    el.addEventListener("keyup", (e) => key(e, false));
  }
  $("session-end").onclick = () => current && current.end("operator_left");
  $("key-frame").onclick = () => current && current.requestKey();
  $("lock").onclick = () => current && current.sendControl(Proto.encodeEmpty(Proto.ARC.LockSession));
  $("sources").onchange = (e) => current && current.sendControl(Proto.encodeSelectSource(e.target.value));
  $("audio-toggle").onclick = () => {
    if (!current || current.closed) return;
    if (current.audio) { current.audio.stop(); current.audio = null; $("audio-toggle").textContent = "Play audio"; }
    else { current.audio = new AudioPlayer(); $("audio-toggle").textContent = "Mute audio"; }
  };
  const answerGate = (message, next) => {
    if (!current || current.closed) return;
    current.gate(next);
    current.send(message).catch((err) => { $("gate-status").textContent = err.message; });
  };
  $("gate-consent").onclick = () => answerGate({ type: "quick_consent" }, "waiting_consent");
  $("gate-auth").onclick = () =>
    answerGate({ type: "quick_auth", password: $("gate-password").value }, "checking_password");
  $("clip-send").onclick = () => {
    if (!current || !current.clipboard) { $("clip-status").textContent = "no clipboard channel"; return; }
    current.clipboard.publishText($("clip-out").value);
  };
  $("clip-fetch").onclick = () => {
    if (!current || !current.clipboard) { $("clip-status").textContent = "no clipboard channel"; return; }
    current.clipboard.fetchText();
  };
}

// RMM queries of one device.
const RMM_KINDS = ["report.system", "report.all", "report.battery", "report.devices", "report.firewall",
  "report.memory", "report.network", "report.printer", "report.processor", "report.storage",
  "report.video", "swi.applications", "swi.services", "pmon.list", "events.list", "shell.exec"];
let rmmService = null;

function openRmm(service) {
  rmmService = service;
  $("rmm").hidden = false;
  $("rmm-title").textContent = `· ${deviceName(service)}`;
  $("rmm-run").disabled = false;
  $("rmm-status").textContent = "";
}

async function runRmm() {
  if (!rmmService) return;
  const kind = $("rmm-kind").value;
  const params = kind === "shell.exec" ? { command: $("rmm-command").value, timeout: 30 } : null;
  $("rmm-status").textContent = `${kind}: waiting for the device's answer…`;
  $("rmm-result").replaceChildren();
  try {
    const pushed = await api("POST", "/_control/push_event", { service_id: rmmService.service_id,
      type: "rmm_query", payload: { kind, params } });
    const id = pushed.envelope.payload.query_id;
    const result = await until((s) => {
      const q = s.rmm_queries.find((x) => x.query_id === id);
      return q && q.result ? q.result : null;
    }, 120000, `the answer to ${kind}`);
    const shown = Results.render(kind, result);
    $("rmm-status").textContent = shown.status;
    $("rmm-result").replaceChildren(shown.node);
  } catch (err) {
    $("rmm-status").textContent = `${kind}: ${err.message}`;
  }
}

function init() {
  for (const kind of RMM_KINDS) $("rmm-kind").append(new Option(kind, kind));
  const commandWanted = () => { $("rmm-command").disabled = $("rmm-kind").value !== "shell.exec"; };
  $("rmm-kind").onchange = commandWanted;
  commandWanted();
  $("rmm-run").onclick = runRmm;
  bindView();
  bindInput();
  watchState();
}

init();
