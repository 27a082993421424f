// RMM answers as the operator reads them: lists of records (processes,
// services, applications, log events) as tables that sort by a column and
// filter by text, reports as labelled fields, and a shell command's run as
// its exit, standard output and standard error.
"use strict";

const Results = (() => {
  const isRecord = (v) => v !== null && typeof v === "object" && !Array.isArray(v);

  // "total_bytes" -> "Total bytes".
  function label(key) {
    const t = String(key).replace(/_/g, " ");
    return t.charAt(0).toUpperCase() + t.slice(1);
  }

  const UNITS = ["bytes", "KiB", "MiB", "GiB", "TiB", "PiB"];

  function bytes(n) {
    let v = n;
    let u = 0;
    while (v >= 1024 && u < UNITS.length - 1) { v /= 1024; u++; }
    return u === 0 ? `${n} bytes` : `${v.toFixed(v < 10 ? 2 : 1)} ${UNITS[u]} (${n.toLocaleString("en")} bytes)`;
  }

  // One value as text: the words for a cell or a field.
  function text(value, key) {
    if (value === null || value === undefined) return "—";
    if (typeof value === "boolean") return value ? "yes" : "no";
    if (typeof value === "number") {
      if (key && /bytes$/.test(key) && Number.isInteger(value) && value >= 1024) return bytes(value);
      return Number.isInteger(value) ? String(value) : String(Math.round(value * 1000) / 1000);
    }
    if (typeof value === "string") return value;
    if (Array.isArray(value)) return value.map((v) => text(v)).join(", ");
    return Object.entries(value).map(([k, v]) => `${k}: ${text(v, k)}`).join(", ");
  }

  const el = (tag, props = {}, ...children) => {
    const node = document.createElement(tag);
    Object.assign(node, props);
    node.append(...children);
    return node;
  };

  // Orders two cell values: numbers by value, anything else as text; an
  // absent value last.
  function compare(a, b) {
    const absentA = a === null || a === undefined;
    const absentB = b === null || b === undefined;
    if (absentA || absentB) return absentA === absentB ? 0 : absentA ? 1 : -1;
    if (typeof a === "number" && typeof b === "number") return a - b;
    return text(a).localeCompare(text(b), "en", { numeric: true, sensitivity: "base" });
  }

  // Whether a value reads better as fields (or a table) than as one line.
  const nested = (v) => isRecord(v) || (Array.isArray(v) && v.some(isRecord));

  // One cell: a record in it (a service's job, a process's limits) as its
  // labelled fields, anything else as its text.
  function cell(raw, key, words) {
    const td = el("td");
    if (nested(raw)) td.append(value(raw, String(key).replace(/_/g, " ")));
    else td.textContent = words;
    return td;
  }

  // A table of records: one column per member (in the order the members
  // first appear), a click on a heading sorts by it (again: the other way),
  // and the filter keeps the rows that hold its text in any cell.
  function table(rows, name) {
    const columns = [];
    for (const row of rows) {
      for (const key of Object.keys(row)) if (!columns.includes(key)) columns.push(key);
    }
    const box = el("div", { className: "records" });
    box.dataset.records = name;
    const filter = el("input", { type: "search", placeholder: `filter ${name}` });
    filter.setAttribute("aria-label", `Filter ${name}`);
    const count = el("span", { className: "note count" });
    const head = el("tr");
    const body = el("tbody");
    const view = { key: null, descending: false };
    const cells = rows.map((row) => columns.map((key) => text(row[key], key)));
    const order = rows.map((_, i) => i);

    const headings = columns.map((key) => {
      const th = el("th", { scope: "col", textContent: label(key), title: key });
      th.dataset.key = key;
      th.setAttribute("aria-sort", "none");
      th.onclick = () => {
        view.descending = view.key === key ? !view.descending : false;
        view.key = key;
        const c = columns.indexOf(key);
        order.sort((i, j) => {
          const d = compare(rows[i][key], rows[j][key]) || cells[i][c].localeCompare(cells[j][c]);
          return view.descending ? -d : d;
        });
        for (const other of headings) other.setAttribute("aria-sort", "none");
        th.setAttribute("aria-sort", view.descending ? "descending" : "ascending");
        show();
      };
      return th;
    });
    head.append(...headings);

    function show() {
      const needle = filter.value.trim().toLowerCase();
      const shown = order.filter((i) => !needle || cells[i].some((c) => c.toLowerCase().includes(needle)));
      body.replaceChildren(...shown.map((i) => el("tr", {}, ...columns.map((key, c) => cell(rows[i][key], key, cells[i][c])))));
      count.textContent = shown.length === rows.length ? `${rows.length} ${name}`
        : `${shown.length} of ${rows.length} ${name}`;
    }
    filter.oninput = show;
    show();
    box.append(el("div", { className: "toolbar" }, filter, count),
      el("div", { className: "scroll" }, el("table", {}, el("thead", {}, head), body)));
    return box;
  }

  // Any JSON answer: an object becomes labelled fields (nested objects
  // nested, lists of records tables), a list of records a table.
  function value(v, name) {
    if (Array.isArray(v) && v.length > 0 && v.every(isRecord)) return table(v, name || "rows");
    if (isRecord(v)) {
      const dl = el("dl", { className: "fields" });
      for (const [key, member] of Object.entries(v)) {
        const dd = el("dd");
        if (nested(member)) dd.append(value(member, key.replace(/_/g, " ")));
        else dd.textContent = Array.isArray(member) && member.length === 0 ? "none" : text(member, key);
        dl.append(el("dt", { textContent: label(key), title: key }), dd);
      }
      return dl;
    }
    return el("p", { textContent: text(v) });
  }

  // The summary line of a shell command's run.
  function exitWords(out) {
    if (out.timed_out) {
      return `timed out and was killed${out.signal ? ` (signal ${out.signal})` : ""}`;
    }
    if (out.exit_code === null || out.exit_code === undefined) {
      return out.signal ? `ended by signal ${out.signal}` : "ended without an exit code";
    }
    return `exited with code ${out.exit_code}`;
  }

  function shellRun(out) {
    const box = el("div", { className: "shell-run" });
    const summary = el("p", { className: "exit" });
    summary.dataset.exit = out.exit_code === null || out.exit_code === undefined ? "" : String(out.exit_code);
    summary.textContent = `The command ${exitWords(out)} after ${out.duration_ms} ms.`;
    box.append(summary);
    for (const [stream, title] of [["stdout", "Standard output"], ["stderr", "Standard error"]]) {
      const cut = out[`${stream}_truncated`] ? " (cut after its first 256 KiB)" : "";
      const pre = el("pre", { textContent: out[stream] || "" });
      pre.dataset.stream = stream;
      box.append(el("h4", { textContent: (out[stream] ? title : `${title}: nothing`) + cut }), pre);
      pre.hidden = !out[stream];
    }
    return box;
  }

  // The status line and the content of one query's result.
  function render(kind, result) {
    if (result.status !== "ok") {
      return { status: `${kind} failed: ${Words.rmmError(result)}.`, node: el("p", {
        textContent: Words.sentence(Words.rmmError(result)) }) };
    }
    if (kind === "shell.exec" && isRecord(result.payload)) {
      return { status: `shell.exec: the command ${exitWords(result.payload)}.`, node: shellRun(result.payload) };
    }
    return { status: `${kind}: answered.`, node: value(result.payload, kind) };
  }

  return { render };
})();
