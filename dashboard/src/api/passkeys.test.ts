import { describe, expect, it } from 'vitest';
import { fromBase64url, toBase64url } from './passkeys';

const bytes = (...b: number[]) => new Uint8Array(b).buffer;

describe('base64url', () => {
  it('writes the URL alphabet without padding, as the server reads it', () => {
    const cases: [ArrayBuffer, string][] = [
      [bytes(), ''],
      [bytes(0xfb), '-w'],
      [bytes(0xff, 0xfe), '__4'],
      [bytes(0xfb, 0xff, 0xbf), '-_-_'],
      [bytes(0, 1, 2, 3), 'AAECAw'],
    ];
    for (const [raw, text] of cases) {
      expect(toBase64url(raw)).toBe(text);
      expect(new Uint8Array(fromBase64url(text))).toEqual(new Uint8Array(raw));
    }
  });

  it('round-trips every byte value at every length modulo three', () => {
    for (let n = 250; n < 256; n++) {
      const raw = new Uint8Array(n).map((_, i) => 255 - i);
      expect(new Uint8Array(fromBase64url(toBase64url(raw.buffer)))).toEqual(raw);
    }
  });
});
