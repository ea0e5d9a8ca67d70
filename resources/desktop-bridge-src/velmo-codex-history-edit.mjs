// Drops the turns of one identity from a thread's history, keeping every other turn in order.
export function withoutTurns(history, identity) {
  return history.filter((turn) => turn.identity !== identity);
}
