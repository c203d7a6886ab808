// "Just now", "5m ago", "3h ago", "2d ago", or a date. Anything under a minute is "Just now".
export function relative_time(ms: number | null | undefined, none = "Never", now = Date.now()): string {
  if (ms === null || ms === undefined || ms === 0) return none;
  const elapsed = now - ms;
  if (elapsed < 60000) return "Just now";
  const m = Math.round(elapsed / 60000);
  if (m < 60) return `${m}m ago`;
  const h = Math.round(m / 60);
  if (h < 24) return `${h}h ago`;
  const d = Math.round(h / 24);
  if (d < 30) return `${d}d ago`;
  return new Date(ms).toLocaleDateString();
}
