// The Ombrix dashboard: a single-page application over the engine API and the cluster API.
// Routes live in the URL fragment ("#/ingress/http/routers"), so every file is reached by a
// relative path and the application works below any prefix ("/dashboard/").
import { fetchJSON } from './api.js';
import { el, clear, badge, errorsTable, ringChart, pagedTable } from './ui.js';

const PER_PAGE = 10;

const state = { mesh: false, clusterLoaded: false };
let refreshTimer = null;

function navigation() {
  const nav = document.getElementById('nav');
  clear(nav);
  const link = (href, text) => el('a', { href: '#' + href, 'data-path': href }, text);
  nav.append(link('/', 'Dashboard'), link('/cluster', 'Cluster'));
  const ingress = el('div', { class: 'group' }, link('/ingress', 'Ingress'),
    el('div', { class: 'sub' },
      link('/ingress', 'Overview'),
      el('div', { class: 'label' }, 'HTTP'),
      link('/ingress/http/routers', 'HTTP Routers'),
      link('/ingress/http/middlewares', 'HTTP Middlewares'),
      link('/ingress/http/services', 'HTTP Services'),
      el('div', { class: 'label' }, 'TCP'),
      link('/ingress/tcp/routers', 'TCP Routers'),
      link('/ingress/tcp/services', 'TCP Services'),
      el('div', { class: 'label' }, 'UDP'),
      link('/ingress/udp/routers', 'UDP Routers'),
      link('/ingress/udp/services', 'UDP Services')));
  nav.append(ingress);
  if (state.mesh) {
    nav.append(el('div', { class: 'group' }, link('/mesh', 'Mesh'),
      el('div', { class: 'sub' }, link('/mesh', 'Overview'), link('/mesh/services', 'Services'),
        link('/mesh/connections', 'Connections'))));
  }
  const current = location.hash.slice(1) || '/';
  for (const a of nav.querySelectorAll('a')) {
    const p = a.getAttribute('data-path');
    if (p === current || (p !== '/' && current.startsWith(p + '/'))) a.classList.add('active');
  }
}

async function loadHeader() {
  try {
    const v = await fetchJSON('/version');
    document.getElementById('product').textContent = `Ombrix ${v.Version}`;
  } catch (e) { /* the header keeps the bare product name */ }
  try {
    const overview = await fetchJSON('/cluster/overview');
    state.mesh = overview.platform === 'Kubernetes' && overview.mesh === true;
    document.getElementById('cluster-warning').hidden = true;
  } catch (e) {
    state.mesh = false;
    document.getElementById('cluster-warning').hidden = false;
  }
  state.clusterLoaded = true;
}

function summary(title, href, sections) {
  let total = 0, warnings = 0, errors = 0;
  for (const s of sections) {
    if (!s) continue;
    total += s.total || 0; warnings += s.warnings || 0; errors += s.errors || 0;
  }
  const success = total - warnings - errors;
  const pct = (n) => (total ? Math.round((n * 100) / total) : 0);
  return el('div', { class: 'card', 'data-card': title },
    el('h3', {}, title),
    el('div', { class: 'ring' }, ringChart(success, warnings, errors),
      el('div', { class: 'counts' },
        el('div', { class: 'ok' }, `Success ${success} (${pct(success)}%)`),
        el('div', { class: 'warn' }, `Warnings ${warnings} (${pct(warnings)}%)`),
        el('div', { class: 'err' }, `Errors ${errors} (${pct(errors)}%)`))),
    el('a', { class: 'more-link', href: '#' + href }, `Explore ${title}`));
}

const sortKeys = ['section', 'status', 'type', 'name', 'message'];
function byKeys(a, b) {
  for (const k of sortKeys) {
    const x = String(a[k] ?? ''), y = String(b[k] ?? '');
    if (x !== y) return x < y ? -1 : 1;
  }
  return 0;
}

