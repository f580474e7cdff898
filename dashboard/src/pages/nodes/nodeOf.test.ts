import { describe, expect, it } from 'vitest';
import type { ClusterStatus } from '../../api';
import type { Host } from '../../api/types';
import { joinedMachines } from '../cluster/AddMachine';
import { nodeOf } from './NodePage';

const status: ClusterStatus = {
  enabled: true,
  cluster_id: 'c',
  node_id: 'a',
  state: 'Leader',
  leader_id: 'a',
  applied_index: 1,
  commit_index: 1,
  peers: [
    { id: 'a', addr: '10.0.0.1:7000', suffrage: 'voter' },
    { id: 'b', addr: '10.0.0.2:7000', suffrage: 'voter' },
  ],
  peer_urls: [
    { node_id: 'a', url: 'https://10.0.0.1:8080' },
    { node_id: 'b', url: 'https://10.0.0.2:8080/' },
  ],
  boot_error: '',
  isolation: null,
  membership: null,
};

describe('nodeOf', () => {
  it('finds the node on a machine by its dashboard address, and this server by its own row', () => {
    const host = (id: number, dashboard_url?: string) => ({ id, dashboard_url }) as Host;
    const cases: [string, Host, ClusterStatus, string | null][] = [
      ['this server', host(1), status, 'a'],
      ['another node, trailing slashes aside', host(2, 'https://10.0.0.2:8080'), status, 'b'],
      ['a machine at no node', host(3, 'https://10.0.0.9:8080'), status, null],
      ['a machine without an address', host(4), status, null],
      ['a server on its own', host(1), { ...status, enabled: false }, null],
    ];
    for (const [name, h, s, want] of cases) expect(nodeOf(h, s), name).toBe(want);
  });
});

// "Add machine" finds the machine of a node that joined by the same address.
describe('joinedMachines', () => {
  it('finds a new row, and an old row once figures of a node that joined again reach it', () => {
    const opened = '2026-12-17T10:00:00Z';
    const later = '2026-12-17T10:00:05Z';
    const host = (id: number, last_seen: string, dashboard_url?: string) => ({ id, last_seen, dashboard_url }) as Host;
    // What the rows held when the panel opened: this server's, and that of node b, which left
    // the cluster the day before.
    const seenBefore = new Map([
      [1, opened],
      [2, '2026-12-16T08:00:00Z'],
    ]);
    const cases: [string, Host[], string[], ClusterStatus | null, number[]][] = [
      ['a row that was not there', [host(1, later), host(4, '0001-01-01T00:00:00Z')], ['d'], status, [4]],
      ['b joined again, no figures yet', [host(2, '2026-12-16T08:00:00Z', 'https://10.0.0.2:8080')], ['b'], status, []],
      ['b joined again and its figures arrive', [host(2, later, 'https://10.0.0.2:8080/')], ['b'], status, [2]],
      ['figures of a node that did not join', [host(1, later)], ['b'], status, []],
      ['a row at no node', [host(2, later, 'https://10.0.0.9:8080')], ['b'], status, []],
      ['no status read yet', [host(2, later, 'https://10.0.0.2:8080')], ['b'], null, []],
    ];
    for (const [name, hosts, joined, s, want] of cases) {
      expect(
        joinedMachines(hosts, seenBefore, joined, s).map((h) => h.id),
        name,
      ).toEqual(want);
    }
  });
});
