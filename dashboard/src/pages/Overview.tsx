import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { Sparkline } from '../components/Sparkline';
import { Empty, ErrorBox, Link, Meter, PageHeader, Spinner, StatusDot } from '../components/ui';
import { cpuHistory, diskHistory, memoryHistory, networkHistory } from '../api';
import {
  formatAgo,
  formatBitRate,
  coresText,
  formatBytes,
  formatDuration,
  formatPercent,
  formatTemperature,
} from '../lib/format';
import { useNow, useStream, useTitle } from '../lib/hooks';
import { useHosts } from '../lib/hosts';
import { applyMessage, emptyFigures, seedFigures, trailLength, type LiveFigures, type Seed } from '../lib/live';
import { hostLabel, isOnline, liveness, livenessWord, messageHostId, osLabel, uptimeSeconds } from '../lib/metrics';
import type { Host, StreamMessage } from '../api/types';
import { useSession } from '../lib/session';
import { useAddMachine } from './cluster/AddMachine';
import { Wallpaper } from './wallpaper/Wallpaper';

const fiveMinutes = 0.0833;
const livenessDot = { online: 'ok', offline: 'down', unheard: 'idle' } as const;

async function loadSeed(id: number, signal: AbortSignal): Promise<Seed> {
  // A kind that fails leaves its figures empty until the stream brings them.
  const [cpu, memory, disk, network] = await Promise.all([
    cpuHistory(id, fiveMinutes, signal).catch(() => undefined),
    memoryHistory(id, fiveMinutes, signal).catch(() => undefined),
    diskHistory(id, fiveMinutes, signal).catch(() => undefined),
    networkHistory(id, fiveMinutes, signal).catch(() => undefined),
  ]);
  return { cpu, memory, disk, network };
}

// Seeds at most a few machines at a time, so that a larger fleet does not flood the server.
async function seedAll(ids: number[], signal: AbortSignal, each: (id: number, s: Seed) => void) {
  const queue = [...ids];
  const worker = async () => {
    for (let id = queue.shift(); id !== undefined && !signal.aborted; id = queue.shift()) {
      each(id, await loadSeed(id, signal));
    }
  };
  await Promise.all([worker(), worker(), worker()]);
}

function HostCard({ host, f, now }: { host: Host; f: LiveFigures; now: Date }) {
  const seen = f.at > Date.parse(host.last_seen || '') ? new Date(f.at) : host.last_seen;
  const state = liveness(seen, host, now);
  const online = state === 'online';
  const up = online ? uptimeSeconds(host.boot_time, now) : null;
  const memTotal = f.memTotal || host.memory_total;
  const diskTotal = f.diskTotal || host.disk_total;
  return (
    <article className={`host-card ${state === 'offline' ? 'offline' : ''}`}>
      <header>
        <StatusDot state={livenessDot[state]} label={livenessWord[state]} />
        <div className="host-title">
          <Link to={`/machines/${host.id}/stats`} className="host-name">
            {hostLabel(host)}
          </Link>
          <span className="muted small">
            {[osLabel(host), host.ipv4].filter(Boolean).join(' · ') || '\u00a0'}
          </span>
        </div>
        <span className="muted small host-uptime" title={{ online: 'Uptime', offline: 'Last seen', unheard: 'Not heard of yet' }[state]}>
          {{ online: up ? `up ${formatDuration(up)}` : '', offline: `seen ${formatAgo(seen, now)}`, unheard: 'not heard of yet' }[state]}
        </span>
      </header>
      {host.node_alert && (
        <div className={`alert-strip ${host.node_alert.severity}`} title={host.node_alert.detail}>
          ⚠ {host.node_alert.title}
        </div>
      )}
      <div className="host-metrics">
        <div className="metric-row">
          <span className="metric-label">CPU</span>
          <span className="metric-value">{formatPercent(f.cpu)}</span>
          <Sparkline values={f.cpuTrail} label={`CPU usage of ${hostLabel(host)}`} />
        </div>
        <div className="metric-row">
          <span className="metric-label">Memory</span>
          <span className="metric-value">{formatPercent(f.memPercent)}</span>
          <div className="metric-bar">
            <Meter value={f.memPercent} label="Memory used" />
            {f.memUsed !== undefined && (
              <span className="muted small">
                {formatBytes(f.memUsed)} / {formatBytes(memTotal)}
              </span>
            )}
          </div>
        </div>
        <div className="metric-row">
          <span className="metric-label">Disk</span>
          <span className="metric-value">{formatPercent(f.diskPercent)}</span>
          <div className="metric-bar">
            <Meter value={f.diskPercent} label="Disk used" />
            {f.diskUsed !== undefined && (
              <span className="muted small">
                {formatBytes(f.diskUsed)} / {formatBytes(diskTotal)}
              </span>
            )}
          </div>
        </div>
        <div className="metric-row">
          <span className="metric-label">Network</span>
          <span className="metric-value net">
            <span title="Receiving">↓ {formatBitRate(f.recvKbps)}</span>
            <span title="Sending">↑ {formatBitRate(f.sentKbps)}</span>
          </span>
        </div>
      </div>
      <footer className="host-foot muted small">
        <span>{host.cpu_cores || f.cores ? coresText(host.cpu_cores || f.cores || 0) : ''}</span>
        <span>{f.load1 !== undefined ? `load ${f.load1.toFixed(2)}` : ''}</span>
        <span>{formatTemperature(f.temperature) !== '–' ? formatTemperature(f.temperature) : ''}</span>
        {f.gpu !== undefined && f.gpu !== null && <span>GPU {formatPercent(f.gpu, 0)}</span>}
      </footer>
    </article>
  );
}

