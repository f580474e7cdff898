import { useCallback, useEffect, useState } from 'react';
import { Chart } from '../components/Chart';
import { Empty, ErrorBox, Link, Notice, PageHeader, Spinner, StatusDot } from '../components/ui';
import {
  cpuHistory,
  diskHistory,
  errorText,
  gpuHistory,
  memoryHistory,
  networkHistory,
  sensors as loadSensors,
} from '../api';
import {
  formatAgo,
  formatBitRate,
  formatBytes,
  formatDuration,
  formatLoad,
  formatPercent,
  formatTemperature,
} from '../lib/format';
import { useInterval, useLoad, useNow, useStream, useTitle } from '../lib/hooks';
import { useHosts } from '../lib/hosts';
import { hostLabel, isOnline, messageHostId, osLabel, totalThroughput, uptimeSeconds } from '../lib/metrics';
import { navigate, useLocation } from '../lib/router';
import { emptyTrack, hasValues, push, trackFrom, trim, type Track } from '../lib/track';
import type { CPUMetric, DiskMetric, GPUMetric, MemoryMetric, NetworkMetric, StreamMessage } from '../api/types';

const ranges = [
  { key: '5m', label: '5 min', hours: 0.0833 },
  { key: '1h', label: '1 h', hours: 1 },
  { key: '6h', label: '6 h', hours: 6 },
  { key: '24h', label: '24 h', hours: 24 },
] as const;
type RangeKey = (typeof ranges)[number]['key'];

const colors = {
  cpu: '#2dd4bf',
  load1: '#f59e0b',
  load5: '#a78bfa',
  load15: '#60a5fa',
  mem: '#818cf8',
  memTotal: '#64748b',
  disk: '#f472b6',
  recv: '#22c55e',
  sent: '#38bdf8',
  gpu: '#fb923c',
  temp: '#ef4444',
};

interface Latest {
  cpu?: CPUMetric | null;
  memory?: MemoryMetric | null;
  disk?: DiskMetric | null;
  network?: NetworkMetric | null;
  gpu?: GPUMetric | null;
}

interface Tracks {
  cpu: Track;
  mem: Track;
  disk: Track;
  net: Track;
  gpu: Track;
}

const keys = {
  cpu: ['usage', 'load1', 'load5', 'load15', 'temp'],
  mem: ['pct', 'used', 'total'],
  disk: ['pct', 'used'],
  net: ['recv', 'sent'],
  gpu: ['pct', 'mem'],
};

function emptyTracks(): Tracks {
  return {
    cpu: emptyTrack(keys.cpu),
    mem: emptyTrack(keys.mem),
    disk: emptyTrack(keys.disk),
    net: emptyTrack(keys.net),
    gpu: emptyTrack(keys.gpu),
  };
}

const cpuPoint = (c: { usage: number; load_avg_1: number; load_avg_5: number; load_avg_15: number; temperature: number }) => ({
  usage: c.usage,
  load1: c.load_avg_1,
  load5: c.load_avg_5,
  load15: c.load_avg_15,
  temp: c.temperature > 0 ? c.temperature : null,
});

interface Loaded {
  latest: Latest;
  tracks: Tracks;
  failures: string[];
}

async function loadAll(id: number, hours: number, signal: AbortSignal): Promise<Loaded> {
  const [cpu, memory, disk, network, gpu] = await Promise.allSettled([
    cpuHistory(id, hours, signal),
    memoryHistory(id, hours, signal),
    diskHistory(id, hours, signal),
    networkHistory(id, hours, signal),
    gpuHistory(id, hours, signal),
  ]);
  const failures: string[] = [];
  const ok = <T,>(r: PromiseSettledResult<T>, what: string): T | undefined => {
    if (r.status === 'fulfilled') return r.value;
    failures.push(`${what}: ${errorText(r.reason)}`);
    return undefined;
  };
  const c = ok(cpu, 'CPU');
  const m = ok(memory, 'Memory');
  const d = ok(disk, 'Disk');
  const n = ok(network, 'Network');
  const g = ok(gpu, 'GPU');
  return {
    failures,
    latest: { cpu: c?.latest, memory: m?.latest, disk: d?.latest, network: n?.latest, gpu: g?.latest },
    tracks: {
      cpu: trackFrom(keys.cpu, c?.history ?? [], (r) => cpuPoint(r)),
      mem: trackFrom(keys.mem, m?.history ?? [], (r) => ({ pct: r.usage_percent, used: r.used_bytes, total: r.total_bytes })),
      disk: trackFrom(keys.disk, d?.history ?? [], (r) => ({ pct: r.usage_percent, used: r.used_bytes })),
      net: trackFrom(keys.net, n?.history ?? [], (r) => {
        const t = totalThroughput(r.interfaces);
        return { recv: t.recvKbps, sent: t.sentKbps };
      }),
      gpu: trackFrom(keys.gpu, g?.history ?? [], (r) => ({ pct: r.usage_percent, mem: r.memory_used })),
    },
  };
}

