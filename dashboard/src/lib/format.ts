// Numbers as people read them on a monitoring screen: binary sizes, decimal bit rates, short
// durations. Missing values show as an en dash rather than "NaN" or "0".

const dash = '–';

function finite(n: number | null | undefined): n is number {
  return typeof n === 'number' && Number.isFinite(n);
}

// Three significant digits below 100, none after the point above it: "4.27", "42.7", "427".
function compact(n: number): string {
  const a = Math.abs(n);
  if (a >= 100 || a === 0) return Math.round(n).toString();
  if (a >= 10) return n.toFixed(1);
  return n.toFixed(2);
}

export function formatPercent(p: number | null | undefined, digits = 1): string {
  if (!finite(p)) return dash;
  return `${p.toFixed(digits)} %`;
}

const byteUnits = ['B', 'KiB', 'MiB', 'GiB', 'TiB', 'PiB'];

export function formatBytes(bytes: number | null | undefined): string {
  if (!finite(bytes) || bytes < 0) return dash;
  let v = bytes;
  let u = 0;
  while (v >= 1024 && u < byteUnits.length - 1) {
    v /= 1024;
    u++;
  }
  if (u === 0) return `${Math.round(v)} B`;
  // 1023.6 MiB would print as "1024 MiB"; one unit up reads better.
  if (Number(compact(v)) >= 1024 && u < byteUnits.length - 1) {
    v /= 1024;
    u++;
  }
  return `${compact(v)} ${byteUnits[u]}`;
}

// Rates arrive in kilobits per second (1 kbit = 1000 bits).
export function formatBitRate(kbps: number | null | undefined): string {
  if (!finite(kbps) || kbps < 0) return dash;
  if (kbps < 1) return `${Math.round(kbps * 1000)} bit/s`;
  if (kbps < 1000) return `${compact(kbps)} kbit/s`;
  if (kbps < 1_000_000) return `${compact(kbps / 1000)} Mbit/s`;
  return `${compact(kbps / 1_000_000)} Gbit/s`;
}

export function formatTemperature(c: number | null | undefined): string {
  // Collectors report 0 when no sensor was found.
  if (!finite(c) || c === 0) return dash;
  return `${c.toFixed(c >= 100 ? 0 : 1)} °C`;
}

export function formatLoad(l: number | null | undefined): string {
  return finite(l) ? l.toFixed(2) : dash;
}

// "45s", "12m", "3h 20m", "5d 4h".
export function formatDuration(seconds: number | null | undefined): string {
  if (!finite(seconds) || seconds < 0) return dash;
  const s = Math.floor(seconds);
  if (s < 60) return `${s}s`;
  const m = Math.floor(s / 60);
  if (m < 60) return `${m}m`;
  const h = Math.floor(m / 60);
  if (h < 24) return m % 60 ? `${h}h ${m % 60}m` : `${h}h`;
  const d = Math.floor(h / 24);
  return h % 24 ? `${d}d ${h % 24}h` : `${d}d`;
}

// "1 core", "8 cores".
export function coresText(n: number): string {
  return `${n} core${n === 1 ? '' : 's'}`;
}

// The zero time (the epoch, or year 1 of older servers) marks something that never happened, a
// machine never seen alive: it is no moment to show.
export function isNeverTime(t: Date): boolean {
  return Number.isNaN(t.getTime()) || t.getTime() <= 0;
}

// "just now", "40 s ago", "5 min ago", then the duration form.
export function formatAgo(then: Date | string | null | undefined, now: Date = new Date()): string {
  if (!then) return 'never';
  const t = typeof then === 'string' ? new Date(then) : then;
  if (isNeverTime(t)) return 'never';
  const s = (now.getTime() - t.getTime()) / 1000;
  if (s < 5) return 'just now';
  if (s < 60) return `${Math.floor(s)} s ago`;
  if (s < 3600) return `${Math.floor(s / 60)} min ago`;
  return `${formatDuration(s)} ago`;
}

export function formatDateTime(then: string | null | undefined): string {
  if (!then) return dash;
  const t = new Date(then);
  if (isNeverTime(t)) return dash;
  return t.toLocaleString(undefined, {
    year: 'numeric',
    month: 'short',
    day: 'numeric',
    hour: '2-digit',
    minute: '2-digit',
  });
}
