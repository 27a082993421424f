// The operator's side of the clipboard channel ("pelm-clipboard", CLP1
// frames): plain text both ways. Getting the device's clipboard is
// MetadataRequest -> FormatList -> DataRequest -> DataBegin/DataChunk/DataEnd
// -> ApplyResult; sending ours is FormatList -> the agent's DataRequest ->
// our DataBegin/DataChunk/DataEnd -> the agent's ApplyResult.
"use strict";

const CLP = {
  Hello: 1, Status: 2, FormatList: 256, DataRequest: 257, DataBegin: 258, DataChunk: 259,
  DataEnd: 260, ApplyResult: 261, Cancel: 262, MetadataRequest: 263, Error: 511,
};
const TEXT_MIME = "text/plain;charset=utf-8";
const CHUNK = 16384;

function uuidBytes(text) {
  const hex = (text || "").replace(/-/g, "");
  const out = new Uint8Array(16);
  if (!/^[0-9a-fA-F]{32}$/.test(hex)) return out;
  for (let i = 0; i < 16; i++) out[i] = parseInt(hex.slice(2 * i, 2 * i + 2), 16);
  return out;
}

const sameBytes = (a, b) => a.length === b.length && a.every((x, i) => x === b[i]);

async function sha256(bytes) {
  return new Uint8Array(await crypto.subtle.digest("SHA-256", bytes));
}

class ClipboardLink {
  constructor(dc, session) {
    this.dc = dc;
    this.ids = [uuidBytes(session.connectionId), uuidBytes(session.attemptId),
      uuidBytes(session.agentId)];
    this.endpoint = crypto.getRandomValues(new Uint8Array(16));
    this.endpoint[6] = (this.endpoint[6] & 0x0f) | 0x40;
    this.endpoint[8] = (this.endpoint[8] & 0x3f) | 0x80;
    this.seq = 0n;
    this.nextRequest = 1n;
    this.generation = 0n;
    this.offer = null; // our published text, waiting for the agent's DataRequest
    this.fetch = null; // a transfer from the device
    this.helloSent = false;
    // A channel the agent opened may be open already and still report its
    // opening: the agent takes one Hello only.
    dc.onopen = () => this.hello();
    dc.onmessage = (e) => this.onFrame(new Uint8Array(e.data)).catch((err) => this.say(err.message));
    if (dc.readyState === "open") this.hello();
  }

  say(text) {
    $("clip-status").textContent = text;
    log(`clipboard: ${text}`);
  }

  frame(type, payload, { genId = new Uint8Array(16), high = 0n, low = 0n, request = 0n } = {}) {
    const out = new Uint8Array(128 + payload.length);
    const v = new DataView(out.buffer);
    out.set([0x43, 0x4c, 0x50, 0x31, 1, 0]);
    v.setUint16(6, 128);
    v.setUint16(8, type);
    v.setUint32(12, payload.length);
    this.ids.forEach((id, i) => out.set(id, 16 + 16 * i));
    out.set(this.endpoint, 64);
    out.set(genId, 80);
    v.setBigUint64(96, high);
    v.setBigUint64(104, low);
    this.seq += 1n;
    v.setBigUint64(112, this.seq);
    v.setBigUint64(120, request);
    out.set(payload, 128);
    this.dc.send(out);
  }

  hello() {
    if (this.helloSent) return;
    this.helloSent = true;
    const mime = new TextEncoder().encode(TEXT_MIME);
    const p = new Uint8Array(32 + 2 + mime.length);
    const v = new DataView(p.buffer);
    p.set([1, 4, 3, 0]); // operator's client, available, publishes and applies
    v.setUint32(4, 3);
    v.setUint32(8, 65536);
    v.setUint32(12, CHUNK);
    v.setBigUint64(16, 1048576n);
    v.setUint32(24, 1048576);
    v.setUint16(28, 1);
    v.setUint16(30, 1);
    v.setUint16(32, mime.length);
    p.set(mime, 34);
    this.frame(CLP.Hello, p);
    this.say("clipboard channel open");
  }

  // Asks for the device's clipboard.
  fetchText() {
    const request = this.nextRequest++;
    this.fetch = { stage: "metadata", request };
    const p = new Uint8Array(4);
    new DataView(p.buffer).setUint16(0, 1);
    this.frame(CLP.MetadataRequest, p, { request });
  }

  // Offers our text; the agent asks for it with a DataRequest.
  publishText(text) {
    const data = new TextEncoder().encode(text);
    this.generation += 1n;
    this.offer = { data, high: 1n, low: this.generation };
    const mime = new TextEncoder().encode(TEXT_MIME);
    const p = new Uint8Array(4 + 18 + mime.length);
    const v = new DataView(p.buffer);
    v.setUint16(0, 1);
    v.setUint32(4, 1);
    v.setUint32(8, 1);
    v.setBigUint64(12, BigInt(data.length));
    v.setUint16(20, mime.length);
    p.set(mime, 22);
    this.frame(CLP.FormatList, p, { genId: this.endpoint, high: 1n, low: this.generation });
    this.say(`offered ${data.length} bytes`);
  }

