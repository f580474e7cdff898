// The server's JSON, member for member, as the pages read it.

export type Role = 'ADMIN' | 'USER';

export interface User {
  id: number;
  email: string;
  role: Role;
}

export interface NodeAlert {
  kind: string;
  severity: string;
  title: string;
  detail: string;
  action?: string;
  fix?: string;
  fix_target?: string;
  node_id?: string;
  advertise_addr?: string;
  advertise_url?: string;
  local_ipv4?: string;
  node_url?: string;
  since: string;
}

export interface Host {
  id: number;
  name: string;
  mac_address: string;
  ipv4: string;
  os: string;
  platform: string;
  platform_family: string;
  platform_version: string;
  kernel_version: string;
  virtualization_system: string;
  virtualization_role: string;
  system_host_id: string;
  hardware_uuid?: string;
  host_type?: string;
  parent_mac?: string;
  source?: string;
  external_id?: string;
  guest_status?: string;
  origin_cluster?: string;
  parent_id?: number;
  cpu_model?: string;
  cpu_cores?: number;
  memory_total?: number;
  disk_total?: number;
  boot_time: number;
  last_seen: string;
  // Set for a while after this node began to hear the other machines (its start in a cluster, its
  // join) on one it has not heard of since: whether it is offline cannot be told yet.
  unheard?: boolean;
  agent_session_started_at?: string;
  display_name?: string;
  dashboard_url?: string;
  node_alert?: NodeAlert;
  created_at: string;
  updated_at: string;
}

export interface PendingFieldChange {
  field: string;
  old: string;
  new: string;
}

export interface HostPendingChange {
  change_id: string;
  host_mac: string;
  host_name: string;
  source: string;
  fingerprint: string;
  status: 'pending' | 'rejected';
  created_at: string;
  updated_at: string;
  // null when the stored list could not be read back
  changes: PendingFieldChange[] | null;
}

export interface CPUMetric {
  usage_percent: number;
  cores: number;
  load_avg_1: number;
  load_avg_5: number;
  load_avg_15: number;
  temperature: number;
  model_name: string;
  mhz: number;
}

export interface MemoryMetric {
  total: number;
  available: number;
  used: number;
  usage_percent: number;
  free: number;
  cached: number;
  buffers: number;
  swap_total: number;
  swap_used: number;
  swap_free: number;
}

export interface UsageStat {
  path: string;
  fstype: string;
  total: number;
  free: number;
  used: number;
  used_percent: number;
}

export interface DiskMetric {
  total: number;
  used: number;
  free: number;
  usage_percent: number;
  mounts: UsageStat[] | null;
}

export interface NetworkInterface {
  name: string;
  ips: string[];
  mac: string;
  bytes_sent: number;
  bytes_recv: number;
  speed_kbps_sent: number;
  speed_kbps_recv: number;
  is_primary: boolean;
}

export interface NetworkMetric {
  interfaces: NetworkInterface[];
}

export interface GPUDevice {
  name: string;
  vendor: string;
  kind: string;
  usage_percent: number | null;
  memory_used?: number;
  memory_total?: number;
  temperature_c?: number;
  power_w?: number;
}

export interface GPUMetric {
  usage_percent: number | null;
  gpus: GPUDevice[];
}

export interface TemperatureStat {
  sensor_key: string;
  temperature: number;
  high: number;
  critical: number;
}

export interface TemperatureMetric {
  timestamp: string;
  sensors: TemperatureStat[];
}

// History rows: JSON keys are the table's columns.
export interface CPUHistoryRow {
  host_id: number | null;
  timestamp: string;
  usage: number;
  load_avg_1: number;
  load_avg_5: number;
  load_avg_15: number;
  temperature: number;
}

export interface UsageHistoryRow {
  host_id: number | null;
  timestamp: string;
  usage_percent: number;
  used_bytes: number;
  total_bytes: number;
}

export interface InterfaceRate {
  name: string;
  speed_kbps_sent: number;
  speed_kbps_recv: number;
}

export interface NetworkHistoryPoint {
  timestamp: string;
  interfaces: InterfaceRate[];
}

export interface GPUHistoryRow {
  host_id: number | null;
  timestamp: string;
  usage_percent: number;
  memory_used: number;
  memory_total: number;
}

export interface History<L, H> {
  latest: L | null;
  history: H[];
}

// One message of the live stream: a host's samples of one collection.
export interface StreamMessage {
  timestamp: string;
  collecting_host_id?: number;
  cpu?: CPUMetric;
  memory?: MemoryMetric;
  disk?: DiskMetric;
  network?: NetworkMetric;
  gpu?: GPUMetric;
}

export interface HealthResponse {
  status: string;
  timestamp: string;
  uptime: string;
  host_id?: number;
  latency_ms?: number;
  host_uptime_seconds?: number;
  last_seen?: string;
}