async function dashboardPage(page) {
  page.append(el('h1', {}, 'Dashboard'));
  const [cluster, engine, ingressErrors, clusterErrors] = await Promise.all([
    fetchJSON('/cluster/overview').catch(() => null),
    fetchJSON('/overview').catch(() => null),
    fetchJSON('/errors').catch(() => []),
    fetchJSON('/cluster/errors').catch(() => []),
  ]);
  let meshOverview = null, meshErrors = [];
  if (state.mesh) {
    [meshOverview, meshErrors] = await Promise.all([
      fetchJSON('/mesh/overview').catch(() => null), fetchJSON('/mesh/errors').catch(() => [])]);
  }
  const cards = el('div', { class: 'cards' });
  cards.append(summary('Cluster', '/cluster', [cluster && cluster.nodes]));
  const engineSections = [];
  if (engine) for (const proto of ['http', 'tcp', 'udp']) for (const s of Object.values(engine[proto] || {})) engineSections.push(s);
  cards.append(summary('Ingress', '/ingress', engineSections));
  if (state.mesh && meshOverview) {
    cards.append(summary('Mesh', '/mesh', [meshOverview.service, meshOverview.acl, meshOverview.trafficSplit]));
  }
  page.append(cards, el('h2', {}, 'Errors'));
  const rows = [
    ...(ingressErrors || []).map((e) => ({ ...e, section: 'Ingress' })),
    ...(clusterErrors || []).map((e) => ({ ...e, section: 'Cluster' })),
    ...(meshErrors || []).map((e) => ({ ...e, section: 'Mesh' })),
  ].sort(byKeys);
  page.append(errorsTable(rows, ['Status', 'Section', 'Type', 'Name', 'Message']));
}

const roleGroups = [
  ['Controllers', 'Controller'], ['Proxies / Ingresses', 'Proxy / Ingress'], ['Proxies / Mesh', 'Proxy / Mesh']];

async function clusterPage(page) {
  page.append(el('h1', {}, 'Cluster'));
  let nodes;
  try {
    nodes = (await fetchJSON('/cluster/nodes')) || [];
  } catch (e) {
    page.append(el('div', { class: 'empty' }, 'Failed to fetch data'));
    return;
  }
  for (const [title, role] of roleGroups) {
    const group = nodes.filter((n) => n.role === role);
    if (!group.length) continue;
    const ready = group.filter((n) => n.status === 'READY').length;
    page.append(el('h2', {}, `${title} (${group.length}, ${ready} ready)`));
    const list = el('div', { class: 'nodes' });
    for (const n of group) {
      list.append(el('div', { class: 'node', 'data-node': n.name || '' },
        el('strong', {}, n.name || n.id || '-'), n.isLeader ? el('span', { class: 'chip' }, 'Leader') : '',
        el('div', {}, `IP: ${n.ip || '-'}`),
        el('div', {}, 'Status: ', badge(n.status === 'READY' ? 'enabled' : 'disabled', n.status || 'UNKNOWN'))));
    }
    page.append(list);
  }
  if (!nodes.length) page.append(el('div', { class: 'empty' }, 'No data available'));
}

function providerIcon(name) {
  const lower = String(name).toLowerCase();
  const file = lower.startsWith('kubernetes') ? 'kubernetes' : lower;
  return el('img', { src: `img/providers/${file}.svg`, alt: name, class: lower === 'ombrix' ? 'square' : '' });
}

async function ingressPage(page) {
  page.append(el('h1', {}, 'Ingress'));
  const [entryPoints, overview, errors] = await Promise.all([
    fetchJSON('/entrypoints').catch(() => []), fetchJSON('/overview').catch(() => null), fetchJSON('/errors').catch(() => [])]);
  const cards = el('div', { class: 'cards' });
  const links = { http: ['routers', 'services', 'middlewares'], tcp: ['routers', 'services'], udp: ['routers', 'services'] };
  for (const [proto, kinds] of Object.entries(links)) {
    const card = el('div', { class: 'card' }, el('h3', {}, proto.toUpperCase()));
    for (const kind of kinds) {
      const s = (overview && overview[proto] && overview[proto][kind]) || { total: 0, warnings: 0, errors: 0 };
      card.append(el('div', {}, el('a', { href: `#/ingress/${proto}/${kind}` }, kind[0].toUpperCase() + kind.slice(1)),
        ` ${s.total} total, `, el('span', { class: 'warn' }, `${s.warnings} warnings`), ', ',
        el('span', { class: 'err' }, `${s.errors} errors`)));
    }
    cards.append(card);
  }
  page.append(cards, el('h2', {}, 'Errors'), errorsTable((errors || []).map((e) => ({ ...e, section: 'Ingress' })),
    ['Status', 'Type', 'Name', 'Message']));
  page.append(el('h2', {}, 'Entry points'));
  const eps = el('div', { class: 'cards' });
  for (const ep of entryPoints || []) eps.append(el('div', { class: 'card' }, el('h3', {}, ep.name), ep.address || ''));
  page.append(eps);
  if (overview) {
    const f = overview.features || {};
    page.append(el('h2', {}, 'Features'), el('div', { class: 'cards' },
      el('div', { class: 'card' }, el('h3', {}, 'Tracing'), f.tracing || 'Off'),
      el('div', { class: 'card' }, el('h3', {}, 'Metrics'), f.metrics || 'Off'),
      el('div', { class: 'card' }, el('h3', {}, 'Access log'), f.accessLog ? 'On' : 'Off')));
    page.append(el('h2', {}, 'Providers'));
    const providers = el('div', { class: 'providers cards' });
    for (const p of overview.providers || []) providers.append(el('div', { class: 'card' }, providerIcon(p), p));
    page.append(providers);
  }
}

