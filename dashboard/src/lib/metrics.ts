import type { Host, InterfaceRate, StreamMessage } from '../api/types';
import { isNeverTime } from './format';

// This node reports itself as host row 1; its own live messages may carry no host id.
export const localHostId = 1;

// A machine unheard of for this long is offline (the server's own health rule).
export const offlineAfterMs = 45_000;

export function isOnline(lastSeen: string | Date | null | undefined, now: Date = new Date()) {
  if (!lastSeen) return false;
  const t = typeof lastSeen === 'string' ? new Date(lastSeen) : lastSeen;
  if (isNeverTime(t)) return false;
  return now.getTime() - t.getTime() < offlineAfterMs;
}

// Online, offline, or not heard of yet by a node that only just began to listen (right after it
// joined, the other machines' rows carry the times the cluster last wrote down, minutes old).
export type Liveness = 'online' | 'offline' | 'unheard';
export function liveness(seen: string | Date | null | undefined, host: Pick<Host, 'unheard' | 'last_seen'>, now: Date = new Date()): Liveness {
  if (isOnline(seen, now)) return 'online';
  const heardSince = seen instanceof Date && seen.getTime() > Date.parse(host.last_seen || '');
  return host.unheard && !heardSince ? 'unheard' : 'offline';
}

export const livenessWord: Record<Liveness, string> = { online: 'Online', offline: 'Offline', unheard: 'Not heard of yet' };

export function messageHostId(m: StreamMessage): number {
  return m.collecting_host_id && m.collecting_host_id > 0 ? m.collecting_host_id : localHostId;
}

// Loopback traffic says nothing about the machine's network load.
function counts(name: string): boolean {
  return name !== 'lo' && !name.startsWith('lo0') && !name.toLowerCase().startsWith('loopback');
}

export interface Throughput {
  sentKbps: number;
  recvKbps: number;
}

export function totalThroughput(interfaces: InterfaceRate[] | null | undefined): Throughput {
  let sentKbps = 0;
  let recvKbps = 0;
  for (const i of interfaces ?? []) {
    if (!counts(i.name)) continue;
    sentKbps += i.speed_kbps_sent || 0;
    recvKbps += i.speed_kbps_recv || 0;
  }
  return { sentKbps, recvKbps };
}

export function hostLabel(h: Pick<Host, 'display_name' | 'name' | 'id'>): string {
  return h.display_name || h.name || `Host ${h.id}`;
}

export function osLabel(h: Host): string {
  const name = h.platform || h.os;
  return [name, h.platform_version].filter(Boolean).join(' ');
}

export function uptimeSeconds(bootTime: number, now: Date = new Date()): number | null {
  if (!bootTime || bootTime <= 0) return null;
  const s = now.getTime() / 1000 - bootTime;
  return s > 0 ? s : null;
}
