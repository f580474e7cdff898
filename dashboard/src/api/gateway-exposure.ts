// How a gateway http route is exposed: by the gateway's own proxy, by NetBird's reverse proxy, or
// by both, with the NetBird options of the route. The password and PIN are write-only: the route
// only says whether one is stored, and a request without one keeps the stored secret.

export type Exposure = 'gateway' | 'netbird' | 'both';

export interface ExposureFields {
  exposure: Exposure;
  mode: string;
  auth: string;
  sso_groups: string;
  password: string;
  pin: string;
  crowdsec: string;
  pass_host_header: boolean;
  proxy_cluster: string;
  target_type: string;
  target_id: string;
  has_password: boolean;
  has_pin: boolean;
}

const text = (v: unknown): string => (typeof v === 'string' ? v : '');

// The form's starting point for a stored route (whose view carries `exposure`, `netbird` and the
// secret flags of `netbird_state`), or the defaults for a new one.
export function exposureFieldsOf(route?: object): ExposureFields {
  const r = (route ?? {}) as Record<string, unknown>;
  const o = (r.netbird && typeof r.netbird === 'object' ? r.netbird : {}) as Record<string, unknown>;
  const st = (r.netbird_state && typeof r.netbird_state === 'object' ? r.netbird_state : {}) as Record<string, unknown>;
  const target = (o.target_override && typeof o.target_override === 'object' ? o.target_override : {}) as Record<
    string,
    unknown
  >;
  const exposure = text(r.exposure);
  return {
    exposure: exposure === 'netbird' || exposure === 'both' ? exposure : 'gateway',
    mode: text(o.mode) || 'http',
    auth: text(o.auth) || 'none',
    sso_groups: Array.isArray(o.sso_groups) ? o.sso_groups.filter((g) => typeof g === 'string').join(', ') : '',
    password: '',
    pin: '',
    crowdsec: text(o.crowdsec) || 'enforce',
    pass_host_header: typeof o.pass_host_header === 'boolean' ? o.pass_host_header : true,
    proxy_cluster: text(o.proxy_cluster),
    target_type: text(target.type),
    target_id: text(target.id),
    has_password: st.has_password === true,
    has_pin: st.has_pin === true,
  };
}

// The request members for the exposure: `exposure` always (so that "gateway" clears the NetBird
// options), `netbird` when NetBird publishes the route. Secrets go only when typed; the server
// checks everything and answers with its own reasons.
export function exposureRequest(f: ExposureFields): Record<string, unknown> {
  if (f.exposure === 'gateway') return { exposure: 'gateway' };
  const netbird: Record<string, unknown> = {
    mode: f.mode,
    auth: f.auth,
    crowdsec: f.crowdsec,
    pass_host_header: f.pass_host_header,
  };
  if (f.auth === 'sso') {
    netbird.sso_groups = f.sso_groups
      .split(/[,\n]/)
      .map((g) => g.trim())
      .filter((g) => g !== '');
  }
  if (f.auth === 'password' && f.password !== '') netbird.password = f.password;
  if (f.auth === 'pin' && f.pin !== '') netbird.pin = f.pin;
  if (f.proxy_cluster.trim() !== '') netbird.proxy_cluster = f.proxy_cluster.trim();
  if (f.target_type !== '') netbird.target_override = { type: f.target_type, id: f.target_id };
  return { exposure: f.exposure, netbird };
}
