// Calls to another node of the cluster on behalf of the signed-in user: this node mints a
// five-minute token naming that node, and the other node is asked with it as a bearer token.
// Tokens are kept until shortly before they expire, one per target node.
import { api } from './client';
import { read, shape, text } from './guards';

export interface NodeIdentity {
  cluster_id: string;
  node_id: string;
}

interface Minted {
  token: string;
  expires_at: string;
  audience: string;
}

const readMinted = shape<Minted>({ token: text, expires_at: text, audience: text });

// A token is renewed this long before it runs out, so that one in flight never arrives expired.
const renewBefore = 30_000;

export interface NodeClientOptions {
  fetch?: typeof fetch;
  mint?: (target: NodeIdentity) => Promise<Minted>;
  now?: () => number;
}

export async function mintNodeToken(target: NodeIdentity): Promise<Minted> {
  return read('the node token', readMinted, await api.post('/api/v1/auth/node-token', target));
}

export function createNodeClient(options: NodeClientOptions = {}) {
  const doFetch: typeof fetch = options.fetch ?? ((input, init) => globalThis.fetch(input, init));
  const mint = options.mint ?? mintNodeToken;
  const now = options.now ?? Date.now;
  type Held = { token: string; expires: number };
  const tokens = new Map<string, Promise<Held>>();

  function tokenFor(target: NodeIdentity, fresh: boolean): Promise<Held> {
    const key = `${target.cluster_id}/${target.node_id}`;
    const cached = tokens.get(key);
    if (cached && !fresh) {
      return cached.then((t): Promise<Held> | Held => (t.expires - renewBefore > now() ? t : tokenFor(target, true)));
    }
    const minted = mint(target).then((m) => ({ token: m.token, expires: Date.parse(m.expires_at) }));
    tokens.set(key, minted);
    minted.catch(() => tokens.delete(key));
    return minted;
  }

  // GET or POST `path` on the node at `baseUrl` ("https://10.0.0.2:8080"), which is `target`.
  // A refused token (the account changed, or the node restarted its keys) is minted once more.
  async function request(baseUrl: string, target: NodeIdentity, path: string, init: RequestInit = {}): Promise<Response> {
    const call = async (fresh: boolean) => {
      const { token } = await tokenFor(target, fresh);
      const headers = new Headers(init.headers);
      headers.set('Authorization', `Bearer ${token}`);
      // The other node must not see this node's cookies; the token alone speaks for the user.
      return doFetch(baseUrl.replace(/\/+$/, '') + path, { ...init, headers, credentials: 'omit' });
    };
    const first = await call(false);
    return first.status === 401 ? call(true) : first;
  }

  return { request };
}
