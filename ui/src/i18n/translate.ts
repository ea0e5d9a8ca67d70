import type { Language } from "./language";
import { translations, type TranslationRow } from "./translations";

const PLACEHOLDER = /\{([A-Za-z0-9_]+)\}/g;

// Native errors wrap one another ("download failed: network request failed: …"); only these
// captures hold such a wrapped message.
const NESTED_NAMES = new Set(["error", "detail"]);
const MAX_NESTING = 4;

const rowsBySource = new Map<string, TranslationRow>(translations.map((row) => [row[0], row]));

interface Pattern {
  regex: RegExp;
  names: string[];
  row: TranslationRow;
}

function escapeRegExp(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
}

function compilePattern(row: TranslationRow): Pattern {
  const source = row[0];
  const names: string[] = [];
  let regex = "^";
  let literalStart = 0;
  for (const match of source.matchAll(PLACEHOLDER)) {
    regex += escapeRegExp(source.slice(literalStart, match.index)) + "(.+?)";
    names.push(match[1]);
    literalStart = match.index + match[0].length;
  }
  regex += escapeRegExp(source.slice(literalStart)) + "$";
  return { regex: new RegExp(regex, "su"), names, row };
}

// Table order decides between two patterns that both match.
const patterns: readonly Pattern[] = translations
  .filter((row) => row[0].includes("{"))
  .map(compilePattern);

function translatedText(lang: Exclude<Language, "zh">, row: TranslationRow): string {
  return lang === "en" ? row[1] : row[2];
}

// One pass, so a value that itself contains "{name}" is never expanded again.
function fillPlaceholders(text: string, valueOf: (name: string) => string | undefined): string {
  return text.replace(PLACEHOLDER, (whole, name: string) => valueOf(name) ?? whole);
}

export function t(lang: Language, source: string, values?: Record<string, string | number>): string {
  const row = rowsBySource.get(source);
  const text = lang === "zh" || !row ? source : translatedText(lang, row);
  if (!values) return text;
  return fillPlaceholders(text, (name) =>
    Object.hasOwn(values, name) ? String(values[name]) : undefined,
  );
}

function translateAtDepth(lang: Language, text: string, depth: number): string {
  if (lang === "zh") return text;
  const trimmed = text.trim();
  const row = rowsBySource.get(trimmed);
  if (row) return translatedText(lang, row);
  for (const pattern of patterns) {
    const match = pattern.regex.exec(trimmed);
    if (!match) continue;
    const captured = new Map<string, string>();
    pattern.names.forEach((name, i) => {
      const value = match[i + 1];
      captured.set(
        name,
        NESTED_NAMES.has(name) && depth < MAX_NESTING
          ? translateAtDepth(lang, value, depth + 1)
          : value,
      );
    });
    return fillPlaceholders(translatedText(lang, pattern.row), (name) => captured.get(name));
  }
  return text;
}

// For texts from the native side, and texts the page composed around one.
export function translateMessage(lang: Language, text: string): string {
  return translateAtDepth(lang, text, 0);
}