export function OverviewPage() {
  const { isAdmin } = useSession();
  const add = useAddMachine();
  const hosts = useHosts(60_000);
  const [figures, setFigures] = useState<Map<number, LiveFigures>>(new Map());
  const [filter, setFilter] = useState('');
  const now = useNow(5000);
  const seeded = useRef(new Set<number>());
  const reload = hosts.reload;
  useTitle('Overview');

  const list = useMemo(() => hosts.hosts ?? [], [hosts.hosts]);

  useEffect(() => {
    const fresh = list.map((h) => h.id).filter((id) => !seeded.current.has(id));
    if (!fresh.length) return;
    fresh.forEach((id) => seeded.current.add(id));
    const ctl = new AbortController();
    const done = new Set<number>();
    void seedAll(fresh, ctl.signal, (id, seed) => {
      done.add(id);
      setFigures((m) => {
        const n = new Map(m);
        const base = seedFigures(seed);
        const live = m.get(id);
        // Stream messages that came before the seed are newer than it.
        n.set(id, live ? { ...base, ...live, cpuTrail: [...base.cpuTrail, ...live.cpuTrail].slice(-trailLength) } : base);
        return n;
      });
    });
    return () => {
      ctl.abort();
      fresh.filter((id) => !done.has(id)).forEach((id) => seeded.current.delete(id));
    };
  }, [list]);

  const known = useRef(new Set<number>());
  known.current = new Set(list.map((h) => h.id));
  const lastListReload = useRef(0);

  const onMessage = useCallback(
    (m: StreamMessage) => {
      const id = messageHostId(m);
      // A machine we have not listed yet: fetch the list again, but not on every message.
      if (hosts.hosts && !known.current.has(id) && Date.now() - lastListReload.current > 30_000) {
        lastListReload.current = Date.now();
        reload();
      }
      setFigures((prev) => {
        const n = new Map(prev);
        n.set(id, applyMessage(prev.get(id) ?? emptyFigures(), m));
        return n;
      });
    },
    [hosts.hosts, reload],
  );
  useStream(onMessage);

  if (!hosts.hosts) {
    return (
      <>
        <PageHeader title="Overview" />
        {hosts.error ? <ErrorBox error={hosts.error} onRetry={reload} /> : <Spinner />}
      </>
    );
  }

  const shown = list.filter((h) => {
    const q = filter.trim().toLowerCase();
    return !q || [hostLabel(h), h.name, h.ipv4, osLabel(h)].some((s) => s?.toLowerCase().includes(q));
  });
  const onlineCount = list.filter((h) => {
    const f = figures.get(h.id);
    return isOnline(f && f.at > Date.parse(h.last_seen || '') ? new Date(f.at) : h.last_seen, now);
  }).length;
  const alerts = list.filter((h) => h.node_alert).length;

  return (
    <>
      <Wallpaper />
      <PageHeader
        title="Overview"
        subtitle={
          <>
            <strong>{onlineCount}</strong> of {list.length} machine{list.length === 1 ? '' : 's'} online
            {alerts > 0 && (
              <>
                {' · '}
                <span className="text-warn">
                  {alerts} alert{alerts === 1 ? '' : 's'}
                </span>
              </>
            )}
          </>
        }
        actions={
          (list.length > 3 || isAdmin) && (
            <>
              {list.length > 3 && (
                <input
                  type="search"
                  className="search"
                  placeholder="Filter machines"
                  aria-label="Filter machines"
                  value={filter}
                  onChange={(e) => setFilter(e.target.value)}
                />
              )}
              {isAdmin && add.button}
            </>
          )
        }
      />
      {isAdmin && add.panel}
      {hosts.error && <ErrorBox error={hosts.error} onRetry={reload} />}
      {list.length === 0 ? (
        <Empty title="No machines yet">This server registers itself once its first collection has run.</Empty>
      ) : shown.length === 0 ? (
        <Empty title="No machine matches the filter" />
      ) : (
        <div className="host-grid">
          {shown.map((h) => (
            <HostCard key={h.id} host={h} f={figures.get(h.id) ?? emptyFigures()} now={now} />
          ))}
        </div>
      )}
    </>
  );
}
