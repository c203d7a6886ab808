// "Latest request wins": each start makes every earlier request stale, so an answer that was overtaken
// by a newer request is dropped instead of being shown over the newer one.
export function latest_wins(): () => () => boolean {
  let last = 0;
  return () => {
    const mine = ++last;
    return () => mine === last;
  };
}
