// Names a turn by the bridge instance and the Codex thread it ran in, so that a turn sent from
// the phone can be told apart from one typed into ChatGPT.
export function turnIdentity(instancePid, threadId, turnIndex) {
  return `${instancePid}:${threadId}:${turnIndex}`;
}
