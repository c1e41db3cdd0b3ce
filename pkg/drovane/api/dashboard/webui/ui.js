// Small building blocks of the dashboard's pages: elements, status badges, the errors table,
// the ring chart and the paged table that loads the next page when its end scrolls into view.
import { fetchJSON } from './api.js';

const SVG = 'http://www.w3.org/2000/svg';

export function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) if (v !== undefined && v !== null && v !== false) node.setAttribute(k, v);
  for (const c of children.flat()) if (c !== '' && c !== null && c !== undefined) node.append(c);
  return node;
}

export function svg(tag, attrs = {}, ...children) {
  const node = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, v);
  for (const c of children.flat()) if (c !== '' && c !== null && c !== undefined) node.append(c);
  return node;
}

export function clear(node) { while (node.firstChild) node.removeChild(node.firstChild); }

// "enabled" is a success, "disabled" and "error" are errors, "warning" a warning.
export function statusKind(status) {
  switch (String(status || '').toLowerCase()) {
    case 'enabled': case 'success': return 'Success';
    case 'warning': return 'Warning';
    default: return 'Error';
  }
}

export function badge(status, text) {
  const kind = statusKind(status);
  return el('span', { class: `badge ${kind}` }, text || kind);
}

export function errorsTable(rows, columns) {
  if (!rows.length) return el('div', { class: 'empty' }, 'No data available');
  const key = (c) => c.toLowerCase();
  const table = el('table', { class: 'errors' }, el('thead', {}, el('tr', {}, columns.map((c) => el('th', {}, c)))));
  const body = el('tbody');
  for (const r of rows) {
    body.append(el('tr', {}, columns.map((c) => {
      if (c === 'Status') return el('td', {}, badge(r.status));
      const cell = el('td', {}, String(r[key(c)] ?? ''));
      if (c === 'Message') cell.className = r.status === 'error' ? 'err' : 'warn';
      return cell;
    })));
  }
  table.append(body);
  return table;
}

export function ringChart(success, warnings, errors) {
  const total = success + warnings + errors;
  const r = 26, c = 2 * Math.PI * r;
  const chart = svg('svg', { width: 64, height: 64, viewBox: '0 0 64 64' },
    svg('circle', { cx: 32, cy: 32, r, fill: 'none', stroke: '#e3e6ec', 'stroke-width': 10 }));
  let offset = 0;
  for (const [n, color] of [[success, '#1f9d55'], [warnings, '#e58b00'], [errors, '#d0312d']]) {
    if (!total || !n) continue;
    const len = (n / total) * c;
    chart.append(svg('circle', { cx: 32, cy: 32, r, fill: 'none', stroke: color, 'stroke-width': 10,
      'stroke-dasharray': `${len} ${c - len}`, 'stroke-dashoffset': -offset, transform: 'rotate(-90 32 32)' }));
    offset += len;
  }
  chart.append(svg('text', { x: 32, y: 37, 'text-anchor': 'middle', 'font-size': 14, 'font-family': 'sans-serif' }, String(total)));
  return chart;
}

// A table over a paged endpoint: "page" and "per_page" plus "search" and "status" when set;
// stops when a page comes back empty or announces "X-Next-Page" 1 (also when absent).
export function pagedTable(parent, { endpoint, perPage, statusOptions, columns, open }) {
  const search = el('input', { type: 'search', placeholder: 'Search', 'aria-label': 'Search' });
  const toolbar = el('div', { class: 'toolbar' }, search);
  let status = null;
  if (statusOptions) {
    status = el('select', { 'aria-label': 'Status' }, statusOptions.map(([v, t]) => el('option', { value: v }, t)));
    toolbar.append(status);
  }
  const holder = el('div', { class: 'list' });
  const sentinel = el('div', { class: 'sentinel' });
  parent.append(toolbar, holder, sentinel);
  let gen = 0, page = 1, done = false, loading = false, tbody = null, rows = 0;

  const reset = () => {
    gen++; page = 1; done = false; rows = 0; tbody = null;
    clear(holder);
    loadMore();
  };

  async function loadMore() {
    if (done || loading) return;
    loading = true;
    const mine = gen;
    const params = new URLSearchParams({ page: String(page), per_page: String(perPage) });
    if (search.value) params.set('search', search.value);
    if (status && status.value) params.set('status', status.value);
    try {
      const { body, res } = await fetchJSON(`${endpoint}?${params}`, true);
      if (mine !== gen) return;
      const items = body || [];
      const next = res.headers.get('X-Next-Page') || '1';
      if (!tbody && !items.length) holder.append(el('div', { class: 'empty' }, 'No data available'));
      if (items.length) {
        if (!tbody) {
          tbody = el('tbody');
          holder.append(el('table', {}, el('thead', {}, el('tr', {}, columns.map((c) => el('th', {}, c.title)))), tbody));
        }
        for (const item of items) {
          const tr = el('tr', { class: 'link' }, columns.map((c) => el('td', {}, c.get(item))));
          tr.addEventListener('click', () => open(item));
          tbody.append(tr);
          rows++;
        }
      }
      holder.setAttribute('data-rows', String(rows));
      if (!items.length || next === '1') {
        done = true;
        holder.setAttribute('data-done', 'true');
      } else {
        page = Number(next);
      }
    } catch (e) {
      if (mine !== gen) return;
      done = true;
      holder.append(el('div', { class: 'empty' }, 'Failed to fetch data'));
      holder.setAttribute('data-done', 'true');
    } finally {
      if (mine === gen) loading = false;
    }
    // Keep loading while the end of the list is in view.
    if (!done && mine === gen && sentinel.getBoundingClientRect().top < window.innerHeight) loadMore();
  }

  let timer = null;
  search.addEventListener('input', () => { clearTimeout(timer); timer = setTimeout(reset, 300); });
  if (status) status.addEventListener('change', reset);
  new IntersectionObserver((entries) => { if (entries.some((e) => e.isIntersecting)) loadMore(); }).observe(sentinel);
  loadMore();
}
