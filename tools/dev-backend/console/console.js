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

async function api(method, path, body) {
  const init = { method, headers: { "X-Control-Token": TOKEN } };
  if (body !== undefined) {
    init.headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  const r = await fetch(path, init);
  const answer = await r.json();
  if (!r.ok) throw new Error(`${path}: ${r.status} ${answer.error || ""}`);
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
      version = s.version;
      state.value = s;
      renderDevices(s);
      for (const w of state.waiters.splice(0)) w();
    } catch (err) {
      log(`state: ${err.message}`);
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
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await Promise.race([new Promise((resolve) => state.waiters.push(resolve)), sleep(1000)]);
  }
}

function deviceName(service) {
  const facts = (service.registration && service.registration.facts) || {};
  return facts.computer_name || facts.hostname || service.machine_enrollment_id;
}

function renderDevices(s) {
  const list = $("device-list");
  const services = s.service_sessions.filter((x) => !x.ended);
  $("devices-empty").hidden = services.length > 0;
  list.replaceChildren(...services.map((service) => {
    const box = document.createElement("div");
    box.className = "device";
    box.dataset.serviceId = service.service_id;
    const title = document.createElement("div");
    title.innerHTML = `<span class="name"></span> <span class="note"></span>`;
    title.querySelector(".name").textContent = deviceName(service);
    title.querySelector(".note").textContent =
      `service ${service.service_id} · events ${service.events_attached ? "attached" : "detached"}`;
    const rmm = document.createElement("button");
    rmm.textContent = "RMM…";
    rmm.onclick = () => openRmm(service);
    title.append(" ", rmm);
    box.append(title);
    for (const login of service.sessions || []) {
      const row = document.createElement("div");
      row.className = "login";
      const label = document.createElement("span");
      label.textContent = `session ${login.os_session_id} · ${login.user_name || login.uid || ""} · ` +
        `${login.state}${login.on_console ? " · on console" : ""}`;
      const codec = document.createElement("select");
      codec.setAttribute("aria-label", "Codec");
      for (const [value, text] of [["av1_custom", "AV1 on a data channel"],
        ["h264", "H.264 track"], ["av1", "AV1 track"]]) {
        codec.append(new Option(text, value));
      }
      const quick = document.createElement("label");
      quick.innerHTML = `<input type="checkbox"> quick`;
      const connect = document.createElement("button");
      connect.textContent = "Connect";
      connect.dataset.testid = "connect";
      connect.onclick = () => startSession(service, login, codec.value,
        quick.querySelector("input").checked);
      row.append(label, codec, quick, connect);
      box.append(row);
    }
    return box;
  }));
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
  }

  status(text) {
    $("session-status").textContent = text;
    log(text);
  }

  async start() {
    $("session").hidden = false;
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
    const pushed = await api("POST", "/_control/push_event", {
      service_id: this.service.service_id, type: "service_connection_requested", payload,
    });
    this.connectionId = pushed.envelope.payload.service_connection_id;
    this.status(`requested connection ${this.connectionId}`);
    const attempt = await until((s) => {
      const c = s.connections.find((x) => x.service_connection_id === this.connectionId);
      if (!c) return null;
      if (c.state === "rejected" || c.state === "closed") {
        throw new Error(`refused: ${JSON.stringify(c.rejection || c.close_reason)}`);
      }
      return c.attempts.find((a) => a.closed === null && a.channel.paired) || null;
    }, 60000, "the agent on the channel");
    this.channelId = attempt.communication_channel_id;
    this.attemptId = attempt.communication_attempt_id;
    this.agentId = attempt.agent_instance_id;
    this.status(`agent ${attempt.agent_instance_id} attached`);
    this.createPeer();
    this.relay();
    if (this.quick) {
      $("gate").hidden = false;
      $("gate-status").textContent = "waiting for your answer";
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
    this.status("start_rc sent; waiting for the offer");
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
      this.status(`peer connection ${pc.connectionState}`);
      if (pc.connectionState === "failed") this.end("peer connection failed");
    };
    pc.ondatachannel = (e) => this.channel(e.channel);
    pc.ontrack = (e) => {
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
    if (this.control && this.control.readyState === "open") this.control.send(buf);
  }

  startStats() {
    if (this.statsTimer !== null) return;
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
          if (canvas.width !== frame.displayWidth || canvas.height !== frame.displayHeight) {
            canvas.width = frame.displayWidth;
            canvas.height = frame.displayHeight;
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
      if (channel.closed) { this.end(`channel closed ${JSON.stringify(channel.closed)}`); return; }
    }
  }

  async onText(msg) {
    if (msg.type === "quick_gate_result") {
      $("gate-status").textContent = msg.status;
      if (msg.status === "ok") await this.startRc();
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
      this.status("answered the offer");
    } else if (p.kind === "candidate" && p.candidate) {
      try {
        await this.pc.addIceCandidate({ candidate: p.candidate, sdpMid: p.sdp_mid || null,
          sdpMLineIndex: p.sdp_mline_index });
      } catch (err) { log(`remote candidate: ${err.message}`); }
    }
  }

  async end(reason) {
    if (this.closed) return;
    this.closed = true;
    clearInterval(this.statsTimer);
    if (this.audio) this.audio.stop();
    if (this.decoder && this.decoder.state !== "closed") this.decoder.close();
    if (this.pc) this.pc.close();
    this.status(`ended: ${reason}`);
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
    if (this.decoder) this.decoder.close();
    this.ctx.close();
  }
}

