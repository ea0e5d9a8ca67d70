// The one request of a bridge's socket and the proxy's "bridge-status" answer, for scripts that
// talk to a running bridge without the compiled proxy.
export function statusRequest(token) {
  return `status ${token}\n`;
}

export function isReadyAnswer(answer) {
  return answer !== null && typeof answer === "object" && answer.state === "ready" &&
    Number.isInteger(answer.bridgePid) && Number.isInteger(answer.codexPid);
}
