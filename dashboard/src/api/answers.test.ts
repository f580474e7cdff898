import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import * as api from '.';
import { BadAnswer } from './guards';

// A host as the server sends it, with only the members it always writes.
const host = (over: Record<string, unknown> = {}) => ({
  id: 1,
  name: 'web',
  mac_address: 'aa:bb:cc:dd:ee:01',
  ipv4: '10.0.0.2',
  os: 'linux',
  platform: 'debian',
  platform_family: 'debian',
  platform_version: '13',
  kernel_version: '6.12',
  virtualization_system: '',
  virtualization_role: '',
  system_host_id: 'x',
  boot_time: 1767225600,
  last_seen: '2026-01-01T00:00:00Z',
  created_at: '2026-01-01T00:00:00Z',
  updated_at: '2026-01-01T00:00:00Z',
  ...over,
});

const change = (over: Record<string, unknown> = {}) => ({
  change_id: 'c1',
  host_mac: 'aa:bb:cc:dd:ee:01',
  host_name: 'web',
  source: 'proxmox',
  fingerprint: 'f',
  status: 'pending',
  created_at: '2026-01-01T00:00:00Z',
  updated_at: '2026-01-01T00:00:00Z',
  changes: [{ field: 'name', old: 'web', new: 'web-2' }],
  ...over,
});

const gpu = { usage_percent: null, gpus: null };
const cpuRow = { host_id: 1, timestamp: '2026-01-01T00:00:00Z', usage: 5, load_avg_1: 0.1, load_avg_5: 0.2, load_avg_15: 0.3, temperature: 0 };

type Case = { name: string; call: () => Promise<unknown>; body: unknown; want: unknown };
type Refusal = { name: string; call: () => Promise<unknown>; body: unknown; message: string };

