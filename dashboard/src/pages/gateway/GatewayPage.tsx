import { useState, type FormEvent } from 'react';
import {
  createGatewayRoute,
  deleteGatewayRoute,
  errorText,
  getGateway,
  sentence,
  getGatewayFiles,
  requestFrom,
  setGatewayConfig,
  updateGatewayRoute,
  type GatewayRoute,
  type GatewayState,
  type RouteMode,
} from '../../api';
import { exposureFieldsOf, exposureRequest, type ExposureFields } from '../../api/gateway-exposure';
import { ConfirmButton, Empty, ErrorBox, Notice, PageHeader, Spinner, StatusDot } from '../../components/ui';
import { formatAgo } from '../../lib/format';
import { useHosts } from '../../lib/hosts';
import { useLoad, useTitle } from '../../lib/hooks';
import { AutoBlockSection } from './AutoBlockSection';
import { ConnectionsSection } from './ConnectionsSection';
import { GatewayChecks } from './GatewayChecks';
import { ImportDialog } from './ImportDialog';
import { NetBirdPublishing } from './NetBirdPublishing';
import { ProxySection } from './ProxySection';
import { RouteExposureFields } from './RouteExposure';

const hostsEveryMs = 60_000;

function NodeSection({ state, onSaved }: { state: GatewayState; onSaved: () => void }) {
  const { hosts } = useHosts(hostsEveryMs);
  const c = state.config;
  const [enabled, setEnabled] = useState(c.enabled);
  const canManage = state.capabilities.can_manage;
  // A gateway not set up yet starts from the mode this node can run.
  const [mode, setMode] = useState(c.mode || (canManage ? 'managed' : 'external'));
  const [nodeMAC, setNodeMAC] = useState(c.node_mac || state.capabilities.local_mac);
  const [dynamicDir, setDynamicDir] = useState(c.dynamic_dir);
  const [httpPort, setHttpPort] = useState(c.http_port ? String(c.http_port) : '');
  const [httpsPort, setHttpsPort] = useState(c.https_port ? String(c.https_port) : '');
  const [acme, setAcme] = useState(c.acme_enabled);
  const [email, setEmail] = useState(c.acme_email);
  const [error, setError] = useState<string | null>(null);
  const [saved, setSaved] = useState(false);
  const [busy, setBusy] = useState(false);
  const s = state.status;

  const save = async (e: FormEvent) => {
    e.preventDefault();
    setBusy(true);
    setError(null);
    setSaved(false);
    try {
      await setGatewayConfig({
        enabled,
        mode,
        node_mac: nodeMAC,
        dynamic_dir: dynamicDir,
        http_port: Number(httpPort) || 0,
        https_port: Number(httpsPort) || 0,
        acme_enabled: acme,
        acme_email: email,
      });
      setSaved(true);
      onSaved();
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };

  const macs = new Set((hosts ?? []).map((h) => h.mac_address.toLowerCase()));
  const nameOf = (mac: string) =>
    (hosts ?? []).find((h) => h.mac_address.toLowerCase() === mac.toLowerCase())?.name ||
    (mac.toLowerCase() === state.capabilities.local_mac ? 'this machine' : '');
  const failing = s.is_gateway_node && Boolean(s.last_error);
  return (
    <section className="panel gateway-node">
      <h2>Gateway node</h2>
      <p className="muted">
        <StatusDot
          state={s.is_gateway_node ? (failing ? 'warn' : 'ok') : 'idle'}
          label={s.is_gateway_node ? (failing ? 'Gateway not running' : 'Gateway node') : 'Not the gateway'}
        />{' '}
        {s.is_gateway_node
          ? failing
            ? `This node is chosen as the gateway (${s.mode} mode), but the gateway does not run here`
            : `This node is the gateway (${s.mode} mode) · ${s.route_count} enabled route${s.route_count === 1 ? '' : 's'}`
          : c.enabled && !c.node_mac
            ? 'No node runs the gateway'
            : c.enabled
              ? `The gateway runs on ${c.node_name || nameOf(c.node_mac) || 'a machine not in the list'} in ${c.mode} mode`
              : 'The gateway is off'}
        {s.last_render_at ? ` · rendered ${formatAgo(s.last_render_at)}` : ''}
      </p>
      {state.gateway_node && state.gateway_node.state !== 'ok' && (
        <div className="gateway-node-gone">
          <Notice kind="warn">
            <strong>{state.gateway_node.state === 'gone' ? 'Gateway node gone' : 'Gateway node not seen'}</strong> —{' '}
            {state.gateway_node.message}
          </Notice>
        </div>
      )}
      {s.last_error && <Notice kind="warn">{sentence(s.last_error)}</Notice>}
      {!canManage && state.capabilities.manage_reason && (
        <p className="muted small">
          Managed mode cannot run on this node: {state.capabilities.manage_reason}. Use external mode with a Traefik of
          your own, or run keldra as the compose stack of the README's section “Run it in Docker”, where it runs Traefik
          itself.
        </p>
      )}
      <form className="connector-form gateway-config-form" onSubmit={save} aria-label="Gateway configuration">
        <label className="check">
          <input type="checkbox" checked={enabled} onChange={(e) => setEnabled(e.target.checked)} />
          Run the gateway
        </label>
        <label>
          Mode
          <select aria-label="Gateway mode" value={mode} onChange={(e) => setMode(e.target.value)}>
            <option value="managed" disabled={!canManage && nodeMAC.toLowerCase() === state.capabilities.local_mac}>
              managed (keldra runs Traefik)
            </option>
            <option value="external">external (your Traefik reads the files)</option>
          </select>
        </label>
        <label>
          Gateway node
          <select aria-label="Gateway node" value={nodeMAC} onChange={(e) => setNodeMAC(e.target.value)}>
            {!macs.has(nodeMAC.toLowerCase()) && (
              <option value={nodeMAC}>{nodeMAC ? nameOf(nodeMAC) || 'A machine not in the list' : 'Pick a machine'}</option>
            )}
            {(hosts ?? [])
              .filter((h) => h.mac_address)
              .map((h) => (
                <option key={h.id} value={h.mac_address.toLowerCase()}>
                  {h.name || h.ipv4 || `Machine ${h.id}`}
                </option>
              ))}
          </select>
        </label>
        {mode === 'external' && (
          <label>
            Traefik dynamic-config directory
            <input aria-label="Dynamic directory" value={dynamicDir} onChange={(e) => setDynamicDir(e.target.value)} />
          </label>
        )}
        {mode === 'managed' && (
          <>
            <label>
              HTTP port
              <input inputMode="numeric" placeholder="80" value={httpPort} onChange={(e) => setHttpPort(e.target.value)} />
            </label>
            <label>
              HTTPS port
              <input inputMode="numeric" placeholder="443" value={httpsPort} onChange={(e) => setHttpsPort(e.target.value)} />
            </label>
          </>
        )}
        <label className="check">
          <input type="checkbox" checked={acme} onChange={(e) => setAcme(e.target.checked)} />
          Certificates from Let's Encrypt
        </label>
        {acme && (
          <label>
            Contact e-mail
            <input type="email" value={email} onChange={(e) => setEmail(e.target.value)} />
          </label>
        )}
        {error && <ErrorBox error={error} />}
        {saved && <Notice kind="ok">Saved.</Notice>}
        <div className="row-actions">
          <button type="submit" className="btn primary" disabled={busy}>
            Save gateway settings
          </button>
        </div>
      </form>
    </section>
  );
}

interface RouteFields {
  mode: RouteMode;
  name: string;
  domain: string;
  aliases: string;
  path_prefix: string;
  target_scheme: string;
  target_host: string;
  target_port: string;
  target_https_port: string;
  redirect_url: string;
  redirect_permanent: boolean;
  protocol: string;
  listen_port: string;
  enabled: boolean;
}

function fieldsOf(r?: GatewayRoute): RouteFields {
  return {
    mode: (r?.mode as RouteMode) || 'http',
    name: r?.name ?? '',
    domain: r?.domain ?? '',
    aliases: r?.aliases ?? '',
    path_prefix: r?.path_prefix ?? '',
    target_scheme: r?.target_scheme && r.mode !== 'stream' ? r.target_scheme : 'http',
    target_host: r?.target_host ?? '',
    target_port: r?.target_port ? String(r.target_port) : '',
    target_https_port: r?.target_https_port ? String(r.target_https_port) : '',
    redirect_url: r?.redirect_url ?? '',
    redirect_permanent: r?.redirect_permanent ?? false,
    protocol: r?.protocol || 'tcp',
    listen_port: r?.listen_port ? String(r.listen_port) : '',
    enabled: r?.enabled ?? true,
  };
}

function RouteForm({ route, onDone, onCancel }: { route?: GatewayRoute; onDone: () => void; onCancel: () => void }) {
  const [f, setF] = useState<RouteFields>(() => fieldsOf(route));
  const [exposure, setExposure] = useState<ExposureFields>(() => exposureFieldsOf(route));
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const set = (k: keyof RouteFields) => (e: { target: { value: string; checked?: boolean; type?: string } }) =>
    setF((old) => ({ ...old, [k]: e.target.type === 'checkbox' ? Boolean(e.target.checked) : e.target.value }));

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    setBusy(true);
    setError(null);
    const base = route ? requestFrom(route as GatewayRoute & Record<string, unknown>) : {};
    const body: Record<string, unknown> = { ...base, mode: f.mode, name: f.name, enabled: f.enabled };
    if (f.mode !== 'http') {
      // What only an http route carries would make the server refuse a route changed to another kind.
      for (const k of ['path_prefix', 'basic_auth', 'ip_allow_list', 'exposure']) delete body[k];
    }
    if (f.mode === 'stream') {
      Object.assign(body, {
        protocol: f.protocol,
        listen_port: Number(f.listen_port) || 0,
        target_host: f.target_host,
        target_port: Number(f.target_port) || 0,
      });
    } else {
      Object.assign(body, { domain: f.domain, aliases: f.aliases });
      if (f.mode === 'redirect') {
        Object.assign(body, { redirect_url: f.redirect_url, redirect_permanent: f.redirect_permanent });
      } else {
        Object.assign(body, {
          target_scheme: f.target_scheme,
          target_host: f.target_host,
          target_port: Number(f.target_port) || 0,
        });
        if (f.mode === 'http') Object.assign(body, { path_prefix: f.path_prefix }, exposureRequest(exposure));
        if (f.mode === 'passthrough') body.target_https_port = Number(f.target_https_port) || 0;
      }
    }
    try {
      if (route) await updateGatewayRoute(route.route_id, body);
      else await createGatewayRoute(body);
      onDone();
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };

  return (
    <form className="connector-form gateway-route-form" onSubmit={submit} aria-label={route ? 'Edit route' : 'New route'}>
      <label>
        Kind of route
        <select aria-label="Route mode" value={f.mode} onChange={set('mode')}>
          <option value="http">http — HTTPS by host name and path</option>
          <option value="passthrough">passthrough — TLS forwarded untouched</option>
          <option value="redirect">redirect — to another URL</option>
          <option value="stream">stream — a raw TCP or UDP port</option>
        </select>
      </label>
      <label>
        Name
        <input aria-label="Route name" value={f.name} onChange={set('name')} placeholder="shown in lists" />
      </label>
      {f.mode !== 'stream' && (
        <>
          <label>
            Domain
            <input aria-label="Domain" value={f.domain} onChange={set('domain')} placeholder="app.example.com" />
          </label>
          <label>
            Aliases
            <input aria-label="Aliases" value={f.aliases} onChange={set('aliases')} placeholder="www.example.com, …" />
          </label>
        </>
      )}
      {f.mode === 'http' && (
        <label>
          Path prefixes
          <input aria-label="Path prefix" value={f.path_prefix} onChange={set('path_prefix')} placeholder="/api, …" />
        </label>
      )}
      {f.mode === 'redirect' ? (
        <>
          <label>
            Redirect to
            <input aria-label="Redirect URL" value={f.redirect_url} onChange={set('redirect_url')} placeholder="https://…" />
          </label>
          <label className="check">
            <input type="checkbox" checked={f.redirect_permanent} onChange={set('redirect_permanent')} />
            Permanent
          </label>
        </>
      ) : (
        <>
          {f.mode === 'stream' && (
            <>
              <label>
                Protocol
                <select aria-label="Protocol" value={f.protocol} onChange={set('protocol')}>
                  <option value="tcp">tcp</option>
                  <option value="udp">udp</option>
                </select>
              </label>
              <label>
                Public port
                <input aria-label="Listen port" inputMode="numeric" value={f.listen_port} onChange={set('listen_port')} />
              </label>
            </>
          )}
          {f.mode !== 'stream' && (
            <label>
              Target scheme
              <select aria-label="Target scheme" value={f.target_scheme} onChange={set('target_scheme')}>
                <option value="http">http</option>
                <option value="https">https</option>
                {f.mode === 'http' && <option value="h2c">h2c</option>}
              </select>
            </label>
          )}
          <label>
            Target host
            <input aria-label="Target host" value={f.target_host} onChange={set('target_host')} placeholder="10.0.0.5" />
          </label>
          <label>
            Target port
            <input aria-label="Target port" inputMode="numeric" value={f.target_port} onChange={set('target_port')} />
          </label>
          {f.mode === 'passthrough' && (
            <label>
              Target HTTPS port
              <input inputMode="numeric" placeholder="443" value={f.target_https_port} onChange={set('target_https_port')} />
            </label>
          )}
        </>
      )}
      {f.mode === 'http' && <RouteExposureFields value={exposure} onChange={setExposure} />}
      <label className="check">
        <input type="checkbox" checked={f.enabled} onChange={set('enabled')} />
        Enabled
      </label>
      {error && <ErrorBox error={error} />}
      <div className="row-actions">
        <button type="button" className="btn" onClick={onCancel}>
          Cancel
        </button>
        <button type="submit" className="btn primary" disabled={busy}>
          {route ? 'Save route' : 'Add route'}
        </button>
      </div>
    </form>
  );
}

// Where the shown page lies among all routes, with the way to the pages before and after it.
function RoutePager({ state, onPage }: { state: GatewayState; onPage: (offset: number) => void }) {
  const page = state.meta;
  if (!page || page.total <= page.limit) return null;
  const first = Math.min(page.offset + 1, page.total);
  const last = page.offset + state.routes.length;
  return (
    <div className="gateway-route-pages">
      <span className="muted small">
        Routes {first}–{last} of {page.total}
      </span>{' '}
      <button
        type="button"
        className="btn small"
        disabled={page.offset === 0}
        onClick={() => onPage(Math.max(0, page.offset - page.limit))}
      >
        Previous
      </button>{' '}
      <button
        type="button"
        className="btn small"
        disabled={page.offset + page.limit >= page.total}
        onClick={() => onPage(page.offset + page.limit)}
      >
        Next
      </button>
    </div>
  );
}

function RoutesSection({
  state,
  onChanged,
  onPage,
}: {
  state: GatewayState;
  onChanged: () => void;
  onPage: (offset: number) => void;
}) {
  const [editing, setEditing] = useState<string | 'new' | null>(null);
  const [error, setError] = useState<string | null>(null);
  const done = () => {
    setEditing(null);
    onChanged();
  };
  const editedRoute = state.routes.find((r) => r.route_id === editing);
  return (
    <section className="panel gateway-routes">
      <div className="panel-head">
        <h2>Routes</h2>
        {editing === null && (
          <button type="button" className="btn primary small" onClick={() => setEditing('new')}>
            New route
          </button>
        )}
        <ImportDialog onImported={onChanged} />
      </div>
      {editing !== null && (
        <RouteForm key={editing} route={editedRoute} onDone={done} onCancel={() => setEditing(null)} />
      )}
      {error && <ErrorBox error={error} />}
      <RoutePager state={state} onPage={onPage} />
      {(state.meta?.total ?? state.routes.length) === 0 ? (
        <Empty title="No routes yet">Add a route to publish a service of any machine through the gateway.</Empty>
      ) : (
        <div className="table-wrap">
          <table className="data">
            <thead>
              <tr>
                <th>Route</th>
                <th>Kind</th>
                <th>Public</th>
                <th>Target</th>
                <th />
              </tr>
            </thead>
            <tbody>
              {state.routes.map((r) => (
                <tr key={r.route_id} className="gateway-route">
                  <td>
                    <StatusDot state={r.enabled ? 'ok' : 'idle'} label={r.enabled ? 'Enabled' : 'Disabled'} /> {r.name}
                    {r.protected && <span className="muted small"> · protected</span>}
                  </td>
                  <td>{r.mode}</td>
                  <td>
                    <code>{r.public_url}</code>
                  </td>
                  <td>
                    <code>{r.mode === 'redirect' ? r.redirect_url : r.effective_url}</code>
                    {r.rewritten && <span className="muted small"> (stored {r.target_url})</span>}
                  </td>
                  <td className="row-actions">
                    <button type="button" className="btn small" onClick={() => setEditing(r.route_id)}>
                      Edit
                    </button>
                    <ConfirmButton
                      confirmLabel="Delete"
                      onConfirm={async () => {
                        try {
                          await deleteGatewayRoute(r.route_id);
                          onChanged();
                        } catch (err) {
                          setError(errorText(err));
                        }
                      }}
                    >
                      Delete
                    </ConfirmButton>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
    </section>
  );
}

function FilesSection({ version }: { version: number }) {
  const files = useLoad((signal) => getGatewayFiles(signal), [version]);
  return (
    <section className="panel gateway-files">
      <h2>Rendered files</h2>
      {files.error && <ErrorBox error={files.error} onRetry={files.reload} />}
      {files.data?.error && <Notice>{sentence(files.data.error)}</Notice>}
      {files.data && files.data.entry_points.length > 0 && (
        <div className="gateway-entry-points">
          <p className="small">
            Your Traefik must declare these entry points: it ignores a router on an entry point it does not have,
            without a word.
          </p>
          <ul>
            {files.data.entry_points.map((p) => (
              <li key={p.name}>
                <code>{p.name}</code>{' '}
                <span className="muted small">
                  {p.address ? `address ${p.address}` : p.name === 'web' ? 'your HTTP listener' : 'your HTTPS listener'}
                </span>
              </li>
            ))}
          </ul>
        </div>
      )}
      {files.data?.files.map((f) => (
        <div key={f.name} className="gateway-file">
          <h3>
            {f.name} <span className="muted small">{f.missing ? 'not written' : `${f.size} bytes · ${f.path}`}</span>
          </h3>
          <p className="muted small">{f.note}</p>
          {!f.missing && <pre className="log-view" tabIndex={0}>{f.content}</pre>}
        </div>
      ))}
      <button type="button" className="btn small" onClick={files.reload}>
        Reload files
      </button>
    </section>
  );
}

export function GatewayPage() {
  useTitle('Gateway');
  const [offset, setOffset] = useState(0);
  const state = useLoad((signal) => getGateway(signal, offset), [offset]);
  const [version, setVersion] = useState(0);
  const changed = () => {
    state.reload();
    setVersion((v) => v + 1);
  };
  return (
    <div className="page">
      <PageHeader title="Gateway" subtitle="Publish the services of any machine through one reverse proxy" />
      {state.error && <ErrorBox error={state.error} onRetry={state.reload} />}
      {!state.data && !state.error && <Spinner />}
      {state.data && (
        <>
          <NodeSection state={state.data} onSaved={changed} />
          <GatewayChecks version={version} />
          <RoutesSection state={state.data} onChanged={changed} onPage={setOffset} />
          <NetBirdPublishing routes={state.data.routes} onChanged={changed} />
          {gatewayRuns(state.data) && (
            <>
              <ConnectionsSection />
              <AutoBlockSection />
            </>
          )}
          <ProxySection version={version} />
          <FilesSection version={version} />
        </>
      )}
    </div>
  );
}

// Whether a gateway runs at all: switched on, and, on the node chosen for it, not failing.
// Blocks and automatic blocking only mean something for one that runs.
export function gatewayRuns(state: Pick<GatewayState, 'config' | 'status'>): boolean {
  if (!state.config.enabled) return false;
  return !(state.status.is_gateway_node && state.status.last_error);
}
