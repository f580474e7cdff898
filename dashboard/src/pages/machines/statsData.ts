// What the charts page holds for one machine: each kind's newest sample and its time series,
// loaded from the history answers and carried on by the live stream.
import { cpuHistory, diskHistory, errorText, gpuHistory, memoryHistory, networkHistory } from '../../api';
import type { CPUMetric, DiskMetric, GPUMetric, MemoryMetric, NetworkMetric, StreamMessage } from '../../api/types';
import { totalThroughput } from '../../lib/metrics';
import { emptyTrack, push, trackFrom, trim, type Track } from '../../lib/track';

export const ranges = [
  { key: '5m', label: '5 min', hours: 0.0833 },
  { key: '1h', label: '1 h', hours: 1 },
  { key: '6h', label: '6 h', hours: 6 },
  { key: '24h', label: '24 h', hours: 24 },
] as const;
export type RangeKey = (typeof ranges)[number]['key'];

export interface Latest {
  cpu?: CPUMetric | null;
  memory?: MemoryMetric | null;
  disk?: DiskMetric | null;
  network?: NetworkMetric | null;
  gpu?: GPUMetric | null;
}

export interface Tracks {
  cpu: Track;
  mem: Track;
  disk: Track;
  net: Track;
  gpu: Track;
}

const keys = {
  cpu: ['usage', 'load1', 'load5', 'load15', 'temp'],
  mem: ['pct', 'used', 'total'],
  disk: ['pct', 'used'],
  net: ['recv', 'sent'],
  gpu: ['pct', 'mem'],
};

export function emptyTracks(): Tracks {
  return {
    cpu: emptyTrack(keys.cpu),
    mem: emptyTrack(keys.mem),
    disk: emptyTrack(keys.disk),
    net: emptyTrack(keys.net),
    gpu: emptyTrack(keys.gpu),
  };
}

const cpuPoint = (c: { usage: number; load_avg_1: number; load_avg_5: number; load_avg_15: number; temperature: number }) => ({
  usage: c.usage,
  load1: c.load_avg_1,
  load5: c.load_avg_5,
  load15: c.load_avg_15,
  temp: c.temperature > 0 ? c.temperature : null,
});

export interface Loaded {
  latest: Latest;
  tracks: Tracks;
  failures: string[];
}

export async function loadAll(id: number, hours: number, signal: AbortSignal): Promise<Loaded> {
  const [cpu, memory, disk, network, gpu] = await Promise.allSettled([
    cpuHistory(id, hours, signal),
    memoryHistory(id, hours, signal),
    diskHistory(id, hours, signal),
    networkHistory(id, hours, signal),
    gpuHistory(id, hours, signal),
  ]);
  const failures: string[] = [];
  const ok = <T,>(r: PromiseSettledResult<T>, what: string): T | undefined => {
    if (r.status === 'fulfilled') return r.value;
    failures.push(`${what}: ${errorText(r.reason)}`);
    return undefined;
  };
  const c = ok(cpu, 'CPU');
  const m = ok(memory, 'Memory');
  const d = ok(disk, 'Disk');
  const n = ok(network, 'Network');
  const g = ok(gpu, 'GPU');
  return {
    failures,
    latest: { cpu: c?.latest, memory: m?.latest, disk: d?.latest, network: n?.latest, gpu: g?.latest },
    tracks: {
      cpu: trackFrom(keys.cpu, c?.history ?? [], (r) => cpuPoint(r)),
      mem: trackFrom(keys.mem, m?.history ?? [], (r) => ({ pct: r.usage_percent, used: r.used_bytes, total: r.total_bytes })),
      disk: trackFrom(keys.disk, d?.history ?? [], (r) => ({ pct: r.usage_percent, used: r.used_bytes })),
      net: trackFrom(keys.net, n?.history ?? [], (r) => {
        const t = totalThroughput(r.interfaces);
        return { recv: t.recvKbps, sent: t.sentKbps };
      }),
      gpu: trackFrom(keys.gpu, g?.history ?? [], (r) => ({ pct: r.usage_percent, mem: r.memory_used })),
    },
  };
}

export function applyLive(tr: Tracks, m: StreamMessage, from: number): Tracks {
  const t = Date.parse(m.timestamp) / 1000;
  const out = { ...tr };
  if (m.cpu) out.cpu = trim(push(tr.cpu, t, cpuPoint({ ...m.cpu, usage: m.cpu.usage_percent })), from);
  if (m.memory)
    out.mem = trim(push(tr.mem, t, { pct: m.memory.usage_percent, used: m.memory.used, total: m.memory.total }), from);
  if (m.disk) out.disk = trim(push(tr.disk, t, { pct: m.disk.usage_percent, used: m.disk.used }), from);
  if (m.network) {
    const n = totalThroughput(m.network.interfaces);
    out.net = trim(push(tr.net, t, { recv: n.recvKbps, sent: n.sentKbps }), from);
  }
  if (m.gpu && m.gpu.gpus.length) {
    const mem = m.gpu.gpus.reduce((s, d) => s + (d.memory_used ?? 0), 0);
    out.gpu = trim(push(tr.gpu, t, { pct: m.gpu.usage_percent, mem }), from);
  }
  return out;
}
