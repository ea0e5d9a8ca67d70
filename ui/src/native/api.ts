// The page API: the one road from the page's modules to the native side. One method per
// command or shell facility; every call is typed through the command table, so a misspelt
// command, argument key or answer type does not compile.
import { nativeBridge, type Bridge } from "./bridge";
import type {
  AccountProfile,
  Announcement,
  ApiKey,
  ApplyKeyClient,
  ApplyKeyRequest,
  ChatGPTDesktopStatus,
  ClaudeCatalogScope,
  ClaudeCodeInfo,
  ClaudeConfigStatus,
  ClaudeDesktopStatus,
  CodexCatalogScope,
  CodexVersions,
  PageEvents,
  KeyCatalogScope,
  KeyList,
  KeyTestReport,
  KeyTestTarget,
  LoginProgress,
  Overview,
  ServiceAction,
  ServicePlan,
  UpdateDownloadEvent,
  UpdateRecord,
  UpdateStep,
  WindowTheme,
} from "./types";

// The page never asks the native side to uninstall through this command.
export type PageServiceAction = Exclude<ServiceAction, "uninstall">;

type Unlisten = () => void;

export const UPDATE_CHECK_TIMEOUT_MS = 30_000;
export const UPDATE_DOWNLOAD_TIMEOUT_MS = 1_800_000;
// The updater's own two failures; the page's translation table holds both texts.
export const NO_PENDING_UPDATE = "请先检测更新。";
export const RESTART_FAILED =
  "更新已安装，但应用未能自动重启。请手动退出并重新打开 Velmo Desktop。";

