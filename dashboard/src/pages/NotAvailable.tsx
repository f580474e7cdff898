import { Empty, Link } from '../components/ui';
import { useTitle } from '../lib/hooks';

export function NotAvailablePage({ title }: { title: string }) {
  useTitle(title);
  return (
    <div className="center-page">
      <h1>{title}</h1>
      <Empty title="Not available yet">
        This page is not part of this release of the dashboard. <Link to="/">Back to the overview</Link>
      </Empty>
    </div>
  );
}
