// The overview page: whether the phone can reach this computer, the two agents, the background
// service, the application's version, diagnostics and maintenance.
import { AgentLogo } from "../AgentLogo";
import { useLanguage } from "../i18n";
import {
  claudeCodeFound,
  claudeConfigured,
  cleanClaudeVersion,
  cleanCodexVersion,
  codexReady,
  isOnline,
  serviceStateText,
} from "../page/derived";
import {
  exportDiagnostics,
  installRuntime,
  openMaintenance,
  runDiagnostics,
  runServiceAction,
} from "../page/service";
import { CHECKING_TEXT, checkForUpdate, openUpdateDialog } from "../page/update";
import { SignInButton } from "./Account";
import { usePage, usePageState } from "./hooks";
import { Row, SectionTitle } from "./parts";

function Hero() {
  const page = usePage();
  const state = usePageState();
  const { t, translateMessage } = useLanguage();
  const o = state.overview;
  const online = isOnline(o);
  const runtimeReady = o.runtimeState === "ready";
  const offersAction =
    !state.waitingForBrowser &&
    !o.startupTaskRunning &&
    (!runtimeReady || o.serviceState !== "running");
  const paragraph =
    state.signInText || (online ? "已连接 Velmo 账户 · 手机可以访问这台电脑" : o.statusLine);

  let action = null;
  if (offersAction && o.hubSessionAvailable) {
    action = (
      <button
        type="button"
        className="primary"
        disabled={state.busy || state.serviceText !== ""}
        onClick={() => {
          if (!runtimeReady) void installRuntime(page);
          else void runServiceAction(page, o.serviceState === "not_installed" ? "install" : "start");
        }}
      >
        {state.serviceText ? t("处理中…") : runtimeReady ? t("启动服务") : t("升级组件")}
      </button>
    );
  } else if (offersAction) {
    action = <SignInButton className="primary" />;
  }

  return (
    <div className="hero-card">
      <span className={online ? "hero-state ok" : "hero-state warn"}>
        <i />
      </span>
      <div className="hero-text">
        <h1>{online ? t("这台电脑已在线") : t("Remote Agent 尚未就绪")}</h1>
        <p>{translateMessage(paragraph)}</p>
      </div>
      {action}
    </div>
  );
}

function AgentsSection() {
  const page = usePage();
  const state = usePageState();
  const { t } = useLanguage();
  const configured = (yes: boolean) => (yes ? t("Velmo API 已配置") : t("Velmo API 未配置"));

  const codexVersion = state.codexVersion?.version;
  const codexFirst =
    codexVersion != null
      ? `Codex ${cleanCodexVersion(codexVersion)}`
      : state.chatgpt.status?.installed === false
        ? t("未安装 ChatGPT Desktop")
        : "Codex";
  const codexDetail = [codexFirst, configured(state.overview.codexVelmoConfigured)]
    .filter(Boolean)
    .join(" · ");

  const info = state.claudeCode;
  const claudeFirst =
    info?.version != null
      ? `Claude Code ${cleanClaudeVersion(info.version)}`
      : info !== null && info.path === null
        ? t("未找到 Claude Code")
        : "Claude";
  const claudeDetail = `${claudeFirst} · ${configured(claudeConfigured(state.claudeConfig))}`;

  return (
    <>
      <SectionTitle title="Agent" />
      <div className="card">
        <Row
          icon={<AgentLogo agent="codex" />}
          title="Codex"
          good={codexReady(state)}
          detail={codexDetail}
          onOpen={() => page.choosePage("codex")}
        />
        <Row
          icon={<AgentLogo agent="claude" />}
          title="Claude"
          good={claudeCodeFound(state)}
          detail={claudeDetail}
          onOpen={() => page.choosePage("claude")}
        />
      </div>
    </>
  );
}

function ConnectionSection() {
  const page = usePage();
  const state = usePageState();
  const { t, translateMessage } = useLanguage();
  const o = state.overview;
  const runtimeReady = o.runtimeState === "ready";
  const running = o.serviceState === "running";
  const working = state.serviceText !== "" || o.startupTaskRunning;

  const serviceActions = (
    <>
      {runtimeReady && running && !state.serviceText ? (
        <button type="button" className="link" onClick={() => void runServiceAction(page, "stop")}>
          {t("停止")}
        </button>
      ) : null}
      {o.hubSessionAvailable || runtimeReady ? (
        <button
          type="button"
          disabled={working}
          onClick={() => {
            if (!runtimeReady) void installRuntime(page);
            else if (running) void runServiceAction(page, "restart");
            else void runServiceAction(page, o.serviceState === "not_installed" ? "install" : "start");
          }}
        >
          {working ? t("处理中…") : !runtimeReady ? t("升级") : running ? t("重启") : t("启动")}
        </button>
      ) : null}
    </>
  );

  return (
    <>
      <SectionTitle
        title={t("连接")}
        actions={
          <button
            type="button"
            className="link"
            title={t("重新读取账户、远程服务、Codex 和 Desktop 连接状态")}
            disabled={state.busy}
            onClick={() => void page.refreshOverview()}
          >
            {t("刷新状态")}
          </button>
        }
      />
      <div className="card">
        <Row
          title={t("后台服务")}
          good={running}
          detail={translateMessage(state.serviceText || serviceStateText(o))}
          actions={serviceActions}
        />
        <AppVersionRow />
      </div>
    </>
  );
}

// The application's own version, with the update it can take or the check for one.
function AppVersionRow() {
  const page = usePage();
  const state = usePageState();
  const { t } = useLanguage();
  const update = state.update;
  const version = state.version ? `v${state.version}` : "—";
  const detail = update
    ? `${version} · ${t("有新版本 v{version}", { version: update.version })}`
    : version;
  const action = update ? (
    <button
      type="button"
      className="primary"
      disabled={state.busy}
      onClick={() => openUpdateDialog(page)}
    >
      {t("更新")}
    </button>
  ) : (
    <button type="button" disabled={state.busy} onClick={() => void checkForUpdate(page)}>
      {state.updateText === CHECKING_TEXT ? t("检测中…") : t("检测更新")}
    </button>
  );
  return <Row title="Velmo Desktop" good={null} detail={detail} actions={action} />;
}

function MaintenanceSection() {
  const page = usePage();
  const state = usePageState();
  const { t } = useLanguage();
  return (
    <SectionTitle
      title={t("诊断与维护")}
      actions={
        <>
          {state.infoLines.length > 0 ? (
            <button
              type="button"
              className="link"
              disabled={state.busy}
              onClick={() => exportDiagnostics(page)}
            >
              {t("导出诊断")}
            </button>
          ) : null}
          <button type="button" disabled={state.busy} onClick={() => void runDiagnostics(page)}>
            {t("运行诊断")}
          </button>
          <button type="button" disabled={state.busy} onClick={() => void openMaintenance(page)}>
            {t("维护")}
          </button>
        </>
      }
    />
  );
}

export function OverviewPage() {
  return (
    <>
      <Hero />
      <AgentsSection />
      <ConnectionSection />
      <MaintenanceSection />
    </>
  );
}
