// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { renderAnnouncementBody } from "./markdown";

function render(markdown: string): HTMLElement {
  const div = document.createElement("div");
  div.innerHTML = renderAnnouncementBody(markdown, "查看图片");
  return div;
}

describe("announcement bodies", () => {
  it("render GitHub Markdown with single line breaks", () => {
    const body = render("**Hi**\nthere\n\n~~old~~ [site](https://velmo.example)");
    expect(body.querySelector("strong")?.textContent).toBe("Hi");
    expect(body.querySelector("br")).not.toBeNull();
    expect(body.querySelector("del")?.textContent).toBe("old");
    expect(body.querySelector("a")?.getAttribute("href")).toBe("https://velmo.example");
  });

  it("turn images into links labelled by their text, or by the fallback", () => {
    const body = render("![chart](https://cdn.example/c.png) ![](https://cdn.example/d.png)");
    expect(body.querySelector("img")).toBeNull();
    const links = Array.from(body.querySelectorAll("a")).map((a) => [a.getAttribute("href"), a.textContent]);
    expect(links).toEqual([
      ["https://cdn.example/c.png", "chart"],
      ["https://cdn.example/d.png", "查看图片"],
    ]);
  });

  it("remove scripts, handlers and script links; raw image tags become links too", () => {
    const body = render(
      '<script>alert(1)</script><img src="x.png" onerror="alert(2)"><a href="javascript:alert(3)">j</a><p onclick="x()">p</p>',
    );
    const html = body.innerHTML;
    expect(body.querySelector("script")).toBeNull();
    expect(body.querySelector("img")).toBeNull();
    expect(html).not.toMatch(/onerror|onclick|javascript:/);
    expect(body.querySelector('a[href="x.png"]')?.textContent).toBe("查看图片");
  });
});
