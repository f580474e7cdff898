import { useMemo, useState } from 'react';
import { serverLog } from '../../api';
import { ErrorBox, Spinner } from '../../components/ui';
import { useInterval, useLoad } from '../../lib/hooks';
import { LogControls } from './LogControls';
import { logLines, type Level } from './logLines';
import { LogView } from './LogView';

export function ServerLog() {
  const logs = useLoad(serverLog, []);
  const [follow, setFollow] = useState(true);
  const [filter, setFilter] = useState('');
  const [level, setLevel] = useState<Level>('all');
  useInterval(logs.reload, follow ? 5000 : null);

  const lines = useMemo(() => logLines(logs.data?.logs ?? '', filter, level), [logs.data, filter, level]);

  return (
    <section className="panel" id="logs">
      <div className="panel-head">
        <h2>Server log</h2>
        <span className="muted small">{logs.data ? `${logs.data.lines} lines held` : ''}</span>
      </div>
      <LogControls
        filter={filter}
        onFilter={setFilter}
        level={level}
        onLevel={setLevel}
        follow={follow}
        onFollow={setFollow}
        onRefresh={logs.reload}
      />
      {logs.error && <ErrorBox error={logs.error} onRetry={logs.reload} />}
      {!logs.data && !logs.error && <Spinner />}
      {logs.data && <LogView lines={lines} empty={logs.data.lines === 0} follow={follow} />}
    </section>
  );
}
