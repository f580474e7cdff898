import './applications.css';
import type { Application } from '../../api/docker';

// A letter tile for the application: recognisable at a glance without fetching anything.
export function AppMark({ app }: { app: Application }) {
  const name = app.display_name || app.project;
  return (
    <span className="app-mark" aria-hidden="true" title={app.icon_slug ?? name}>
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
