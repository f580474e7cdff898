// Time series for the charts: one time column and named value columns, kept in time order and
// cut to the chosen window as live points arrive.

export interface Track {
  t: number[]; // seconds since the epoch
  c: Record<string, (number | null)[]>;
}

export function emptyTrack(keys: string[]): Track {
  return { t: [], c: Object.fromEntries(keys.map((k) => [k, []])) };
}

export function trackFrom<R extends { timestamp: string }>(
  keys: string[],
  rows: R[],
  pick: (r: R) => Record<string, number | null>,
): Track {
  let tr = emptyTrack(keys);
  for (const r of rows) tr = push(tr, Date.parse(r.timestamp) / 1000, pick(r), true);
  return tr;
}

// Appends a point; a point not newer than the last one is dropped (the stream may repeat what
// the history already holds). `inPlace` is for building a track before anyone sees it.
export function push(tr: Track, t: number, v: Record<string, number | null>, inPlace = false): Track {
  if (!Number.isFinite(t)) return tr;
  const n = tr.t.length;
  if (n && t <= tr.t[n - 1]) return tr;
  const out = inPlace ? tr : { t: [...tr.t], c: Object.fromEntries(Object.entries(tr.c).map(([k, a]) => [k, [...a]])) };
  out.t.push(t);
  for (const k of Object.keys(out.c)) {
    const x = v[k];
    out.c[k].push(typeof x === 'number' && Number.isFinite(x) ? x : null);
  }
  return out;
}

export function trim(tr: Track, from: number): Track {
  let i = 0;
  while (i < tr.t.length && tr.t[i] < from) i++;
  if (i === 0) return tr;
  return { t: tr.t.slice(i), c: Object.fromEntries(Object.entries(tr.c).map(([k, a]) => [k, a.slice(i)])) };
}

export function hasValues(tr: Track, key: string, ignoreZero = false): boolean {
  return tr.c[key]?.some((v) => v !== null && (!ignoreZero || v !== 0)) ?? false;
}
