// Every timer of the page reads this clock, so tests can run 6 hours of timers in a moment.
export type TimerHandle = unknown;

export interface Clock {
  now(): number;
  setTimeout(callback: () => void, ms: number): TimerHandle;
  clearTimeout(handle: TimerHandle): void;
}

export const systemClock: Clock = {
  now: () => Date.now(),
  setTimeout: (callback, ms) => window.setTimeout(callback, ms),
  clearTimeout: (handle) => window.clearTimeout(handle as number),
};

// Runs `tick` every `period` ms from now until the returned function is called.
export function every(clock: Clock, period: number, tick: () => void): () => void {
  let handle: TimerHandle;
  let stopped = false;
  const arm = () => {
    handle = clock.setTimeout(() => {
      if (stopped) return;
      arm();
      tick();
    }, period);
  };
  arm();
  return () => {
    stopped = true;
    clock.clearTimeout(handle);
  };
}
