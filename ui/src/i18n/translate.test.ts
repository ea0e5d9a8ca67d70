import { describe, expect, it } from "vitest";
import type { Language } from "./language";
import { t, translateMessage } from "./translate";

describe("t", () => {
  const cases: {
    name: string;
    lang: Language;
    source: string;
    values?: Record<string, string | number>;
    expected: string;
  }[] = [
    { name: "source language", lang: "zh", source: "语言", expected: "语言" },
    { name: "English", lang: "en", source: "语言", expected: "Language" },
    { name: "Traditional Chinese", lang: "zh-Hant", source: "语言", expected: "語言" },
    {
      name: "fills the source text in the source language",
      lang: "zh",
      source: "测试 {name}",
      values: { name: "Work" },
      expected: "测试 Work",
    },
    {
      name: "a number value",
      lang: "en",
      source: "{amount} 积分",
      values: { amount: 300 },
      expected: "300 credits",
    },
    {
      name: "a missing value leaves its placeholder",
      lang: "en",
      source: "已安装 {version}，可更新到 {latest}",
      values: { version: "1.0" },
      expected: "Installed 1.0 · Update available: {latest}",
    },
    {
      name: "no values leave every placeholder",
      lang: "zh-Hant",
      source: "{count} 条未读",
      expected: "{count} 則未讀",
    },
    {
      name: "a repeated placeholder is filled everywhere",
      lang: "en",
      source: "Velmo 控制台请求把「{name}」应用到 {client}。确认无误后点击“应用到 {client}”。",
      values: { name: "Work", client: "Codex" },
      expected:
        "The Velmo console requested “Work” for Codex. Confirm the selection, then click “Apply to Codex”.",
    },
    {
      name: "a value is inserted literally, never expanded again",
      lang: "en",
      source: "测试 {name}",
      values: { name: "{name} $& $1" },
      expected: "Test {name} $& $1",
    },
  ];
  for (const c of cases) {
    it(c.name, () => {
      expect(t(c.lang, c.source, c.values)).toBe(c.expected);
    });
  }
});

describe("translateMessage", () => {
  const fileFailed = "文件操作失败：";
  const cases: { name: string; lang: Language; text: string; expected: string }[] = [
    {
      name: "two levels",
      lang: "en",
      text: "下载 ChatGPT Desktop 失败：网络请求失败：timeout",
      expected: "ChatGPT Desktop download failed: Network request failed: timeout",
    },
    {
      name: "a status placeholder",
      lang: "en",
      text: "Key 无效或已停用（HTTP 401）",
      expected: "Key invalid or disabled (HTTP 401)",
    },
    {
      name: "two levels in Traditional Chinese",
      lang: "zh-Hant",
      text: "文件操作失败：数据格式无效：x",
      expected: "檔案操作失敗：資料格式無效：x",
    },
    {
      name: "a nested detail",
      lang: "en",
      text: "⚠ Codex Desktop 连接：需要重启一次 Codex Desktop",
      expected: "⚠ Codex Desktop connection: Codex Desktop needs a restart",
    },
    {
      name: "four nested levels are all translated",
      lang: "en",
      text: fileFailed.repeat(5) + "x",
      expected: "File operation failed: ".repeat(5) + "x",
    },
    {
      name: "the fifth nested level stays as captured",
      lang: "en",
      text: fileFailed.repeat(6) + "x",
      expected: "File operation failed: ".repeat(5) + fileFailed + "x",
    },
    {
      name: "a capture that is not an error stays as captured",
      lang: "en",
      text: "测试 正在检查",
      expected: "Test 正在检查",
    },
    {
      name: "each capture takes as little as it can",
      lang: "zh-Hant",
      text: "已安装 1.2，可更新到 1.3，可更新到 1.4",
      expected: "已安裝 1.2，可更新至 1.3，可更新到 1.4",
    },
    {
      name: "a repeated placeholder",
      lang: "en",
      text: "Velmo 控制台请求把「Work」应用到 Codex。确认无误后点击“应用到 Codex”。",
      expected:
        "The Velmo console requested “Work” for Codex. Confirm the selection, then click “Apply to Codex”.",
    },
    {
      name: "the earlier row wins when two patterns match",
      lang: "en",
      text: "公告，3 条未读",
      expected: "Announcements, 3 unread",
    },
    {
      name: "a capture spanning lines",
      lang: "en",
      text: "更新失败：first\nsecond",
      expected: "Update failed: first\nsecond",
    },
    {
      name: "a capture is inserted literally",
      lang: "en",
      text: "网络请求失败：cost $& {error}",
      expected: "Network request failed: cost $& {error}",
    },
    {
      name: "a text equal to a placeholder source keeps its braces",
      lang: "en",
      text: "文件操作失败：{error}",
      expected: "File operation failed: {error}",
    },
    {
      name: "surrounding blanks are trimmed before the lookup",
      lang: "en",
      text: "  正在检查 \n",
      expected: "Checking",
    },
    {
      name: "the source language returns the text untouched",
      lang: "zh",
      text: "  正在检查 \n",
      expected: "  正在检查 \n",
    },
    {
      name: "a text no row matches comes back untrimmed",
      lang: "en",
      text: " /Users/me/.codex/config.toml ",
      expected: " /Users/me/.codex/config.toml ",
    },
    {
      name: "a nested text no row matches comes back untrimmed",
      lang: "en",
      text: "更新失败： disk full",
      expected: "Update failed:  disk full",
    },
  ];
  for (const c of cases) {
    it(c.name, () => {
      expect(translateMessage(c.lang, c.text)).toBe(c.expected);
    });
  }
});
