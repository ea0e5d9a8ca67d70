import { describe, expect, it } from "vitest";
import givenTranslations from "./fixtures/given-translations.json";
import sourceTexts from "./fixtures/source-texts.json";
import { translations } from "./translations";

function placeholderNames(text: string): string[] {
  return [...text.matchAll(/\{([A-Za-z0-9_]+)\}/g)].map((match) => match[1]).sort();
}

// Characters that occur in the source texts only in their Simplified form; none may survive into
// a Traditional Chinese text. Characters that are also ordinary Traditional ones (台, 里, 着, 于,
// 余, 准) are left out.
const SIMPLIFIED_ONLY =
  "语检额过暂时读录连状态载换并开后机会话账号页网请无试进复务装启动备测当败验证签应将运级组" +
  "绪点处这电脑线户访问远导诊断维护与环随实发选择确单独终对内继续个览为项设还没隐显么关闭认" +
  "两种况仅凭据经极络观统浅积现删属从误击图条资协议结获浏权领创册销压弹数键链预间响绝离钥来旧镜";

describe("translation table", () => {
  it("holds the source texts byte for byte, in table order", () => {
    expect(translations.map((row) => row[0])).toEqual(sourceTexts);
  });

  it("keeps the fixed English and Traditional Chinese texts exactly", () => {
    for (const given of givenTranslations) {
      expect(translations[given.row - 1], `row ${given.row}`).toEqual([
        given.source,
        given.en,
        given.zhHant,
      ]);
    }
  });

  it("keeps the same placeholders in every language of every row", () => {
    for (const [source, english, traditional] of translations) {
      const names = placeholderNames(source);
      expect(placeholderNames(english), source).toEqual(names);
      expect(placeholderNames(traditional), source).toEqual(names);
    }
  });

  it("has an English text with no Chinese left in it for every row", () => {
    for (const [source, english] of translations) {
      expect(english, source).not.toMatch(/\p{Script=Han}/u);
    }
  });

  it("has a Traditional Chinese text with no Simplified characters for every row", () => {
    const simplified = new RegExp(`[${SIMPLIFIED_ONLY}]`, "u");
    for (const [source, , traditional] of translations) {
      expect(traditional, source).not.toMatch(simplified);
    }
  });
});
