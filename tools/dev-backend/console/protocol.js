// The byte formats the operator's side speaks with the agent: ARC control
// messages on "pelm-control", A1DC video packets on "pelm-video" and AUDC
// audio packets on "pelm-audio". Plain functions over ArrayBuffers, usable
// in the browser and in Node (module.exports at the end).
"use strict";

const Proto = (() => {
  const ARC = {
    PointerControl: 0, VideoInfo: 1, KeyboardControl: 2, VideoKeyFrameRequest: 3,
    VideoReceiveStats: 4, CursorImage: 5, RefreshScreenSources: 6, ScreenSources: 7,
    SelectScreenSource: 8, DebugStats: 9, LockSession: 10, SecureAttention: 11,
  };

  function header(view, kind, length) {
    view.setUint32(0, kind, true);
    view.setUint32(4, length, true);
  }

  function encodePointer(x, y, buttons, wheel) {
    const buf = new ArrayBuffer(48);
    const v = new DataView(buf);
    header(v, ARC.PointerControl, 48);
    v.setFloat64(8, x, true);
    v.setFloat64(16, y, true);
    v.setUint32(28, buttons >>> 0, true);
    v.setFloat64(40, wheel, true);
    return buf;
  }

  function encodeKeyboard(virtualKey, flags, down, repeat) {
    const buf = new ArrayBuffer(28);
    const v = new DataView(buf);
    header(v, ARC.KeyboardControl, 28);
    v.setUint32(8, virtualKey >>> 0, true);
    v.setUint32(16, flags >>> 0, true);
    v.setUint32(20, down ? 1 : 0, true);
    v.setUint32(24, repeat ? 1 : 0, true);
    return buf;
  }

  function encodeEmpty(kind) {
    const buf = new ArrayBuffer(8);
    header(new DataView(buf), kind, 8);
    return buf;
  }

  function encodeSelectSource(sourceId) {
    const buf = new ArrayBuffer(16);
    const v = new DataView(buf);
    header(v, ARC.SelectScreenSource, 16);
    v.setBigUint64(8, BigInt(sourceId), true);
    return buf;
  }

  function encodeReceiveStats(received, lost) {
    const buf = new ArrayBuffer(76);
    const v = new DataView(buf);
    header(v, ARC.VideoReceiveStats, 76);
    v.setUint32(8, 1, true);
    v.setUint32(48, received >>> 0, true);
    v.setUint32(52, lost >>> 0, true);
    return buf;
  }

  const utf8 = new TextDecoder("utf-8");

  // Decodes the messages the agent sends; null for anything malformed.
  function decodeArc(buf) {
    if (buf.byteLength < 8) return null;
    const v = new DataView(buf);
    const kind = v.getUint32(0, true);
    const length = v.getUint32(4, true);
    if (length > buf.byteLength) return null;
    switch (kind) {
      case ARC.VideoInfo:
        if (length !== 16) return null;
        return { kind, width: v.getUint32(8, true), height: v.getUint32(12, true) };
      case ARC.DebugStats: {
        if (length < 36) return null;
        const n = v.getUint32(32, true);
        if (36 + n !== length) return null;
        return {
          kind, targetBps: v.getUint32(16, true), width: v.getUint32(24, true),
          height: v.getUint32(28, true), text: utf8.decode(new Uint8Array(buf, 36, n)),
        };
      }
      case ARC.ScreenSources: {
        if (length < 16) return null;
        const count = v.getUint32(12, true);
        const sources = [];
        let at = 16;
        for (let i = 0; i < count; i++) {
          if (at + 36 > length) return null;
          const t = v.getUint32(at + 32, true);
          if (at + 36 + t > length) return null;
          sources.push({
            id: v.getBigUint64(at, true), displayId: v.getBigUint64(at + 8, true),
            x: v.getInt32(at + 16, true), y: v.getInt32(at + 20, true),
            width: v.getInt32(at + 24, true), height: v.getInt32(at + 28, true),
            title: utf8.decode(new Uint8Array(buf, at + 36, t)),
          });
          at += 36 + t;
        }
        return { kind, sources };
      }
      case ARC.CursorImage:
        return { kind };
      default:
        return { kind };
    }
  }

  // Reads one unsigned LEB128 number; returns [value, next offset] or null.
  function leb128(bytes, at, end) {
    let value = 0;
    for (let i = 0; i < 8 && at < end; i++) {
      const b = bytes[at++];
      value += (b & 0x7f) * 2 ** (7 * i);
      if ((b & 0x80) === 0) return [value, at];
    }
    return null;
  }

  function writeLeb128(out, value) {
    do {
      let b = value % 128;
      value = Math.floor(value / 128);
      if (value > 0) b |= 0x80;
      out.push(b);
    } while (value > 0);
  }

  const A1DC_HEADER = 48;

  function parseA1dc(buf) {
    if (buf.byteLength < A1DC_HEADER) return null;
    const v = new DataView(buf);
    const magic = String.fromCharCode(v.getUint8(0), v.getUint8(1), v.getUint8(2), v.getUint8(3));
    if (magic !== "A1DC" || v.getUint16(4, true) !== 1 || v.getUint16(6, true) !== 48) return null;
    const payloadLength = v.getUint32(44, true);
    if (A1DC_HEADER + payloadLength !== buf.byteLength) return null;
    return {
      frame: v.getUint32(8, true),
      captureUs: Number(v.getBigUint64(16, true)),
      width: v.getUint32(24, true),
      height: v.getUint32(28, true),
      frameSize: v.getUint32(32, true),
      index: v.getUint16(38, true),
      count: v.getUint16(40, true),
      key: (v.getUint16(42, true) & 1) !== 0,
      payload: new Uint8Array(buf, A1DC_HEADER, payloadLength),
    };
  }

  // Rebuilds the frame's AV1 bitstream (low-overhead OBUs with size fields)
  // from its packets in index order; null when the packets do not fit.
  function assembleAv1(payloads) {
    const obus = [];
    let pending = null;
    for (const p of payloads) {
      if (p.length < 1) return null;
      const agg = p[0];
      const z = (agg & 0x80) !== 0;
      const y = (agg & 0x40) !== 0;
      const w = (agg >> 4) & 3;
      let at = 1;
      const elements = [];
      while (at < p.length) {
        const last = w !== 0 && elements.length === w - 1;
        let size;
        if (last) {
          size = p.length - at;
        } else {
          const r = leb128(p, at, p.length);
          if (r === null) return null;
          [size, at] = r;
        }
        if (at + size > p.length) return null;
        elements.push(p.subarray(at, at + size));
        at += size;
      }
      elements.forEach((element, i) => {
        const continues = i === 0 && z;
        if (continues) {
          if (pending === null) return;
          pending.push(element);
        } else {
          if (pending !== null) obus.push(pending);
          pending = [element];
        }
        if (!(i === elements.length - 1 && y)) {
          obus.push(pending);
          pending = null;
        }
      });
    }
    if (pending !== null) return null;
    const out = [];
    for (const parts of obus) {
      let total = 0;
      for (const part of parts) total += part.length;
      const obu = new Uint8Array(total);
      let o = 0;
      for (const part of parts) { obu.set(part, o); o += part.length; }
      if (obu.length < 1) continue;
      const head = obu[0];
      const ext = (head & 0x04) !== 0 ? 1 : 0;
      if (obu.length < 1 + ext) return null;
      out.push(head | 0x02);
      if (ext) out.push(obu[1]);
      writeLeb128(out, obu.length - 1 - ext);
      for (let i = 1 + ext; i < obu.length; i++) out.push(obu[i]);
    }
    return new Uint8Array(out);
  }

  // Collects packets into whole frames. push() returns the finished frames
  // (oldest first) that this packet completed; frames older than the newest
  // finished one that are still missing packets are given up and counted.
  class A1dcReassembler {
    constructor() { this.frames = new Map(); this.lost = 0; this.received = 0; }

    push(buf) {
      const packet = parseA1dc(buf);
      if (packet === null || packet.index >= packet.count) return [];
      this.received++;
      let f = this.frames.get(packet.frame);
      if (f === undefined) {
        f = { parts: new Array(packet.count), got: 0, meta: packet };
        this.frames.set(packet.frame, f);
      }
      if (f.parts[packet.index] !== undefined) return [];
      f.parts[packet.index] = packet.payload.slice();
      f.got++;
      if (f.got < f.parts.length) return [];
      this.frames.delete(packet.frame);
      for (const [n] of this.frames) {
        if (((packet.frame - n) >>> 0) < 0x80000000) { this.frames.delete(n); this.lost++; }
      }
      const data = assembleAv1(f.parts);
      if (data === null || data.length === 0) { this.lost++; return []; }
      const m = f.meta;
      return [{ frame: m.frame, key: m.key, width: m.width, height: m.height,
                captureUs: m.captureUs, data }];
    }
  }

  function parseAudc(buf) {
    if (buf.byteLength < 36) return null;
    const v = new DataView(buf);
    const magic = String.fromCharCode(v.getUint8(0), v.getUint8(1), v.getUint8(2), v.getUint8(3));
    if (magic !== "AUDC" || v.getUint16(6, true) !== 36) return null;
    const n = v.getUint32(32, true);
    if (36 + n > buf.byteLength) return null;
    return {
      sequence: v.getUint32(8, true), sampleRate: v.getUint32(12, true),
      channels: v.getUint16(16, true), samples: v.getUint32(20, true),
      timestampUs: Number(v.getBigUint64(24, true)), data: new Uint8Array(buf, 36, n),
    };
  }

  // Windows-style virtual keys of the keys whose browser key codes differ or
  // that are "extended" keys there.
  const EXTENDED = new Set([33, 34, 35, 36, 37, 38, 39, 40, 45, 46, 91, 92, 93, 111, 144]);

  function keyboardFlags(e) {
    return (e.shiftKey ? 1 : 0) | (e.ctrlKey ? 2 : 0) | (e.altKey ? 4 : 0) | (e.metaKey ? 8 : 0) |
      (EXTENDED.has(e.keyCode) ? 16 : 0);
  }

  return {
    ARC, encodePointer, encodeKeyboard, encodeEmpty, encodeSelectSource, encodeReceiveStats,
    decodeArc, parseA1dc, assembleAv1, A1dcReassembler, parseAudc, keyboardFlags,
  };
})();

if (typeof module !== "undefined") module.exports = Proto;