function applyLive(tr: Tracks, m: StreamMessage, from: number): Tracks {
  const t = Date.parse(m.timestamp) / 1000;
  const out = { ...tr };
  if (m.cpu) out.cpu = trim(push(tr.cpu, t, cpuPoint({ ...m.cpu, usage: m.cpu.usage_percent })), from);
  if (m.memory)
    out.mem = trim(push(tr.mem, t, { pct: m.memory.usage_percent, used: m.memory.used, total: m.memory.total }), from);
  if (m.disk) out.disk = trim(push(tr.disk, t, { pct: m.disk.usage_percent, used: m.disk.used }), from);
  if (m.network) {
    const n = totalThroughput(m.network.interfaces);
    out.net = trim(push(tr.net, t, { recv: n.recvKbps, sent: n.sentKbps }), from);
  }
  if (m.gpu && m.gpu.gpus.length) {
    const mem = m.gpu.gpus.reduce((s, d) => s + (d.memory_used ?? 0), 0);
    out.gpu = trim(push(tr.gpu, t, { pct: m.gpu.usage_percent, mem }), from);
  }
  return out;
}

function Tile({ label, value, sub }: { label: string; value: string; sub?: string }) {
  return (
    <div className="tile">
      <span className="tile-label">{label}</span>
      <span className="tile-value">{value}</span>
      {sub && <span className="tile-sub muted small">{sub}</span>}
    </div>
  );
}

function Sensors({ id }: { id: number }) {
  const sensors = useLoad((signal) => loadSensors(id, signal), [id]);
  useInterval(sensors.reload, 30_000);
  const reading = sensors.data;
  const list = reading?.sensors ?? [];
  return (
    <section className="panel">
      <h2>Temperature sensors</h2>
      {sensors.error && <ErrorBox error={sensors.error} onRetry={sensors.reload} />}
      {!sensors.data && !sensors.error && <Spinner />}
      {sensors.data && !reading && <p className="muted">No temperature reading has arrived from this machine.</p>}
      {reading && list.length === 0 && <p className="muted">This machine reports no temperature sensors.</p>}
      {list.length > 0 && (
        <div className="table-wrap">
          <table className="data">
            <thead>
              <tr>
                <th>Sensor</th>
                <th className="num">Now</th>
                <th className="num">High</th>
                <th className="num">Critical</th>
              </tr>
            </thead>
            <tbody>
              {list.map((s) => {
                const hot = s.critical > 0 && s.temperature >= s.critical ? 'crit' : s.high > 0 && s.temperature >= s.high ? 'warn' : '';
                return (
                  <tr key={s.sensor_key}>
                    <td>{s.sensor_key}</td>
                    <td className={`num ${hot}`}>{formatTemperature(s.temperature)}</td>
                    <td className="num muted">{formatTemperature(s.high)}</td>
                    <td className="num muted">{formatTemperature(s.critical)}</td>
                  </tr>
                );
              })}
            </tbody>
          </table>
        </div>
      )}
    </section>
  );
}

