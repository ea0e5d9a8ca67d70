// The key picker, the key test dialog and its model picker.
import { useCallback, useLayoutEffect, useRef, useState, type CSSProperties } from "react";
import { useLanguage } from "../i18n";
import {
  applySelectedKey,
  chooseScope,
  chooseTestModel,
  closeKeyTest,
  closePicker,
  copyKey,
  openKeyTest,
  runKeyTest,
  selectedKey,
  selectKey,
  setPreserveOfficialLogin,
  toggleKeyShown,
} from "../page/keys";
import { keyStatusName, maskKey, requestNotice } from "../page/derived";
import type { ApiKey } from "../native/types";
import { BrowserWaitButtons, SignInButton } from "./Account";
import { useOutsidePress, usePage, usePageState } from "./hooks";
import { ChevronIcon, EyeIcon, Modal } from "./parts";

const kPreserveLoginTip = [
  "关闭（默认）：切换到 Velmo 时，会退出 Codex 里登录的 ChatGPT 账号。",
  "开启：保留这个登录，以后切回官方不用重新登录。",
  "想切回官方：在 Codex 页点“切回官方”。关闭时切回后需要在 Codex 里重新登录 ChatGPT。",
  "两种情况下，Codex 都用你选的 Velmo Key 工作。",
];

function KeyRow({ apiKey }: { apiKey: ApiKey }) {
  const page = usePage();
  const state = usePageState();
  const { t } = useLanguage();
  const shown = state.picker.shown.includes(apiKey.id);
  const eyeLabel = shown ? t("隐藏 Key") : t("显示 Key");
  // Buttons inside the row neither choose the row nor submit anything.
  const own = (action: () => void) => (event: { preventDefault(): void; stopPropagation(): void }) => {
    event.preventDefault();
    event.stopPropagation();
    action();
  };
  return (
    <label className="key-row">
      <input
        type="radio"
        name="key"
        checked={state.selectedKeyId === apiKey.id}
        onChange={() => selectKey(page, apiKey.id)}
      />
      <span className="key-main">
        <strong>{apiKey.name}</strong>
        <span className="key-value">
          <small>{shown ? apiKey.key : maskKey(apiKey.key)}</small>
          <button
            type="button"
            className="icon-button"
            aria-label={eyeLabel}
            title={eyeLabel}
            onClick={own(() => toggleKeyShown(page, apiKey.id))}
          >
            <EyeIcon struck={shown} />
          </button>
        </span>
      </span>
      <span className={`key-status ${apiKey.status}`}>{t(keyStatusName(apiKey.status))}</span>
      <button type="button" onClick={own(() => copyKey(page, apiKey))}>
        {t("复制")}
      </button>
      <button type="button" onClick={own(() => void openKeyTest(page, apiKey))}>
        {t("测试")}
      </button>
    </label>
  );
}

function KeyArea() {
  const state = usePageState();
  const { t, translateMessage } = useLanguage();
  if (!state.overview.hubSessionAvailable) {
    return (
      <div className="login-empty">
        <p>
          {state.activeRequest
            ? t("请先登录 Velmo。登录后会读取你的 API Key，并选中 Velmo 控制台指定的 Key。")
            : t("请先登录 Velmo，读取你账户中的 API Key。")}
        </p>
        {state.waitingForBrowser ? <BrowserWaitButtons /> : <SignInButton />}
        {state.error || state.signInText ? (
          <p role="status">{translateMessage(state.error || state.signInText)}</p>
        ) : null}
      </div>
    );
  }
  const keys = state.keyList.keys;
  if (keys.length === 0) {
    return (
      <div className="login-empty">
        {state.busy ? t("正在读取你的 API Key…") : t("你的账户中还没有 API Key。")}
      </div>
    );
  }
  return (
    <div className="key-list">
      {keys.map((key) => (
        <KeyRow key={key.id} apiKey={key} />
      ))}
    </div>
  );
}

