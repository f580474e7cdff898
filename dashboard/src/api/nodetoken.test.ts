import { describe, expect, it, vi } from 'vitest';
import { createNodeClient } from './nodetoken';

const target = { cluster_id: 'c1', node_id: 'b' };

function setup(statuses: number[] = []) {
  let clock = Date.parse('2026-12-14T12:00:00Z');
  let n = 0;
  const mint = vi.fn(async () => {
    n += 1;
    return { token: `t${n}`, expires_at: new Date(clock + 300_000).toISOString(), audience: 'node:c1/b' };
  });
  const fetch = vi.fn(async (_url: RequestInfo | URL, _init?: RequestInit) => new Response('{}', { status: statuses.shift() ?? 200 }));
  const client = createNodeClient({ fetch: fetch as unknown as typeof globalThis.fetch, mint, now: () => clock });
  return { client, mint, fetch, advance: (ms: number) => (clock += ms) };
}

describe('node client', () => {
  it('sends the minted token as a bearer token, without cookies, to the other node', async () => {
    const { client, fetch } = setup();
    await client.request('https://10.0.0.2:8080/', target, '/api/v1/hosts');
    const [url, init] = fetch.mock.calls[0];
    expect(url).toBe('https://10.0.0.2:8080/api/v1/hosts');
    expect(new Headers(init?.headers).get('Authorization')).toBe('Bearer t1');
    expect(init?.credentials).toBe('omit');
  });

  it('reuses a token until shortly before it expires, then mints a new one', async () => {
    const { client, mint, fetch, advance } = setup();
    await client.request('https://b', target, '/a');
    await client.request('https://b', target, '/b');
    expect(mint).toHaveBeenCalledTimes(1);
    advance(271_000);
    await client.request('https://b', target, '/c');
    expect(mint).toHaveBeenCalledTimes(2);
    expect(new Headers(fetch.mock.calls[2][1]?.headers).get('Authorization')).toBe('Bearer t2');
  });

  it('mints once more when the other node refuses the token, and keeps one token per node', async () => {
    const { client, mint } = setup([401, 200]);
    const resp = await client.request('https://b', target, '/a');
    expect(resp.status).toBe(200);
    expect(mint).toHaveBeenCalledTimes(2);
    await client.request('https://c', { cluster_id: 'c1', node_id: 'c' }, '/a');
    expect(mint).toHaveBeenCalledTimes(3);
  });

  it('does not keep a failed mint', async () => {
    const { client, mint } = setup();
    mint.mockRejectedValueOnce(new Error('409 no_authority'));
    await expect(client.request('https://b', target, '/a')).rejects.toThrow('no_authority');
    await client.request('https://b', target, '/a');
    expect(mint).toHaveBeenCalledTimes(2);
  });
});
