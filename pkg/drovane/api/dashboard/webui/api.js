// Reads one endpoint of the APIs ("/api" followed by the path); an answer that is not 2xx
// fails with its status text.
export async function fetchJSON(path, withResponse = false) {
  const res = await fetch('/api' + path);
  if (!res.ok) throw new Error(res.statusText || String(res.status));
  const body = await res.json();
  return withResponse ? { body, res } : body;
}
