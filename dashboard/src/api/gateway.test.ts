import { describe, expect, it } from 'vitest';
import { requestFrom, type GatewayRoute } from './gateway';

describe('gateway route edits', () => {
  it('send the stored route back whole, without what only the view carries', () => {
    const view = {
      id: 4,
      route_id: 'abcdef012345',
      name: 'app',
      mode: 'http',
      domain: 'app.example.com',
      target_host: '10.0.0.5',
      target_port: 8080,
      ip_allow_list: '10.0.0.0/8',
      sticky: true,
      basic_auth_users: ['ann', 'bob'],
      public_url: 'https://app.example.com',
      target_url: 'http://10.0.0.5:8080',
      effective_url: 'http://10.0.0.5:8080',
      rewritten: false,
      protected: true,
      created_at: '2026-01-01T00:00:00Z',
    } as unknown as GatewayRoute & Record<string, unknown>;
    const body = requestFrom(view);
    expect(body).toMatchObject({ domain: 'app.example.com', ip_allow_list: '10.0.0.0/8', sticky: true });
    // Users by name only: the server keeps their stored passwords.
    expect(body.basic_auth).toEqual([{ user: 'ann' }, { user: 'bob' }]);
    for (const k of ['id', 'route_id', 'public_url', 'effective_url', 'protected', 'created_at', 'basic_auth_users']) {
      expect(body).not.toHaveProperty(k);
    }
  });
});
