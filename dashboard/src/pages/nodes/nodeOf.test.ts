import { describe, expect, it } from 'vitest';
import type { ClusterStatus } from '../../api';
import type { Host } from '../../api/types';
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
