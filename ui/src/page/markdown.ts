// Announcement bodies: Markdown to HTML, sanitised, with every image turned into a link so that
// a body can never make the page fetch anything.
import DOMPurify from "dompurify";
import { Marked } from "marked";

const markdown = new Marked({ gfm: true, breaks: true });

export function renderAnnouncementBody(content: string, imageLinkText: string): string {
  const html = markdown.parse(content, { async: false });
  const clean = DOMPurify.sanitize(html);
  // A template's content lives in an inert document: nothing in it loads.
  const template = document.createElement("template");
  template.innerHTML = clean;
  const inert = template.content.ownerDocument;
  for (const image of Array.from(template.content.querySelectorAll("img"))) {
    const link = inert.createElement("a");
    link.setAttribute("href", image.getAttribute("src") ?? "");
    link.textContent = image.getAttribute("alt") || imageLinkText;
    image.replaceWith(link);
  }
  return template.innerHTML;
}