// Answers that fit, some with the gaps the server may leave: what the pages get from them.
const fits: Case[] = [
  { name: 'a machine list sent as null', call: () => api.listHosts(), body: { hosts: null }, want: [] },
  {
    name: 'a machine without an alert, and with a member the page does not know',
    call: () => api.listHosts(),
    body: { hosts: [host({ node_alert: null, cluster_role: 'leader' })] },
    want: [{ ...host(), node_alert: undefined, cluster_role: 'leader' }],
  },
  { name: 'a machine with no name', call: () => api.listHosts(), body: { hosts: [host({ name: undefined })] }, want: [host({ name: '' })] },
  {
    name: 'a machine never seen alive',
    call: () => api.listHosts(),
    body: { hosts: [host({ last_seen: null })] },
    want: [host({ last_seen: '' })],
  },
  {
    name: 'NetBird health without a connected account',
    call: () => api.getNetBirdHealth(),
    body: { configured: false },
    want: { configured: false, overall: '', problems: [], infra: [], services: [] },
  },
  {
    name: 'NetBird badges keyed by host id',
    call: () => api.getNetBirdBadges(),
    body: { hosts: { '7': { peer_name: 'web', ip: '100.64.0.7', connected: false, state: 'offline', roles: [] } } },
    want: new Map([[7, { peer_name: 'web', ip: '100.64.0.7', connected: false, state: 'offline', roles: [] }]]),
  },
  { name: 'no identity changes (null)', call: () => api.listPendingChanges(), body: { changes: null }, want: [] },
  {
    name: 'a change whose field list could not be read back',
    call: () => api.listPendingChanges(),
    body: { changes: [change({ changes: null })] },
    want: [change({ changes: null })],
  },
  {
    name: 'a GPU history without adapters or rows',
    call: () => api.gpuHistory(1, 1),
    body: { latest: gpu, history: null },
    want: { latest: { usage_percent: null, gpus: [] }, history: [] },
  },
  {
    name: 'a network sample without interfaces',
    call: () => api.networkHistory(1, 1),
    body: { latest: { interfaces: null }, history: [{ timestamp: 't', interfaces: null }] },
    want: { latest: { interfaces: [] }, history: [{ timestamp: 't', interfaces: [] }] },
  },
  {
    name: 'a disk sample without mounts, and a CPU figure written as null',
    call: () => api.diskHistory(1, 1),
    body: { latest: { total: 10, used: 5, free: 5, usage_percent: null, mounts: null }, history: [] },
    want: { latest: { total: 10, used: 5, free: 5, usage_percent: null, mounts: null }, history: [] },
  },
  { name: 'a CPU history with rows', call: () => api.cpuHistory(1, 1), body: { latest: null, history: [cpuRow] }, want: { latest: null, history: [cpuRow] } },
  { name: 'no sensor reading yet', call: () => api.sensors(1), body: { sensors: null }, want: null },
  {
    name: 'a sensor reading without sensors',
    call: () => api.sensors(1),
    body: { sensors: { timestamp: 't', sensors: null } },
    want: { timestamp: 't', sensors: [] },
  },
  {
    name: 'a user page without a total',
    call: () => api.listUsers(0, 20),
    body: { data: [{ id: 1, email: 'a@b.c', role: 'ADMIN' }] },
    want: { users: [{ id: 1, email: 'a@b.c', role: 'ADMIN' }], total: 1 },
  },
  {
    name: 'a user page sent as null',
    call: () => api.listUsers(20, 20),
    body: { data: null, meta: { total: 21, offset: 20, limit: 20 } },
    want: { users: [], total: 21 },
  },
  { name: 'a log with its count', call: () => api.serverLog(), body: { logs: 'a\nb\n', lines: 7 }, want: { logs: 'a\nb\n', lines: 7 } },
  { name: 'a log without its count', call: () => api.serverLog(), body: { logs: 'a\nb\n' }, want: { logs: 'a\nb\n', lines: 2 } },
  { name: 'an empty log sent as null', call: () => api.serverLog(), body: { logs: null, lines: null }, want: { logs: '', lines: 0 } },
  { name: 'a setup status without its flag', call: () => api.setupNeeded(), body: {}, want: false },
  { name: 'a setup status that asks for setup', call: () => api.setupNeeded(), body: { data: { setup_needed: true } }, want: true },
  {
    name: 'a cluster whose leader judged one member down and has not judged another, one of an older release',
    call: () => api.getClusterStatus(),
    body: {
      status: {
        enabled: true,
        state: 'Follower',
        leader_id: 'a',
        peers: [
          { id: 'a', addr: '10.0.0.1:7000', suffrage: 'voter', answering: true, since: '2026-12-17T09:00:00Z', version: '1.4.0' },
          { id: 'b', addr: '10.0.0.2:7000', suffrage: 'voter', answering: false, since: '2026-12-17T09:10:00Z', last_contact: '2026-12-17T09:10:00Z' },
          { id: 'c', addr: '10.0.0.3:7000', suffrage: 'nonvoter' },
        ],
      },
    },
    want: {
      enabled: true,
      cluster_id: '',
      node_id: '',
      state: 'Follower',
      leader_id: 'a',
      applied_index: 0,
      commit_index: 0,
      peers: [
        { id: 'a', addr: '10.0.0.1:7000', suffrage: 'voter', answering: true, since: '2026-12-17T09:00:00Z', last_contact: undefined, version: '1.4.0' },
        { id: 'b', addr: '10.0.0.2:7000', suffrage: 'voter', answering: false, since: '2026-12-17T09:10:00Z', last_contact: '2026-12-17T09:10:00Z', version: undefined },
        { id: 'c', addr: '10.0.0.3:7000', suffrage: 'nonvoter', answering: undefined, since: undefined, last_contact: undefined, version: undefined },
      ],
      peer_urls: [],
      boot_error: '',
      isolation: null,
      membership: null,
    },
  },
];

