// The confirmations: sign-out, switching an agent back, background-service maintenance, and the
// application update.
import { useLanguage } from "../i18n";
import { closeLogoutDialog, signOut } from "../page/account";
import { closeSwitchBack, switchBack } from "../page/agents";
import { closeMaintenance, repairService, uninstallService } from "../page/service";
import { downloadAndInstall, postponeUpdate } from "../page/update";
import { usePage, usePageState } from "./hooks";
import { Modal } from "./parts";

function ErrorLine() {
  const state = usePageState();
  const { translateMessage } = useLanguage();
  return state.error ? <div className="notice error">{translateMessage(state.error)}</div> : null;
}

export function LogoutDialog() {
  const page = usePage();
  const state = usePageState();
  const { t, translateMessage } = useLanguage();
  if (!state.logoutOpen) return null;
  const leaving = state.logoutText !== "";
  const disabled = state.busy || leaving;
  return (
    <Modal className="confirm-modal" role="alertdialog" label={t("退出 Velmo 登录")}>
      <h2>{leaving ? t("正在退出 Velmo 登录…") : t("退出 Velmo 登录？")}</h2>
      <p>
        {leaving
          ? translateMessage(state.logoutText)
          : t("这台电脑将停止远程服务，并移除本机的 Velmo 登录与 Agent 凭据。")}
      </p>
      <p>
        {leaving
          ? t("请稍候，不要关闭应用。")
          : t("已安装的后台组件、Codex 配置、API Key 配置和备份都会保留。")}
      </p>
      <div className="modal-actions">
        <button type="button" disabled={disabled} onClick={() => closeLogoutDialog(page)}>
          {t("取消")}
        </button>
        <button
          type="button"
          className="danger"
          disabled={disabled}
          onClick={() => void signOut(page)}
        >
          {leaving ? t("退出中…") : t("退出登录")}
        </button>
      </div>
      <ErrorLine />
    </Modal>
  );
}

export function SwitchBackDialog() {
  const page = usePage();
  const state = usePageState();
  const { t } = useLanguage();
  const target = state.switchBackTarget;
  if (!target) return null;
  const [first, second] =
    target === "codex"
      ? [
          "Codex Desktop 和手机远程会改用你的 ChatGPT 账号，不再通过 Velmo。你在 Codex 里的插件、MCP 和其他设置都会保留。",
          "完全退出并重新打开 Codex Desktop 后生效。之后想再用 Velmo，重新选一个 Key 即可。",
        ]
      : [
          "Claude Desktop 和 Claude Code 会恢复到使用 Velmo 之前的方式（通常是官方登录），不再通过 Velmo。你之后改过的其他设置都会保留。",
          "完全退出并重新打开 Claude Desktop 后生效。之后想再用 Velmo，重新选一个 Key 即可。",
        ];
  return (
    <Modal className="confirm-modal" role="alertdialog" label={t("切回官方")}>
      <h2>{t("切回官方？")}</h2>
      <p>{t(first)}</p>
      <p>{t(second)}</p>
      <div className="modal-actions">
        <button type="button" disabled={state.busy} onClick={() => closeSwitchBack(page)}>
          {t("取消")}
        </button>
        <button
          type="button"
          className="primary"
          disabled={state.busy}
          onClick={() => void switchBack(page)}
        >
          {state.busy ? t("处理中…") : t("切回官方")}
        </button>
      </div>
      <ErrorLine />
    </Modal>
  );
}

export function MaintenanceDialog() {
  const page = usePage();
  const state = usePageState();
  const { t, translateMessage } = useLanguage();
  if (!state.maintenanceOpen) return null;
  const plan = state.servicePlan;
  return (
    <Modal className="confirm-modal" label={t("后台服务维护")}>
      <h2>{t("后台服务维护")}</h2>
      <p>{t("卸载只移除本机后台服务；Velmo 账户、API 配置、备份和会话状态会保留。")}</p>
      {plan ? (
        <div className="service-plan">
          <code>{plan.taskName}</code>
          <small>{plan.runtimeExecutable}</small>
          <small>{`Codex：${plan.isolatedCodexHome}`}</small>
          <small>{`${t("状态：")}${plan.isolatedSqliteHome}`}</small>
          <small>{`Relay：${plan.relayUrl}`}</small>
          {plan.actions.map((action, index) => (
            <span key={index}>{`• ${translateMessage(action)}`}</span>
          ))}
        </div>
      ) : null}
      <div className="modal-actions">
        <button
          type="button"
          disabled={state.busy || state.serviceText !== ""}
          onClick={() => void repairService(page)}
        >
          {t("修复后台服务")}
        </button>
        <span className="spacer" />
        {/* The closing pair stays together when the buttons take two lines. */}
        <span className="modal-actions-group">
          <button type="button" onClick={() => closeMaintenance(page)}>
            {t("取消")}
          </button>
          <button
            type="button"
            className="danger"
            disabled={state.busy}
            onClick={() => void uninstallService(page)}
          >
            {t("卸载后台服务")}
          </button>
        </span>
      </div>
    </Modal>
  );
}

export function UpdateDialog() {
  const page = usePage();
  const state = usePageState();
  const { t } = useLanguage();
  const update = state.update;
  if (!state.updateDialogOpen || !update) return null;
  const percent = state.updatePercent;
  return (
    <Modal className="update-modal" label={t("Velmo Desktop 更新")}>
      <div className="update-heading">
        <span className="update-badge">{t("新版本")}</span>
        <h2>Velmo Desktop {update.version}</h2>
        <p>
          {t("当前版本")} {update.currentVersion}
        </p>
      </div>
      {update.notes ? <div className="update-notes">{update.notes}</div> : null}
      {state.updateText ? (
        <div className="update-progress">
          <div className="progress-line">
            {t(state.updateText)}
            {percent === null ? null : (
              <>
                {" "}
                <strong>{percent}%</strong>
              </>
            )}
          </div>
          {percent === null ? <progress max={100} /> : <progress max={100} value={percent} />}
        </div>
      ) : null}
      <p className="update-safety">
        {t("更新包会先完成下载和签名验证，再短暂停止后台服务。安装完成后应用会自动重新启动。")}
      </p>
      <div className="modal-actions">
        <button type="button" disabled={state.busy} onClick={() => postponeUpdate(page)}>
          {t("稍后")}
        </button>
        <button
          type="button"
          className="primary"
          disabled={state.busy}
          onClick={() => void downloadAndInstall(page)}
        >
          {state.busy ? t("更新中…") : t("下载并安装")}
        </button>
      </div>
      <ErrorLine />
    </Modal>
  );
}
