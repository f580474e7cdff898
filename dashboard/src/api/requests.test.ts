import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import * as api from '.';

// What each function asks the server: the pages rely on these being the server's own routes.
const cases: { name: string; call: () => Promise<unknown>; method: string; path: string; body?: unknown; answer?: unknown }[] = [
  { name: 'currentUser', call: () => api.currentUser(), method: 'GET', path: '/api/v1/users/me', answer: { data: { id: 1, email: 'a@b.c', role: 'ADMIN' } } },
  { name: 'renewSession', call: () => api.renewSession(), method: 'GET', path: '/api/v1/users/me' },
  {
    name: 'signIn',
    call: () => api.signIn('a@b.c', 'pw123456'),
    method: 'POST',
    path: '/api/v1/auth/login',
    body: { email: 'a@b.c', password: 'pw123456' },
    answer: { data: { user: { id: 1, email: 'a@b.c', role: 'ADMIN' }, expires_in: 900 } },
  },
  {
    name: 'register (first account)',
    call: () => api.register('a@b.c', 'pw123456'),
    method: 'POST',
    path: '/api/v1/auth/register',
    body: { email: 'a@b.c', password: 'pw123456' },
    answer: { data: { user: { id: 1, email: 'a@b.c', role: 'ADMIN' }, expires_in: 900 } },
  },
  {
    name: 'register (invited)',
    call: () => api.register('b@b.c', 'pw123456', 'tok'),
    method: 'POST',
    path: '/api/v1/auth/register',
    body: { email: 'b@b.c', password: 'pw123456', invite_token: 'tok' },
    answer: { data: { user: { id: 2, email: 'b@b.c', role: 'USER' }, expires_in: 900 } },
  },
  { name: 'signOut', call: () => api.signOut(), method: 'POST', path: '/api/v1/auth/logout' },
  {
    name: 'changeOwnPassword',
    call: () => api.changeOwnPassword('old12345', 'new12345'),
    method: 'POST',
    path: '/api/v1/users/me/password',
    body: { current_password: 'old12345', new_password: 'new12345' },
    answer: { data: { message: 'ok' } },
  },
  { name: 'setupNeeded', call: () => api.setupNeeded(), method: 'GET', path: '/api/v1/setup/status', answer: { data: { setup_needed: true } } },
  {
    name: 'listUsers',
    call: () => api.listUsers(20, 20),
    method: 'GET',
    path: '/api/v1/users?offset=20&limit=20',
    answer: { data: [], meta: { total: 0, offset: 20, limit: 20 } },
  },
  { name: 'setRole', call: () => api.setRole(3, 'ADMIN'), method: 'PATCH', path: '/api/v1/users/3', body: { role: 'ADMIN' } },
  { name: 'deleteUser', call: () => api.deleteUser(3), method: 'DELETE', path: '/api/v1/users/3' },
  {
    name: 'resetPassword',
    call: () => api.resetPassword(3, 'new12345'),
    method: 'POST',
    path: '/api/v1/users/3/reset-password',
    body: { new_password: 'new12345' },
  },
  {
    name: 'createInvitation',
    call: () => api.createInvitation('bob@example.com'),
    method: 'POST',
    path: '/api/v1/invitations',
    body: { email: 'bob@example.com' },
    answer: { data: { token: 't', link: 'http://x/auth?invite=t', expires_at: null } },
  },
  {
    name: 'validateInvitation',
    call: () => api.validateInvitation('a b&c'),
    method: 'GET',
    path: '/api/v1/invitations/validate?token=a+b%26c',
    answer: { data: { email: 'bob@example.com' } },
  },
  { name: 'serverLog', call: () => api.serverLog(), method: 'GET', path: '/api/v1/logs', answer: { logs: '', lines: 0 } },
  { name: 'listHosts', call: () => api.listHosts(), method: 'GET', path: '/api/v1/hosts', answer: { hosts: [] } },
  { name: 'removeHost', call: () => api.removeHost(7), method: 'DELETE', path: '/api/v1/hosts/7' },
  {
    name: 'listPendingChanges',
    call: () => api.listPendingChanges(),
    method: 'GET',
    path: '/api/v1/hosts/pending-changes',
    answer: { changes: [] },
  },
  {
    name: 'decidePendingChange',
    call: () => api.decidePendingChange('c/1', 'reject'),
    method: 'POST',
    path: '/api/v1/hosts/pending-changes/c%2F1/reject',
  },
  ...(
    [
      ['cpu', api.cpuHistory],
      ['memory', api.memoryHistory],
      ['disk', api.diskHistory],
      ['network', api.networkHistory],
      ['gpu', api.gpuHistory],
    ] as const
  ).map(([kind, fn]) => ({
    name: `${kind} history`,
    call: () => fn(4, 0.0833),
    method: 'GET',
    path: `/api/v1/${kind}?host_id=4&hours=0.0833`,
    answer: { latest: null, history: [] },
  })),
  { name: 'sensors', call: () => api.sensors(4), method: 'GET', path: '/api/v1/sensors?host_id=4', answer: { sensors: null } },
];

describe('requests', () => {
  let calls: { path: string; init?: RequestInit }[];
  let answer: unknown;
  beforeEach(() => {
    calls = [];
    vi.stubGlobal(
      'fetch',
      vi.fn(async (input: RequestInfo | URL, init?: RequestInit) => {
        calls.push({ path: String(input), init });
        return answer === undefined ? new Response(null, { status: 204 }) : Response.json(answer);
      }),
    );
  });
  afterEach(() => vi.unstubAllGlobals());

  it.each(cases)('$name asks $method $path', async ({ call, method, path, body, answer: a }) => {
    answer = a;
    await call();
    expect(calls).toHaveLength(1);
    expect(calls[0].path).toBe(path);
    expect(calls[0].init?.method).toBe(method);
    expect(calls[0].init?.credentials).toBe('same-origin');
    expect(calls[0].init?.body === undefined ? undefined : JSON.parse(String(calls[0].init.body))).toEqual(body);
  });

  it('asks for health without the session machinery, and never from the cache', async () => {
    answer = { status: 'ok', timestamp: '2026-01-01T00:00:00Z', uptime: '3m' };
    expect(await api.serverHealth()).toEqual({ ok: true, uptime: '3m' });
    expect(calls).toEqual([{ path: '/api/v1/health', init: { headers: { Accept: 'application/json' }, cache: 'no-store' } }]);
  });

  it.each([
    [undefined, '/api/v1/stream'],
    [12, '/api/v1/stream?host_id=12'],
  ])('builds the stream address for host %s', (id, url) => {
    expect(api.streamUrl(id)).toBe(url);
  });
});
