import { describe, expect, it, vi } from 'vitest';
import { ApiError, createApiClient } from './client';

type Reply = { status: number; body?: unknown };

// A scripted server: each path answers from its own queue, and every call is recorded.
function fakeServer(script: Record<string, Reply[]>) {
  const calls: { path: string; method: string; body?: string }[] = [];
  const fetch = vi.fn(async (input: RequestInfo | URL, init?: RequestInit) => {
    const path = String(input);
    calls.push({ path, method: init?.method ?? 'GET', body: init?.body as string | undefined });
    const queue = script[path.split('?')[0]];
    const reply = queue?.length ? queue.shift()! : { status: 404, body: { error: 'no route' } };
    const text = reply.body === undefined ? '' : JSON.stringify(reply.body);
    return new Response(reply.status === 204 ? null : text, { status: reply.status });
  });
  return { fetch: fetch as unknown as typeof globalThis.fetch, calls };
}

describe('401 handling', () => {
  it('refreshes once and retries the request with the same body', async () => {
    const server = fakeServer({
      '/api/v1/users/me/password': [
        { status: 401, body: { code: 'unauthorized', error: 'expired' } },
        { status: 200, body: { data: { message: 'ok' } } },
      ],
      '/api/v1/auth/refresh': [{ status: 200, body: { data: { expires_in: 3600 } } }],
    });
    const ended = vi.fn();
    const api = createApiClient({ fetch: server.fetch, onSessionEnded: ended });

    const got = await api.post('/api/v1/users/me/password', { new_password: 'abc12345' });

    expect(got).toEqual({ data: { message: 'ok' } });
    expect(server.calls.map((c) => `${c.method} ${c.path}`)).toEqual([
      'POST /api/v1/users/me/password',
      'POST /api/v1/auth/refresh',
      'POST /api/v1/users/me/password',
    ]);
    expect(server.calls[2].body).toBe(server.calls[0].body);
    expect(ended).not.toHaveBeenCalled();
  });

  it('ends the session when the refresh is refused, without retrying', async () => {
    const server = fakeServer({
      '/api/v1/hosts': [{ status: 401, body: { code: 'unauthorized', error: 'expired' } }],
      '/api/v1/auth/refresh': [
        { status: 401, body: { code: 'invalid_or_revoked_refresh', error: 'Invalid' } },
      ],
    });
    const ended = vi.fn();
    const api = createApiClient({ fetch: server.fetch, onSessionEnded: ended });

    await expect(api.get('/api/v1/hosts')).rejects.toMatchObject({ status: 401 });
    expect(server.calls).toHaveLength(2);
    expect(ended).toHaveBeenCalledTimes(1);
  });

  it('keeps the session when the server cannot check it just now', async () => {
    const server = fakeServer({
      '/api/v1/hosts': [{ status: 401, body: { code: 'unauthorized', error: 'expired' } }],
      '/api/v1/auth/refresh': [
        {
          status: 503,
          body: { code: 'service_unavailable', error: 'Sessions cannot be checked right now; try again shortly' },
        },
      ],
    });
    const ended = vi.fn();
    const api = createApiClient({ fetch: server.fetch, onSessionEnded: ended });

    await expect(api.get('/api/v1/hosts')).rejects.toMatchObject({ status: 503, code: 'service_unavailable' });
    expect(server.calls).toHaveLength(2);
    expect(ended).not.toHaveBeenCalled();
  });

  it('ends the session when the retry is refused again, and refreshes only once', async () => {
    const server = fakeServer({
      '/api/v1/hosts': [
        { status: 401, body: { error: 'expired' } },
        { status: 401, body: { error: 'still refused' } },
      ],
      '/api/v1/auth/refresh': [{ status: 200, body: {} }],
    });
    const ended = vi.fn();
    const api = createApiClient({ fetch: server.fetch, onSessionEnded: ended });

    await expect(api.get('/api/v1/hosts')).rejects.toBeInstanceOf(ApiError);
    expect(server.calls.map((c) => c.path)).toEqual([
      '/api/v1/hosts',
      '/api/v1/auth/refresh',
      '/api/v1/hosts',
    ]);
    expect(ended).toHaveBeenCalledTimes(1);
  });

  it('shares one refresh between requests that fail at the same moment', async () => {
    const server = fakeServer({
      '/api/v1/cpu': [{ status: 401 }, { status: 200, body: { latest: null, history: [] } }],
      '/api/v1/memory': [{ status: 401 }, { status: 200, body: { latest: null, history: [] } }],
      '/api/v1/auth/refresh': [{ status: 200, body: {} }, { status: 401 }],
    });
    const api = createApiClient({ fetch: server.fetch });

    const [a, b] = await Promise.all([api.get('/api/v1/cpu'), api.get('/api/v1/memory')]);

    expect(a).toEqual({ latest: null, history: [] });
    expect(b).toEqual({ latest: null, history: [] });
    expect(server.calls.filter((c) => c.path === '/api/v1/auth/refresh')).toHaveLength(1);
  });

  it('never refreshes for a failed sign-in, and can leave the redirect to the caller', async () => {
    const server = fakeServer({
      '/api/v1/auth/login': [
        { status: 401, body: { code: 'invalid_credentials', error: 'Invalid email or password' } },
      ],
      '/api/v1/users/me': [{ status: 401 }],
      '/api/v1/auth/refresh': [{ status: 401 }],
    });
    const ended = vi.fn();
    const api = createApiClient({ fetch: server.fetch, onSessionEnded: ended });

    const err = await api.post('/api/v1/auth/login', { email: 'a@b.c', password: 'x' }).catch((e) => e);
    expect(err).toMatchObject({ status: 401, code: 'invalid_credentials', message: 'Invalid email or password' });
    expect(server.calls).toHaveLength(1);

    await expect(api.get('/api/v1/users/me', { redirectOnSessionEnd: false })).rejects.toMatchObject({
      status: 401,
    });
    expect(ended).not.toHaveBeenCalled();
  });
});

describe('answers', () => {
  it('reads error members, empty 204 bodies and unreachable servers', async () => {
    const server = fakeServer({
      '/api/v1/hosts/pending-changes/abc/approve': [
        { status: 409, body: { error: 'mac_conflict', message: 'MAC is held by web', holder_host_id: 7 } },
      ],
      '/api/v1/users/3': [{ status: 204 }],
    });
    const api = createApiClient({ fetch: server.fetch });

    const conflict = await api.post('/api/v1/hosts/pending-changes/abc/approve').catch((e) => e);
    expect(conflict).toMatchObject({ status: 409, code: 'mac_conflict', message: 'MAC is held by web' });
    expect(await api.del('/api/v1/users/3')).toBeUndefined();

    const down = createApiClient({
      fetch: async () => {
        throw new TypeError('Failed to fetch');
      },
    });
    await expect(down.get('/api/v1/hosts')).rejects.toMatchObject({ status: 0, code: 'network_error' });
  });
});
