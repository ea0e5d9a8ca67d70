// The Codex and Claude pages.
import { AgentLogo, type Agent } from "../AgentLogo";
import { useLanguage } from "../i18n";
import { desktopAppAction, enableBridge, openCodexWithBridge, openSwitchBack } from "../page/agents";
import {
  claudeCodeFound,
  claudeConfigured,
  claudeEndsDiffer,
  claudeKeySubLine,
  cleanClaudeVersion,
  codexDisplay,
  endpointLabel,
  isOnline,
  offersInstall,
  OFFICIAL_LABEL,
} from "../page/derived";
import { openPicker } from "../page/keys";
import type { DesktopApp } from "../page/state";
import type { ClaudeEndpoint } from "../native/types";
import { usePage, usePageState } from "./hooks";
import { Pill, Row, SectionTitle } from "./parts";

function PageHeader({ agent, name }: { agent: Agent; name: string }) {
  const { t } = useLanguage();
  return (
    <div className="page-header">
      <AgentLogo agent={agent} large />
      <div>
        <h1>{name}</h1>
        <p>{t("手机可新建会话，也能接着电脑上的会话")}</p>
      </div>
    </div>
  );
}

function Pills({ phone, velmo }: { phone: boolean; velmo: boolean }) {
  const { t } = useLanguage();
  return (
    <div className="pills">
      <Pill good={phone}>{phone ? t("手机可用") : t("手机暂不可用")}</Pill>
      <Pill good={velmo}>{velmo ? t("已使用 Velmo") : t("未使用 Velmo")}</Pill>
    </div>
  );
}

// The desktop application row's button: install, update or check.
function DesktopAppButton({ name }: { name: "chatgpt" | "claude" }) {
  const page = usePage();
  const state = usePageState();
  const { t } = useLanguage();
  const app: DesktopApp<{ state: string; updateAvailable: boolean }> = state[name];
  const label = app.text
    ? t("处理中…")
    : offersInstall(app)
      ? app.status?.state === "not_installed"
        ? t("安装")
        : t("更新")
      : t("检查");
  return (
    <button
      type="button"
      disabled={state.busy || app.text !== ""}
      onClick={() => void desktopAppAction(page, name)}
    >
      {label}
    </button>
  );
}

function ProgressLine({ app, name }: { app: DesktopApp<unknown>; name: string }) {
  if (app.percent === null || !app.text) return null;
  return <div className="progress-line">{`${name} ${app.percent}%`}</div>;
}

function KeyActions({ client, current, velmo }: { client: Agent; current: boolean; velmo: boolean }) {
  const page = usePage();
  const state = usePageState();
  const { t } = useLanguage();
  return (
    <>
      <button
        type="button"
        className="primary"
        disabled={client === "claude" && state.busy}
        onClick={() => openPicker(page, client)}
      >
        {current ? t("更换 Key") : t("选择 Key")}
      </button>
      {velmo ? (
        <button
          type="button"
          className="link"
          disabled={state.busy}
          onClick={() => openSwitchBack(page, client)}
        >
          {t("切回官方")}
        </button>
      ) : null}
    </>
  );
}

export function CodexPage() {
  const page = usePage();
  const state = usePageState();
  const { t, translateMessage } = useLanguage();
  const o = state.overview;
  const app = state.chatgpt;
  const codex = codexDisplay(state.codexVersion);
  const versionKnown = state.codexVersion?.version != null;

  const chatgptDetail = app.error
    ? t("检查失败：{error}", { error: app.error })
    : translateMessage(app.status ? app.status.detail : app.text || "正在检查 ChatGPT Desktop");
  const codexSub =
    state.codexVersion === null
      ? null
      : versionKnown
        ? t("随 ChatGPT Desktop 更新")
        : t("手机暂时用不了 Codex，请安装或更新 ChatGPT Desktop");

  const bridgeReady = o.desktopBridgeState === "ready";
  const bridgeAction = bridgeReady ? null : o.desktopBridgeState === "chatgpt_not_running" ? (
    <button type="button" disabled={state.busy} onClick={() => void openCodexWithBridge(page)}>
      {t("打开 Codex")}
    </button>
  ) : (
    <button type="button" disabled={state.busy} onClick={() => void enableBridge(page)}>
      {t("启用")}
    </button>
  );

  return (
    <>
      <PageHeader agent="codex" name="Codex" />
      <Pills phone={isOnline(o) && versionKnown} velmo={o.codexVelmoConfigured} />
      <SectionTitle title={t("运行环境")} />
      <div className="card">
        <Row
          title="ChatGPT Desktop"
          good={app.status?.installed ?? false}
          detail={chatgptDetail}
          actions={<DesktopAppButton name="chatgpt" />}
        />
        <Row
          title="Codex"
          good={codex.good}
          detail={codex.good ? codex.detail : t(codex.detail)}
          sub={codexSub}
        />
      </div>
      <SectionTitle title={t("手机接管电脑上的会话")} />
      <div className="card">
        <Row
          title={t("远程 Agent")}
          good={bridgeReady}
          detail={translateMessage(o.desktopBridgeDetail)}
          sub={t("实时同步：手机上发的消息直接进入电脑上正在用的 Codex")}
          actions={bridgeAction}
        />
      </div>
      <SectionTitle title="Velmo API" />
      <div className="card">
        <Row
          title={t("当前 Key")}
          good={o.codexVelmoConfigured}
          detail={o.currentKeyName ?? t("尚未配置")}
          sub={o.codexStatus ? translateMessage(o.codexStatus) : null}
          actions={
            <KeyActions
              client="codex"
              current={o.currentKeyName !== null}
              velmo={o.codexVelmoConfigured}
            />
          }
        />
      </div>
      <ProgressLine app={app} name="ChatGPT Desktop" />
    </>
  );
}

