import { describe, expect, it } from 'vitest';
import { preferredURL } from './startClusterApi';

describe('the cluster start helpers', () => {
  it('offers the first address that answers, else the first one', () => {
    const hints = (reachable: boolean[]) => ({
      ipv4: '',
      raft_addr: '',
      candidates: reachable.map((r, i) => ({ url: `http://10.0.0.${i + 1}:8080`, reachable: r })),
    });
    expect(preferredURL(hints([false, true, true]))).toBe('http://10.0.0.2:8080');
    expect(preferredURL(hints([false, false]))).toBe('http://10.0.0.1:8080');
    expect(preferredURL(hints([]))).toBe('');
  });
});
