import { describe, expect, it } from 'vitest';
import { publishingOf } from './gateway-netbird';

describe('NetBird publishing of the gateway routes', () => {
  it('reads each route exposure and state, and none for a route served by the gateway alone', () => {
    const got = publishingOf([
      {
        route_id: 'r1',
        name: 'app',
        domain: 'app.example.com',
        exposure: 'netbird',
        netbird_state: {
          service_id: 'svc-1',
          status: 'unmapped',
          error: 'no NetBird network resource covers 10.9.9.9',
          target: { type: 'peer', id: 'p1' },
        },
      },
      { route_id: 'r2', domain: 'plain.example.com' },
    ]);
    expect(got[0]).toMatchObject({ exposure: 'netbird', state: { service_id: 'svc-1', status: 'unmapped', listen_port: 0 } });
    expect(got[0].state?.target).toEqual({ type: 'peer', id: 'p1', label: '' });
    expect(got[1].exposure).toBe('');
    expect(got[1].state).toBeNull();
  });
});
