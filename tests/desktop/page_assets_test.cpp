/*
 * Checks the embedded copy of the page's build against the built files on disk. serve_page_asset
 * answers exact paths with each file's bytes and content type, and only the document carries a
 * Content-Security-Policy. Each serve of index.html swaps a style-nonce placeholder for a fresh
 * decimal nonce that the policy repeats. The policy's script-src lists SHA-256 sources of the two
 * served scripts. complete_content_security_policy, which merges the nonce and script sources into
 * a configured policy, is tested separately with fixed inputs.
 */
#include "desktop/page_assets.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/encoding.h"
#include "desktop/embedded_assets.h"
#include "support/test_support.h"

namespace velmo::desktop {
namespace {

namespace fs = std::filesystem;

// Build-time location of the page's built files, used as the reference the embedded copies must
// equal.
const fs::path kDist = VELMO_UI_DIST_DIR;

// A missing asset records a failure but returns an empty body, so the calling test still runs its
// remaining checks.
std::string served_body(std::string_view path) {
  auto served = serve_page_asset(path);
  EXPECT_TRUE(served.has_value()) << path;
  return served ? served->body : std::string();
}

// Forms a CSP hash source: the SHA-256 digest in base64, wrapped as 'sha256-…'. A 32-byte digest
// is 44 base64 characters, so with the 8-character prefix and the closing quote, each source is 53
// characters long.
std::string script_source(std::string_view bytes) {
  return "'sha256-" + encoding::base64_encode(crypto::sha256(bytes)) + "'";
}

// Turns every regular file under the build into a served-style path: a leading slash plus the
// relative path with forward slashes, e.g. assets/x.css becomes /assets/x.css.
std::vector<std::string> built_paths() {
  std::vector<std::string> paths;
  for (const auto& entry : fs::recursive_directory_iterator(kDist)) {
    if (entry.is_regular_file()) {
      paths.push_back("/" + entry.path().lexically_relative(kDist).generic_string());
    }
  }
  return paths;
}

// Returns the first capture group of the first match, or an empty string when nothing matches, so
// callers test emptiness.
std::string first_match(const std::string& text, const std::regex& pattern) {
  std::smatch match;
  return std::regex_search(text, match, pattern) ? match[1].str() : std::string();
}

struct Served {
  std::string body;
  std::string policy;
};

// If the document is not served, returns an empty body and policy, so callers fail on an empty
// nonce instead of dereferencing.
Served serve_document() {
  auto served = serve_page_asset("/index.html");
  EXPECT_TRUE(served.has_value());
  if (!served) return {};
  EXPECT_TRUE(served->content_security_policy.has_value());
  return {served->body, served->content_security_policy.value_or("")};
}

// Finds the hashed bundle's path by shape, since its name changes with each build; returns an
// empty string if there is no such asset.
std::string bundle_path() {
  for (const auto& asset : embedded::page_assets()) {
    if (asset.path.ends_with(".js") && asset.path.starts_with("/assets/")) {
      return std::string(asset.path);
    }
  }
  return {};
}

TEST(PageAssets, ServesEachBuiltFileWithItsContentType) {
  struct Case {
    std::string_view name;
    std::regex path;
    std::string_view content_type;
  };
  const Case cases[] = {
      {"document", std::regex(R"(/index\.html)"), "text/html"},
      {"early theme script", std::regex(R"(/boot-theme\.js)"), "text/javascript"},
      {"bundle", std::regex(R"(/assets/index-[A-Za-z0-9_-]{8}\.js)"), "text/javascript"},
      {"style sheet", std::regex(R"(/assets/index-[A-Za-z0-9_-]{8}\.css)"), "text/css"},
      {"ChatGPT logo", std::regex(R"(/assets/agent-chatgpt-[A-Za-z0-9_-]{8}\.png)"), "image/png"},
      {"Claude logo", std::regex(R"(/assets/agent-claude-[A-Za-z0-9_-]{8}\.png)"), "image/png"},
  };
  const std::vector<std::string> built = built_paths();
  // Six cases for six files, checked against both the build and the embedded list, so neither side
  // can hold an extra file.
  ASSERT_EQ(built.size(), std::size(cases)) << "the page's build must hold exactly six files";
  ASSERT_EQ(embedded::page_assets().size(), std::size(cases));

  std::set<std::string> matched;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> paths;
    for (const auto& path : built) {
      if (std::regex_match(path, c.path)) paths.push_back(path);
    }
    // Each pattern must pick out exactly one built file. The matched set checked after the loop
    // ensures all six patterns picked different files.
    ASSERT_EQ(paths.size(), 1u);
    matched.insert(paths[0]);

    auto served = serve_page_asset(paths[0]);
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->content_type, c.content_type);
    std::string expected = testing::read_all(kDist / paths[0].substr(1));
    // Only the first placeholder in the built document is replaced, so this comparison expects the
    // document to contain exactly one.
    if (paths[0] == "/index.html") {
      // The only difference a serve makes to the document is its nonce.
      const std::string nonce = first_match(served->body, std::regex(R"re(nonce="([0-9]+)")re"));
      ASSERT_FALSE(nonce.empty());
      const std::string placeholder(embedded::style_nonce_placeholder());
      expected.replace(expected.find(placeholder), placeholder.size(), nonce);
    } else {
      // Only the document carries a policy; every other asset is served without one.
      EXPECT_FALSE(served->content_security_policy.has_value());
    }
    EXPECT_EQ(served->body, expected);
  }
  EXPECT_EQ(matched.size(), std::size(cases));
}

TEST(PageAssets, DocumentTitleNamesTheBuildsVersion) {
  const Served served = serve_document();
  // The expected title is formed by string-literal concatenation with the build's version macro.
  EXPECT_EQ(first_match(served.body, std::regex("<title>([^<]*)</title>")),
            "Velmo Desktop v" VELMO_VERSION);
}

