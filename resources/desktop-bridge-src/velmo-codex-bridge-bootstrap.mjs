// The variables a bridge gives the Codex it runs, which mark a bridged session.
export const sessionVariables = Object.freeze({
  active: "VELMO_CODEX_BRIDGE_ACTIVE",
  socketPath: "VELMO_CODEX_BRIDGE_SOCKET_PATH",
  instancePid: "VELMO_CODEX_BRIDGE_INSTANCE_PID",
  desktopPid: "VELMO_CODEX_BRIDGE_DESKTOP_PID",
});

export function isBridgedSession(env) {
  return env[sessionVariables.active] === "1";
}