let current = null;

async function startSession(service, login, codec, quick) {
  if (current && !current.closed) await current.end("new session");
  current = new Session(service, login, codec, quick);
  try {
    await current.start();
  } catch (err) {
    current.status(`failed: ${err.message}`);
  }
}

// Input: the pointer over the picture and the keyboard while it has focus.
function bindInput() {
  for (const el of [$("canvas"), $("video")]) {
    const pointer = (e, wheel) => {
      if (!current || current.closed) return;
      const r = el.getBoundingClientRect();
      const x = Math.min(Math.max((e.clientX - r.left) / r.width, 0), 1);
      const y = Math.min(Math.max((e.clientY - r.top) / r.height, 0), 1);
      current.sendControl(Proto.encodePointer(x, y, e.buttons & 7, wheel));
    };
    el.addEventListener("mousemove", (e) => pointer(e, 0));
    el.addEventListener("mousedown", (e) => { el.focus(); pointer(e, 0); e.preventDefault(); });
    el.addEventListener("mouseup", (e) => pointer(e, 0));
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
  $("session-end").onclick = () => current && current.end("operator ended the session");
  $("key-frame").onclick = () => current && current.requestKey();
  $("lock").onclick = () => current && current.sendControl(Proto.encodeEmpty(Proto.ARC.LockSession));
  $("sources").onchange = (e) => current && current.sendControl(Proto.encodeSelectSource(e.target.value));
  $("audio-toggle").onclick = () => {
    if (!current) return;
    if (current.audio) { current.audio.stop(); current.audio = null; $("audio-toggle").textContent = "Play audio"; }
    else { current.audio = new AudioPlayer(); $("audio-toggle").textContent = "Mute audio"; }
  };
  $("gate-consent").onclick = () => current && current.send({ type: "quick_consent" });
  $("gate-auth").onclick = () => current && current.send({ type: "quick_auth", password: $("gate-password").value });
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
}

async function runRmm() {
  if (!rmmService) return;
  const kind = $("rmm-kind").value;
  const params = kind === "shell.exec" ? { command: $("rmm-command").value, timeout: 30 } : null;
  $("rmm-status").textContent = `running ${kind}`;
  $("rmm-result").textContent = "";
  try {
    const pushed = await api("POST", "/_control/push_event", { service_id: rmmService.service_id,
      type: "rmm_query", payload: { kind, params } });
    const id = pushed.envelope.payload.query_id;
    const result = await until((s) => {
      const q = s.rmm_queries.find((x) => x.query_id === id);
      return q && q.result ? q.result : null;
    }, 120000, `the answer to ${kind}`);
    $("rmm-status").textContent = `${kind}: ${result.status}`;
    $("rmm-result").textContent = JSON.stringify(result.status === "ok" ? result.payload : result, null, 2);
  } catch (err) {
    $("rmm-status").textContent = err.message;
  }
}

function init() {
  for (const kind of RMM_KINDS) $("rmm-kind").append(new Option(kind, kind));
  $("rmm-run").onclick = runRmm;
  bindInput();
  watchState();
}

init();