export function createPageApi(bridge: Bridge) {
  const on =
    <E extends keyof PageEvents>(event: E) =>
    (handler: (payload: PageEvents[E]) => void): Promise<Unlisten> =>
      bridge.listen(event, handler);

  // The handle of the last update found; at most one is held, and every check forgets it first.
  let pendingUpdate: number | null = null;
  const closePendingUpdate = async (): Promise<void> => {
    if (pendingUpdate === null) return;
    const rid = pendingUpdate;
    pendingUpdate = null;
    try {
      await bridge.invokeShell("resources:close", { rid });
    } catch {
      // A handle the native side no longer knows is closed all the same.
    }
  };

  return {
    checkForUpdate: async (): Promise<UpdateRecord | null> => {
      await closePendingUpdate();
      const found = await bridge.invokeShell("updater:check", {
        timeout: UPDATE_CHECK_TIMEOUT_MS,
      });
      if (!found) return null;
      pendingUpdate = found.rid;
      return {
        currentVersion: found.currentVersion,
        version: found.version,
        date: found.date ?? null,
        notes: found.notes ?? null,
      };
    },
    discardUpdate: closePendingUpdate,
    // Download (the self-updater verifies the signature before it answers), let the native side
    // stop the service, install, restart. Answers only with a failure: on success the process is
    // replaced. An install that fails after the preparation has it undone first.
    downloadAndInstallUpdate: async (
      onEvent: (event: UpdateDownloadEvent) => void,
      onStep: (step: UpdateStep) => void,
    ): Promise<void> => {
      const rid = pendingUpdate;
      if (rid === null) throw new Error(NO_PENDING_UPDATE);
      await bridge.invokeShell("updater:download", {
        rid,
        onEvent: bridge.channel(onEvent),
        timeout: UPDATE_DOWNLOAD_TIMEOUT_MS,
      });
      onStep("verified");
      onStep("stopping_service");
      await bridge.invoke("prepare_app_update", {});
      onStep("installing");
      try {
        await bridge.invokeShell("updater:install", { rid });
      } catch (error) {
        await bridge.invoke("cancel_app_update", {}).catch(() => {});
        throw error;
      }
      try {
        await bridge.invokeShell("process:restart", {});
      } catch {
        throw new Error(RESTART_FAILED);
      }
    },
    overview: (): Promise<Overview> => bridge.invoke("get_overview", {}),
    beginLogin: async (
      language: string,
      progress: (message: LoginProgress) => void,
    ): Promise<boolean> =>
      bridge.invoke("begin_hub_login", { locale: language, progress: bridge.channel(progress) }),
    cancelLogin: (): Promise<boolean> => bridge.invoke("cancel_hub_login", {}),
    setUiLanguage: (language: string): Promise<null> =>
      bridge.invoke("set_ui_language", { locale: language }),
    logout: (): Promise<Overview> => bridge.invoke("logout_account", {}),
    accountProfile: (): Promise<AccountProfile> => bridge.invoke("account_profile", {}),
    listAnnouncements: (): Promise<Announcement[]> => bridge.invoke("list_announcements", {}),
    markAnnouncementRead: (id: number): Promise<null> =>
      bridge.invoke("mark_announcement_read", { id }),
    openAnnouncementLink: (url: string): Promise<null> =>
      bridge.invoke("open_announcement_link", { url }),
    listKeys: (): Promise<KeyList> => bridge.invoke("list_api_keys", {}),
    keyCatalogScope: (client: ApplyKeyClient): Promise<KeyCatalogScope | null> =>
      bridge.invoke("key_catalog_scope", { client }),
    applyKey: (
      key: ApiKey,
      apiBaseUrl: string,
      preserveOfficialLogin: boolean,
      catalogScope: CodexCatalogScope,
    ): Promise<null> =>
      bridge.invoke("apply_api_key", { key, apiBaseUrl, preserveOfficialLogin, catalogScope }),
    switchCodexToOfficial: (): Promise<boolean> => bridge.invoke("switch_codex_to_official", {}),
    installRuntime: (): Promise<Overview> => bridge.invoke("install_runtime", {}),
    serviceAction: (action: PageServiceAction): Promise<Overview> =>
      bridge.invoke("service_action", { action }),
    enableDesktopBridge: (): Promise<Overview> => bridge.invoke("enable_desktop_bridge", {}),
    openChatGPTWithBridge: (): Promise<Overview> => bridge.invoke("open_chatgpt_with_bridge", {}),
    runDiagnostics: (): Promise<string[]> => bridge.invoke("run_diagnostics", {}),
    keyModels: (key: ApiKey, apiBaseUrl: string, target: KeyTestTarget): Promise<string[]> =>
      bridge.invoke("key_models", { key, apiBaseUrl, target }),
    testKey: (
      key: ApiKey,
      apiBaseUrl: string,
      target: KeyTestTarget,
      model: string,
    ): Promise<KeyTestReport> => bridge.invoke("test_api_key", { key, apiBaseUrl, target, model }),
    claudeCodeInfo: (): Promise<ClaudeCodeInfo> => bridge.invoke("claude_code_info", {}),
    claudeConfigStatus: (): Promise<ClaudeConfigStatus> =>
      bridge.invoke("claude_config_status", {}),
    applyClaudeKey: (
      key: ApiKey,
      apiBaseUrl: string,
      catalogScope: ClaudeCatalogScope,
    ): Promise<ClaudeConfigStatus> =>
      bridge.invoke("apply_claude_key", { key, apiBaseUrl, catalogScope }),
    switchClaudeToOfficial: (): Promise<ClaudeConfigStatus> =>
      bridge.invoke("switch_claude_to_official", {}),
    appVersion: (): Promise<string> => bridge.invokeShell("app:version", {}),
    codexVersion: (): Promise<CodexVersions> => bridge.invoke("codex_version", {}),
    uninstallBackgroundService: (): Promise<Overview> =>
      bridge.invoke("uninstall_background_service", {}),
    backgroundServicePlan: (): Promise<ServicePlan> => bridge.invoke("background_service_plan", {}),
    // A failure to set the window's theme changes nothing the user needs to know about.
    setWindowTheme: async (theme: WindowTheme): Promise<void> => {
      try {
        await bridge.invokeShell("window:set_theme", { theme });
      } catch {
        // ignored
      }
    },
    checkChatGPTDesktop: (): Promise<ChatGPTDesktopStatus> =>
      bridge.invoke("check_chatgpt_desktop", {}),
    downloadChatGPTDesktop: (): Promise<ChatGPTDesktopStatus> =>
      bridge.invoke("download_chatgpt_desktop", {}),
    checkClaudeDesktop: (): Promise<ClaudeDesktopStatus> =>
      bridge.invoke("check_claude_desktop", {}),
    downloadClaudeDesktop: (): Promise<ClaudeDesktopStatus> =>
      bridge.invoke("download_claude_desktop", {}),
    showMainWindow: (): Promise<null> => bridge.invoke("show_main_window", {}),
    takeApplyKeyRequest: (): Promise<ApplyKeyRequest | null> =>
      bridge.invoke("take_apply_key_request", {}),
    quit: (): Promise<null> => bridge.invoke("quit_app", {}),

    onApplyKeyRequest: on("apply-key-request"),
    onAuthChanged: on("hub-auth-changed"),
    onAuthError: on("hub-auth-error"),
    onAuthProgress: on("hub-auth-progress"),
    onServiceProgress: on("service-progress"),
    onLogoutProgress: on("logout-progress"),
    onRuntimeProgress: on("runtime-progress"),
    onChatGPTDesktopDownloadProgress: on("chatgpt-desktop-download-progress"),
    onChatGPTDesktopInstallProgress: on("chatgpt-desktop-install-progress"),
    onClaudeDesktopDownloadProgress: on("claude-desktop-download-progress"),
    // A file the page offered (the diagnostics export) that was not saved where the user chose.
    onDownloadFailed: on("download-failed"),
  };
}

export type PageApi = ReturnType<typeof createPageApi>;

export const pageApi: PageApi = createPageApi(nativeBridge);
