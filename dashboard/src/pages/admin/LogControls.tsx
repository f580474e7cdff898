import type { Level } from './logLines';

export function LogControls({
  filter,
  onFilter,
  level,
  onLevel,
  follow,
  onFollow,
  onRefresh,
}: {
  filter: string;
  onFilter: (f: string) => void;
  level: Level;
  onLevel: (l: Level) => void;
  follow: boolean;
  onFollow: (f: boolean) => void;
  onRefresh: () => void;
}) {
  return (
    <div className="log-controls">
      <input type="search" placeholder="Filter" aria-label="Filter log lines" value={filter} onChange={(e) => onFilter(e.target.value)} />
      <select value={level} onChange={(e) => onLevel(e.target.value as Level)} aria-label="Level">
        <option value="all">All levels</option>
        <option value="warn">Warnings and errors</option>
        <option value="error">Errors</option>
      </select>
      <label className="check">
        <input type="checkbox" checked={follow} onChange={(e) => onFollow(e.target.checked)} /> Follow
      </label>
      <button type="button" className="btn small" onClick={onRefresh}>
        Refresh
      </button>
    </div>
  );
}
