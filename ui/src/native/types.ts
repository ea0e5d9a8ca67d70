// The records, enumerations, commands and events that cross between the page and the native
// side, in the form the native command table describes them: keys in page order, optional
// values as `T | null`, commands in their fixed order.

// The records the native command table declares, as tools/page_api generates them.
import type {
  Overview,
  ApiKey,
  KeyList,
  AccountProfile,
  Announcement,
  ApplyKeyRequest,
  LoginProgress,
  RuntimeProgress,
  CodexVersions,
  ClaudeCodeInfo,
  DownloadProgress,
  AppliedClaudeConfig,
  ClaudeEndpoint,
  ClaudeConfigStatus,
  KeyTestReport,
  ServicePlan,
  Channel,
  Events,
  RuntimeState,
  OverviewServiceState,
  ApplyKeyClient,
  KeyTestTarget,
  CodexCatalogScope,
  ClaudeCatalogScope,
  KeyCatalogScope,
  DesktopBridgeState,
  ChatGPTDesktopStatus as GeneratedChatGPTDesktopStatus,
  ClaudeDesktopStatus as GeneratedClaudeDesktopStatus,
} from "./generated";
export type {
  Overview,
  ApiKey,
  KeyList,
  AccountProfile,
  Announcement,
  ApplyKeyRequest,
  LoginProgress,
  RuntimeProgress,
  CodexVersions,
  ClaudeCodeInfo,
  DownloadProgress,
  AppliedClaudeConfig,
  ClaudeEndpoint,
  ClaudeConfigStatus,
  KeyTestReport,
  ServicePlan,
  Channel,
  Events,
  RuntimeState,
  OverviewServiceState,
  ApplyKeyClient,
  KeyTestTarget,
  CodexCatalogScope,
  ClaudeCatalogScope,
  KeyCatalogScope,
  DesktopBridgeState,
};

export type ChatGPTDesktopState = "not_installed" | "update_available" | "latest";

export type ClaudeDesktopState = "not_installed" | "update_available" | "latest" | "installed";

// The generated records with what the page knows beyond the native table: the states each
// check answers, and that ChatGPT Desktop's check always names a latest version.
export interface ChatGPTDesktopStatus
  extends Omit<GeneratedChatGPTDesktopStatus, "latestVersion" | "state"> {
  latestVersion: string;
  state: ChatGPTDesktopState;
}

export interface ClaudeDesktopStatus extends Omit<GeneratedClaudeDesktopStatus, "state"> {
  state: ClaudeDesktopState;
}

// An application update the self-updater found.
export interface UpdateRecord {
  currentVersion: string;
  version: string;
  date: string | null;
  notes: string | null;
}

// The same, as the self-updater answers it: under the handle `rid`.
export interface NativeUpdate extends UpdateRecord {
  rid: number;
}

// What the page's updater reports once the package is downloaded and verified.
export type UpdateStep = "verified" | "stopping_service" | "installing";

// What the self-updater reports while it downloads a package; `contentLength` is absent when
// the feed gives no size.
export type UpdateDownloadEvent =
  | { event: "Started"; data: { contentLength?: number } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };

type NoArgs = Record<string, never>;