  async onFrame(bytes) {
    if (bytes.length < 128 || String.fromCharCode(...bytes.subarray(0, 4)) !== "CLP1") return;
    const v = new DataView(bytes.buffer, bytes.byteOffset, bytes.length);
    const type = v.getUint16(8);
    const ctx = { genId: bytes.slice(80, 96), high: v.getBigUint64(96), low: v.getBigUint64(104),
      request: v.getBigUint64(120) };
    const p = bytes.subarray(128);
    const pv = new DataView(p.buffer, p.byteOffset, p.length);
    switch (type) {
      case CLP.FormatList: return this.onFormatList(p, pv, ctx);
      case CLP.DataRequest: return this.onDataRequest(pv, ctx);
      case CLP.DataBegin: return this.onDataBegin(pv, ctx);
      case CLP.DataChunk: return this.onDataChunk(p, pv);
      case CLP.DataEnd: return this.onDataEnd(p, ctx);
      case CLP.ApplyResult: {
        const outcome = pv.getUint16(4);
        this.say(outcome === 1 ? "the device took the text" : `the device refused it (${pv.getUint16(6)})`);
        return undefined;
      }
      case CLP.Error: {
        const n = pv.getUint16(6);
        this.say(`agent error ${pv.getUint16(0)}: ${new TextDecoder().decode(p.subarray(8, 8 + n))}`);
        this.fetch = null;
        return undefined;
      }
      default: return undefined;
    }
  }

  onFormatList(p, pv, ctx) {
    if (!this.fetch || this.fetch.stage !== "metadata" || ctx.request !== this.fetch.request) return;
    const count = pv.getUint16(0);
    let at = 4;
    for (let i = 0; i < count; i++) {
      const id = pv.getUint32(at);
      const n = pv.getUint16(at + 16);
      const mime = new TextDecoder().decode(p.subarray(at + 18, at + 18 + n));
      at += 18 + n;
      if (mime !== TEXT_MIME) continue;
      const request = this.nextRequest++;
      this.fetch = { stage: "data", request, format: id, ctx, chunks: [] };
      const q = new Uint8Array(16);
      const qv = new DataView(q.buffer);
      qv.setUint32(0, id);
      qv.setUint32(4, 3);
      qv.setUint32(8, CHUNK);
      this.frame(CLP.DataRequest, q, { ...ctx, request });
      return;
    }
    this.fetch = null;
    this.say("the device's clipboard holds no text");
  }

  onDataBegin(pv, ctx) {
    if (!this.fetch || this.fetch.stage !== "data" || ctx.request !== this.fetch.request) return;
    this.fetch.total = Number(pv.getBigUint64(8));
  }

  onDataChunk(p, pv) {
    if (!this.fetch || this.fetch.stage !== "data") return;
    const length = pv.getUint32(16);
    this.fetch.chunks.push(p.slice(24, 24 + length));
  }

  async onDataEnd(p, ctx) {
    const f = this.fetch;
    if (!f || f.stage !== "data" || ctx.request !== f.request) return;
    this.fetch = null;
    const data = new Uint8Array(f.chunks.reduce((n, c) => n + c.length, 0));
    let o = 0;
    for (const c of f.chunks) { data.set(c, o); o += c.length; }
    const ok = sameBytes(await sha256(data), p.subarray(16, 48));
    const r = new Uint8Array(16);
    const rv = new DataView(r.buffer);
    rv.setUint32(0, f.format);
    rv.setUint16(4, ok ? 1 : 2);
    rv.setUint16(6, ok ? 0 : 10);
    rv.setBigUint64(8, ok ? BigInt(data.length) : 0n);
    this.frame(CLP.ApplyResult, r, { ...f.ctx, request: f.request });
    if (!ok) { this.say("the text arrived damaged"); return; }
    $("clip-in").textContent = new TextDecoder().decode(data);
    this.say(`received ${data.length} bytes from the device`);
  }

  async onDataRequest(pv, ctx) {
    const offer = this.offer;
    if (!offer || !sameBytes(ctx.genId, this.endpoint) || ctx.low !== offer.low) return;
    const chunk = Math.min(pv.getUint32(8), CHUNK);
    const data = offer.data;
    const count = data.length === 0 ? 0 : Math.ceil(data.length / chunk);
    const digest = await sha256(data);
    const b = new Uint8Array(56);
    const bv = new DataView(b.buffer);
    bv.setUint32(0, 1);
    bv.setBigUint64(8, BigInt(data.length));
    bv.setUint32(16, data.length === 0 ? 0 : chunk);
    bv.setUint32(20, count);
    b.set(digest, 24);
    this.frame(CLP.DataBegin, b, ctx);
    for (let i = 0; i < count; i++) {
      const part = data.subarray(i * chunk, Math.min((i + 1) * chunk, data.length));
      const c = new Uint8Array(24 + part.length);
      const cv = new DataView(c.buffer);
      cv.setUint32(0, 1);
      cv.setUint32(4, i);
      cv.setBigUint64(8, BigInt(i * chunk));
      cv.setUint32(16, part.length);
      c.set(part, 24);
      this.frame(CLP.DataChunk, c, ctx);
    }
    const e = new Uint8Array(48);
    const ev = new DataView(e.buffer);
    ev.setUint32(0, 1);
    ev.setUint32(4, count);
    ev.setBigUint64(8, BigInt(data.length));
    e.set(digest, 16);
    this.frame(CLP.DataEnd, e, ctx);
  }
}
