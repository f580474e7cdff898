import { describe, expect, it } from 'vitest';
import { exposureFieldsOf, exposureRequest } from './gateway-exposure';

describe('the NetBird exposure of a route form', () => {
  it('starts a stored route from its options and never from its secrets', () => {
    const f = exposureFieldsOf({
      exposure: 'both',
      netbird: {
        mode: 'http',
        auth: 'password',
        crowdsec: 'off',
        pass_host_header: false,
        target_override: { type: 'peer', id: 'p1' },
      },
      netbird_state: { status: 'pending', has_password: true, has_pin: false },
    });
    expect(f).toMatchObject({ exposure: 'both', auth: 'password', crowdsec: 'off', pass_host_header: false });
    expect(f).toMatchObject({ target_type: 'peer', target_id: 'p1', has_password: true, password: '' });
    expect(exposureFieldsOf({ exposure: '' })).toMatchObject({ exposure: 'gateway', mode: 'http', auth: 'none', pass_host_header: true });
  });

  it('sends only what the chosen auth takes, and an empty secret not at all (the stored one stays)', () => {
    const base = exposureFieldsOf();
    expect(exposureRequest(base)).toEqual({ exposure: 'gateway' });
    const cases: [Partial<ReturnType<typeof exposureFieldsOf>>, Record<string, unknown>][] = [
      [{ auth: 'password', password: '' }, { auth: 'password' }],
      [{ auth: 'password', password: ' s3cret ' }, { password: ' s3cret ' }],
      [{ auth: 'pin', pin: '1234', password: 'left over' }, { pin: '1234' }],
      [{ auth: 'sso', sso_groups: ' ops, ,dev\nops ' }, { sso_groups: ['ops', 'dev', 'ops'] }],
      [{ auth: 'none', sso_groups: 'ops' }, { auth: 'none' }],
    ];
    for (const [change, want] of cases) {
      const got = exposureRequest({ ...base, exposure: 'netbird', ...change });
      expect(got.exposure).toBe('netbird');
      expect(got.netbird).toMatchObject(want);
      const nb = got.netbird as Record<string, unknown>;
      if (change.auth !== 'password' || !change.password) expect(nb).not.toHaveProperty('password');
      if (change.auth !== 'pin') expect(nb).not.toHaveProperty('pin');
      if (change.auth !== 'sso') expect(nb).not.toHaveProperty('sso_groups');
    }
  });
});