// Answers the pages could not use: each must fail with a message that says where.
const refusals: Refusal[] = [
  {
    name: 'a member whose answering is text',
    call: () => api.getClusterStatus(),
    body: { status: { enabled: true, peers: [{ id: 'a', addr: '', suffrage: 'voter', answering: 'yes' }] } },
    message: '"peers[0].answering" should be true or false',
  },
  { name: 'a machine list that is not a list', call: () => api.listHosts(), body: { hosts: {} }, message: '"hosts" should be a list' },
  { name: 'a machine list missing altogether', call: () => api.listHosts(), body: 'ok', message: 'the answer should be an object' },
  { name: 'a machine without a numeric id', call: () => api.listHosts(), body: { hosts: [host({ id: '1' })] }, message: '"hosts[0].id" should be a number' },
  {
    name: 'a machine whose memory is text',
    call: () => api.listHosts(),
    body: { hosts: [host(), host({ id: 2, memory_total: '8 GB' })] },
    message: '"hosts[1].memory_total" should be a number',
  },
  {
    name: 'an alert that is not an object',
    call: () => api.listHosts(),
    body: { hosts: [host({ node_alert: 'down' })] },
    message: '"hosts[0].node_alert" should be an object',
  },
  {
    name: 'a change without its id',
    call: () => api.listPendingChanges(),
    body: { changes: [change({ change_id: undefined })] },
    message: '"changes[0].change_id" should be text, but is missing',
  },
  {
    name: 'a change in an unknown state',
    call: () => api.listPendingChanges(),
    body: { changes: [change({ status: 'done' })] },
    message: '"changes[0].status" should be one of pending, rejected',
  },
  { name: 'a history whose rows are not a list', call: () => api.memoryHistory(1, 1), body: { latest: null, history: 5 }, message: '"history" should be a list' },
  {
    name: 'a history row with a figure as text',
    call: () => api.cpuHistory(1, 1),
    body: { latest: null, history: [cpuRow, { ...cpuRow, usage: '5' }] },
    message: '"history[1].usage" should be a number',
  },
  { name: 'GPU adapters that are not a list', call: () => api.gpuHistory(1, 1), body: { latest: { usage_percent: 1, gpus: {} }, history: [] }, message: '"latest.gpus" should be a list' },
  { name: 'sensors that are not a list', call: () => api.sensors(1), body: { sensors: { timestamp: 't', sensors: 'x' } }, message: '"sensors.sensors" should be a list' },
  {
    name: 'a user of an unknown role',
    call: () => api.listUsers(0, 20),
    body: { data: [{ id: 1, email: 'a@b.c', role: 'root' }], meta: { total: 1 } },
    message: '"data[0].role" should be one of ADMIN, USER',
  },
  { name: 'an account answer without the user', call: () => api.currentUser(), body: {}, message: 'your account could not be read: "data" should be an object, but is missing' },
  { name: 'a sign-in answer without the user', call: () => api.signIn('a@b.c', 'x'), body: { data: {} }, message: '"data.user" should be an object' },
  { name: 'an invitation without its link', call: () => api.createInvitation('a@b.c'), body: { data: { token: 't' } }, message: '"data.link" should be text' },
  { name: 'an invitation check without the address', call: () => api.validateInvitation('t'), body: { data: null }, message: '"data" should be an object' },
  { name: 'a setup flag as text', call: () => api.setupNeeded(), body: { data: { setup_needed: 'yes' } }, message: '"data.setup_needed" should be true or false' },
  { name: 'a log that is not text', call: () => api.serverLog(), body: { logs: ['a'], lines: 1 }, message: '"logs" should be text' },
];

describe('answers', () => {
  let body: unknown;
  beforeEach(() => {
    vi.stubGlobal(
      'fetch',
      vi.fn(async () => Response.json(body)),
    );
  });
  afterEach(() => vi.unstubAllGlobals());

  it.each(fits)('reads $name', async ({ call, body: b, want }) => {
    body = structuredClone(b);
    expect(await call()).toEqual(want);
  });

  it.each(refusals)('refuses $name', async ({ call, body: b, message }) => {
    body = b;
    const err = await call().catch((e: unknown) => e);
    expect(err).toBeInstanceOf(BadAnswer);
    expect((err as Error).message).toContain(message);
    expect(api.errorText(err)).toMatch(/^The server's answer for .+ could not be read: /);
  });

  it.each([
    [{ status: 'ok', uptime: '3m' }, { ok: true, uptime: '3m' }],
    [{ status: 'degraded' }, { ok: true, uptime: '' }],
    [{ status: 'offline' }, { ok: false, uptime: '' }],
  ])('reads the health answer %j', async (b, want) => {
    body = b;
    expect(await api.serverHealth()).toEqual(want);
  });

  it('refuses a health answer without a status', async () => {
    body = { uptime: '3m' };
    await expect(api.serverHealth()).rejects.toBeInstanceOf(BadAnswer);
  });
});
