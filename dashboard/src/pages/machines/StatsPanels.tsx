import { sensors as loadSensors } from '../../api';
import type { DiskMetric, GPUMetric, NetworkMetric } from '../../api/types';
import { ErrorBox, Spinner } from '../../components/ui';
import { formatBitRate, formatBytes, formatPercent, formatTemperature } from '../../lib/format';
import { useInterval, useLoad } from '../../lib/hooks';

export function Tile({ label, value, sub }: { label: string; value: string; sub?: string }) {
  return (
    <div className="tile">
      <span className="tile-label">{label}</span>
      <span className="tile-value">{value}</span>
      {sub && <span className="tile-sub muted small">{sub}</span>}
    </div>
  );
}

export function Sensors({ id }: { id: number }) {
  const sensors = useLoad((signal) => loadSensors(id, signal), [id]);
  useInterval(sensors.reload, 30_000);
  const reading = sensors.data;
  const list = reading?.sensors ?? [];
  // An answer without a reading ({"sensors": null}) is loaded too: only no answer at all spins.
  const answered = sensors.data !== undefined;
  return (
    <section className="panel">
      <h2>Temperature sensors</h2>
      {sensors.error && <ErrorBox error={sensors.error} onRetry={sensors.reload} />}
      {!answered && !sensors.error && <Spinner />}
      {answered && !reading && <p className="muted">No temperature reading has arrived from this machine.</p>}
      {reading && list.length === 0 && <p className="muted">This machine reports no temperature sensors.</p>}
      {list.length > 0 && (
        <div className="table-wrap" tabIndex={0}>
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

export function Mounts({ disk }: { disk?: DiskMetric | null }) {
  const mounts = disk?.mounts ?? [];
  return (
    <section className="panel">
      <h2>File systems</h2>
      {mounts.length === 0 ? (
        <p className="muted">No mounts reported.</p>
      ) : (
        <div className="table-wrap" tabIndex={0}>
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

export function Interfaces({ network }: { network?: NetworkMetric | null }) {
  const list = network?.interfaces ?? [];
  return (
    <section className="panel">
      <h2>Network interfaces</h2>
      {list.length === 0 ? (
        <p className="muted">No interfaces reported.</p>
      ) : (
        <div className="table-wrap" tabIndex={0}>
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

export function Gpus({ gpu }: { gpu: GPUMetric }) {
  return (
    <section className="panel">
      <h2>Graphics adapters</h2>
      <div className="table-wrap" tabIndex={0}>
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