const statusOptions = [['', 'All Status'], ['enabled', 'Success'], ['warning', 'Warnings'], ['disabled', 'Errors']];

function kindColumns(proto, kind) {
  const name = { title: 'Name', get: (i) => i.name };
  const status = { title: 'Status', get: (i) => badge(i.status) };
  const provider = { title: 'Provider', get: (i) => i.provider ? providerIcon(i.provider) : '' };
  const entry = { title: 'Entry points', get: (i) => (i.entryPoints || []).map((e) => el('span', { class: 'chip' }, e)) };
  if (kind === 'routers') {
    const cols = [status];
    if (proto !== 'udp') cols.push({ title: 'TLS', get: (i) => (i.tls ? 'TLS' : '') }, { title: 'Rule', get: (i) => i.rule || '' });
    cols.push(entry, name, { title: 'Service', get: (i) => i.service || '' }, provider);
    return cols;
  }
  if (kind === 'services') {
    return [status, name, { title: 'Type', get: (i) => i.type || '' },
      { title: 'Servers', get: (i) => String(((i.loadBalancer && i.loadBalancer.servers) || []).length) }, provider];
  }
  return [status, name, { title: 'Type', get: (i) => i.type || '' }, provider];
}

function listPage(page, proto, kind) {
  const title = `${proto.toUpperCase()} ${kind[0].toUpperCase()}${kind.slice(1)}`;
  page.append(el('h1', {}, title));
  pagedTable(page, {
    endpoint: `/${proto}/${kind}`, perPage: PER_PAGE, statusOptions, columns: kindColumns(proto, kind),
    open: (item) => { location.hash = `#/ingress/${proto}/${kind}/${encodeURIComponent(item.name)}`; },
  });
}

function settings(item) {
  const dl = el('dl', { class: 'settings' });
  for (const [k, v] of Object.entries(item)) {
    if (k === 'error') continue;
    dl.append(el('dt', {}, k), el('dd', {}, typeof v === 'object' ? JSON.stringify(v) : String(v)));
  }
  return dl;
}

async function itemPage(page, proto, kind, name) {
  page.append(el('h1', {}, name));
  let item;
  try {
    item = await fetchJSON(`/${proto}/${kind}/${encodeURIComponent(name)}`);
  } catch (e) {
    page.append(el('div', { class: 'empty' }, `Failed to fetch data: ${e.message}`));
    return;
  }
  page.append(el('div', {}, 'Status: ', badge(item.status)), el('h2', {}, 'Settings'), settings(item));
  if (item.error && item.error.length) {
    page.append(el('h2', {}, 'Errors'));
    for (const text of item.error) page.append(el('div', { class: item.status === 'error' ? 'err' : 'warn' }, text));
  }
  const related = [];
  for (const m of item.middlewares || []) related.push(['middlewares', m]);
  if (item.service && kind === 'routers') related.push(['services', item.service]);
  for (const r of item.usedBy || []) related.push(['routers', r]);
  if (related.length) {
    page.append(el('h2', {}, 'Related'));
    for (const [k, n] of related) {
      const qualified = n.includes('@') ? n : `${n}@${item.provider || ''}`;
      page.append(el('div', {}, el('a', { href: `#/ingress/${proto}/${k}/${encodeURIComponent(qualified)}` }, `${k}: ${qualified}`)));
    }
  }
  if (kind === 'routers' && !(item.middlewares || []).length) {
    page.append(el('h2', {}, 'Middlewares'), el('img', { src: 'img/middlewares-empty.svg', alt: 'No middlewares' }));
  }
}

