import { useCallback, useEffect, useState } from 'react';
import { errorText } from '../../api';
import type { StreamMessage } from '../../api/types';
import { Chart } from '../../components/Chart';
import { Empty, ErrorBox, Link, Notice, PageHeader, Spinner, StatusDot } from '../../components/ui';
import {
  formatAgo,
  formatBitRate,
  formatBytes,
  formatDuration,
  formatLoad,
  formatPercent,
  formatTemperature,
  coresText,
} from '../../lib/format';
import { useNow, useStream, useTitle } from '../../lib/hooks';
import { useHosts } from '../../lib/hosts';
import { hostLabel, isOnline, messageHostId, osLabel, totalThroughput, uptimeSeconds } from '../../lib/metrics';
import { navigate, useLocation } from '../../lib/router';
import { hasValues } from '../../lib/track';
import { applyLive, emptyTracks, loadAll, ranges, type Latest, type RangeKey, type Tracks } from './statsData';
import { Gpus, Interfaces, Mounts, Sensors, Tile } from './StatsPanels';
import { BackupsPanel } from '../backups/BackupsPanel';
import { PeerStatePanel } from '../netbird/PeerStatePanel';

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
                  ? [`load ${formatLoad(l.cpu.load_avg_1)}`, cores ? coresText(cores) : ''].filter(Boolean).join(' · ')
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
          {host?.platform === 'proxmox-backup-server' && <BackupsPanel hostId={id} />}
          <PeerStatePanel hostId={id} />
        </>
      )}
    </>
  );
}
