import { describe, expect, it } from 'vitest';
import { replacesAccounts } from './FederationSection';

describe('replacesAccounts', () => {
  it('asks whenever the settings newly point this cluster at a hub whose accounts it pulls', () => {
    const hub = ['https://hub.example:8080'];
    const cases: [string, Parameters<typeof replacesAccounts>[0], Parameters<typeof replacesAccounts>[1], boolean][] = [
      ['first site settings', null, { mode: 'push', seeds: hub }, true],
      ['pair mode pulls too', null, { mode: 'both', seeds: hub }, true],
      ['a hub pulls no accounts', null, { mode: 'receive', seeds: hub }, false],
      ['no hub named: the server refuses it anyway', null, { mode: 'push', seeds: [] }, false],
      ['unchanged site', { mode: 'push', seeds: hub }, { mode: 'push', seeds: hub }, false],
      ['hub to site', { mode: 'receive', seeds: hub }, { mode: 'push', seeds: hub }, true],
      ['another hub', { mode: 'push', seeds: hub }, { mode: 'push', seeds: ['https://other:8080'] }, true],
      ['a hub dropped', { mode: 'both', seeds: [...hub, 'https://b:1'] }, { mode: 'both', seeds: hub }, false],
    ];
    for (const [name, saved, next, want] of cases) expect(replacesAccounts(saved, next), name).toBe(want);
  });
});
