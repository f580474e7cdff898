import { sentence } from '../../api';
// The proxy behind the gateway: whether Traefik answers, what the deployment controller last did
// with it, its recent log lines, and where the certificates it obtained are kept.
import { useState } from 'react';
import { getCertsReplicated, getProxyLog, getProxyView, type ProxyView } from '../../api/gateway-proxy';
import { ErrorBox, Notice, Spinner, StatusDot } from '../../components/ui';
import { formatAgo } from '../../lib/format';
import { useLoad } from '../../lib/hooks';

const tails = [100, 300, 1000];

function Health({ view }: { view: ProxyView }) {
  if (!view.is_gateway_node) {
    return <p className="muted">Traefik runs on the gateway node; open its dashboard for its health.</p>;
  }
  if (view.mode !== 'managed') {
    return <p className="muted">External mode: Traefik is operated outside this system.</p>;
  }
  if (view.traefik_healthy === undefined) {
    return (
      <p className="muted">
        Not provisioned on this node{view.last_error ? `: ${view.last_error}` : '.'}
      </p>
    );
  }
  const unit = view.controller;
  return (
    <>
      <p className="gateway-proxy-health">
        <StatusDot state={view.traefik_healthy ? 'ok' : 'down'} label={view.traefik_healthy ? 'healthy' : 'down'} />{' '}
        {view.traefik_healthy ? 'Traefik answers its ping' : 'Traefik does not answer its ping'}
        {view.traefik_detail ? <span className="muted"> · {view.traefik_detail}</span> : null}
      </p>
      {unit && (
        <p className="gateway-proxy-unit small">
          Controller: <strong>{unit.phase || 'no report'}</strong>
          {unit.message ? ` · ${unit.message}` : ''}
          {unit.updated_at ? <span className="muted"> · {formatAgo(unit.updated_at)}</span> : null}
          {unit.error && <span className="crit"> · {unit.error}</span>}
        </p>
      )}
    </>
  );
}

function Certificates({ view }: { view: ProxyView }) {
  const replicated = useLoad(
    (signal) => (view.acme_enabled && !view.is_gateway_node ? getCertsReplicated(signal) : Promise.resolve(false)),
    [view.acme_enabled, view.is_gateway_node],
  );
  if (!view.acme_enabled) {
    return <p className="gateway-certs muted">ACME is off: Traefik requests no certificates.</p>;
  }
  return (
    <p className="gateway-certs">
      Certificates from Let's Encrypt for <code>{view.acme_email}</code>.{' '}
      {view.is_gateway_node
        ? 'Traefik keeps them on this node, which sends a sealed copy to the other nodes.'
        : replicated.data
          ? 'A sealed copy of the gateway node\'s certificates is held here, ready should this node become the gateway.'
          : replicated.data === false
            ? 'No copy of the gateway node\'s certificates has reached this node yet.'
            : ''}
    </p>
  );
}

function ProxyLog() {
  const [tail, setTail] = useState(300);
  const log = useLoad((signal) => getProxyLog(tail, signal), [tail]);
  return (
    <div className="gateway-proxy-log">
      <div className="panel-head">
        <h3>Recent log lines</h3>
        <select aria-label="Log lines" value={tail} onChange={(e) => setTail(Number(e.target.value))}>
          {tails.map((n) => (
            <option key={n} value={n}>
              last {n}
            </option>
          ))}
        </select>
        <button type="button" className="btn small" onClick={log.reload}>
          Reload log
        </button>
      </div>
      {log.error && <ErrorBox error={log.error} onRetry={log.reload} />}
      {log.data?.error && <Notice>{sentence(log.data.error)}</Notice>}
      {log.data && !log.data.error && (
        <pre className="log-view" tabIndex={0}>
          {log.data.logs || 'No log lines yet.'}
        </pre>
      )}
    </div>
  );
}

export function ProxySection({ version }: { version: number }) {
  const view = useLoad((signal) => getProxyView(signal), [version]);
  return (
    <section className="panel gateway-proxy">
      <h2>Proxy</h2>
      {view.error && <ErrorBox error={view.error} onRetry={view.reload} />}
      {!view.data && !view.error && <Spinner />}
      {view.data && (
        <>
          <Health view={view.data} />
          <Certificates view={view.data} />
          {view.data.is_gateway_node && <ProxyLog />}
        </>
      )}
    </section>
  );
}