export function KeyPicker() {
  const page = usePage();
  const state = usePageState();
  const { t, translateMessage } = useLanguage();
  const { picker } = state;
  if (!picker.open) return null;
  const claude = picker.target === "claude";
  const notice = requestNotice(state);
  const narrowScope = claude ? "claude" : "gpt";
  const baseUrl = claude ? state.keyList.apiBaseUrl.replace(/\/v1$/, "") : state.keyList.apiBaseUrl;
  const canApply =
    !state.busy &&
    !picker.scopeLoading &&
    state.overview.hubSessionAvailable &&
    selectedKey(state) !== null &&
    picker.scope !== null;

  return (
    <Modal label={claude ? t("配置 Claude") : t("配置 Codex")}>
      <div className="modal-head">
        <div>
          <h2>{claude ? t("为 Claude 选择 Velmo API Key") : t("选择 Velmo API Key")}</h2>
          <p>
            {claude
              ? t(
                  "同时配置 Claude Desktop 与 Claude Code（手机远程和终端里的 claude）；你已有的其他 Claude 配置会保留，可随时恢复。完全退出并重新打开 Claude Desktop 后生效。",
                )
              : t(
                  "同时配置 Codex Desktop 与手机远程；已有插件、MCP、项目和个人设置会保留。完全退出并重启 Codex Desktop 后，对新任务生效。",
                )}
          </p>
        </div>
      </div>
      {notice ? <div className="notice">{t(notice.source, notice.values)}</div> : null}
      <KeyArea />
      <fieldset className="catalog-scope" disabled={state.busy || picker.scopeLoading}>
        <legend>{t("模型目录")}</legend>
        <label>
          <input
            type="radio"
            name="model-catalog"
            value={narrowScope}
            checked={picker.scope === narrowScope}
            onChange={() => chooseScope(page, narrowScope)}
          />
          {claude ? t("仅 Claude") : t("仅 GPT")}
        </label>
        <label>
          <input
            type="radio"
            name="model-catalog"
            value="all"
            checked={picker.scope === "all"}
            onChange={() => chooseScope(page, "all")}
          />
          {t("全部模型")}
        </label>
        {picker.scope === null ? (
          <small role="status">
            {picker.scopeLoading ? t("正在读取…") : t("无法确定当前模型目录，请选择。")}
          </small>
        ) : null}
      </fieldset>
      {claude ? null : (
        <label className="toggle-row">
          <span className="toggle-title">
            <strong>{t("切换 Velmo API 时保留 Codex 官方登录")}</strong>
            <span
              className="help-tip"
              tabIndex={0}
              role="button"
              aria-label={t("这个选项是什么意思")}
              aria-describedby="preserve-login-tip"
              onClick={(event) => event.preventDefault()}
            >
              ?
              <span className="help-tip-body" role="tooltip" id="preserve-login-tip">
                {kPreserveLoginTip.map((line) => t(line)).join("\n")}
              </span>
            </span>
          </span>
          <input
            type="checkbox"
            checked={state.preserveOfficialLogin}
            onChange={(event) => setPreserveOfficialLogin(page, event.target.checked)}
          />
        </label>
      )}
      <div className="modal-actions">
        <small className="base-url">{baseUrl}</small>
        <span className="spacer" />
        <button type="button" onClick={() => closePicker(page)}>
          {t("取消")}
        </button>
        <button
          type="button"
          className="primary"
          disabled={!canApply}
          onClick={() => void applySelectedKey(page)}
        >
          {claude ? t("应用到 Claude") : t("应用到 Codex")}
        </button>
      </div>
      {state.error ? <div className="notice error">{translateMessage(state.error)}</div> : null}
    </Modal>
  );
}

