// The page itself: its style and the script that draws the boots it holds. The data
// goes into a <script type="application/json"> with every <, > and & escaped, so that
// nothing a board file names can end that element or become markup; the script puts
// text into the page only as text. The page's policy allows no request of any kind.
#include <ostream>
#include <string>

#include "report/HtmlReport.h"

namespace sim {

namespace {

// Everything up to the text of the data element, which this literal opens and leaves open: the
// JSON has to be the next thing written. The script finds its drawing place by the id "page", so
// that element must stay above it. Several class names are assembled at run time and must match
// the rules here: `lane-` plus the lane ids of memoryLanes (ram, hobs, mtrr, flash, mmio) and
// `outcome-` plus the boot's outcome. A lane without a rule is filled with SVG's default black; an
// outcome without one keeps the grey bar beside its headline.
constexpr const char* kHead = R"page(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'">
<meta name="viewport" content="width=device-width">
<title>peiboard</title>
<style>
body { font: 13px/1.4 sans-serif; margin: 16px; color: #222; background: #fff; }
h1 { font-size: 20px; margin: 0 0 4px; }
h2 { font-size: 15px; margin: 20px 0 6px; border-bottom: 1px solid #ccc; }
h3 { font-size: 13px; margin: 12px 0 4px; }
table { border-collapse: collapse; margin: 4px 0; }
td, th { padding: 1px 8px 1px 0; text-align: left; vertical-align: top; }
th { font-weight: 600; border-bottom: 1px solid #ddd; }
.mono, td.mono { font-family: monospace; }
.num { text-align: right; font-family: monospace; white-space: nowrap; }
.headline { font-family: monospace; font-size: 14px; padding: 6px 8px; background: #f4f4f4; border-left: 4px solid #888; }
.outcome-handoff .headline { border-color: #2a8a2a; }
.outcome-power-off .headline, .outcome-reset .headline, .outcome-halt .headline, .outcome-hang .headline { border-color: #c33; }
.why { padding: 6px 8px; background: #fff6e0; border-left: 4px solid #d90; }
.muted { color: #777; }
.boots { display: grid; gap: 24px; }
.boots.two { grid-template-columns: 1fr 1fr; }
.boot { min-width: 0; }
.boots.two table { display: block; overflow-x: auto; }
svg { display: block; max-width: 100%; height: auto; }
svg text { font: 10px sans-serif; fill: #333; }
.step-bar { fill: #8fb3d9; }
.wait-bar { fill: #e0a040; }
.parting-step .step-bar { fill: #d66; }
.parting-mark { stroke: #c00; stroke-width: 2; }
.first-difference { border: 2px solid #c00; padding: 6px 8px; margin: 8px 0; background: #fff0f0; }
.lane-ram { fill: #9c9; } .lane-hobs { fill: #99c; } .lane-mtrr { fill: #cc9; }
.lane-flash { fill: #c9c; } .lane-mmio { fill: #9cc; }
.range { stroke: #fff; stroke-width: 0.5; }
.tick { stroke: #999; }
.nack { color: #c00; }
.plot-line { fill: none; stroke: #36c; stroke-width: 1.5; }
.scroll { max-height: 320px; overflow: auto; border: 1px solid #eee; }
.scroll.short { max-height: 160px; }
</style>
</head>
<body>
<noscript>This page draws the boot with its own inline script.</noscript>
<main id="page"></main>
<script type="application/json" id="boot-data">)page";

// Closes the data element, then draws from the parsed JSON. The keys read here are those
// htmlBootData writes, so a key renamed there must be renamed here too. With "diff" present, its
// summary comes first, and the side of first_difference belonging to each boot marks that boot's
// steps. In drawMemory, x() looks an address up among the boundaries, so it works only for the
// start or end of a range. A stretch of 4 KiB weighs 1 + log2(2) = 2 and one of 1 MiB about 9, so
// 256 times the size is drawn about 4.5 times as wide.
constexpr const char* kScript = R"page(</script>
<script>
"use strict";
const SVG_NS = "http://www.w3.org/2000/svg";
const data = JSON.parse(document.getElementById("boot-data").textContent);

// An element with attributes and children; a child that is a string becomes text.
function make(ns, tag, attributes, children) {
  const node = ns ? document.createElementNS(ns, tag) : document.createElement(tag);
  for (const [name, value] of Object.entries(attributes || {})) node.setAttribute(name, String(value));
  for (const child of children || []) node.append(child);
  return node;
}
const html = (tag, attributes, ...children) => make(null, tag, attributes, children);
const svg = (tag, attributes, ...children) => make(SVG_NS, tag, attributes, children);

// A number of the report, given as a number or as a hex string.
function number(value) { return typeof value === "string" ? Number(BigInt(value)) : value; }
function hex(value) { return "0x" + value.toString(16).toUpperCase(); }
function microseconds(ns) {
  return (ns / 1000).toLocaleString("en-US", { minimumFractionDigits: 3, maximumFractionDigits: 3 }) + " \u00b5s";
}

function table(headings, rows, classes) {
  const head = html("tr", {}, ...headings.map(h => html("th", {}, h)));
  const body = rows.map(row => html("tr", {}, ...row.map((cell, i) =>
    html("td", { class: (classes && classes[i]) || "" }, cell))));
  return html("table", {}, head, ...body);
}

// A linear time axis under a drawing `width` wide from x0 on, for 0..endNs.
function timeAxis(group, x0, width, y, endNs) {
  const ticks = 5;
  for (let i = 0; i <= ticks; i++) {
    const x = x0 + width * i / ticks;
    group.append(svg("line", { class: "tick", x1: x, x2: x, y1: y, y2: y + 4 }));
    group.append(svg("text", { x: x, y: y + 14, "text-anchor": i === 0 ? "start" : i === ticks ? "end" : "middle" },
      microseconds(endNs * i / ticks)));
  }
}

function drawHeader(boot, into) {
  into.append(html("h1", {}, boot.board),
    html("div", { class: "muted" }, (boot.description ? boot.description + " \u2014 " : "") + "boot mode " +
      boot.boot_mode + ", " + boot.module),
    html("p", { class: "headline", "data-outcome": boot.outcome }, boot.headline));
  if (boot.why !== null && boot.why !== undefined) {
    into.append(html("div", { class: "why" }, html("strong", {}, "Why: "),
      typeof boot.why === "string" ? boot.why : JSON.stringify(boot.why)));
  }
}

// The steps as bars on a virtual-time axis, the longest waits over them.
function drawSteps(boot, into, partingNs, partingStep) {
  into.append(html("h2", {}, "Steps on virtual time"));
  const labelWidth = 220, width = 700, row = 16, end = Math.max(1, boot.end_ns);
  const x = ns => labelWidth + width * ns / end;
  const height = boot.steps.length * row + 24;
  const drawing = svg("svg", { viewBox: `0 0 ${labelWidth + width + 10} ${height}`, width: labelWidth + width + 10,
                               class: "steps" });
  boot.steps.forEach((step, i) => {
    const y = i * row;
    const group = svg("g", { class: step.name === partingStep ? "step parting-step" : "step",
                             "data-start-ns": step.start_ns, "data-end-ns": step.end_ns });
    group.append(svg("text", { x: 0, y: y + 11 }, step.name),
      svg("rect", { class: "step-bar", x: x(step.start_ns), y: y + 2, height: row - 4,
                    width: Math.max(1, x(step.end_ns) - x(step.start_ns)) },
        svg("title", {}, `${step.name}: ${step.status}, ${microseconds(step.start_ns)} .. ${microseconds(step.end_ns)}`)));
    for (const wait of boot.waits.drawn) {
      if (wait.start_ns >= step.start_ns && wait.start_ns < step.end_ns) {
        group.append(svg("rect", { class: "wait-bar", x: x(wait.start_ns), y: y + 5, height: row - 10,
                                   width: Math.max(1, x(wait.end_ns) - x(wait.start_ns)) },
          svg("title", {}, `${wait.label}: ${microseconds(wait.end_ns - wait.start_ns)}`)));
      }
    }
    drawing.append(group);
  });
  timeAxis(drawing, labelWidth, width, boot.steps.length * row, end);
  if (partingNs !== null && partingNs !== undefined) {
    drawing.append(svg("line", { class: "parting-mark", x1: x(partingNs), x2: x(partingNs), y1: 0,
                                 y2: boot.steps.length * row }, svg("title", {}, "first difference")));
  }
  into.append(drawing);
  into.append(html("div", { class: "muted" },
    `${boot.waits.count.toLocaleString("en-US")} waits; the ${boot.waits.drawn.length} longest are drawn over their steps.`));
  into.append(table(["step", "status", "start", "end", "time", "waits", "waited"],
    boot.steps.map(s => [s.name, s.status, microseconds(s.start_ns), microseconds(s.end_ns),
                         microseconds(s.end_ns - Math.min(s.start_ns, s.end_ns)), String(s.waits),
                         microseconds(s.waited_ns)]),
    ["", "", "num", "num", "num", "num", "num"]));
}

// The memory map on a segmented scale: between two neighbouring boundaries of any
// range, a width that grows with the logarithm of the size; every range labelled with
// its exact numbers.
function drawMemory(boot, into) {
  into.append(html("h2", {}, "Memory map"));
  const lanes = boot.memory.map(lane => ({ ...lane, ranges: lane.ranges.map(r =>
    ({ start: number(r.start), end: number(r.end), label: r.label })) }));
  const bounds = [...new Set(lanes.flatMap(l => l.ranges.flatMap(r => [r.start, r.end])))].sort((a, b) => a - b);
  const labelWidth = 150, width = 760;
  const weights = bounds.slice(1).map((b, i) => 1 + Math.log2(1 + (b - bounds[i]) / 4096));
  const total = weights.reduce((a, b) => a + b, 0) || 1;
  const offsets = [0];
  weights.forEach(w => offsets.push(offsets[offsets.length - 1] + width * w / total));
  const x = address => labelWidth + offsets[bounds.indexOf(address)];
  const rowHeight = 14;
  let y = 0;
  const drawing = svg("svg", { class: "memory" });
  for (const lane of lanes) {
    // Ranges of one lane that overlap go on rows of their own.
    const rows = [];
    for (const range of lane.ranges) {
      let row = rows.findIndex(ends => ends.every(([s, e]) => range.end <= s || range.start >= e));
      if (row < 0) { rows.push([]); row = rows.length - 1; }
      rows[row].push([range.start, range.end]);
      drawing.append(svg("rect", { class: `range lane-${lane.id}`, "data-lane": lane.id,
                                   "data-start": hex(range.start), "data-end": hex(range.end),
                                   x: x(range.start), y: y + row * rowHeight, height: rowHeight - 2,
                                   width: Math.max(1, x(range.end) - x(range.start)) },
        svg("title", {}, `${range.label}: ${hex(range.start)}..${hex(range.end - 1)}`)));
      // A short label inside the range where it fits (a memory type, a block's name).
      if (x(range.end) - x(range.start) > 6 * range.label.length + 4) {
        drawing.append(svg("text", { x: x(range.start) + 2, y: y + row * rowHeight + 9 }, range.label));
      }
    }
    drawing.append(svg("text", { x: 0, y: y + 10 }, lane.name));
    y += Math.max(1, rows.length) * rowHeight + 4;
  }
  let lastLabel = -Infinity;
  for (const bound of bounds) {
    if (x(bound) - lastLabel < 70) continue;
    lastLabel = x(bound);
    drawing.append(svg("line", { class: "tick", x1: x(bound), x2: x(bound), y1: y, y2: y + 4 }),
      svg("text", { x: x(bound), y: y + 14, "text-anchor": "middle" }, hex(bound)));
  }
  drawing.setAttribute("viewBox", `0 0 ${labelWidth + width + 40} ${y + 20}`);
  drawing.setAttribute("width", labelWidth + width + 40);
  into.append(drawing);
  into.append(html("div", { class: "muted" }, "Segmented scale: each stretch between two boundaries is as wide as " +
    "the logarithm of its size; the table gives the exact ranges."));
  into.append(html("div", { class: "scroll" }, table(["", "start", "end (last byte)", "size", ""],
    lanes.flatMap(l => l.ranges.map(r => [l.name, hex(r.start), hex(r.end - 1), hex(r.end - r.start), r.label])),
    ["", "mono", "mono", "mono", ""])));
}

function drawI2c(boot, into) {
  into.append(html("h2", {}, "I2C traffic"));
  if (boot.i2c.length === 0) into.append(html("div", { class: "muted" }, "none"));
  const width = 700, end = Math.max(1, boot.end_ns);
  for (const device of boot.i2c) {
    const count = device.reads + device.writes;
    into.append(html("h3", {}, `bus ${device.bus}, ${device.address} ${device.name}: ${count.toLocaleString("en-US")} ` +
      `transfers (${device.reads} reads, ${device.writes} writes, ${device.unacknowledged} not acknowledged)`));
    const strip = svg("svg", { viewBox: `0 0 ${width + 10} 34`, width: width + 10, class: "i2c-strip" });
    for (const t of device.ticks) {
      strip.append(svg("line", { class: "tick", x1: 2 + width * t / end, x2: 2 + width * t / end, y1: 0, y2: 12 }));
    }
    timeAxis(strip, 2, width, 14, end);
    into.append(strip);
    const listed = device.listed.map(t => [microseconds(t.t_ns), t.dir, t.register, t.name, t.value,
      t.acknowledged ? "" : html("span", { class: "nack" }, "no acknowledge"), t.times > 1 ? `\u00d7${t.times}` : ""]);
    into.append(html("div", { class: "scroll" },
      table(["time", "", "register", "name", "value", "", ""], listed, ["num", "", "mono", "mono", "mono", "", ""])));
    if (count > device.listed.length) {
      into.append(html("div", { class: "muted" }, `the first ${device.listed.length} transfers are listed`));
    }
  }
}

// A series as a step plot over the boot's virtual time.
function plot(series, end) {
  const width = 700, height = 90, left = 60;
  const values = series.points.map(p => p[1]);
  const low = Math.min(...values), high = Math.max(...values), span = Math.max(1, high - low);
  const y = v => 8 + (height - 16) * (1 - (v - low) / span);
  const x = t => left + width * t / end;
  let path = "";
  series.points.forEach(([t, v], i) => {
    path += i === 0 ? `M${x(t)},${y(v)}` : `H${x(t)}V${y(v)}`;
  });
  const drawing = svg("svg", { viewBox: `0 0 ${left + width + 10} ${height + 20}`, width: left + width + 10,
                               class: "plot" },
    svg("path", { class: "plot-line", d: path }),
    svg("text", { x: 0, y: y(high) + 4 }, `${high} ${series.unit}`),
    svg("text", { x: 0, y: y(low) + 4 }, `${low} ${series.unit}`));
  for (const [t, v] of series.points) {
    drawing.append(svg("circle", { cx: x(t), cy: y(v), r: 2, "data-t-ns": t, "data-value": v },
      svg("title", {}, `${microseconds(t)}: ${v} ${series.unit}`)));
  }
  timeAxis(drawing, left, width, height, end);
  return drawing;
}

function drawBattery(boot, into) {
  if (boot.battery.length === 0 && boot.charger.length === 0) return;
  into.append(html("h2", {}, "Battery and charger over virtual time, as the module read them"));
  for (const series of [...boot.battery, ...boot.charger]) {
    into.append(html("h3", {}, series.name), plot(series, Math.max(1, boot.end_ns)));
  }
}

function drawLists(boot, into) {
  into.append(html("h2", {}, "HOB list"));
  into.append(table(["address", "length", "HOB"], boot.hobs.map(h =>
    [h.address, String(h.length), html("div", {}, h.summary, ...h.details.map(d => html("div", { class: "muted" }, d)))]),
    ["mono", "num", ""]));
  into.append(html("h2", {}, "PPIs installed"));
  into.append(table(["PPI", "by", "at", ""], boot.ppis.map(p =>
    [p.name, p.installer, microseconds(p.t_ns), p.replaced ? "re-installed over" : ""]), ["mono", "", "num", ""]));
}

function drawBoot(boot, into, parting) {
  const section = html("section", { class: `boot outcome-${boot.outcome}` });
  drawHeader(boot, section);
  drawSteps(boot, section, parting && parting.timeNs, parting && parting.step);
  drawMemory(boot, section);
  drawI2c(boot, section);
  drawBattery(boot, section);
  drawLists(boot, section);
  into.append(section);
}

// Two boots: where they part first, then both side by side with that place marked.
function drawDiff(diff, into) {
  into.append(html("h1", {}, `${diff.a.board} against ${diff.b.board}`));
  const first = diff.first_difference;
  if (diff.identical) {
    into.append(html("p", { class: "headline" }, "identical"));
  } else if (first) {
    const line = side => side ? `${microseconds(side.t_ns)}  ${side.line}` : "(the trace had ended)";
    into.append(html("div", { class: "first-difference", "data-access": first.access },
      html("strong", {}, `First difference: access ${first.access} in ${first.step}`),
      html("div", { class: "mono" }, "A: " + line(first.a)), html("div", { class: "mono" }, "B: " + line(first.b))));
  } else {
    into.append(html("p", { class: "headline" }, "the accesses are the same; the report differs"));
  }
  if (diff.report.length > 0) {
    const shown = diff.report.slice(0, 40);
    into.append(html("h2", {}, `Report keys that differ (${diff.report.length}, the first ${shown.length} shown)`),
      html("div", { class: "scroll short" }, table(["key", "A", "B"],
        shown.map(k => [k.key, JSON.stringify(k.a), JSON.stringify(k.b)]), ["mono", "mono", "mono"])));
  }
}

const page = document.getElementById("page");
if (data.diff) {
  drawDiff(data.diff, page);
  document.title = `peiboard diff: ${data.diff.a.board} against ${data.diff.b.board}`;
} else {
  document.title = `peiboard: ${data.boots[0].board}`;
}
const first = data.diff && data.diff.first_difference;
const columns = html("div", { class: data.boots.length > 1 ? "boots two" : "boots" });
data.boots.forEach((boot, i) => {
  const side = first && (i === 0 ? first.a : first.b);
  drawBoot(boot, columns, side ? { timeNs: side.t_ns, step: first.step } : null);
});
page.append(columns);
</script>
</body>
</html>
)page";

}  // namespace

// Writes one complete document in a single pass: the head, the JSON as the data element's text,
// the script. `page` needs a "boots" array with at least one boot, because without a "diff" the
// script takes the title from the first one; writeHtmlReport passes exactly one. A "diff" is
// optional, and with it the script expects the boots in the order A, B. The JSON is turned into
// text before the first byte goes out, so an exception on the way leaves `out` untouched. Write
// errors are not looked at here; they stay in the stream's state for the caller.
void writeHtmlPage(std::ostream& out, const nlohmann::json& page) {
  // An indent of -1 gives compact JSON on a single line, and the blank after it, the indent
  // character, then has no effect. With false for ensure_ascii, characters beyond ASCII stay as
  // UTF-8 bytes, which is right only because the head declares that charset. The last argument
  // matters for names and descriptions that are not valid UTF-8: the default handler throws on
  // them, while `replace` puts U+FFFD in place of the bad bytes. A lone byte B5 in a description
  // thus becomes EF BF BD, and the report is still written.
  std::string text = page.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  out << kHead;
  // Outside its strings JSON has none of these characters; inside one, an escape
  // stands for each.
  for (char c : text) {
    switch (c) {
      case '<': out << "\\u003c"; break;
      // In script text this character means something to the parser only as the end of a tag or of
      // a comment mark, both of which begin with the bracket replaced above. Replacing it as well
      // leaves no markup character in the data, so the result does not hang on those finer parsing
      // rules.
      case '>': out << "\\u003e"; break;
      case '&': out << "\\u0026"; break;
      // Quotes and backslashes must pass as they are, because dump has already escaped those
      // inside strings, and the ones left are the JSON's own syntax. Only the replaced characters
      // grow, from one byte to six: a<b takes 8 bytes instead of 3.
      default: out << c;
    }
  }
  // Must come directly after the data, since its first characters are the tag that closes the
  // element; anything written in between would become part of the JSON and make JSON.parse fail.
  // It is sent outside the loop because its own tags and arrow functions need their brackets
  // unescaped. By the time the script runs, the parser has passed both elements it looks up by id,
  // so it need not wait for a load event. Nothing is flushed here; that is left to the stream's
  // owner.
  out << kScript;
}

}  // namespace sim