export function StatsPage({ id: idText }: { id: string }) {
  const id = /^\d+$/.test(idText) ? Number(idText) : NaN;
  const { search } = useLocation();
  const rangeKey = (ranges.find((r) => r.key === search.get('range'))?.key ?? '1h') as RangeKey;
  const range = ranges.find((r) => r.key === rangeKey)!;
  const now = useNow(5000);

  const hosts = useHosts(60_000);
  const host = hosts.hosts?.find((h) => h.id === id);
  useTitle(host ? hostLabel(host) : undefined);

  const [state, setState] = useState<{ latest: Latest; tracks: Tracks; failures: string[] } | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [attempt, setAttempt] = useState(0);
  const [lastLive, setLastLive] = useState(0);

  // Nothing is asked about a machine the host list does not know: its stream would only ever
  // carry keep-alive comments.
  const known = host !== undefined;
  useEffect(() => {
    if (!known) return;
    const ctl = new AbortController();
    setState(null);
    setError(null);
    loadAll(id, range.hours, ctl.signal).then(
      (r) => !ctl.signal.aborted && setState(r),
      (e) => !ctl.signal.aborted && setError(errorText(e)),
    );
    return () => ctl.abort();
  }, [known, id, range.hours, attempt]);

  const onMessage = useCallback(
    (m: StreamMessage) => {
      if (messageHostId(m) !== id) return;
      const from = Date.now() / 1000 - range.hours * 3600;
      setLastLive(Date.parse(m.timestamp) || Date.now());
      setState((s) =>
        s && {
          ...s,
          tracks: applyLive(s.tracks, m, from),
          latest: {
            cpu: m.cpu ?? s.latest.cpu,
            memory: m.memory ?? s.latest.memory,
            disk: m.disk ?? s.latest.disk,
            network: m.network ?? s.latest.network,
            gpu: m.gpu ?? s.latest.gpu,
          },
        },
      );
    },
    [id, range.hours],
  );
  useStream(onMessage, id, known);

  if (!Number.isFinite(id)) {
    return <Empty title="No such machine">Machine ids are numbers.</Empty>;
  }
  if (!hosts.hosts && hosts.error) {
    return (
      <>
        <PageHeader title={`Machine ${id}`} />
        <ErrorBox error={hosts.error} onRetry={hosts.reload} />
      </>
    );
  }
  if (hosts.hosts && !host) {
    return (
      <Empty title="No such machine">
        There is no machine with id {id}. <Link to="/machines">See all machines</Link>
      </Empty>
    );
  }

  const win: [number, number] = [now.getTime() / 1000 - range.hours * 3600, now.getTime() / 1000];
  const seen = host ? (lastLive > Date.parse(host.last_seen || '') ? new Date(lastLive) : host.last_seen) : null;
  const online = isOnline(seen, now);
  const up = host && online ? uptimeSeconds(host.boot_time, now) : null;
  const l = state?.latest ?? {};
  const net = totalThroughput(l.network?.interfaces);
  const cores = l.cpu?.cores || host?.cpu_cores;
  const tr = state?.tracks ?? emptyTracks();
  const gpuShown = hasValues(tr.gpu, 'pct') || (l.gpu?.gpus.length ?? 0) > 0;
  const tempShown = hasValues(tr.cpu, 'temp', true);
  const newest = Math.max(0, ...Object.values(tr).map((t) => t.t[t.t.length - 1] ?? 0));

  return (
    <>
      <PageHeader
        title={
          <span className="title-with-dot">
            <StatusDot state={host ? (online ? 'ok' : 'down') : 'idle'} label={online ? 'Online' : 'Offline'} />
            {host ? hostLabel(host) : `Machine ${id}`}
          </span>
        }
        subtitle={
          host && (
            <>
              {[
                osLabel(host),
                host.ipv4,
                up ? `up ${formatDuration(up)}` : online ? '' : 'offline',
                newest ? `last sample ${formatAgo(new Date(newest * 1000), now)}` : '',
              ]
                .filter(Boolean)
                .join(' · ')}
            </>
          )
        }
        actions={
          <div className="segmented" role="group" aria-label="Time range">
            {ranges.map((r) => (
              <button
                key={r.key}
                type="button"
                className={r.key === rangeKey ? 'active' : undefined}
                aria-pressed={r.key === rangeKey}
                onClick={() => navigate(`/machines/${id}/stats?range=${r.key}`, { replace: true })}
              >
                {r.label}
              </button>
            ))}
          </div>
        }
      />
      {host?.node_alert && (
        <div className={`alert-strip ${host.node_alert.severity}`}>
          ⚠ {host.node_alert.title}: {host.node_alert.detail}
        </div>
      )}
      {error && <ErrorBox error={error} onRetry={() => setAttempt((a) => a + 1)} />}
      {state && state.failures.length > 0 && (
        <ErrorBox error={`Some figures could not be loaded. ${state.failures.join(' · ')}`} onRetry={() => setAttempt((a) => a + 1)} />
      )}
      {!state && !error ? (
        <Spinner label="Loading charts…" />
      ) : (
        <>
          {state && Object.values(state.tracks).every((t) => t.t.length === 0) && (
            <Notice>
              No samples stored for this machine in the last {range.label}. Charts fill in as it reports.
            </Notice>
          )}
          <div className="tiles">
            <Tile
              label="CPU"
              value={formatPercent(l.cpu?.usage_percent)}
              sub={
                l.cpu
                  ? [`load ${formatLoad(l.cpu.load_avg_1)}`, cores ? `${cores} cores` : ''].filter(Boolean).join(' · ')
                  : undefined
              }
            />
            <Tile
              label="Memory"
              value={formatPercent(l.memory?.usage_percent)}
              sub={l.memory ? `${formatBytes(l.memory.used)} of ${formatBytes(l.memory.total)}` : undefined}
            />
            <Tile
              label="Disk"
              value={formatPercent(l.disk?.usage_percent)}
              sub={l.disk ? `${formatBytes(l.disk.used)} of ${formatBytes(l.disk.total)}` : undefined}
            />
            <Tile
              label="Network"
              value={`↓ ${l.network ? formatBitRate(net.recvKbps) : '–'}`}
              sub={`↑ ${l.network ? formatBitRate(net.sentKbps) : '–'}`}
            />
            {tempShown && <Tile label="CPU temperature" value={formatTemperature(l.cpu?.temperature)} />}
            {gpuShown && <Tile label="GPU" value={formatPercent(l.gpu?.usage_percent)} />}
          </div>
          <div className="chart-grid">
            <Chart
              title="CPU usage"
              xs={tr.cpu.t}
              window={win}
              yMax={100}
              format={(v) => `${v.toFixed(0)} %`}
              series={[{ label: 'Usage', color: colors.cpu, values: tr.cpu.c.usage, fill: true }]}
            />
            <Chart
              title="Load average"
              xs={tr.cpu.t}
              window={win}
              format={(v) => v.toFixed(2)}
              series={[
                { label: '1 min', color: colors.load1, values: tr.cpu.c.load1 },
                { label: '5 min', color: colors.load5, values: tr.cpu.c.load5 },
                { label: '15 min', color: colors.load15, values: tr.cpu.c.load15 },
              ]}
            />
            <Chart
              title="Memory"
              binary
              xs={tr.mem.t}
              window={win}
              format={(v) => formatBytes(v)}
              series={[
                { label: 'Used', color: colors.mem, values: tr.mem.c.used, fill: true },
                { label: 'Total', color: colors.memTotal, values: tr.mem.c.total },
              ]}
            />
            <Chart
              title="Disk usage"
              xs={tr.disk.t}
              window={win}
              yMax={100}
              format={(v) => `${v.toFixed(0)} %`}
              series={[{ label: 'Used', color: colors.disk, values: tr.disk.c.pct, fill: true }]}
            />
            <Chart
              title="Network"
              xs={tr.net.t}
              window={win}
              format={(v) => formatBitRate(v)}
              series={[
                { label: 'Receive', color: colors.recv, values: tr.net.c.recv, fill: true },
                { label: 'Send', color: colors.sent, values: tr.net.c.sent },
              ]}
            />
            {gpuShown ? (
              <Chart
                title="GPU usage"
                xs={tr.gpu.t}
                window={win}
                yMax={100}
                format={(v) => `${v.toFixed(0)} %`}
                series={[{ label: 'Usage', color: colors.gpu, values: tr.gpu.c.pct, fill: true }]}
              />
            ) : (
              <figure className="chart chart-empty">
                <figcaption>GPU usage</figcaption>
                <p className="muted">No graphics adapter reported by this machine.</p>
              </figure>
            )}
            {tempShown ? (
              <Chart
                title="CPU temperature"
                xs={tr.cpu.t}
                window={win}
                format={(v) => `${v.toFixed(0)} °C`}
                series={[{ label: 'CPU', color: colors.temp, values: tr.cpu.c.temp }]}
              />
            ) : (
              <figure className="chart chart-empty">
                <figcaption>CPU temperature</figcaption>
                <p className="muted">No CPU temperature reported in this period.</p>
              </figure>
            )}
          </div>
          <div className="detail-grid">
            <Sensors id={id} />
            <Mounts disk={l.disk} />
            <Interfaces network={l.network} />
            {l.gpu && l.gpu.gpus.length > 0 && <Gpus gpu={l.gpu} />}
          </div>
        </>
      )}
    </>
  );
}

