// Each metric kind's newest sample and its samples of the last `hours`, for one machine; and the
// machine's temperature sensors.
import { api, query } from './client';
import { flag, list, measure, nullable, or, read, shape, str, type Reader } from './guards';
import type {
  CPUHistoryRow,
  CPUMetric,
  DiskMetric,
  GPUDevice,
  GPUHistoryRow,
  GPUMetric,
  History,
  InterfaceRate,
  MemoryMetric,
  NetworkHistoryPoint,
  NetworkInterface,
  NetworkMetric,
  TemperatureMetric,
  TemperatureStat,
  UsageHistoryRow,
  UsageStat,
} from './types';

// The newest samples, as the history answers and the live stream carry them.
export const readCPU = shape<CPUMetric>({
  usage_percent: measure,
  cores: measure,
  load_avg_1: measure,
  load_avg_5: measure,
  load_avg_15: measure,
  temperature: measure,
  model_name: str,
  mhz: measure,
});

export const readMemory = shape<MemoryMetric>({
  total: measure,
  available: measure,
  used: measure,
  usage_percent: measure,
  free: measure,
  cached: measure,
  buffers: measure,
  swap_total: measure,
  swap_used: measure,
  swap_free: measure,
});

const readMount = shape<UsageStat>({
  path: str,
  fstype: str,
  total: measure,
  free: measure,
  used: measure,
  used_percent: measure,
});

export const readDisk = shape<DiskMetric>({
  total: measure,
  used: measure,
  free: measure,
  usage_percent: measure,
  mounts: nullable(list(readMount)),
});

const readInterface = shape<NetworkInterface>({
  name: str,
  ips: list(str),
  mac: str,
  bytes_sent: measure,
  bytes_recv: measure,
  speed_kbps_sent: measure,
  speed_kbps_recv: measure,
  is_primary: or(flag, false),
});

export const readNetwork = shape<NetworkMetric>({ interfaces: list(readInterface) });

const readGPUDevice = shape<GPUDevice>({
  name: str,
  vendor: str,
  kind: str,
  usage_percent: measure,
  memory_used: measure,
  memory_total: measure,
  temperature_c: measure,
  power_w: measure,
});

export const readGPU = shape<GPUMetric>({ usage_percent: measure, gpus: list(readGPUDevice) });

// History rows: the table's columns.
const readCPURow = shape<CPUHistoryRow>({
  host_id: measure,
  timestamp: str,
  usage: measure,
  load_avg_1: measure,
  load_avg_5: measure,
  load_avg_15: measure,
  temperature: measure,
});

const readUsageRow = shape<UsageHistoryRow>({
  host_id: measure,
  timestamp: str,
  usage_percent: measure,
  used_bytes: measure,
  total_bytes: measure,
});

const readRate = shape<InterfaceRate>({ name: str, speed_kbps_sent: measure, speed_kbps_recv: measure });

const readNetworkPoint = shape<NetworkHistoryPoint>({ timestamp: str, interfaces: list(readRate) });

const readGPURow = shape<GPUHistoryRow>({
  host_id: measure,
  timestamp: str,
  usage_percent: measure,
  memory_used: measure,
  memory_total: measure,
});

function readHistory<L, H>(latest: Reader<L>, row: Reader<H>): Reader<History<L, H>> {
  return shape<History<L, H>>({ latest: nullable(latest), history: list(row) });
}

const readSensor = shape<TemperatureStat>({ sensor_key: str, temperature: measure, high: measure, critical: measure });

const readSensors = shape<{ sensors: TemperatureMetric | null }>({
  sensors: nullable(shape<TemperatureMetric>({ timestamp: str, sensors: list(readSensor) })),
});

function history<T>(kind: string, what: string, reader: Reader<T>) {
  return async (hostId: number, hours: number, signal?: AbortSignal): Promise<T> =>
    read(what, reader, await api.get(`/api/v1/${kind}${query({ host_id: hostId, hours })}`, { signal }));
}

export const cpuHistory = history('cpu', 'the CPU history', readHistory(readCPU, readCPURow));
export const memoryHistory = history('memory', 'the memory history', readHistory(readMemory, readUsageRow));
export const diskHistory = history('disk', 'the disk history', readHistory(readDisk, readUsageRow));
export const networkHistory = history('network', 'the network history', readHistory(readNetwork, readNetworkPoint));
export const gpuHistory = history('gpu', 'the GPU history', readHistory(readGPU, readGPURow));

// The machine's latest sensor reading, or null before its first one.
export async function sensors(hostId: number, signal?: AbortSignal): Promise<TemperatureMetric | null> {
  const body = await api.get(`/api/v1/sensors${query({ host_id: hostId })}`, { signal });
  return read('the temperature sensors', readSensors, body).sensors;
}