export interface Commands {
  get_overview: { args: NoArgs; answer: Overview };
  check_chatgpt_desktop: { args: NoArgs; answer: ChatGPTDesktopStatus };
  download_chatgpt_desktop: { args: NoArgs; answer: ChatGPTDesktopStatus };
  check_claude_desktop: { args: NoArgs; answer: ClaudeDesktopStatus };
  download_claude_desktop: { args: NoArgs; answer: ClaudeDesktopStatus };
  begin_hub_login: { args: { locale: string; progress: Channel<LoginProgress> }; answer: boolean };
  cancel_hub_login: { args: NoArgs; answer: boolean };
  set_ui_language: { args: { locale: string }; answer: null };
  logout_account: { args: NoArgs; answer: Overview };
  account_profile: { args: NoArgs; answer: AccountProfile };
  list_announcements: { args: NoArgs; answer: Announcement[] };
  mark_announcement_read: { args: { id: number }; answer: null };
  open_announcement_link: { args: { url: string }; answer: null };
  list_api_keys: { args: NoArgs; answer: KeyList };
  key_catalog_scope: { args: { client: ApplyKeyClient }; answer: KeyCatalogScope | null };
  key_models: {
    args: { key: ApiKey; apiBaseUrl: string; target: KeyTestTarget };
    answer: string[];
  };
  test_api_key: {
    args: { key: ApiKey; apiBaseUrl: string; target: KeyTestTarget; model: string };
    answer: KeyTestReport;
  };
  apply_api_key: {
    args: {
      key: ApiKey;
      apiBaseUrl: string;
      preserveOfficialLogin: boolean;
      catalogScope: CodexCatalogScope;
    };
    answer: null;
  };
  switch_codex_to_official: { args: NoArgs; answer: boolean };
  install_runtime: { args: NoArgs; answer: Overview };
  service_action: { args: { action: string }; answer: Overview };
  prepare_app_update: { args: NoArgs; answer: null };
  cancel_app_update: { args: NoArgs; answer: null };
  enable_desktop_bridge: { args: NoArgs; answer: Overview };
  open_chatgpt_with_bridge: { args: NoArgs; answer: Overview };
  run_diagnostics: { args: NoArgs; answer: string[] };
  codex_version: { args: NoArgs; answer: CodexVersions };
  claude_code_info: { args: NoArgs; answer: ClaudeCodeInfo };
  claude_config_status: { args: NoArgs; answer: ClaudeConfigStatus };
  apply_claude_key: {
    args: { key: ApiKey; apiBaseUrl: string; catalogScope: ClaudeCatalogScope };
    answer: ClaudeConfigStatus;
  };
  switch_claude_to_official: { args: NoArgs; answer: ClaudeConfigStatus };
  uninstall_background_service: { args: NoArgs; answer: Overview };
  background_service_plan: { args: NoArgs; answer: ServicePlan };
  show_main_window: { args: NoArgs; answer: null };
  take_apply_key_request: { args: NoArgs; answer: ApplyKeyRequest | null };
  quit_app: { args: NoArgs; answer: null };
}

export const COMMAND_ARGUMENTS = {
  get_overview: [],
  check_chatgpt_desktop: [],
  download_chatgpt_desktop: [],
  check_claude_desktop: [],
  download_claude_desktop: [],
  begin_hub_login: ["locale", "progress"],
  cancel_hub_login: [],
  set_ui_language: ["locale"],
  logout_account: [],
  account_profile: [],
  list_announcements: [],
  mark_announcement_read: ["id"],
  open_announcement_link: ["url"],
  list_api_keys: [],
  key_catalog_scope: ["client"],
  key_models: ["key", "apiBaseUrl", "target"],
  test_api_key: ["key", "apiBaseUrl", "target", "model"],
  apply_api_key: ["key", "apiBaseUrl", "preserveOfficialLogin", "catalogScope"],
  switch_codex_to_official: [],
  install_runtime: [],
  service_action: ["action"],
  prepare_app_update: [],
  cancel_app_update: [],
  enable_desktop_bridge: [],
  open_chatgpt_with_bridge: [],
  run_diagnostics: [],
  codex_version: [],
  claude_code_info: [],
  claude_config_status: [],
  apply_claude_key: ["key", "apiBaseUrl", "catalogScope"],
  switch_claude_to_official: [],
  uninstall_background_service: [],
  background_service_plan: [],
  show_main_window: [],
  take_apply_key_request: [],
  quit_app: [],
} as const;

export const EVENT_NAMES = [
  "runtime-progress",
  "hub-auth-progress",
  "logout-progress",
  "service-progress",
  "chatgpt-desktop-download-progress",
  "chatgpt-desktop-install-progress",
  "claude-desktop-download-progress",
  "hub-auth-changed",
  "hub-auth-error",
  "apply-key-request",
] as const;