async function meshOverviewPage(page) {
  page.append(el('h1', {}, 'Mesh'));
  const [overview, errors] = await Promise.all([fetchJSON('/mesh/overview').catch(() => null), fetchJSON('/mesh/errors').catch(() => [])]);
  const cards = el('div', { class: 'cards' });
  if (overview) {
    for (const [title, key] of [['Services', 'service'], ['ACL', 'acl'], ['TrafficSplits', 'trafficSplit']]) {
      const s = overview[key];
      if (!s) continue;
      cards.append(el('div', { class: 'card' }, el('h3', {}, title), `${s.total} total, ${s.warnings} warnings, ${s.errors} errors`));
    }
    const f = overview.features || {};
    cards.append(el('div', { class: 'card' }, el('h3', {}, 'Features'), `Tracing: ${f.tracing || 'Off'}`, el('br'), `Metrics: ${f.metrics || 'Off'}`));
  }
  page.append(cards, el('h2', {}, 'Errors'), errorsTable(errors || [], ['Status', 'Type', 'Name', 'Message']));
}

function meshServicesPage(page) {
  page.append(el('h1', {}, 'Mesh Services'));
  pagedTable(page, {
    endpoint: '/mesh/services', perPage: PER_PAGE, statusOptions: null,
    columns: [
      { title: 'Name', get: (s) => s.name }, { title: 'Namespace', get: (s) => s.namespace },
      { title: 'Scheme', get: (s) => (s.scheme ? s.scheme.toUpperCase() : '-') },
      { title: 'Traffic Type', get: (s) => String(s.trafficType || '').toUpperCase() },
      { title: 'Additional Features', get: (s) => (s.middlewares && s.middlewares.length
        ? s.middlewares.map((m) => el('span', { class: 'chip' }, Object.keys(m).join(', '))) : 'No additional features') },
    ],
    open: (s) => { location.hash = `#/mesh/services/${encodeURIComponent(`${s.name}@${s.namespace}`)}/connections`; },
  });
}

async function connectionsPage(page, id) {
  const { drawConnections } = await import('./connections.js');
  await drawConnections(page, id, fetchJSON, (ms, fn) => { refreshTimer = setInterval(fn, ms); });
}

const routes = [
  [/^\/$/, (p) => dashboardPage(p)],
  [/^\/cluster$/, (p) => clusterPage(p)],
  [/^\/ingress$/, (p) => ingressPage(p)],
  [/^\/ingress\/(http|tcp|udp)\/(routers|services|middlewares)$/, (p, m) => listPage(p, m[1], m[2])],
  [/^\/ingress\/(http|tcp|udp)\/(routers|services|middlewares)\/([^/]+)$/, (p, m) => itemPage(p, m[1], m[2], decodeURIComponent(m[3]))],
  [/^\/mesh$/, (p) => meshOverviewPage(p), true],
  [/^\/mesh\/services$/, (p) => meshServicesPage(p), true],
  [/^\/mesh\/services\/([^/]+)\/connections$/, (p, m) => connectionsPage(p, decodeURIComponent(m[1])), true],
  [/^\/mesh\/connections$/, (p) => connectionsPage(p, null), true],
];

async function render() {
  if (refreshTimer) { clearInterval(refreshTimer); refreshTimer = null; }
  if (!state.clusterLoaded) await loadHeader();
  navigation();
  const page = document.getElementById('page');
  clear(page);
  const path = location.hash.slice(1) || '/';
  for (const [re, show, meshOnly] of routes) {
    const m = path.match(re);
    if (!m) continue;
    if (meshOnly && !state.mesh) break;
    await show(page, m);
    document.body.setAttribute('data-ready', path);
    return;
  }
  page.append(el('h1', {}, 'Page not found'), el('a', { href: '#/' }, 'Back to the dashboard'));
  document.body.setAttribute('data-ready', path);
}

document.getElementById('more-button').addEventListener('click', () => {
  const menu = document.getElementById('more-menu');
  menu.hidden = !menu.hidden;
});
window.addEventListener('hashchange', () => { document.body.removeAttribute('data-ready'); render(); });
render();