function useEndpointLabel() {
  const { t } = useLanguage();
  return (endpoint: ClaudeEndpoint) => {
    const label = endpointLabel(endpoint);
    return label === OFFICIAL_LABEL ? t(label) : label;
  };
}

export function ClaudePage() {
  const state = usePageState();
  const { t, translateMessage } = useLanguage();
  const label = useEndpointLabel();
  const o = state.overview;
  const app = state.claude;
  const info = state.claudeCode;
  const found = claudeCodeFound(state);
  const status = state.claudeConfig;
  const configured = claudeConfigured(status);

  const claudeDesktopDetail = translateMessage(
    app.error || app.status?.detail || app.text || "正在检查 Claude Desktop",
  );
  const codeDetail =
    info === null
      ? t("正在读取…")
      : info.version
        ? cleanClaudeVersion(info.version)
        : found
          ? t("版本未知")
          : t("未找到");
  const codeSub =
    info === null
      ? null
      : found
        ? info.bundledWithDesktop
          ? t("随 Claude Desktop 更新")
          : t("单独安装的命令行版")
        : t("手机暂时用不了 Claude，请安装 Claude Desktop 或 Claude Code");
  const remoteDetail = found
    ? app.status?.installed
      ? t("手机可接着 Claude Desktop 和终端里的对话")
      : t("手机可接着终端里的对话")
    : t("需要 Claude Code");

  const subLine = claudeKeySubLine(status);
  const keySub = subLine
    ? t(subLine.source, subLine.values && status ? { provider: label(status.desktop) } : undefined)
    : null;
  const velmoInUse =
    status !== null && (status.current !== null || status.desktop.isVelmo || status.code.isVelmo);

  return (
    <>
      <PageHeader agent="claude" name="Claude" />
      <Pills phone={isOnline(o) && found} velmo={configured} />
      <SectionTitle title={t("运行环境")} />
      <div className="card">
        <Row
          title="Claude Desktop"
          good={app.status?.installed ?? false}
          detail={claudeDesktopDetail}
          actions={<DesktopAppButton name="claude" />}
        />
        <Row title="Claude Code" good={found} detail={codeDetail} sub={codeSub} />
      </div>
      <SectionTitle title={t("手机接管电脑上的会话")} />
      <div className="card">
        <Row
          title={t("远程 Agent")}
          good={isOnline(o) && found}
          detail={remoteDetail}
          sub={t("接力：手机需等电脑回复完后再接过，电脑再次发送时自动接回手机内容")}
        />
      </div>
      <SectionTitle title="Velmo API" />
      <div className="card">
        <Row
          title={t("当前 Key")}
          good={configured}
          detail={status?.current?.keyName ?? t("尚未配置")}
          sub={keySub}
          actions={<KeyActions client="claude" current={status?.current != null} velmo={velmoInUse} />}
        />
        {status && claudeEndsDiffer(status) ? (
          <>
            <Row
              title="Claude Desktop"
              good={status.desktop.isVelmo}
              detail={label(status.desktop)}
              sub={t("桌面版的聊天、Cowork 和 Code")}
            />
            <Row
              title="Claude Code"
              good={status.code.isVelmo}
              detail={label(status.code)}
              sub={t("手机远程和终端里的 claude")}
            />
          </>
        ) : null}
      </div>
      <ProgressLine app={app} name="Claude Desktop" />
    </>
  );
}
