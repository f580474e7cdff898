// All calls to the server go through here. The session lives in HTTP-only cookies that this code
// never sees: a 401 means the access cookie ran out, so one refresh is tried (shared by every
// request that failed at the same moment) and the request is sent once more. When that fails
// too, the session is over and the caller's onSessionEnded takes the user to the sign-in page;
// a server that cannot check sessions just now answers the request with its error instead.

export class ApiError extends Error {
  constructor(
    readonly status: number,
    message: string,
    readonly code?: string,
    readonly body?: unknown,
  ) {
    super(message);
    this.name = 'ApiError';
  }
}

export interface RequestOptions {
  method?: string;
  body?: unknown;
  // Off for pages that handle a missing session themselves (the sign-in page).
  redirectOnSessionEnd?: boolean;
  signal?: AbortSignal;
}

export interface ApiClientOptions {
  fetch?: typeof fetch;
  onSessionEnded?: () => void;
}

const refreshPath = '/api/v1/auth/refresh';

// A 401 from these means wrong credentials or a dead refresh token, not an expired access token.
const noRefreshPaths = [
  refreshPath,
  '/api/v1/auth/login',
  '/api/v1/auth/register',
  '/api/v1/auth/passkey/login/finish',
];

async function errorFrom(resp: Response): Promise<ApiError> {
  let body: unknown;
  try {
    body = await resp.json();
  } catch {
    body = undefined;
  }
  const b = (body ?? {}) as { error?: unknown; code?: unknown; message?: unknown; detail?: unknown };
  // Most errors carry their text in `error`; a few carry a code there and the text in `message`
  // (or `detail`).
  const message =
    typeof b.message === 'string' && b.message
      ? b.message
      : typeof b.detail === 'string' && b.detail
        ? b.detail
        : typeof b.error === 'string' && b.error
          ? b.error
          : `${resp.status} ${resp.statusText || 'request failed'}`.trim();
  const code =
    typeof b.code === 'string'
      ? b.code
      : (typeof b.message === 'string' || typeof b.detail === 'string') && typeof b.error === 'string'
        ? b.error
        : undefined;
  return new ApiError(resp.status, message, code, body);
}

export function createApiClient(options: ApiClientOptions = {}) {
  const doFetch: typeof fetch = options.fetch ?? ((input, init) => globalThis.fetch(input, init));
  // unavailable: the server could not check the session (its database is down, say). That is no
  // verdict on the session: the cookies are kept and the user stays where they are.
  type Renewal = { ok: boolean; unavailable?: ApiError };
  let refreshing: Promise<Renewal> | null = null;

  function renew(): Promise<Renewal> {
    if (!refreshing) {
      refreshing = doFetch(refreshPath, {
        method: 'POST',
        credentials: 'same-origin',
        headers: { Accept: 'application/json' },
      })
        .then(async (r): Promise<Renewal> => {
          if (r.ok) return { ok: true };
          const err = await errorFrom(r);
          return err.status === 503 && err.code === 'service_unavailable'
            ? { ok: false, unavailable: err }
            : { ok: false };
        })
        .catch((): Renewal => ({ ok: false }))
        .finally(() => {
          refreshing = null;
        });
    }
    return refreshing;
  }

  const refresh = (): Promise<boolean> => renew().then((r) => r.ok);

  async function send(path: string, init: RequestInit): Promise<Response> {
    try {
      return await doFetch(path, init);
    } catch (e) {
      if (e instanceof DOMException && e.name === 'AbortError') throw e;
      throw new ApiError(0, 'The server cannot be reached', 'network_error');
    }
  }

  async function request<T>(path: string, opts: RequestOptions = {}): Promise<T> {
    const headers: Record<string, string> = { Accept: 'application/json' };
    const init: RequestInit = {
      method: opts.method ?? 'GET',
      credentials: 'same-origin',
      headers,
      signal: opts.signal,
    };
    if (opts.body !== undefined) {
      headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(opts.body);
    }

    let resp = await send(path, init);
    if (resp.status === 401 && !noRefreshPaths.includes(path.split('?')[0])) {
      const renewal = await renew();
      if (renewal.unavailable) throw renewal.unavailable;
      if (renewal.ok) resp = await send(path, init);
      if (resp.status === 401) {
        if (opts.redirectOnSessionEnd !== false) options.onSessionEnded?.();
        throw await errorFrom(resp);
      }
    }
    if (!resp.ok) throw await errorFrom(resp);
    if (resp.status === 204) return undefined as T;
    const text = await resp.text();
    return (text ? JSON.parse(text) : undefined) as T;
  }

  return {
    request,
    refresh,
    get: <T>(path: string, o?: Omit<RequestOptions, 'method' | 'body'>) => request<T>(path, o),
    post: <T>(path: string, body?: unknown, o?: RequestOptions) =>
      request<T>(path, { ...o, method: 'POST', body }),
    patch: <T>(path: string, body?: unknown, o?: RequestOptions) =>
      request<T>(path, { ...o, method: 'PATCH', body }),
    del: <T>(path: string, o?: RequestOptions) => request<T>(path, { ...o, method: 'DELETE' }),
  };
}

export type ApiClient = ReturnType<typeof createApiClient>;

// A server's or a peer's error text as a sentence: the text inside a JSON error body some
// answers pass along, with a capital first letter and a full stop.
export function sentence(text: string): string {
  let t = text.trim();
  if (t.startsWith('{')) {
    try {
      const b = JSON.parse(t) as { message?: unknown; error?: unknown; detail?: unknown };
      const inner = [b.message, b.detail, b.error].find((x) => typeof x === 'string' && x !== '');
      if (typeof inner === 'string') t = inner.trim();
    } catch {
      // Not JSON after all: shown as it came.
    }
  }
  if (!t) return t;
  t = t[0].toUpperCase() + t.slice(1);
  return /[.!?…)]$/.test(t) ? t : `${t}.`;
}

export function errorText(e: unknown): string {
  if (e instanceof Error) return sentence(e.message);
  return sentence(String(e));
}

// The application's one client; its session-end hook is set once the router exists.
let sessionEnded: () => void = () => {};
export function setSessionEndedHandler(fn: () => void) {
  sessionEnded = fn;
}
export const api = createApiClient({ onSessionEnded: () => sessionEnded() });

export function query(params: Record<string, string | number | undefined>): string {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(params)) {
    if (v !== undefined && v !== '') q.set(k, String(v));
  }
  const s = q.toString();
  return s ? `?${s}` : '';
}
