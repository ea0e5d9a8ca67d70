import chatgptLogo from "./assets/agent-chatgpt.png";
import claudeLogo from "./assets/agent-claude.png";

export type Agent = "codex" | "claude";

// Decorative: the agent's name is always written next to it.
export function AgentLogo({ agent, large = false }: { agent: Agent; large?: boolean }) {
  return (
    <img
      className={large ? "agent-logo large" : "agent-logo"}
      src={agent === "codex" ? chatgptLogo : claudeLogo}
      alt=""
      aria-hidden="true"
    />
  );
}
