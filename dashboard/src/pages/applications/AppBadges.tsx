import './applications.css';
import { useState } from 'react';
import type { Application } from '../../api/docker';

// The application's icon from the server's icon cache; a letter tile when it has none.
export function AppMark({ app }: { app: Application }) {
  const name = app.display_name || app.project;
  const key = app.icon_slug || app.project;
  const [failed, setFailed] = useState(false);
  if (!failed && key) {
    return (
      <img
        className="app-mark app-icon"
        src={`/api/v1/app-icons/${encodeURIComponent(key)}`}
        alt=""
        width={36}
        height={36}
        onError={() => setFailed(true)}
      />
    );
  }
  return (
    <span className="app-mark" aria-hidden="true" title={name}>
      {name.slice(0, 1).toUpperCase()}
    </span>
  );
}

export function UpdateBadges({ app }: { app: Application }) {
  if (app.updates_available === 0 && app.major_updates_available === 0 && app.patches_available === 0) {
    return null;
  }
  return (
    <span className="app-badges">
      {app.updates_available > 0 && <span className="badge warn">{app.updates_available} update{app.updates_available === 1 ? '' : 's'}</span>}
      {app.major_updates_available > 0 && <span className="badge">{app.major_updates_available} major</span>}
    </span>
  );
}

// Only addresses of the web are links: a container label could name anything.
export function PublicLink({ url }: { url?: string }) {
  if (!url || !/^https?:\/\//i.test(url)) return null;
  return (
    <a href={url} target="_blank" rel="noreferrer noopener">
      {url.replace(/^https?:\/\//i, '')} ↗
    </a>
  );
}
