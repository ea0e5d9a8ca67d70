// The state every screen shares. Held by the page's store for the page's life; only the
// local-storage keys outlive a reload.
import type {
  AccountProfile,
  Announcement,
  ApiKey,
  ApplyKeyClient,
  ApplyKeyRequest,
  ChatGPTDesktopStatus,
  ClaudeCodeInfo,
  ClaudeConfigStatus,
  ClaudeDesktopStatus,
  CodexVersions,
  KeyCatalogScope,
  KeyList,
  Overview,
  ServicePlan,
  UpdateRecord,
} from "../native/types";

export type { UpdateRecord };

export type PageName = "overview" | "codex" | "claude";
export type Appearance = "system" | "light" | "dark";

// What the page shows until the first status arrives.
export const PLACEHOLDER_OVERVIEW: Overview = {
  accountConnected: false,
  accountSignedOut: false,
  hubSessionAvailable: false,
  runtimeState: "missing",
  serviceState: "unknown",
  codexDetected: false,
  codexVelmoConfigured: false,
  codexStatus: null,
  currentKeyId: null,
  currentKeyName: null,
  hasBackup: false,
  statusLine: "正在检查",
  desktopBridgeState: "unavailable",
  desktopBridgeDetail: "正在检查",
  startupTaskRunning: true,
};

// One desktop application's check and download.
export interface DesktopApp<Status> {
  status: Status | null;
  // A failed check (ChatGPT), or a failed check or download (Claude); empty when none.
  error: string;
  text: string;
  percent: number | null;
  installerOpened: boolean;
  downloading: boolean;
  // Clock time of the last check's start; 0 before the first.
  lastCheck: number;
}

export interface KeyTestRun {
  ok: boolean;
  detail: string;
  model: string;
}

export interface KeyTest {
  key: ApiKey;
  target: ApplyKeyClient;
  models: string[] | null;
  error: string;
  model: string;
  running: boolean;
  runs: KeyTestRun[];
}

export interface Picker {
  open: boolean;
  target: ApplyKeyClient;
  scope: KeyCatalogScope | null;
  scopeLoading: boolean;
  // Ids of the keys shown in full.
  shown: number[];
}

export interface Announcements {
  list: Announcement[];
  loaded: boolean;
  error: string;
  dialogOpen: boolean;
  expanded: number | null;
  // Popups dismissed during this page's life.
  dismissed: number[];
}


export interface PageState {
  overview: Overview;
  ready: boolean;
  busy: boolean;
  error: string;
  signInText: string;
  waitingForBrowser: boolean;
  cancelling: boolean;
  serviceText: string;
  logoutText: string;
  runtimeText: string;
  updateText: string;
  updatePercent: number | null;
  infoLines: string[];
  page: PageName;
  version: string;

  chatgpt: DesktopApp<ChatGPTDesktopStatus>;
  claude: DesktopApp<ClaudeDesktopStatus>;
  // null until read.
  codexVersion: CodexVersions | null;
  claudeCode: ClaudeCodeInfo | null;
  claudeConfig: ClaudeConfigStatus | null;

  profile: AccountProfile | null;
  appearance: Appearance;
  logoutOpen: boolean;

  keyList: KeyList;
  selectedKeyId: number | null;
  picker: Picker;
  preserveOfficialLogin: boolean;
  pendingRequest: ApplyKeyRequest | null;
  activeRequest: ApplyKeyRequest | null;
  keyTest: KeyTest | null;

  switchBackTarget: ApplyKeyClient | null;
  maintenanceOpen: boolean;
  servicePlan: ServicePlan | null;

  announcements: Announcements;
  update: UpdateRecord | null;
  updateDialogOpen: boolean;
}

function desktopApp<Status>(): DesktopApp<Status> {
  return {
    status: null,
    error: "",
    text: "",
    percent: null,
    installerOpened: false,
    downloading: false,
    lastCheck: 0,
  };
}

export function initialState(page: PageName, appearance: Appearance): PageState {
  return {
    overview: PLACEHOLDER_OVERVIEW,
    ready: false,
    busy: false,
    error: "",
    signInText: "",
    waitingForBrowser: false,
    cancelling: false,
    serviceText: "",
    logoutText: "",
    runtimeText: "",
    updateText: "",
    updatePercent: null,
    infoLines: [],
    page,
    version: "",
    chatgpt: desktopApp(),
    claude: desktopApp(),
    codexVersion: null,
    claudeCode: null,
    claudeConfig: null,
    profile: null,
    appearance,
    logoutOpen: false,
    keyList: { keys: [], apiBaseUrl: "" },
    selectedKeyId: null,
    picker: { open: false, target: "codex", scope: null, scopeLoading: false, shown: [] },
    preserveOfficialLogin: false,
    pendingRequest: null,
    activeRequest: null,
    keyTest: null,
    switchBackTarget: null,
    maintenanceOpen: false,
    servicePlan: null,
    announcements: {
      list: [],
      loaded: false,
      error: "",
      dialogOpen: false,
      expanded: null,
      dismissed: [],
    },
    update: null,
    updateDialogOpen: false,
  };
}
