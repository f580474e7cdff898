// The latest figures of each machine, seeded from the history endpoints and kept current by the
// live stream.
import { totalThroughput } from './metrics';
import type {
  CPUHistoryRow,
  CPUMetric,
  DiskMetric,
  GPUMetric,
  History,
  MemoryMetric,
  NetworkHistoryPoint,
  NetworkMetric,
  StreamMessage,
  UsageHistoryRow,
} from '../api/types';

export interface LiveFigures {
  at: number; // ms since the epoch of the newest figure
  cpu?: number;
  load1?: number;
  cores?: number;
  temperature?: number;
  memPercent?: number;
  memUsed?: number;
  memTotal?: number;
  diskPercent?: number;
  diskUsed?: number;
  diskTotal?: number;
  sentKbps?: number;
  recvKbps?: number;
  gpu?: number | null;
  cpuTrail: number[]; // recent CPU usage, oldest first, for the sparkline
}

export const trailLength = 60;

export function emptyFigures(): LiveFigures {
  return { at: 0, cpuTrail: [] };
}

function fromCPU(f: LiveFigures, c: CPUMetric): LiveFigures {
  return {
    ...f,
    cpu: c.usage_percent,
    load1: c.load_avg_1,
    cores: c.cores || f.cores,
    temperature: c.temperature || f.temperature,
    cpuTrail: [...f.cpuTrail, c.usage_percent].slice(-trailLength),
  };
}

function fromMemory(f: LiveFigures, m: MemoryMetric): LiveFigures {
  return { ...f, memPercent: m.usage_percent, memUsed: m.used, memTotal: m.total };
}

function fromDisk(f: LiveFigures, d: DiskMetric): LiveFigures {
  return { ...f, diskPercent: d.usage_percent, diskUsed: d.used, diskTotal: d.total };
}

function fromNetwork(f: LiveFigures, n: NetworkMetric): LiveFigures {
  const t = totalThroughput(n.interfaces);
  return { ...f, sentKbps: t.sentKbps, recvKbps: t.recvKbps };
}

function fromGPU(f: LiveFigures, g: GPUMetric): LiveFigures {
  return { ...f, gpu: g.gpus.length ? g.usage_percent : f.gpu };
}

export function applyMessage(f: LiveFigures, m: StreamMessage): LiveFigures {
  let out = { ...f, at: Math.max(f.at, Date.parse(m.timestamp) || Date.now()) };
  if (m.cpu) out = fromCPU(out, m.cpu);
  if (m.memory) out = fromMemory(out, m.memory);
  if (m.disk) out = fromDisk(out, m.disk);
  if (m.network) out = fromNetwork(out, m.network);
  if (m.gpu) out = fromGPU(out, m.gpu);
  return out;
}

export interface Seed {
  cpu?: History<CPUMetric, CPUHistoryRow>;
  memory?: History<MemoryMetric, UsageHistoryRow>;
  disk?: History<DiskMetric, UsageHistoryRow>;
  network?: History<NetworkMetric, NetworkHistoryPoint>;
}

export function seedFigures(s: Seed): LiveFigures {
  let f = emptyFigures();
  const cpuRows = s.cpu?.history ?? [];
  if (s.cpu?.latest) f = fromCPU(f, s.cpu.latest);
  f.cpuTrail = cpuRows.map((r) => r.usage).slice(-trailLength);
  const last = cpuRows[cpuRows.length - 1];
  if (last) f.at = Date.parse(last.timestamp) || 0;
  if (s.memory?.latest) f = fromMemory(f, s.memory.latest);
  if (s.disk?.latest) f = fromDisk(f, s.disk.latest);
  if (s.network?.latest) f = fromNetwork(f, s.network.latest);
  return f;
}
