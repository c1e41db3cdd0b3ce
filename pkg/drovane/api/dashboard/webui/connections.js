// The mesh connections diagram: the chosen service in the middle, what comes in on the left,
// what goes out on the right; read again every 5 seconds.
import { el, svg, clear } from './ui.js';

const KINDS = { service: 'Service', pod: 'Pod', trafficsplit: 'TrafficSplit' };
const COLORS = { Service: '#326ce5', Selected: '#7c3aed', Pod: '#1f9d55', TrafficSplit: '#e58b00' };

function nodesOf(entries, chosen, side) {
  const out = [];
  for (const e of entries || []) {
    const kind = KINDS[String(e.kind || '').toLowerCase()];
    if (!kind) continue;
    if (kind === 'TrafficSplit' && side === 'in') {
      const backend = (e.backends || []).find((b) => b.service === chosen.name);
      out.push({ kind, label: e.service, sub: backend ? `weight ${backend.weight}` : '' });
    } else if (kind === 'TrafficSplit') {
      out.push({ kind, label: e.name, children: (e.backends || []).map((b) => ({ kind: 'Service', label: b.service, namespace: e.namespace, sub: `weight ${b.weight}` })) });
    } else {
      out.push({ kind, label: e.name, namespace: e.namespace });
    }
  }
  return out;
}

export async function drawConnections(page, id, fetchJSON, every) {
  page.append(el('h1', {}, 'Mesh Connections'));
  const holder = el('div');
  let zoom = 50;
  const zoomBar = el('div', { class: 'zoom' });
  const minus = el('button', { type: 'button' }, '−'), plus = el('button', { type: 'button' }, '+');
  zoomBar.append(minus, plus);
  page.append(zoomBar, holder, el('div', { class: 'legend' },
    ...[['TrafficSplit', COLORS.TrafficSplit], ['Service', COLORS.Service], ['Selected Service', COLORS.Selected], ['Pod', COLORS.Pod]]
      .map(([t, c]) => el('span', {}, el('i', { style: `background:${c}` }), t))));
  let last = null;
  const draw = () => { if (last) holder.replaceChildren(diagram(last.service, last.incoming, last.outgoing, zoom)); };
  minus.addEventListener('click', () => { if (zoom - 5 > 10) { zoom -= 5; draw(); } });
  plus.addEventListener('click', () => { zoom += 5; draw(); });

  async function load() {
    let services = [];
    try { services = (await fetchJSON('/mesh/services')) || []; } catch (e) { services = []; }
    let key = id;
    if (!key) {
      if (!services.length) {
        holder.replaceChildren(el('div', { class: 'empty' }, 'There are no services available to display.'));
        return;
      }
      key = `${services[0].name}@${services[0].namespace}`;
    }
    try {
      const s = await fetchJSON(`/mesh/services/${encodeURIComponent(key)}`);
      last = { service: s, incoming: nodesOf(s.incoming, s, 'in'), outgoing: nodesOf(s.outgoing, s, 'out') };
      draw();
    } catch (e) {
      holder.replaceChildren(el('div', { class: 'empty' }, 'Failed to fetch data'));
    }
  }
  await load();
  every(5000, load);
}

function box(x, y, node, scale, color, onClick) {
  const g = svg('g', { class: onClick ? 'clickable' : '' },
    svg('rect', { x, y, width: 160 * scale, height: 40 * scale, rx: 6, fill: color }),
    svg('text', { x: x + 8 * scale, y: y + 17 * scale, fill: '#fff', 'font-size': 12 * scale, 'font-family': 'sans-serif' }, node.label),
    svg('text', { x: x + 8 * scale, y: y + 32 * scale, fill: '#fff', 'font-size': 10 * scale, 'font-family': 'sans-serif' }, node.sub || node.namespace || ''));
  if (onClick) g.addEventListener('click', onClick);
  return g;
}

function diagram(service, incoming, outgoing, zoom) {
  const scale = zoom / 50;
  const rows = Math.max(1, incoming.length, outgoing.reduce((n, o) => n + 1 + (o.children || []).length, 0));
  const height = (rows * 60 + 40) * scale, width = 760 * scale;
  const root = svg('svg', { class: 'diagram', viewBox: `0 0 ${width} ${height}`, height });
  const mid = { x: 300 * scale, y: height / 2 - 20 * scale };
  const open = (n) => (n.kind === 'Service' && n.namespace)
    ? () => { location.hash = `#/mesh/services/${encodeURIComponent(`${n.label}@${n.namespace}`)}/connections`; } : null;
  incoming.forEach((n, i) => {
    const y = (20 + i * 60) * scale;
    root.append(svg('line', { x1: 180 * scale, y1: y + 20 * scale, x2: mid.x, y2: mid.y + 20 * scale, stroke: '#9aa3b8' }));
    root.append(box(20 * scale, y, n, scale, COLORS[n.kind], open(n)));
  });
  let row = 0;
  for (const n of outgoing) {
    const y = (20 + row * 60) * scale;
    root.append(svg('line', { x1: mid.x + 160 * scale, y1: mid.y + 20 * scale, x2: 560 * scale, y2: y + 20 * scale, stroke: '#9aa3b8' }));
    root.append(box(560 * scale, y, n, scale, COLORS[n.kind], open(n)));
    row++;
    for (const c of n.children || []) {
      root.append(box(590 * scale, (20 + row * 60) * scale, c, scale * 0.9, COLORS.Service, open(c)));
      row++;
    }
  }
  root.append(box(mid.x, mid.y, { label: service.name, namespace: service.namespace }, scale, COLORS.Selected, null));
  return root;
}
