import { describe, expect, it } from 'vitest';
import { maskSecrets, newSecret } from './setupApi';

describe('the wizard helpers', () => {
  it('makes secrets the server accepts, different each time', () => {
    const a = newSecret();
    expect(a).toMatch(/^[0-9a-f]{64}$/);
    expect(newSecret()).not.toBe(a);
  });

  it('keeps secrets and database passwords off the screen', () => {
    const shown = maskSecrets(
      "ADDR=:8080\nJWT_SECRET=abc\nREFRESH_SECRET='x y'\nDB_DSN='host=h user=u password=\\'p w\\' dbname=k'\n",
    );
    expect(shown).not.toMatch(/abc|x y|p w/);
    expect(shown).toContain('ADDR=:8080');
    expect(shown).toContain('dbname=k');
  });
});
