// Each metric kind's newest sample and its samples of the last `hours`, for one machine; and the
// machine's temperature sensors.
import { api, query } from './client';
import type {
  CPUHistoryRow,
  CPUMetric,
  DiskMetric,
  GPUHistoryRow,
  GPUMetric,
  History,
  MemoryMetric,
  NetworkHistoryPoint,
  NetworkMetric,
  TemperatureMetric,
  UsageHistoryRow,
} from './types';

export type CPUHistory = History<CPUMetric, CPUHistoryRow>;
export type MemoryHistory = History<MemoryMetric, UsageHistoryRow>;
export type DiskHistory = History<DiskMetric, UsageHistoryRow>;
export type NetworkHistory = History<NetworkMetric, NetworkHistoryPoint>;
export type GPUHistory = History<GPUMetric, GPUHistoryRow>;

function history<T>(kind: string, hostId: number, hours: number, signal?: AbortSignal): Promise<T> {
  return api.get<T>(`/api/v1/${kind}${query({ host_id: hostId, hours })}`, { signal });
}

export const cpuHistory = (hostId: number, hours: number, signal?: AbortSignal) =>
  history<CPUHistory>('cpu', hostId, hours, signal);
export const memoryHistory = (hostId: number, hours: number, signal?: AbortSignal) =>
  history<MemoryHistory>('memory', hostId, hours, signal);
export const diskHistory = (hostId: number, hours: number, signal?: AbortSignal) =>
  history<DiskHistory>('disk', hostId, hours, signal);
export const networkHistory = (hostId: number, hours: number, signal?: AbortSignal) =>
  history<NetworkHistory>('network', hostId, hours, signal);
export const gpuHistory = (hostId: number, hours: number, signal?: AbortSignal) =>
  history<GPUHistory>('gpu', hostId, hours, signal);

// The machine's latest sensor reading, or null before its first one.
export async function sensors(hostId: number, signal?: AbortSignal): Promise<TemperatureMetric | null> {
  const r = await api.get<{ sensors: TemperatureMetric | null }>(`/api/v1/sensors${query({ host_id: hostId })}`, {
    signal,
  });
  return r.sensors;
}