function Mounts({ disk }: { disk?: DiskMetric | null }) {
  const mounts = disk?.mounts ?? [];
  return (
    <section className="panel">
      <h2>File systems</h2>
      {mounts.length === 0 ? (
        <p className="muted">No mounts reported.</p>
      ) : (
        <div className="table-wrap">
          <table className="data">
            <thead>
              <tr>
                <th>Mount</th>
                <th>Type</th>
                <th className="num">Used</th>
                <th className="num">Size</th>
                <th className="num">%</th>
              </tr>
            </thead>
            <tbody>
              {mounts.map((m) => (
                <tr key={m.path}>
                  <td>
                    <code>{m.path}</code>
                  </td>
                  <td className="muted">{m.fstype}</td>
                  <td className="num">{formatBytes(m.used)}</td>
                  <td className="num">{formatBytes(m.total)}</td>
                  <td className={`num ${m.used_percent >= 90 ? 'crit' : m.used_percent >= 75 ? 'warn' : ''}`}>
                    {formatPercent(m.used_percent, 0)}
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

function Interfaces({ network }: { network?: NetworkMetric | null }) {
  const list = network?.interfaces ?? [];
  return (
    <section className="panel">
      <h2>Network interfaces</h2>
      {list.length === 0 ? (
        <p className="muted">No interfaces reported.</p>
      ) : (
        <div className="table-wrap">
          <table className="data">
            <thead>
              <tr>
                <th>Interface</th>
                <th>Addresses</th>
                <th className="num">Receive</th>
                <th className="num">Send</th>
              </tr>
            </thead>
            <tbody>
              {list.map((i) => (
                <tr key={i.name}>
                  <td>
                    {i.name}
                    {i.is_primary && <span className="badge">primary</span>}
                  </td>
                  <td className="muted">{(i.ips ?? []).join(', ')}</td>
                  <td className="num">{formatBitRate(i.speed_kbps_recv)}</td>
                  <td className="num">{formatBitRate(i.speed_kbps_sent)}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
    </section>
  );
}

function Gpus({ gpu }: { gpu: GPUMetric }) {
  return (
    <section className="panel">
      <h2>Graphics adapters</h2>
      <div className="table-wrap">
        <table className="data">
          <thead>
            <tr>
              <th>Adapter</th>
              <th className="num">Usage</th>
              <th className="num">Memory</th>
              <th className="num">Temp.</th>
            </tr>
          </thead>
          <tbody>
            {gpu.gpus.map((d, i) => (
              <tr key={`${d.name}-${i}`}>
                <td>
                  {d.name} <span className="muted small">{d.kind}</span>
                </td>
                <td className="num">{formatPercent(d.usage_percent)}</td>
                <td className="num">
                  {d.memory_total ? `${formatBytes(d.memory_used ?? 0)} / ${formatBytes(d.memory_total)}` : '–'}
                </td>
                <td className="num">{formatTemperature(d.temperature_c)}</td>
              </tr>
            ))}
          </tbody>
        </table>
      </div>
    </section>
  );
}
