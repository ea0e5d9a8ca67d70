// The bridge's registry record, for scripts that look for a running bridge. The compiled
// velmo-codex-bridge beside this file writes it as "<pid>.json" in the registry folder.
export const protocolVersion = 2;
export const registryFields = Object.freeze([
  "protocolVersion", "pid", "childPid", "parentPid", "socketPath", "authToken", "actualBinary",
]);