function ModelPicker(props: {
  models: string[];
  value: string;
  disabled: boolean;
  onChange: (model: string) => void;
}) {
  const { t } = useLanguage();
  const [open, setOpen] = useState(false);
  const close = useCallback(() => setOpen(false), []);
  const [search, setSearch] = useState("");
  const box = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  const searchField = useRef<HTMLInputElement>(null);
  const [place, setPlace] = useState<CSSProperties>();

  useOutsidePress(box, open, close);

  // The dialog around the picker scrolls and so clips what it holds: the open list is placed in
  // the window instead, 5 px under its button and as wide, no taller than the room below it,
  // and it follows the button when anything scrolls or the window changes size. Its search
  // field is focused without scrolling: focusing a field may scroll the document's root to it,
  // and this page's root never scrolls (a smaller window cuts the body instead).
  useLayoutEffect(() => {
    if (!open) return;
    const follow = () => {
      const r = button.current?.getBoundingClientRect();
      if (!r) return;
      const top = r.bottom + 5;
      const room = Math.max(0, window.innerHeight - top - 8);
      setPlace({ top, left: r.left, width: r.width, maxHeight: Math.min(240, room) });
    };
    follow();
    searchField.current?.focus({ preventScroll: true });
    window.addEventListener("resize", follow);
    window.addEventListener("scroll", follow, true);
    return () => {
      window.removeEventListener("resize", follow);
      window.removeEventListener("scroll", follow, true);
    };
  }, [open]);

  const needle = search.trim().toLowerCase();
  const listed = props.models.filter((model) => model.toLowerCase().includes(needle));
  const choose = (model: string) => {
    props.onChange(model);
    setOpen(false);
    setSearch("");
  };

  return (
    <div
      className="model-picker"
      ref={box}
      onKeyDown={(event) => {
        if (event.key === "Escape") setOpen(false);
      }}
    >
      <button
        ref={button}
        type="button"
        className="model-picker-button"
        aria-haspopup="listbox"
        aria-expanded={open}
        disabled={props.disabled}
        onClick={() => setOpen(!open)}
      >
        <code>{props.value}</code>
        <ChevronIcon open={open} />
      </button>
      {open ? (
        <div className="model-menu" style={place}>
          <input
            ref={searchField}
            type="search"
            placeholder={t("搜索模型")}
            value={search}
            onChange={(event) => setSearch(event.target.value)}
            onKeyDown={(event) => {
              if (event.key === "Enter" && listed.length > 0) {
                event.preventDefault();
                choose(listed[0]);
              }
            }}
          />
          <div role="listbox" aria-label={t("模型")}>
            {listed.length === 0 ? (
              <div className="model-option empty">{t("没有匹配的模型")}</div>
            ) : (
              listed.map((model) => (
                <button
                  type="button"
                  key={model}
                  role="option"
                  aria-selected={model === props.value}
                  className={model === props.value ? "model-option selected" : "model-option"}
                  onClick={() => choose(model)}
                >
                  <code>{model}</code>
                  {model === props.value ? " ✓" : null}
                </button>
              ))
            )}
          </div>
        </div>
      ) : null}
    </div>
  );
}

export function KeyTestDialog() {
  const page = usePage();
  const state = usePageState();
  const { t, translateMessage } = useLanguage();
  const test = state.keyTest;
  if (!test) return null;
  const { key } = test;
  let modelArea;
  if (test.models === null) {
    modelArea = (
      <div className="model-picker-button placeholder-text">{t("正在读取可用模型…")}</div>
    );
  } else if (test.error) {
    modelArea = <div className="notice error">{translateMessage(test.error)}</div>;
  } else {
    modelArea = (
      <ModelPicker
        models={test.models}
        value={test.model}
        disabled={test.running}
        onChange={(model) => chooseTestModel(page, model)}
      />
    );
  }
  return (
    <Modal className="key-test-modal" label={t("测试 {name}", { name: key.name })}>
      <div className="modal-head">
        <div>
          <h2>{t("测试 Key")}</h2>
          <p>{t("用所选模型经 Velmo 发一个极小的请求，确认 Key、额度和网络都正常。")}</p>
        </div>
      </div>
      <div className="key-test-card">
        <strong>{key.name}</strong>
        <small className="mono">{maskKey(key.key)}</small>
        <span className={`key-status ${key.status}`}>{t(keyStatusName(key.status))}</span>
      </div>
      <span className="field-label">{t("测试模型")}</span>
      {modelArea}
      <div className="test-output" aria-live="polite">
        {test.runs.length === 0 && !test.running ? (
          <div className="muted">{t("选好模型后点“开始测试”。")}</div>
        ) : null}
        {test.runs.map((run, index) => (
          <div key={index} className={run.ok ? "ok" : "fail"}>
            <strong>{run.ok ? "✓" : "✕"}</strong> <code>{run.model}</code>{" "}
            {translateMessage(run.detail)}
          </div>
        ))}
        {test.running ? (
          <div className="muted">
            … <code>{test.model}</code> {t("正在测试")}
          </div>
        ) : null}
      </div>
      <div className="modal-actions">
        <button type="button" onClick={() => closeKeyTest(page)}>
          {t("关闭")}
        </button>
        <button
          type="button"
          className="primary"
          disabled={!test.model || test.running}
          onClick={() => void runKeyTest(page)}
        >
          {test.running ? t("测试中…") : t("开始测试")}
        </button>
      </div>
    </Modal>
  );
}