TEST(PageAssets, ScriptDigestsAreSha256OfTheServedScripts) {
  const auto digests = embedded::script_digests();
  ASSERT_EQ(digests.size(), 2u);
  const std::string bundle = bundle_path();
  ASSERT_FALSE(bundle.empty());

  // Order matters: the early theme script's source comes first and the bundle's second.
  EXPECT_EQ(digests[0], script_source(served_body("/boot-theme.js")));
  EXPECT_EQ(digests[1], script_source(served_body(bundle)));
  for (auto digest : digests) {
    EXPECT_EQ(digest.size(), 53u) << digest;
  }
}

TEST(PageAssets, DocumentPolicyIsTheConfiguredOneCompleted) {
  const Served document = serve_document();
  // The nonce is read from the policy itself, because it changes on every serve.
  const std::string nonce = first_match(document.policy, std::regex(R"('nonce-([0-9]+)')"));
  ASSERT_FALSE(nonce.empty()) << document.policy;
  const auto digests = embedded::script_digests();
  // The configured base policy comes through unchanged, except that the nonce is appended to
  // style-src and a script-src listing 'self' and both digests is added at the end.
  EXPECT_EQ(document.policy,
            "default-src 'self'; style-src 'self' 'unsafe-inline' 'nonce-" + nonce +
                "'; img-src 'self' data:; connect-src ipc: http://ipc.localhost; script-src "
                "'self' " +
                std::string(digests[0]) + " " + std::string(digests[1]));
}

TEST(PageAssets, EachServeOfTheDocumentHasAFreshNonceInHeaderAndDocument) {
  std::set<std::string> nonces;
  // Three serves must yield three different nonces; the set's size after the loop checks this.
  for (int i = 0; i < 3; ++i) {
    const Served document = serve_document();
    const std::string in_header = first_match(document.policy, std::regex(R"('nonce-([0-9]+)')"));
    const std::string in_document =
        first_match(document.body, std::regex(R"re(nonce="([^"]*)")re"));
    ASSERT_FALSE(in_header.empty());
    EXPECT_EQ(in_header, in_document);
    // The decimal text of a 64-bit number.
    EXPECT_LE(in_header.size(), 20u);
    // The policy regex already limits the nonce to digits; stoull also rejects a value too large
    // for 64 bits.
    EXPECT_NO_THROW((void)std::stoull(in_header));
    EXPECT_EQ(document.body.find(embedded::style_nonce_placeholder()), std::string::npos);
    nonces.insert(in_header);
  }
  EXPECT_EQ(nonces.size(), 3u);
}

TEST(PageAssets, UnknownPathsAreNotFound) {
  const std::string bundle = bundle_path();
  // Lookup is an exact match. Case is not folded, slashes are not added or trimmed, queries are
  // not stripped, and percent-escapes are not decoded. The 12-character string keeps its trailing
  // NUL, so it is not read as /index.html.
  const std::string paths[] = {
      "",
      "/",
      "index.html",
      "/INDEX.HTML",
      "/index.html/",
      "//index.html",
      "/index.html?x=1",
      "/assets/",
      "/assets/index.js",
      bundle.substr(1),
      bundle + ".map",
      "/boot-theme.js%00",
      std::string("/index.html\0", 12),
  };
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(serve_page_asset(path).has_value());
  }
}

TEST(ContentSecurityPolicy, CompletesScriptAndStyleDirectives) {
  struct Case {
    std::string_view name;
    std::string_view policy;
    std::string_view expected;
  };
  const std::string_view scripts[] = {"'sha256-a'", "'sha256-b'"};
  // With nonce 7 and two script sources, the cases show the rules. A nonce source is added to
  // style-src and the script sources to script-src. 'self' is put first in either directive when
  // missing. Sources already present are not repeated. A missing directive is appended, style-src
  // before script-src. Names match in any case but keep their spelling. Blanks are collapsed, and
  // empty directives are dropped. Other directives keep their text and position.
  const Case cases[] = {
      {"adds a script directive when there is none",
       "default-src 'self'; style-src 'self' 'unsafe-inline'",
       "default-src 'self'; style-src 'self' 'unsafe-inline' 'nonce-7'; "
       "script-src 'self' 'sha256-a' 'sha256-b'"},
      {"puts 'self' first where it is missing", "style-src 'unsafe-inline'; script-src blob:",
       "style-src 'self' 'unsafe-inline' 'nonce-7'; script-src 'self' blob: 'sha256-a' "
       "'sha256-b'"},
      {"adds a style directive when there is none", "img-src data:",
       "img-src data:; style-src 'self' 'nonce-7'; script-src 'self' 'sha256-a' 'sha256-b'"},
      {"keeps sources already there once", "script-src 'self' 'sha256-a'; style-src 'self'",
       "script-src 'self' 'sha256-a' 'sha256-b'; style-src 'self' 'nonce-7'"},
      {"matches directive names in any case", "Style-Src 'self'; SCRIPT-SRC 'self'",
       "Style-Src 'self' 'nonce-7'; SCRIPT-SRC 'self' 'sha256-a' 'sha256-b'"},
      {"ignores empty directives and extra blanks", "  img-src   data: ;; ",
       "img-src data:; style-src 'self' 'nonce-7'; script-src 'self' 'sha256-a' 'sha256-b'"},
      {"leaves other directives alone", "connect-src ipc: http://ipc.localhost",
       "connect-src ipc: http://ipc.localhost; style-src 'self' 'nonce-7'; "
       "script-src 'self' 'sha256-a' 'sha256-b'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(complete_content_security_policy(c.policy, scripts, "7"), c.expected);
  }
}

}  // namespace
}  // namespace velmo::desktop
